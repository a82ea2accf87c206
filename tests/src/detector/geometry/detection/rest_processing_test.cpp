// The rest watch on simulator pictures: a dart that lands and holds still is seen on a rigid
// rig; noise, light, a passing shadow and a pausing hand are not.
#include "rest_processing.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"

namespace {

using Frames = std::vector<cv::Mat>;

struct Pictures {
    Frames empty;  // clean renders
    Frames dart;   // the same with one dart in the treble 20
    Frames hand;   // a hand over the board
    std::vector<cv::RotatedRect> rings;
};

board_sim::Renderer& renderer() {
    static board_sim::Renderer r{board_sim::SceneConfig()};
    return r;
}

const Pictures& pictures() {
    static const Pictures p = [] {
        Pictures out;
        board_sim::Dart dart;
        dart.tip = {4.0, 103.0};
        dart.tiltDeg = 12.0;
        board_sim::Hand hand;
        hand.present = true;
        hand.palm = {20.0, 40.0, 90.0};
        for (int c = 0; c < 3; ++c) {
            out.empty.push_back(renderer().renderClean(c, {}));
            out.dart.push_back(renderer().renderClean(c, {dart}));
            out.hand.push_back(renderer().renderClean(c, {dart}, hand));
            out.rings.push_back(renderer().ringEllipse(c, 170.0));
        }
        return out;
    }();
    return p;
}

// Frame k of a sequence: the clean picture of each camera, with sensor noise of its own.
Frames noisy(const Frames& clean, int k) {
    Frames out;
    for (int c = 0; c < 3; ++c) out.push_back(renderer().addNoise(clean[c], 1000 * k + c));
    return out;
}

Frames scaled(const Frames& frames, double gain) {
    Frames out;
    for (const auto& f : frames) {
        cv::Mat g;
        f.convertTo(g, -1, gain);
        out.push_back(g);
    }
    return out;
}

// A soft-edged shadow (the picture darkened to 60 %) in a band across each picture at `x`.
Frames shadowed(const Frames& frames, int x) {
    Frames out;
    for (const auto& f : frames) {
        cv::Mat weight(f.size(), CV_32F, cv::Scalar(1.0));
        cv::rectangle(weight, cv::Rect(x, 0, 220, f.rows), cv::Scalar(0.6), cv::FILLED);
        cv::GaussianBlur(weight, weight, cv::Size(0, 0), 12);
        cv::Mat f32, w3;
        f.convertTo(f32, CV_32FC3);
        cv::merge(std::vector<cv::Mat>{weight, weight, weight}, w3);
        cv::Mat s;
        cv::multiply(f32, w3, f32);
        f32.convertTo(s, CV_8UC3);
        out.push_back(s);
    }
    return out;
}

struct Case {
    std::string name;
    int frames;
    std::function<Frames(int)> frame;  // the frame set at step k
    int earliest;                      // first step at which a settled change may be reported (-1: never)
    int latest;                        // last step by which it must have been
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class RestWatchTest : public ::testing::TestWithParam<Case> {};

TEST_P(RestWatchTest, SeesWhatSettlesAndNothingElse) {
    const Case& c = GetParam();
    const Pictures& p = pictures();
    rest_processing::RestWatch watch;
    watch.setBoards(p.rings, p.empty[0].size());
    int first = -1;
    for (int k = 0; k < c.frames; ++k) {
        const rest_processing::RestVerdict verdict = watch.update(c.frame(k));
        if (verdict.settled_change && first < 0) first = k;
    }
    if (c.earliest < 0) {
        EXPECT_EQ(first, -1) << "reported a settled change at step " << first;
    } else {
        EXPECT_GE(first, c.earliest);
        EXPECT_LE(first, c.latest);
    }
}

const Pictures& P() { return pictures(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RestWatchTest,
    ::testing::Values(
        // The dart appears at step 5 and holds still: once it has held for three still frames,
        // it is reported.
        Case{"dart_lands", 12, [](int k) { return noisy(k < 5 ? P().empty : P().dart, k); }, 8, 8},
        Case{"sensor_noise_for_ten_seconds", 150, [](int k) { return noisy(P().empty, k); }, -1, -1},
        // 2 % flicker at 5 Hz on top of a 20 % drift of the lamp over 10 s.
        Case{"flicker_and_drift", 150,
             [](int k) {
                 return scaled(noisy(P().empty, k), (1.0 + 0.2 * k / 150.0) * (1.0 + 0.02 * std::sin(k * 2.1)));
             },
             -1, -1},
        Case{"exposure_step", 40, [](int k) { return scaled(noisy(P().empty, k), k < 10 ? 1.0 : 1.25); }, -1, -1},
        // A person's shadow crosses the board in 30 frames and is gone.
        Case{"shadow_passes", 60,
             [](int k) {
                 const Frames f = noisy(P().empty, k);
                 return k < 10 || k >= 40 ? f : shadowed(f, 40 * (k - 10));
             },
             -1, -1},
        // A hand rests over the board for 5 frames (a third of a second) and leaves.
        Case{"hand_pauses", 40, [](int k) { return noisy(k >= 10 && k < 15 ? P().hand : P().empty, k); }, -1, -1},
        // A hand that stays is judged once it has held still for two thirds of a second.
        Case{"hand_stays", 40, [](int k) { return noisy(k >= 10 ? P().hand : P().empty, k); }, 20, 21}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(RestWatch, ABaseAfterTheJudgementHoldsTheDart) {
    const Pictures& p = pictures();
    rest_processing::RestWatch watch;
    watch.setBoards(p.rings, p.empty[0].size());
    for (int k = 0; k < 5; ++k) watch.update(noisy(p.empty, k));
    bool seen = false;
    for (int k = 5; k < 10 && !seen; ++k) seen = watch.update(noisy(p.dart, k)).settled_change;
    ASSERT_TRUE(seen);
    watch.rebase(noisy(p.dart, 8));
    for (int k = 9; k < 60; ++k) EXPECT_FALSE(watch.update(noisy(p.dart, k)).settled_change) << "step " << k;
    // The dart pulled out is a change again.
    seen = false;
    for (int k = 60; k < 65 && !seen; ++k) seen = watch.update(noisy(p.empty, k)).settled_change;
    EXPECT_TRUE(seen);
}

// A board under a third of the picture high, seen steeply, and a slim dart with a slim flight
// standing straight out of it towards the cameras: watched at half size, its barrel is under
// 3 px wide and the opening takes it.
TEST(RestWatch, ASlimDartOnABoardSeenSmallIsSeen) {
    board_sim::SceneConfig config;
    for (const double azimuth : {0.0, 120.0, 240.0}) {
        board_sim::CameraPlacement place;
        place.azimuthDeg = azimuth;
        place.elevationDeg = 70.0;
        place.boardHeightFraction = 0.3;
        config.placements.push_back(place);
    }
    board_sim::Renderer small(config);
    board_sim::Dart dart;
    dart.tip = {-30.0, 60.0};
    dart.tiltDeg = 0.0;
    dart.design.barrelRadius = 2.8;
    dart.design.barrelNoseRadius = 2.7;
    dart.design.flightWidth = 10.0;
    Frames empty, darted;
    std::vector<cv::RotatedRect> rings;
    for (int c = 0; c < 3; ++c) {
        empty.push_back(small.renderClean(c, {}));
        darted.push_back(small.renderClean(c, {dart}));
        rings.push_back(small.ringEllipse(c, 170.0));
    }
    rest_processing::RestWatch watch;
    watch.setBoards(rings, empty[0].size());
    const auto noisyOf = [&](const Frames& clean, int k) {
        Frames out;
        for (int c = 0; c < 3; ++c) out.push_back(small.addNoise(clean[c], 1000 * k + c));
        return out;
    };
    for (int k = 0; k < 30; ++k) ASSERT_FALSE(watch.update(noisyOf(empty, k)).settled_change) << "step " << k;
    int first = -1;
    for (int k = 30; k < 45 && first < 0; ++k) {
        if (watch.update(noisyOf(darted, k)).settled_change) first = k;
    }
    // Too small to count as motion, it may settle once it has held for three frames from the
    // frame it lands in.
    EXPECT_GE(first, 30);
    EXPECT_LE(first, 32);
}

TEST(RestWatch, MotionOnTheBoardIsReported) {
    const Pictures& p = pictures();
    rest_processing::RestWatch watch;
    watch.setBoards(p.rings, p.empty[0].size());
    watch.update(noisy(p.empty, 0));
    EXPECT_FALSE(watch.update(noisy(p.empty, 1)).moving);
    const rest_processing::RestVerdict verdict = watch.update(noisy(p.hand, 2));
    EXPECT_TRUE(verdict.moving);
    EXPECT_FALSE(verdict.settled_change);
}

TEST(RestWatch, WrongFramesAreIgnored) {
    const Pictures& p = pictures();
    rest_processing::RestWatch watch;
    EXPECT_FALSE(watch.update(p.empty).settled_change);  // no boards set
    watch.setBoards(p.rings, p.empty[0].size());
    EXPECT_FALSE(watch.update({p.empty[0], p.empty[1]}).settled_change);
    Frames small;
    for (const auto& f : p.dart) {
        cv::Mat s;
        cv::resize(f, s, cv::Size(640, 360));
        small.push_back(s);
    }
    watch.update(p.empty);
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(watch.update(small).settled_change);
}

// The mount's last tremor after an impact moves the picture by a fraction of a pixel: no motion,
// unless the watch is told to count every step above its level. A shift of a pixel or more is.
struct TremorCase {
    std::string name;
    double shake;      // the simulator's camera swing, radians (about 0.0012 per pixel)
    double tremorPx;   // the watch's tolerance
    bool moving;
};

std::ostream& operator<<(std::ostream& os, const TremorCase& c) { return os << c.name; }

class TremorTest : public ::testing::TestWithParam<TremorCase> {};

TEST_P(TremorTest, OnlyMoreThanATremorIsMotion) {
    const TremorCase& c = GetParam();
    const Pictures& p = pictures();
    rest_processing::RestParams params;
    params.tremor_px = c.tremorPx;
    rest_processing::RestWatch watch(params);
    watch.setBoards(p.rings, p.empty[0].size());
    watch.update(noisy(p.empty, 0));
    ASSERT_FALSE(watch.update(noisy(p.empty, 1)).moving);
    Frames shifted;
    for (int i = 0; i < 3; ++i) shifted.push_back(renderer().renderClean(i, {}, {}, {c.shake, 0.6 * c.shake, 0.0}));
    EXPECT_EQ(watch.update(noisy(shifted, 2)).moving, c.moving);
}

INSTANTIATE_TEST_SUITE_P(Cases, TremorTest,
                         ::testing::Values(TremorCase{"tenth_of_a_pixel", 0.00014, 0.25, false},
                                           TremorCase{"tenth_of_a_pixel_without_tolerance", 0.00014, 0.0, true},
                                           TremorCase{"one_pixel", 0.0012, 0.25, true},
                                           TremorCase{"three_pixels", 0.0036, 0.25, true}),
                         [](const ::testing::TestParamInfo<TremorCase>& info) { return info.param.name; });

// What one camera alone sees (the other two show the empty board as it was): a dart that lands
// there is judged when the watch may judge a lone sudden change, and a shade that creeps in below
// the motion level is not, either way.
struct LoneCase {
    std::string name;
    bool lone;                          // RestParams::lone_sudden_change
    std::function<cv::Mat(int)> first;  // camera 0's picture at step k (before noise)
    int earliest, latest;               // as in Case
};

std::ostream& operator<<(std::ostream& os, const LoneCase& c) { return os << c.name; }

class LoneChangeTest : public ::testing::TestWithParam<LoneCase> {};

TEST_P(LoneChangeTest, OnlyADartArrivingWithMotionIsJudgedAlone) {
    const LoneCase& c = GetParam();
    const Pictures& p = pictures();
    rest_processing::RestParams params;
    params.lone_sudden_change = c.lone;
    rest_processing::RestWatch watch(params);
    watch.setBoards(p.rings, p.empty[0].size());
    int first = -1;
    for (int k = 0; k < 40; ++k) {
        Frames clean = p.empty;
        clean[0] = c.first(k);
        if (watch.update(noisy(clean, k)).settled_change && first < 0) first = k;
    }
    if (c.earliest < 0) {
        EXPECT_EQ(first, -1) << "reported a settled change at step " << first;
    } else {
        EXPECT_GE(first, c.earliest);
        EXPECT_LE(first, c.latest);
    }
}

// Camera 0's empty board darkened to `level` in a soft band, as a shade falls across it.
cv::Mat shadedFirst(double level) {
    const cv::Mat& f = P().empty[0];
    cv::Mat weight(f.size(), CV_32F, cv::Scalar(1.0));
    cv::rectangle(weight, cv::Rect(500, 0, 220, f.rows), cv::Scalar(level), cv::FILLED);
    cv::GaussianBlur(weight, weight, cv::Size(0, 0), 12);
    cv::Mat f32, w3, out;
    f.convertTo(f32, CV_32FC3);
    cv::merge(std::vector<cv::Mat>{weight, weight, weight}, w3);
    cv::multiply(f32, w3, f32);
    f32.convertTo(out, CV_8UC3);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoneChangeTest,
    ::testing::Values(
        // Landing at step 5, it holds for three still frames as on every camera.
        LoneCase{"dart_lands", true, [](int k) { return k < 5 ? P().empty[0] : P().dart[0]; }, 8, 8},
        LoneCase{"dart_lands_two_cameras_asked", false, [](int k) { return k < 5 ? P().empty[0] : P().dart[0]; },
                 -1, -1},
        // Down to 70 % over 15 frames (2 % a frame, below the motion level), then held.
        LoneCase{"shade_creeps_in", true, [](int k) { return shadedFirst(1.0 - 0.3 * std::clamp(k - 5, 0, 15) / 15.0); },
                 -1, -1}),
    [](const ::testing::TestParamInfo<LoneCase>& info) { return info.param.name; });

}  // namespace
