#include "dart_processing.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace dp = dart_processing;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// An empty "board": a smooth grey gradient, identical in every camera.
cv::Mat emptyBoard() {
    cv::Mat board(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const auto v = static_cast<unsigned char>(90 + x / 8 + y / 8);
            board.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    }
    return board;
}

// A dark blob of side `side` at (x, y): after the change-mask chain it covers about (side + 2)^2
// pixels (the three dilations and two erosions widen it by one pixel on each side).
void drawBlob(cv::Mat& frame, int x, int y, int side) {
    cv::rectangle(frame, cv::Rect(x, y, side, side), cv::Scalar(10, 10, 10), cv::FILLED);
}

// Side of blob for about 0.5 % and 0.1 % of a 320 x 240 picture (76800 pixels).
constexpr int kDartBlob = 18;   // 20 x 20 = 400 pixels: 0.52 %
constexpr int kSmallBlob = 7;   // 9 x 9 = 81 pixels: 0.11 %

std::vector<cv::Mat> copies(const std::vector<cv::Mat>& frames) {
    std::vector<cv::Mat> out;
    for (const auto& f : frames) out.push_back(f.clone());
    return out;
}

class DartFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dp::resetX86State();
        board_ = emptyBoard();
        backgrounds_ = {board_.clone(), board_.clone(), board_.clone()};
    }
    void TearDown() override { dp::resetX86State(); }

    // Runs the six-frame collection on still frames and returns the judgement.
    dp::DartStateResult judge(const std::vector<cv::Mat>& frames) {
        for (int i = 0; i < 5; ++i) {
            const auto r = dp::processDartState(frames, backgrounds_, i == 0, false, params_);
            EXPECT_EQ(r.current_state, dp::CLEAN);
            EXPECT_EQ(r.previous_state, dp::CLEAN);
            EXPECT_TRUE(r.camera_results.empty());
        }
        return dp::processDartState(frames, backgrounds_, false, false, params_);
    }

    dp::DartParams params_;
    cv::Mat board_;
    std::vector<cv::Mat> backgrounds_;
};

TEST_F(DartFixture, NothingHappensWithoutMotionFinished) {
    std::vector<cv::Mat> frames = copies(backgrounds_);
    drawBlob(frames[0], 50, 50, kDartBlob);
    for (int i = 0; i < 10; ++i) {
        const auto r = dp::processDartState(frames, backgrounds_, false, false);
        EXPECT_EQ(r.current_state, r.previous_state);
        EXPECT_TRUE(r.camera_results.empty());
    }
    EXPECT_FALSE(dp::collecting_frames);
    EXPECT_TRUE(dp::initialized);
}

TEST_F(DartFixture, SixFramesAreAveragedBeforeJudging) {
    std::vector<cv::Mat> frames = copies(backgrounds_);
    for (auto& f : frames) drawBlob(f, 100, 100, kDartBlob);
    for (int i = 0; i < 5; ++i) {
        // A second motion-finished signal during the collection changes nothing.
        const auto r = dp::processDartState(frames, backgrounds_, true, false);
        EXPECT_TRUE(r.camera_results.empty());
        EXPECT_EQ(dp::frames_collected, i + 1);
        EXPECT_TRUE(dp::collecting_frames);
    }
    const auto r = dp::processDartState(frames, backgrounds_, false, false);
    EXPECT_FALSE(dp::collecting_frames);
    ASSERT_EQ(r.camera_results.size(), 3u);
    EXPECT_EQ(r.previous_state, dp::CLEAN);
    EXPECT_EQ(r.current_state, dp::DART_1);
    EXPECT_FALSE(r.state_changed);
    EXPECT_EQ(r.confidence_frames, 0);
}

// The average is a real average: a dart present in only half of the frames is faint.
TEST_F(DartFixture, AverageOfCollectedFrames) {
    std::vector<cv::Mat> with = copies(backgrounds_);
    for (auto& f : with) cv::rectangle(f, cv::Rect(100, 100, 20, 20), cv::Scalar(150, 150, 150), cv::FILLED);
    // grey ~110 at the spot; with the dart in 1 of 6 frames the average moves by (150 - 110) / 6 < 20.
    dp::processDartState(with, backgrounds_, true, false);
    for (int i = 0; i < 4; ++i) dp::processDartState(backgrounds_, backgrounds_, false, false);
    const auto r = dp::processDartState(backgrounds_, backgrounds_, false, false);
    ASSERT_EQ(r.camera_results.size(), 3u);
    for (const auto& c : r.camera_results) EXPECT_EQ(c.total_changed_pixels, 0);
    EXPECT_EQ(r.current_state, dp::CLEAN);
}

struct VoteCase {
    const char* name;
    dp::DartBoardState start;             // board state before the judgement
    std::array<int, 3> blob;              // blob side per camera (0 = none)
    dp::DartBoardState expected;
    std::array<bool, 3> background_kept;  // working background per camera after the judgement, as written
    // Counting only new changes, a camera keeps its picture after the dart only when the cameras
    // together moved the count up, and every camera drops it when the board is judged clear.
    std::array<bool, 3> kept_when_counted;
};

class VoteTest : public DartFixture, public ::testing::WithParamInterface<VoteCase> {};

TEST_P(VoteTest, VoteDecidesTheBoardState) {
  const VoteCase& c = GetParam();
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended ? "counting new changes only" : "as written");
    dp::resetX86State();
    params_.count_new_change_only = mended;
    // Bring the module to the start state with earlier darts seen by every camera.
    std::vector<cv::Mat> frames = copies(backgrounds_);
    for (int d = 0; d < c.start; ++d) {
        for (auto& f : frames) drawBlob(f, 20 + 60 * d, 20, kDartBlob);
        const auto r = judge(frames);
        ASSERT_EQ(r.current_state, d + 1);
    }
    for (int cam = 0; cam < 3; ++cam) {
        if (c.blob[cam] == 0) continue;
        drawBlob(frames[cam], 200, 150, c.blob[cam]);
    }
    if (c.expected == dp::CLEAN && c.start != dp::CLEAN) {
        // Cameras without a blob in a "clean" case see the empty board again.
        for (int cam = 0; cam < 3; ++cam) {
            if (c.blob[cam] == 0) frames[cam] = backgrounds_[cam].clone();
        }
    }
    const auto r = judge(frames);
    ASSERT_EQ(r.camera_results.size(), 3u);
    EXPECT_EQ(r.previous_state, c.start);
    EXPECT_EQ(r.current_state, c.expected);
    EXPECT_EQ(dp::best_previous_state, c.expected);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE("camera " + std::to_string(cam));
        EXPECT_EQ(dp::previous_states[cam], c.expected);
        EXPECT_EQ(!dp::working_backgrounds[cam].empty(),
                  mended ? c.kept_when_counted[cam] : c.background_kept[cam]);
    }
  }
}

const VoteCase kVoteCases[] = {
    {"two_up_one_clean_gives_dart_1_clean_camera_last", dp::CLEAN, {kDartBlob, kDartBlob, kSmallBlob}, dp::DART_1,
     {false, false, false}, {true, true, false}},
    {"two_up_one_clean_gives_dart_1_clean_camera_first", dp::CLEAN, {kSmallBlob, kDartBlob, kDartBlob}, dp::DART_1,
     {false, true, true}, {false, true, true}},
    {"one_camera_alone_changes_nothing", dp::CLEAN, {kDartBlob, kSmallBlob, 0}, dp::CLEAN, {false, false, false},
     {false, false, false}},
    {"two_clean_from_clean_is_no_change", dp::CLEAN, {0, kSmallBlob, kDartBlob}, dp::CLEAN, {false, false, true},
     {false, false, false}},
    {"all_three_up", dp::DART_1, {kDartBlob, kDartBlob, kDartBlob}, dp::DART_2, {true, true, true}, {true, true, true}},
    {"two_clean_clears_a_full_board", dp::DART_2, {0, 0, kDartBlob}, dp::CLEAN, {false, false, true},
     {false, false, false}},
    {"capped_at_three_darts", dp::DART_3, {kDartBlob, kDartBlob, kDartBlob}, dp::DART_3, {true, true, true},
     {true, true, true}},
};

INSTANTIATE_TEST_SUITE_P(Votes, VoteTest, ::testing::ValuesIn(kVoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A board seen small: the bar for a dart follows the double ring's area, so a dart of 0.11 % of
// the picture on a board of 9 % of it counts; without the board's size it is too small.
TEST_F(DartFixture, SmallBoardsCountSmallDarts) {
    const double picture = static_cast<double>(board_.total());
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "board size known" : "picture share alone");
        dp::resetX86State();
        params_.board_areas_px.assign(known ? 3 : 0, 0.09 * picture);
        std::vector<cv::Mat> frames = copies(backgrounds_);
        for (auto& f : frames) drawBlob(f, 200, 150, kSmallBlob);
        EXPECT_EQ(judge(frames).current_state, known ? dp::DART_1 : dp::CLEAN);
        // Noise of a few pixels stays below either bar.
        frames = copies(backgrounds_);
        for (auto& f : frames) drawBlob(f, 200, 150, 2);
        dp::resetX86State();
        EXPECT_EQ(judge(frames).current_state, dp::CLEAN);
    }
}

// A still change beside the board (a person at the picture's edge, a lamp's glow on the wall) is
// no dart; the same change on the board is. As written, the whole picture counts.
TEST_F(DartFixture, OnlyTheBoardRegionIsJudged) {
    cv::Mat region(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
    cv::ellipse(region, cv::Point(kWidth / 2, kHeight / 2), cv::Size(90, 80), 0, 0, 360, cv::Scalar(255), cv::FILLED);
    struct Case {
        const char* name;
        cv::Point blob;
        bool regions;
        dp::DartBoardState expected;
    };
    const Case cases[] = {
        {"beside the board", {4, 4}, true, dp::CLEAN},
        {"beside the board, whole picture", {4, 4}, false, dp::DART_1},
        {"on the board", {kWidth / 2, kHeight / 2}, true, dp::DART_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp::resetX86State();
        params_.board_regions = c.regions ? std::vector<cv::Mat>{region, region, region} : std::vector<cv::Mat>{};
        std::vector<cv::Mat> frames = copies(backgrounds_);
        for (auto& f : frames) drawBlob(f, c.blob.x, c.blob.y, kDartBlob);
        EXPECT_EQ(judge(frames).current_state, c.expected);
    }
}

TEST_F(DartFixture, ChangeRatioIsPercentOfPixels) {
    std::vector<cv::Mat> frames = copies(backgrounds_);
    drawBlob(frames[0], 100, 100, kDartBlob);
    drawBlob(frames[1], 100, 100, kSmallBlob);
    const auto r = judge(frames);
    ASSERT_EQ(r.camera_results.size(), 3u);
    const auto& big = r.camera_results[0];
    EXPECT_EQ(big.total_pixels, kWidth * kHeight);
    EXPECT_NEAR(big.total_changed_pixels, 400, 40);
    EXPECT_FLOAT_EQ(static_cast<float>(big.change_ratio),
                    static_cast<float>(big.total_changed_pixels) / static_cast<float>(kWidth * kHeight) * 100.0f);
    EXPECT_EQ(big.detected_state, dp::DART_1);
    EXPECT_LT(r.camera_results[1].change_ratio, 0.22);
    EXPECT_GT(r.camera_results[1].change_ratio, 0.0);
    EXPECT_EQ(r.camera_results[1].detected_state, dp::CLEAN);
    EXPECT_EQ(r.camera_results[2].total_changed_pixels, 0);
}

// A dart-like silhouette: thin point, thicker barrel and a broad flight.
void drawDart(cv::Mat& frame, cv::Point tip, cv::Point2f direction, const cv::Scalar& colour) {
    const cv::Point2f d = direction * (1.0f / std::hypot(direction.x, direction.y));
    const cv::Point2f n(-d.y, d.x);
    const cv::Point2f t(tip);
    const auto at = [&](float along, float across) {
        const cv::Point2f p = t + d * along + n * across;
        return cv::Point(cvRound(p.x), cvRound(p.y));
    };
    // The point is a short wedge: a needle thinner than the median aperture would vanish.
    const std::vector<cv::Point> body = {at(0, 0),   at(5, 3),   at(20, 4),  at(55, 4),   at(60, 2),
                                         at(80, 2),  at(85, 12), at(105, 14), at(105, -14), at(85, -12),
                                         at(80, -2), at(60, -2), at(55, -4), at(20, -4),  at(5, -3)};
    cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{body}, colour, cv::LINE_8);
}

TEST_F(DartFixture, TipsOfNewDartsAreFoundAgainstThePreviousDart) {
    struct Throw {
        cv::Point tip;
        cv::Point2f direction;
    };
    const Throw throws[] = {{{80, 60}, {1, 1}}, {{250, 70}, {-1, 0.6f}}, {{280, 210}, {0, -1}}};
    std::vector<cv::Mat> frames = copies(backgrounds_);
    int expected = dp::CLEAN;
    for (const auto& t : throws) {
        SCOPED_TRACE("tip " + std::to_string(t.tip.x) + "," + std::to_string(t.tip.y));
        for (auto& f : frames) drawDart(f, t.tip, t.direction, cv::Scalar(20, 30, 200));
        const auto r = judge(frames);
        ++expected;
        ASSERT_EQ(r.current_state, expected);
        for (const auto& c : r.camera_results) {
            ASSERT_TRUE(c.tip_found);
            // The median blur blunts the point by up to 2 px; the flight end is 105 away.
            EXPECT_LT(std::hypot(c.tip_position.x - t.tip.x, c.tip_position.y - t.tip.y), 2.5);
            // The centre lies on the dart's body, towards the flight.
            const cv::Point2f fromTip = c.center_position - cv::Point2f(t.tip);
            EXPECT_GT(fromTip.dot(t.direction), 0.f);
        }
    }
}

TEST_F(DartFixture, CleanBoardAfterRemovalEmptiesWorkingBackgrounds) {
    std::vector<cv::Mat> frames = copies(backgrounds_);
    for (auto& f : frames) drawDart(f, {100, 100}, {1, 0}, cv::Scalar(0, 0, 0));
    ASSERT_EQ(judge(frames).current_state, dp::DART_1);
    for (const auto& w : dp::working_backgrounds) EXPECT_FALSE(w.empty());
    const auto cleared = judge(backgrounds_);
    EXPECT_EQ(cleared.previous_state, dp::DART_1);
    EXPECT_EQ(cleared.current_state, dp::CLEAN);
    for (const auto& w : dp::working_backgrounds) EXPECT_TRUE(w.empty());
    for (const auto& c : cleared.camera_results) EXPECT_FALSE(c.tip_found);
}

TEST_F(DartFixture, ResetRestoresInitialState) {
    std::vector<cv::Mat> frames = copies(backgrounds_);
    for (auto& f : frames) drawBlob(f, 100, 100, kDartBlob);
    ASSERT_EQ(judge(frames).current_state, dp::DART_1);
    dp::processDartState(frames, backgrounds_, true, false);
    dp::resetX86State();
    EXPECT_EQ(dp::best_previous_state, dp::CLEAN);
    EXPECT_EQ(dp::previous_states, std::vector<dp::DartBoardState>(3, dp::CLEAN));
    EXPECT_FALSE(dp::initialized);
    EXPECT_FALSE(dp::collecting_frames);
    EXPECT_EQ(dp::frames_collected, 0);
    EXPECT_TRUE(dp::accumulated_frames.empty());
    EXPECT_TRUE(dp::working_backgrounds.empty());
}

TEST(DartStateName, Names) {
    EXPECT_EQ(dp::getDartBoardStateName(dp::CLEAN), "CLEAN");
    EXPECT_EQ(dp::getDartBoardStateName(dp::DART_1), "DART_1");
    EXPECT_EQ(dp::getDartBoardStateName(dp::DART_2), "DART_2");
    EXPECT_EQ(dp::getDartBoardStateName(dp::DART_3), "DART_3");
    EXPECT_EQ(dp::getDartBoardStateName(static_cast<dp::DartBoardState>(7)), "UNKNOWN");
}

struct TipCase {
    const char* name;
    std::vector<cv::Rect> pieces;  // filled rectangles
    bool found;
    cv::Point2f centre;
    float tip_distance;  // from the centre, when found
};

class TipTest : public ::testing::TestWithParam<TipCase> {};

TEST_P(TipTest, TipAndCentreOfPieces) {
    const TipCase& c = GetParam();
    cv::Mat mask = cv::Mat::zeros(300, 400, CV_8UC1);
    for (const auto& r : c.pieces) cv::rectangle(mask, r, cv::Scalar(255), cv::FILLED);
    std::vector<cv::Mat> pictures;
    const auto [tip, centre] = dp::detectTipAndCenter(mask, false, 0, pictures);
    EXPECT_TRUE(pictures.empty());
    if (!c.found) {
        EXPECT_EQ(tip, cv::Point2f(0, 0));
        EXPECT_EQ(centre, cv::Point2f(0, 0));
        return;
    }
    EXPECT_NEAR(centre.x, c.centre.x, 1e-3);
    EXPECT_NEAR(centre.y, c.centre.y, 1e-3);
    EXPECT_NEAR(std::hypot(tip.x - centre.x, tip.y - centre.y), c.tip_distance, 1e-3);
}

const TipCase kTipCases[] = {
    // A 30 x 30 square has the contour (100,100)-(129,129): centre 114.5, corners 20.5 away.
    {"square_30", {cv::Rect(100, 100, 30, 30)}, true, {114.5f, 114.5f}, 14.5f * std::sqrt(2.0f)},
    {"square_15_too_small", {cv::Rect(100, 100, 15, 15)}, false, {}, 0},
    {"area_exactly_400_ignored", {cv::Rect(100, 100, 21, 21)}, false, {}, 0},
    {"area_420_kept", {cv::Rect(100, 100, 21, 22)}, true, {110.f, 110.5f}, std::hypot(10.f, 10.5f)},
    {"area_exactly_20000_ignored", {cv::Rect(10, 10, 201, 101)}, false, {}, 0},
    // The hull spans both pieces; the centre is the larger piece's alone.
    {"two_pieces", {cv::Rect(100, 100, 40, 40), cv::Rect(200, 110, 25, 25)}, true, {119.5f, 119.5f},
     std::hypot(224.f - 119.5f, 134.f - 119.5f)},
    {"small_piece_ignored_next_to_big", {cv::Rect(100, 100, 40, 40), cv::Rect(200, 110, 10, 10)}, true,
     {119.5f, 119.5f}, 19.5f * std::sqrt(2.0f)},
    {"empty_mask", {}, false, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Pieces, TipTest, ::testing::ValuesIn(kTipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TipDetection, EmptyMatGivesNothing) {
    std::vector<cv::Mat> pictures;
    const auto result = dp::detectTipAndCenter(cv::Mat(), false, 0, pictures);
    EXPECT_EQ(result.first, cv::Point2f(0, 0));
    EXPECT_EQ(result.second, cv::Point2f(0, 0));
}

// Tips along the dart's line, read from the change mask of a drawn dart on the empty board.
struct AxisTipCase {
    const char* name;
    cv::Point tip;
    cv::Point2f direction;                  // from the point towards the flight
    std::vector<std::pair<int, int>> lost;  // stretches (px from the point) that show the board again
    std::vector<cv::Rect> noise;            // other changed patches
    float tolerance;                        // the mended tip lies this close to the point
    float hull_off;                         // the farthest hull point lies at least this far off (0: not checked)
};

class AxisTipTest : public ::testing::TestWithParam<AxisTipCase> {};

TEST_P(AxisTipTest, TipLandsOnThePoint) {
    const AxisTipCase& c = GetParam();
    const cv::Mat before = emptyBoard();
    cv::Mat after = before.clone();
    drawDart(after, c.tip, c.direction, cv::Scalar(25, 25, 25));
    const cv::Point2f d = c.direction * (1.0f / std::hypot(c.direction.x, c.direction.y));
    const cv::Point2f n(-d.y, d.x);
    for (const auto& [from, to] : c.lost) {
        const auto at = [&](float along, float across) {
            const cv::Point2f p = cv::Point2f(c.tip) + d * along + n * across;
            return cv::Point(cvRound(p.x), cvRound(p.y));
        };
        cv::Mat band = cv::Mat::zeros(before.size(), CV_8UC1);
        cv::fillConvexPoly(band, std::vector<cv::Point>{at(from, -20), at(to, -20), at(to, 20), at(from, 20)},
                           cv::Scalar(255));
        before.copyTo(after, band);
    }
    for (const auto& r : c.noise) cv::rectangle(after, r, cv::Scalar(10, 10, 10), cv::FILLED);
    cv::Mat greyBefore, greyAfter;
    cv::cvtColor(before, greyBefore, cv::COLOR_BGR2GRAY);
    cv::cvtColor(after, greyAfter, cv::COLOR_BGR2GRAY);
    const dp::DartParams params;
    ASSERT_EQ(params.tip_method, dp::TipMethod::DartAxis);
    const cv::Mat mask = dp::computeChangeMask(greyBefore, greyAfter, params);

    std::vector<cv::Mat> pictures;
    const auto [tip, centre] = dp::detectTipAndCenter(mask, params, false, 0, pictures);
    EXPECT_TRUE(pictures.empty());
    const float off = std::hypot(tip.x - c.tip.x, tip.y - c.tip.y);
    EXPECT_LT(off, c.tolerance) << "tip at " << tip.x << "," << tip.y;
    // The centre stays on the dart's flight side.
    EXPECT_GT((centre - cv::Point2f(c.tip)).dot(d), 20.f);

    // The original rule, still selectable, on the same mask.
    const auto hull = dp::detectTipAndCenter(mask, dp::DartParams::asWritten(), false, 0, pictures);
    const auto plain = dp::detectTipAndCenter(mask, false, 0, pictures);
    EXPECT_EQ(hull, plain);
    if (c.hull_off > 0.f) {
        EXPECT_GT(std::hypot(hull.first.x - c.tip.x, hull.first.y - c.tip.y), c.hull_off)
            << "hull tip at " << hull.first.x << "," << hull.first.y;
    }
}

// The median blur and the openings blunt the drawn point by up to 2 px.
const AxisTipCase kAxisTipCases[] = {
    {"whole_dart", {80, 160}, {1, -0.5f}, {}, {}, 2.5f, 0.f},
    {"whole_dart_upright", {200, 200}, {0.1f, -1}, {}, {}, 2.5f, 0.f},
    // The mask chain moves every change 4 px right and down; the hull point keeps that.
    {"hull_keeps_the_chain_shift", {150, 180}, {0, -1}, {}, {}, 2.5f, 3.f},
    // The shaft lost against a background of its own shade: the point is a lone small piece.
    {"point_beyond_a_lost_shaft", {100, 200}, {0.6f, -1}, {{9, 45}}, {}, 2.5f, 30.f},
    {"two_lost_stretches", {60, 120}, {1, -0.2f}, {{8, 20}, {28, 50}}, {}, 2.5f, 30.f},
    // Only the lower part is in the picture: the end at the border is never the point.
    {"flight_cut_by_the_border", {160, 80}, {0.15f, -1}, {}, {}, 2.5f, 30.f},
    // Changed patches off the dart's line stay out.
    {"patch_beside_the_point", {120, 150}, {0.3f, -1}, {}, {cv::Rect(95, 150, 6, 6)}, 2.5f, 0.f},
    {"patch_past_the_point_off_line", {120, 150}, {0.3f, -1}, {}, {cv::Rect(140, 175, 6, 6)}, 2.5f, 0.f},
};

INSTANTIATE_TEST_SUITE_P(Darts, AxisTipTest, ::testing::ValuesIn(kAxisTipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AxisTip, NothingWithoutAPieceWithinTheLimits) {
    cv::Mat mask = cv::Mat::zeros(200, 200, CV_8UC1);
    std::vector<cv::Mat> pictures;
    EXPECT_EQ(dp::detectTipAndCenter(mask, dp::DartParams(), false, 0, pictures),
              std::make_pair(cv::Point2f(0, 0), cv::Point2f(0, 0)));
    cv::rectangle(mask, cv::Rect(50, 50, 15, 15), cv::Scalar(255), cv::FILLED);  // too small alone
    cv::rectangle(mask, cv::Rect(60, 70, 5, 30), cv::Scalar(255), cv::FILLED);
    EXPECT_EQ(dp::detectTipAndCenter(mask, dp::DartParams(), false, 0, pictures),
              std::make_pair(cv::Point2f(0, 0), cv::Point2f(0, 0)));
    EXPECT_EQ(dp::detectTipAndCenter(cv::Mat(), dp::DartParams(), false, 0, pictures),
              std::make_pair(cv::Point2f(0, 0), cv::Point2f(0, 0)));
}

}  // namespace

// Real photos: a frame just before and just after a dart landed. Where the pair is clean (no
// exposure change, the new dart not hidden behind an older one) the new-dart mask and its tip
// must land on the new dart's point. The points were read off the pictures by eye, magnified:
// the end of the thin steel point, not of the barrel.
struct RealPair {
    const char* folder;
    int camera;
    cv::Point2f point;  // the new dart's point, by eye
};

// The snapshot folder of that name somewhere below the shared photo collection.
std::string findPhotoFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(TAVIK_SOURCE_DIR) / ".." / "shared" / "realboards";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return "";
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && it->path().filename() == name) return it->path().string();
    }
    return "";
}

const RealPair kRealPairs[] = {
    {"2021-01-01_237ef710", 2, {209, 148}},
    {"2021-01-01_237ef710", 4, {463, 234}},
    {"2021-01-02_7c004cfc", 0, {332, 258}},
    {"2021-01-02_7c004cfc", 2, {192, 223}},
    {"2021-01-04_6e48183c", 0, {216, 242}},
};

TEST(RealBoards, NewDartTipLandsOnThePoint) {
    for (const auto& pair : kRealPairs) {
        const std::string folder = findPhotoFolder(pair.folder);
        if (folder.empty()) GTEST_SKIP() << "real board photos not available";
        const std::string base = folder + "/cam" + std::to_string(pair.camera);
        SCOPED_TRACE(base);
        const cv::Mat before = cv::imread(base + "_before.jpg");
        const cv::Mat after = cv::imread(base + "_after.jpg");
        if (before.empty() || after.empty()) GTEST_SKIP() << "real board photos not available";
        cv::Mat greyBefore, greyAfter;
        cv::cvtColor(before, greyBefore, cv::COLOR_BGR2GRAY);
        cv::cvtColor(after, greyAfter, cv::COLOR_BGR2GRAY);
        const cv::Mat mask = dp::computeChangeMask(greyBefore, greyAfter, dp::DartParams());
        // A dart, not a change of light: well under a few percent of the picture.
        const double percent = 100.0 * cv::countNonZero(mask) / static_cast<double>(mask.total());
        EXPECT_GT(percent, 0.22);
        EXPECT_LT(percent, 1.5);
        std::vector<cv::Mat> pictures;
        const auto [tip, centre] = dp::detectTipAndCenter(mask, dp::DartParams(), false, pair.camera, pictures);
        const auto hull = dp::detectTipAndCenter(mask, false, pair.camera, pictures);
        std::cout << "[ real ] " << pair.folder << " cam" << pair.camera << ": point " << pair.point.x << ","
                  << pair.point.y << "  dart axis " << tip.x << "," << tip.y << "  farthest hull point "
                  << hull.first.x << "," << hull.first.y << "\n";
        EXPECT_LT(std::hypot(tip.x - pair.point.x, tip.y - pair.point.y), 4.0) << "tip at " << tip.x << "," << tip.y;
        // The hull point keeps the mask chain's shift of 4 px right and down, and takes a corner.
        EXPECT_LT(std::hypot(hull.first.x - pair.point.x, hull.first.y - pair.point.y), 12.0);
        // The centre lies on the dart below its point (these cameras look up at the board).
        EXPECT_GT(centre.y, tip.y + 20);
    }
}

// Debug mode writes its pictures below the working directory and gives the same answer.
TEST_F(DartFixture, DebugModeWritesPicturesAndAgrees) {
    char scratch[] = "/tmp/dart_debug_XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(scratch), 0);

    std::vector<cv::Mat> frames = copies(backgrounds_);
    for (auto& f : frames) drawDart(f, {120, 80}, {0.3f, 1}, cv::Scalar(30, 30, 160));
    std::vector<dp::DartStateResult> results;
    for (bool debug : {false, true}) {
        dp::resetX86State();
        for (int i = 0; i < 5; ++i) dp::processDartState(frames, backgrounds_, i == 0, debug);
        results.push_back(dp::processDartState(frames, backgrounds_, false, debug));
    }
    dp::resetX86State();  // stops the debug streams
    for (const char* name : {"diff_cam_0.jpg", "thresh_cam_1.jpg", "averaged_cam_2.jpg", "diff_thresh_cam_0.jpg",
                             "tip_detection_cam_2.jpg"}) {
        EXPECT_FALSE(cv::imread(std::string("debug_frames/dart_processing/") + name).empty()) << name;
    }
    ASSERT_EQ(::chdir(previous), 0);
    std::system((std::string("rm -rf ") + scratch).c_str());

    ASSERT_EQ(results[0].camera_results.size(), 3u);
    ASSERT_EQ(results[1].camera_results.size(), 3u);
    EXPECT_EQ(results[0].current_state, results[1].current_state);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(results[0].camera_results[c].tip_position, results[1].camera_results[c].tip_position);
        EXPECT_EQ(results[0].camera_results[c].total_changed_pixels, results[1].camera_results[c].total_changed_pixels);
    }
}

namespace {

// A coloured board: cream and black sectors, a green sector below left of the point (where the
// shadow falls) and a red ring across.
cv::Mat colourBoard() {
    cv::Mat board(kHeight, kWidth, CV_8UC3, cv::Scalar(170, 215, 230));
    for (int x = 0; x < kWidth; x += 80) cv::rectangle(board, cv::Rect(x, 0, 40, kHeight), cv::Scalar(25, 25, 28), cv::FILLED);
    cv::rectangle(board, cv::Rect(0, 112, 152, kHeight - 112), cv::Scalar(40, 150, 30), cv::FILLED);
    cv::rectangle(board, cv::Rect(0, 150, kWidth, 18), cv::Scalar(40, 40, 190), cv::FILLED);
    return board;
}

// What the light does to a frame of the board with the dart in it.
struct LightCase {
    std::string name;
    double gain;              // the whole picture's level against the empty board
    bool shadow;              // the dart's shadow runs on from the point, over green and red
    bool leftover;            // something else changed since the previous picture, off the dart's line
    bool mends_needed;        // the rules as written go wrong here
};

class LightTest : public ::testing::TestWithParam<LightCase> {};

TEST_P(LightTest, TipStaysOnThePoint) {
    const LightCase& c = GetParam();
    const cv::Point tip(150, 110);
    const cv::Point2f direction(1.f, -0.8f);
    for (const bool mended : {true, false}) {
        SCOPED_TRACE(mended ? "mended" : "without the light and one-dart mends");
        dp::DartParams params;
        params.single_dart = true;  // off by default, tried here
        if (!mended) {
            params.light_proof = false;
            params.single_dart = false;
        }
        dp::resetX86State();
        const cv::Mat board = colourBoard();
        const std::vector<cv::Mat> backgrounds = {board.clone(), board.clone(), board.clone()};
        cv::Mat frame = board.clone();
        if (c.shadow) {
            // A shadow keeps the board's colour at 45 % of its level.
            cv::Mat mask = cv::Mat::zeros(board.size(), CV_8UC1);
            drawDart(mask, tip, -direction, cv::Scalar(255));
            cv::Mat dark;
            board.convertTo(dark, -1, 0.45);
            dark.copyTo(frame, mask);
        }
        drawDart(frame, tip, direction, cv::Scalar(140, 60, 30));
        if (c.leftover) cv::rectangle(frame, cv::Rect(40, 30, 40, 40), cv::Scalar(90, 160, 90), cv::FILLED);
        frame.convertTo(frame, -1, c.gain);
        const std::vector<cv::Mat> frames = {frame, frame.clone(), frame.clone()};

        dp::DartStateResult r;
        for (int i = 0; i < params.stability_frames; ++i) r = dp::processDartState(frames, backgrounds, i == 0, false, params);
        double worst = 0.0;
        bool allFound = r.current_state == dp::DART_1 && r.camera_results.size() == 3;
        for (const auto& camera : r.camera_results) {
            allFound = allFound && camera.tip_found;
            worst = std::max<double>(worst, std::hypot(camera.tip_position.x - tip.x, camera.tip_position.y - tip.y));
        }
        if (mended) {
            ASSERT_TRUE(allFound);
            EXPECT_LT(worst, 3.0);
            // The tail lies towards the flight, 105 px up the dart.
            const auto& first = r.camera_results[0];
            ASSERT_TRUE(first.tail_found);
            EXPECT_GT((first.tail_position - cv::Point2f(tip)).dot(direction), 80.f);
        } else if (c.mends_needed) {
            EXPECT_TRUE(!allFound || worst > 10.0) << "the case does not show the fault it is for";
        }
    }
    dp::resetX86State();
}

const LightCase kLightCases[] = {
    {"plain", 1.0, false, false, false},
    {"flicker_two_percent", 1.02, false, false, false},
    {"exposure_step", 1.15, false, false, true},
    {"shadow_past_the_point", 1.0, true, false, true},
    {"leftover_off_the_line", 1.0, false, true, true},
    {"shadow_and_dimmer", 0.9, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Light, LightTest, ::testing::ValuesIn(kLightCases),
                         [](const ::testing::TestParamInfo<LightCase>& info) { return info.param.name; });

// The rest watch's shortcut must count exactly what thresholding the full difference counts, on
// every light case and at levels around the noise and the dart's bar; and the sixteen-at-a-time
// pass must give the per-pixel values, also on a row whose length is no multiple of sixteen.
TEST(LightProofChange, MatchesTheThresholdedDifference) {
    const cv::Mat board = colourBoard()(cv::Rect(0, 0, kWidth - 5, kHeight)).clone();
    dp::DartParams perPixel;
    perPixel.light_proof_vectors = false;
    cv::RNG rng(7);
    for (const LightCase& c : kLightCases) {
        cv::Mat frame = board.clone();
        if (c.shadow) {
            cv::Mat mask = cv::Mat::zeros(board.size(), CV_8UC1);
            drawDart(mask, cv::Point(150, 110), cv::Point2f(-1.f, 0.8f), cv::Scalar(255));
            cv::Mat dark;
            board.convertTo(dark, -1, 0.45);
            dark.copyTo(frame, mask);
        }
        cv::Mat noise(board.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
        frame.convertTo(frame, -1, c.gain);
        frame += noise;
        EXPECT_EQ(cv::norm(dp::lightProofDifference(board, frame, dp::DartParams()),
                           dp::lightProofDifference(board, frame, perPixel), cv::NORM_INF),
                  0.0)
            << c.name;
        for (const double level : {-1.0, 0.0, 2.0, 20.0, 35.5, 255.0}) {
            SCOPED_TRACE(c.name + " at " + std::to_string(level));
            cv::Mat expected;
            cv::threshold(dp::lightProofDifference(board, frame, dp::DartParams()), expected, level, 255,
                          cv::THRESH_BINARY);
            EXPECT_EQ(cv::norm(dp::lightProofChange(board, frame, dp::DartParams(), level), expected, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(dp::lightProofChange(board, frame, perPixel, level), expected, cv::NORM_INF), 0.0);
        }
    }
}

// A judgement with nothing new since the last one (a second way into the same throw) or with far
// more than a dart in view keeps the count; as written, every judgement of a changed board adds one.
TEST(NewChange, OnlyANewDartCounts) {
    const cv::Point tip(150, 110);
    const cv::Point2f direction(1.f, -0.8f);
    for (const bool mended : {true, false}) {
        SCOPED_TRACE(mended ? "mended" : "as written");
        dp::DartParams params;
        params.count_new_change_only = mended;
        dp::resetX86State();
        const cv::Mat board = colourBoard();
        const std::vector<cv::Mat> backgrounds = {board.clone(), board.clone(), board.clone()};
        cv::Mat dart = board.clone();
        drawDart(dart, tip, direction, cv::Scalar(140, 60, 30));
        cv::Mat arm = dart.clone();
        cv::rectangle(arm, cv::Rect(0, 0, board.cols / 2, board.rows), cv::Scalar(90, 140, 200), cv::FILLED);
        auto judge = [&](const cv::Mat& frame) {
            const std::vector<cv::Mat> frames = {frame, frame.clone(), frame.clone()};
            dp::DartStateResult r;
            for (int i = 0; i < params.stability_frames; ++i) r = dp::processDartState(frames, backgrounds, i == 0, false, params);
            return r.current_state;
        };
        EXPECT_EQ(judge(dart), dp::DART_1);
        EXPECT_EQ(judge(dart), mended ? dp::DART_1 : dp::DART_2);
        EXPECT_EQ(judge(arm), mended ? dp::DART_1 : dp::DART_3);
        EXPECT_EQ(judge(board), dp::CLEAN);
    }
    dp::resetX86State();
}

// The cameras judged side by side give what they give judged one after another: each camera sees
// its own picture (two see darts in different places, one sees the board clear, then one sees an
// arm), with and without light-proof judging.
TEST(SideBySide, JudgesAsTheCamerasInTurn) {
    const cv::Mat board = colourBoard();
    cv::Mat first = board.clone(), second = board.clone();
    drawDart(first, cv::Point(150, 110), cv::Point2f(1.f, -0.8f), cv::Scalar(140, 60, 30));
    drawDart(second, cv::Point(90, 150), cv::Point2f(-0.6f, -1.f), cv::Scalar(40, 160, 200));
    cv::Mat both = first.clone();
    drawDart(both, cv::Point(200, 60), cv::Point2f(0.7f, 0.9f), cv::Scalar(200, 200, 220));
    cv::Mat arm = both.clone();
    cv::rectangle(arm, cv::Rect(0, 0, board.cols / 2, board.rows), cv::Scalar(90, 140, 200), cv::FILLED);
    const std::vector<std::vector<cv::Mat>> rounds = {
        {first, second, board}, {both, second, first}, {arm, both, both}, {board, board, board}};
    for (const bool lightProof : {true, false}) {
        SCOPED_TRACE(lightProof ? "light-proof" : "grey");
        std::vector<std::vector<dp::CameraDetectionResult>> seen[2];
        for (const bool sideBySide : {false, true}) {
            dp::DartParams params;
            params.light_proof = lightProof;
            params.cameras_side_by_side = sideBySide;
            dp::resetX86State();
            const std::vector<cv::Mat> backgrounds = {board.clone(), board.clone(), board.clone()};
            for (const auto& frames : rounds) {
                dp::DartStateResult r;
                for (int i = 0; i < params.stability_frames; ++i) {
                    r = dp::processDartState(copies(frames), backgrounds, i == 0, false, params);
                }
                seen[sideBySide].push_back(r.camera_results);
            }
        }
        ASSERT_EQ(seen[0].size(), seen[1].size());
        for (std::size_t k = 0; k < seen[0].size(); ++k) {
            ASSERT_EQ(seen[0][k].size(), 3u);
            ASSERT_EQ(seen[1][k].size(), 3u);
            for (std::size_t c = 0; c < 3; ++c) {
                SCOPED_TRACE("round " + std::to_string(k) + " camera " + std::to_string(c));
                const auto& a = seen[0][k][c];
                const auto& b = seen[1][k][c];
                EXPECT_EQ(a.detected_state, b.detected_state);
                EXPECT_EQ(a.total_changed_pixels, b.total_changed_pixels);
                EXPECT_EQ(a.tip_found, b.tip_found);
                EXPECT_EQ(a.tip_position, b.tip_position);
                EXPECT_EQ(a.tail_position, b.tail_position);
            }
        }
        // The rounds did what they were drawn for: darts counted, the arm not, the board cleared.
        EXPECT_EQ(seen[1][0][0].detected_state, dp::DART_1);
        EXPECT_TRUE(seen[1][0][0].tip_found);
        EXPECT_EQ(seen[1][0][2].detected_state, dp::CLEAN);
        EXPECT_EQ(seen[1][3][0].detected_state, dp::CLEAN);
    }
    dp::resetX86State();
}

}  // namespace

namespace {

// A grey difference with the dart's barrel ending at (100, 60) and its point, a pixel wide, on
// down the picture: what the mask chain's median erases and the point follower must find.
struct PointCase {
    std::string name;
    int point_px;           // drawn length of the point below the barrel
    int level;              // the point's difference level
    int gap_at;             // a gap of 2 px in the point this far down (0: none)
    bool sideways_shadow;   // the point's shadow (as thin as the point) leaves its end at right angles
    double reach;           // how far the follower may go
    double expected;        // where it must stop, +-1.5 px
    bool faint = false;     // the faint rest of the point followed too
};

class PointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(PointTest, FollowsThePointToItsEnd) {
    const PointCase& c = GetParam();
    cv::Mat noise(200, 200, CV_32F);
    cv::theRNG().state = 7;
    cv::randn(noise, 3.0, 1.5);
    cv::Mat diff;
    noise.convertTo(diff, CV_8U);
    cv::rectangle(diff, cv::Rect(96, 0, 9, 61), cv::Scalar(60), cv::FILLED);  // barrel, up to y = 60
    if (c.point_px > 0) cv::line(diff, {100, 60}, {100, 60 + c.point_px}, cv::Scalar(c.level), 1);
    if (c.gap_at > 0) cv::rectangle(diff, cv::Rect(99, 60 + c.gap_at, 3, 2), cv::Scalar(3), cv::FILLED);
    if (c.sideways_shadow) cv::rectangle(diff, cv::Rect(101, 60 + c.point_px - 1, 60, 2), cv::Scalar(35), cv::FILLED);
    const double found = dp::followPoint(diff, {100.0, 60.0}, {0.0, 1.0}, c.reach, c.faint);
    EXPECT_NEAR(found, c.expected, 1.5);
}

const PointCase kPointCases[] = {
    {"no_point", 0, 0, 0, false, 40.0, 0.0},
    {"bright_point", 20, 40, 0, false, 40.0, 20.0},
    {"faint_point", 20, 16, 0, false, 40.0, 20.0},
    {"point_across_a_wire", 24, 40, 10, false, 40.0, 24.0},
    {"no_farther_than_a_point_reaches", 35, 40, 0, false, 12.0, 12.0},
    {"shadow_leaving_sideways", 18, 40, 0, true, 40.0, 18.0},
    // Over a dark sector the point changes the picture by less than one sample's bar (here 11
    // over the noise's 3 +- 1.5): single samples lose it at once, the line beside the noise keeps it.
    {"point_under_the_bar", 20, 10, 0, false, 40.0, 0.0},
    {"point_under_the_bar_faint", 20, 10, 0, false, 40.0, 20.0, true},
    {"no_point_faint", 0, 0, 0, false, 40.0, 0.0, true},
    {"bright_point_faint", 20, 40, 0, false, 40.0, 20.0, true},
    {"faint_point_across_a_wire", 24, 10, 10, false, 40.0, 24.0, true},
    {"no_farther_than_a_point_reaches_faint", 35, 10, 0, false, 12.0, 12.0, true},
    {"shadow_leaving_sideways_faint", 18, 40, 0, true, 40.0, 18.0, true},
};

INSTANTIATE_TEST_SUITE_P(Points, PointTest, ::testing::ValuesIn(kPointCases),
                         [](const ::testing::TestParamInfo<PointCase>& info) { return info.param.name; });

// The point's run drawn in colour: a red sector, the barrel ending at (100, 60), a grey steel
// point a pixel wide on down the picture, faint against the board (over a dark sector H.264 keeps
// a few grey levels of it) and broken in places where the compression lost it, and past the
// point its shadow, as thin, on along the same line: the board darkened, its colour kept. The
// difference is the grey difference of the two pictures with the noise of averaged frames.
struct RunCase {
    std::string name;
    int point_px;       // drawn length of the point below the barrel
    int point_level;    // how far the point's grey stands from the board's (grey levels)
    int dropout_every;  // every so many pixels the point is lost for two (0: never)
    int shadow_px;      // the shadow's length past the point (0: none)
    bool colours;       // the colour pictures given, to tell the shadow by
    double expected;    // where the run must end, px from the barrel
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, TheRunEndsAtThePoint) {
    const RunCase& c = GetParam();
    const cv::Vec3b board(40, 40, 150);  // a red sector, BGR
    cv::Mat reference(200, 200, CV_8UC3, cv::Scalar(board[0], board[1], board[2]));
    cv::Mat frame = reference.clone();
    cv::rectangle(frame, cv::Rect(96, 0, 9, 61), cv::Scalar(200, 200, 200), cv::FILLED);  // barrel
    // The steel point: grey, a little brighter than the red's luminance, so the colour changes
    // while the grey level barely does.
    const double boardGrey = 0.114 * board[0] + 0.587 * board[1] + 0.299 * board[2];
    const auto pointGrey = static_cast<unsigned char>(boardGrey + c.point_level);
    for (int k = 1; k <= c.point_px; ++k) {
        if (c.dropout_every > 0 && k % c.dropout_every < 2) continue;
        frame.at<cv::Vec3b>(60 + k, 100) = cv::Vec3b(pointGrey, pointGrey, pointGrey);
    }
    // The shadow: the board at 88 % of its light, a point's width, on along the line; as faint in
    // grey as the point, under the bar of single samples.
    for (int k = c.point_px + 1; k <= c.point_px + c.shadow_px; ++k) {
        cv::Vec3b& px = frame.at<cv::Vec3b>(60 + k, 100);
        for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<unsigned char>(0.88 * board[ch]);
    }
    cv::Mat greyFrame, greyReference, diff;
    cv::cvtColor(frame, greyFrame, cv::COLOR_BGR2GRAY);
    cv::cvtColor(reference, greyReference, cv::COLOR_BGR2GRAY);
    cv::absdiff(greyFrame, greyReference, diff);
    cv::Mat noise(200, 200, CV_32F);
    cv::theRNG().state = 11;
    cv::randn(noise, 3.0, 1.5);
    cv::Mat noisy;
    diff.convertTo(noisy, CV_32F);
    noisy += noise;
    noisy.convertTo(diff, CV_8U);
    const dp::ShadowColours shadow{frame, reference, 0.3, 0.03};
    const double found =
        dp::followPoint(diff, {100.0, 60.0}, {0.0, 1.0}, 60.0, true, true, c.colours ? &shadow : nullptr);
    // Within two pixels: the blur of the end and the sum's peak at the last pixel of the point.
    EXPECT_NEAR(found, c.expected, 2.0);
}

const RunCase kRunCases[] = {
    {"no_point", 0, 0, 0, 0, true, 0.0},
    {"steady_faint_point", 30, 8, 0, 0, true, 30.0},
    // Two pixels lost in every five: the windows' middle value drops under the bar, the sum holds.
    {"broken_faint_point", 30, 8, 5, 0, true, 30.0},
    {"broken_faint_point_grey_only", 30, 8, 5, 0, false, 30.0},
    // The shadow past the point changes the grey level as much as the point does. Where the
    // windows lose the broken point, the run goes on: in grey alone on along the shadow, with the
    // colours no farther than the point.
    {"shadow_on_along_the_line", 25, 8, 5, 25, true, 25.0},
    {"shadow_on_along_the_line_grey_only", 25, 8, 5, 25, false, 50.0},
    {"no_farther_than_a_point_reaches", 70, 8, 0, 0, true, 60.0},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// From a cut (the shadow left behind, the cameras' confirmation ending some way up the dart) the
// point runs on no farther than runTo, the mask's end, and stops at its shadow.
TEST(RunFromCut, GoesOnToThePointAndNoFartherThanTheMask) {
    const cv::Vec3b board(40, 40, 150);
    cv::Mat reference(200, 200, CV_8UC3, cv::Scalar(board[0], board[1], board[2]));
    cv::Mat frame = reference.clone();
    // The dart's front from the cut at y = 60 to its point at y = 90, then its shadow to y = 120,
    // both some ten grey levels from the board.
    cv::line(frame, {100, 61}, {100, 90}, cv::Scalar(84, 84, 84), 1);
    cv::line(frame, {100, 91}, {100, 120}, cv::Scalar(35, 35, 130), 1);
    cv::Mat greyFrame, greyReference, diff;
    cv::cvtColor(frame, greyFrame, cv::COLOR_BGR2GRAY);
    cv::cvtColor(reference, greyReference, cv::COLOR_BGR2GRAY);
    cv::absdiff(greyFrame, greyReference, diff);
    diff += cv::Scalar(3);
    const dp::ShadowColours shadow{frame, reference, 0.3, 0.03};
    EXPECT_NEAR(dp::runPoint(diff, {100.0, 60.0}, {0.0, 1.0}, 70.0, 70.0, &shadow), 30.0, 2.0);
    EXPECT_NEAR(dp::runPoint(diff, {100.0, 60.0}, {0.0, 1.0}, 70.0, 18.0, &shadow), 18.0, 2.0);
    // In grey alone the shadow runs the point on to the shadow's end.
    EXPECT_NEAR(dp::runPoint(diff, {100.0, 60.0}, {0.0, 1.0}, 70.0, 70.0, nullptr), 60.0, 2.0);
}

}  // namespace

namespace {

// A pinhole camera at `at` (board millimetres, z out of the board) looking at the bull, as the
// calibrated views give it: pixels of a 1280 x 720 picture from board points.
cv::Matx34d lookingAtTheBull(const cv::Vec3d& at) {
    const cv::Vec3d forward = cv::normalize(-at);
    const cv::Vec3d right = cv::normalize(forward.cross(cv::Vec3d(0.0, 0.0, 1.0)));
    const cv::Vec3d down = forward.cross(right);
    const cv::Matx33d R(right[0], right[1], right[2], down[0], down[1], down[2], forward[0], forward[1], forward[2]);
    const cv::Vec3d t = -(R * at);
    const cv::Matx33d K(1100.0, 0.0, 640.0, 0.0, 1100.0, 360.0, 0.0, 0.0, 1.0);
    const cv::Matx34d Rt(R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1), R(1, 2), t[1], R(2, 0), R(2, 1), R(2, 2), t[2]);
    return K * Rt;
}

cv::Point2f pictureOf(const cv::Matx34d& P, const cv::Vec3d& mm) {
    const cv::Vec3d p = P * cv::Vec4d(mm[0], mm[1], mm[2], 1.0);
    return {static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2])};
}

// A new-dart mask as the chain leaves it: the dart standing 110 mm out of the board at the point,
// and, with shadow, its shadow lying on the board from the point to shadowEnd; strokes
// `thickness` pixels wide (8: a barrel seen from 0.8 m).
cv::Mat dartMask(const cv::Matx34d& P, const cv::Vec3d& point, const cv::Vec3d* shadowEnd, int thickness = 8) {
    cv::Mat mask = cv::Mat::zeros(720, 1280, CV_8UC1);
    cv::line(mask, pictureOf(P, point), pictureOf(P, point + cv::Vec3d(0.0, 0.0, 110.0)), cv::Scalar(255), thickness);
    if (shadowEnd) cv::line(mask, pictureOf(P, point), pictureOf(P, *shadowEnd), cv::Scalar(255), thickness);
    return mask;
}

// The end of a shadow `lengthMm` long lying on the board from the point, turned `turnDeg` off the
// direction towards a camera's foot on the board.
cv::Vec3d shadowTurnedOffFoot(const cv::Vec3d& point, const cv::Vec3d& foot, double turnDeg, double lengthMm) {
    const cv::Vec3d toFoot = cv::normalize(foot - point);
    const double turn = turnDeg * CV_PI / 180.0;
    const cv::Vec3d along(toFoot[0] * std::cos(turn) - toFoot[1] * std::sin(turn),
                          toFoot[0] * std::sin(turn) + toFoot[1] * std::cos(turn), 0.0);
    return point + lengthMm * along;
}

// The reading's tip at the point, within the strokes' thickness (8 px) where the shadow leaves
// the dart's line, or, when the line is the shadow's, well away from it.
void expectTipAtThePoint(const dp::DartReading& reading, const cv::Point2f& truth, bool atThePoint) {
    if (atThePoint) {
        EXPECT_LT(cv::norm(reading.tip - truth), 8.0) << reading.tip << " truth " << truth;
    } else {
        EXPECT_GT(cv::norm(reading.tip - truth), 20.0) << reading.tip << " truth " << truth;
    }
}

}  // namespace

// A shadow lies on the board, so the other cameras saw it change at the same board places, while
// the dart stands out of the board. Camera 0 sees its dart's shadow run on straight past the point
// (the lamp throws it towards the camera), which its own picture cannot tell from the dart.
TEST(ShadowByCameras, TheLineRunsOnPastThePointOverTheShadowOnlyTheOtherCamerasConfirm) {
    const cv::Matx34d cam0 = lookingAtTheBull({0.0, -650.0, 420.0});
    const cv::Matx34d cam1 = lookingAtTheBull({560.0, 320.0, 420.0});
    const cv::Vec3d point(20.0, 40.0, 0.0);
    // Towards camera 0's foot on the board: the same line as the dart in camera 0's picture.
    const cv::Vec3d foot(0.0, -650.0, 0.0);
    const cv::Vec3d shadowEnd = point + 90.0 * cv::normalize(foot - point);

    dp::DartParams params;
    params.views = {{true, cam0}, {true, cam1}};
    std::vector<cv::Mat> unused;
    const cv::Mat seen0 = dartMask(cam0, point, &shadowEnd);
    cv::Mat wide1;
    cv::dilate(dartMask(cam1, point, &shadowEnd), wide1, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    const cv::Point2f truth = pictureOf(cam0, point), shadowTip = pictureOf(cam0, shadowEnd);
    ASSERT_GT(cv::norm(truth - shadowTip), 60.0);

    struct Case {
        const char* name;
        bool withOther;
        bool otherSeesShadow;
        bool asWritten;
        cv::Point2f expected;
    };
    const cv::Mat without1 = dartMask(cam1, point, nullptr);
    const Case cases[] = {
        {"the other camera confirms the shadow", true, true, false, truth},
        {"no other camera: the mask's end", false, false, false, shadowTip},
        {"the other camera saw only its dart", true, false, false, shadowTip},
        {"as written: the mask's end", true, true, true, shadowTip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp::DartParams p = params;
        if (c.asWritten) p.shadow_by_cameras = dp::DartParams::asWritten().shadow_by_cameras;
        std::vector<dp::OtherChange> others;
        if (c.withOther) {
            cv::Mat other = wide1;
            if (!c.otherSeesShadow) cv::dilate(without1, other, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
            others.push_back({other, cam1});
        }
        const dp::DartReading reading = dp::readDart(seen0, p, false, 0, unused, cv::Mat(), others);
        ASSERT_TRUE(reading.by_view);
        // Within the line's thickness and the mask's end.
        EXPECT_LT(cv::norm(reading.tip - c.expected), 6.0) << reading.tip << " expected " << c.expected;
        // The uncut end stays known, for the cameras to decide between.
        EXPECT_EQ(reading.shadow_left, cv::norm(c.expected - truth) < 1.0);
        if (reading.shadow_left) {
            EXPECT_LT(cv::norm(reading.mask_end - shadowTip), 6.0);
        }
    }
}

// A shadow falling at an angle to the dart's picture joins it at the point in a bent shape, and
// being long it holds more pixels than the dart. The other cameras saw the shadow on the board,
// so the dart's line is the stroke that stands out of it.
TEST(ShadowByCameras, TheDartsLineIsTheStrokeNoOtherCameraSawOnTheBoard) {
    const cv::Matx34d cam0 = lookingAtTheBull({0.0, -650.0, 420.0});
    const cv::Matx34d cam1 = lookingAtTheBull({560.0, 320.0, 420.0});
    const cv::Vec3d point(20.0, 40.0, 0.0);
    // 30 degrees off camera 0's foot, and longer than the dart looks from there.
    const cv::Vec3d shadowEnd = shadowTurnedOffFoot(point, {0.0, -650.0, 0.0}, 30.0, 240.0);

    dp::DartParams params;
    params.views = {{true, cam0}, {true, cam1}};
    std::vector<cv::Mat> unused;
    const cv::Mat seen0 = dartMask(cam0, point, &shadowEnd);
    const cv::Point2f truth = pictureOf(cam0, point), shadowTip = pictureOf(cam0, shadowEnd);
    const cv::Point2f flight = pictureOf(cam0, point + cv::Vec3d(0.0, 0.0, 110.0));
    // The shadow's stroke is the longer one in camera 0's picture.
    ASSERT_GT(cv::norm(shadowTip - truth), cv::norm(flight - truth) + 20.0);
    const auto widened = [](const cv::Mat& m) {
        cv::Mat wide;
        cv::dilate(m, wide, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
        return wide;
    };
    const cv::Mat withShadow1 = widened(dartMask(cam1, point, &shadowEnd));
    const cv::Mat dartOnly1 = widened(dartMask(cam1, point, nullptr));

    struct Case {
        const char* name;
        const cv::Mat* other;
        bool lineOffBoard;
        bool atThePoint;
    };
    const Case cases[] = {
        {"the other camera saw the shadow", &withShadow1, true, true},
        {"the other camera saw only its dart", &dartOnly1, true, false},
        {"every pixel counts for the line", &withShadow1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp::DartParams p = params;
        p.line_off_board = c.lineOffBoard;
        const std::vector<dp::OtherChange> others{{*c.other, cam1}};
        const dp::DartReading reading = dp::readDart(seen0, p, false, 0, unused, cv::Mat(), others);
        ASSERT_TRUE(reading.by_view);
        expectTipAtThePoint(reading, truth, c.atThePoint);
    }
    EXPECT_FALSE(dp::DartParams::asWritten().line_off_board);
}

// A camera that sees the board small sees its dart small too: less of it than a dart's fixed
// least area is left when the shadow the other camera confirms is taken out. Against that fixed
// bar every pixel counted again and the long shadow across the board became the dart's line; the
// least dart for that board (a share of its double ring's area) keeps the dart's own stroke.
TEST(ShadowByCameras, ASmallBoardsDartIsStillTheStrokeThatStandsOut) {
    const cv::Matx34d cam0 = lookingAtTheBull({0.0, -2600.0, 1700.0});
    const cv::Matx34d cam1 = lookingAtTheBull({560.0, 320.0, 420.0});
    const cv::Vec3d point(20.0, 40.0, 0.0);
    const cv::Vec3d shadowEnd = shadowTurnedOffFoot(point, {0.0, -2600.0, 0.0}, 60.0, 240.0);
    const auto doubleRingArea = [](const cv::Matx34d& P) {
        std::vector<cv::Point2f> ring;
        for (int i = 0; i < 360; ++i) {
            const double a = i * CV_PI / 180.0;
            ring.push_back(pictureOf(P, {170.0 * std::cos(a), 170.0 * std::sin(a), 0.0}));
        }
        return cv::contourArea(ring);
    };
    const double area0 = doubleRingArea(cam0);

    dp::DartParams params;
    params.views = {{true, cam0}, {true, cam1}};
    std::vector<cv::Mat> unused;
    // Seen from 3 m, a barrel is 3 px thick.
    // The chain moves every change a few pixels (as on the square below); at 3 m one of camera
    // 0's pixels is 3 mm of board, so the masks are moved as the chain would move them.
    cv::Mat before = cv::Mat::zeros(96, 96, CV_8UC1), after = before.clone();
    cv::rectangle(after, cv::Rect(36, 36, 24, 24), cv::Scalar(255), cv::FILLED);
    const cv::Moments square = cv::moments(dp::computeChangeMask(before, after, params), true);
    ASSERT_GT(square.m00, 0.0);
    const cv::Matx23d moved(1.0, 0.0, square.m10 / square.m00 - 47.5, 0.0, 1.0, square.m01 / square.m00 - 47.5);
    const auto asChained = [&moved](const cv::Mat& m) {
        cv::Mat out;
        cv::warpAffine(m, out, moved, m.size(), cv::INTER_NEAREST);
        return out;
    };
    const cv::Mat seen0 = asChained(dartMask(cam0, point, &shadowEnd, 3));
    const cv::Point2f truth = pictureOf(cam0, point);
    // The dart's own stroke is under the fixed bar but over the board's, and the shadow longer.
    const int dartPixels = cv::countNonZero(dartMask(cam0, point, nullptr, 3));
    ASSERT_LT(dartPixels, 400);
    ASSERT_GT(dartPixels, params.min_dart_board_share * area0);
    ASSERT_GT(cv::norm(pictureOf(cam0, shadowEnd) - truth),
              cv::norm(pictureOf(cam0, point + cv::Vec3d(0.0, 0.0, 110.0)) - truth) + 20.0);
    cv::Mat other;
    cv::dilate(asChained(dartMask(cam1, point, &shadowEnd)), other, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    const std::vector<dp::OtherChange> others{{other, cam1}};
    struct Case {
        const char* name;
        bool byBoard;
        bool areasKnown;
        bool atThePoint;
    };
    const Case cases[] = {
        {"the least dart for this board", true, true, true},
        {"the fixed least dart", false, true, false},
        {"the board's size unknown: the fixed least dart", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp::DartParams p = params;
        p.standing_by_board = c.byBoard;
        if (c.areasKnown) p.board_areas_px = {area0, doubleRingArea(cam1)};
        const dp::DartReading reading = dp::readDart(seen0, p, false, 0, unused, cv::Mat(), others);
        ASSERT_TRUE(reading.by_view);
        expectTipAtThePoint(reading, truth, c.atThePoint);
    }
    EXPECT_FALSE(dp::DartParams::asWritten().standing_by_board);
}

// The barrel's front cut off on one side (the mask chain rounds it off unevenly where a wire or a
// shadow runs beside it): the point's place across the line follows the barrel's axis with the
// barrel's slices, the lopsided end slice without them.
TEST(PointAcross, TheBarrelsAxisHoldsThePointWhereTheFrontIsLopsided) {
    const cv::Matx34d cam0 = lookingAtTheBull({0.0, -650.0, 420.0});
    const cv::Vec3d point(20.0, 40.0, 0.0);
    const cv::Point2f at = pictureOf(cam0, point);
    const cv::Point2f up = pictureOf(cam0, point + cv::Vec3d(0.0, 0.0, 110.0));
    const cv::Point2f along = (up - at) / cv::norm(up - at);  // from the point towards the flight
    const cv::Point2f side(-along.y, along.x);
    const cv::Mat clean = dartMask(cam0, point, nullptr);
    // One side of the front slice (3 px) gone.
    cv::Mat lopsided = clean.clone();
    for (int y = 0; y < lopsided.rows; ++y) {
        for (int x = 0; x < lopsided.cols; ++x) {
            const cv::Point2f d = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - at;
            if (d.dot(along) < 3.0f && d.dot(side) < 0.0f) lopsided.at<unsigned char>(y, x) = 0;
        }
    }
    const auto acrossOf = [&](const cv::Mat& mask, bool byBarrel) {
        dp::DartParams p;
        p.views = {{true, cam0}};
        p.point_across_by_barrel = byBarrel;
        std::vector<cv::Mat> unused;
        const dp::DartReading reading = dp::readDart(mask, p, false, 0, unused, cv::Mat(), {});
        EXPECT_TRUE(reading.by_view);
        return static_cast<double>((reading.tip - at).dot(side));
    };
    // The clean front: both ways put the point on the barrel's axis alike.
    EXPECT_NEAR(acrossOf(clean, true), acrossOf(clean, false), 0.5);
    const double bySlice = std::abs(acrossOf(lopsided, false) - acrossOf(clean, false));
    const double byBarrel = std::abs(acrossOf(lopsided, true) - acrossOf(clean, true));
    // The end slice follows the lopsided front by about half the barrel's width left (1.8 px
    // here); the barrel's slices take the point on from the axis behind it (1.3 px).
    EXPECT_GT(bySlice, 1.0);
    EXPECT_LT(byBarrel, 0.8 * bySlice);
}

namespace {

// A drawn dart as the unblurred difference shows it: the steel point (a pixel thick, too faint
// and thin for the mask chain) from the board
// up to 30 mm, the barrel to 75 mm (its lit half only, `litOnly`: the other half is as dark as the
// board), the shaft to 110 mm, and the flight from 100 to 140 mm, its middle bent `bendPx` off the
// dart's axis to one side (a flight seen at an angle, or bent).
struct DrawnDart {
    cv::Mat difference;
    cv::Point2f point, along, side;
};

DrawnDart drawnDart(const cv::Matx34d& P, const cv::Vec3d& point, bool litOnly, double bendPx) {
    DrawnDart d;
    d.difference = cv::Mat::zeros(720, 1280, CV_8UC1);
    const auto at = [&](double z) { return pictureOf(P, point + cv::Vec3d(0.0, 0.0, z)); };
    d.point = at(0.0);
    d.along = (at(110.0) - d.point) / cv::norm(at(110.0) - d.point);
    d.side = cv::Point2f(-d.along.y, d.along.x);
    const auto line = [&](cv::Point2f a, cv::Point2f b, int thickness, int level) {
        cv::line(d.difference, a, b, cv::Scalar(level), thickness, cv::LINE_AA);
    };
    line(at(0.0), at(30.0), 1, 30);
    // A barrel 10 px thick; lit on one side only, its middle is 2.5 px to that side.
    const cv::Point2f lit = litOnly ? d.side * 2.5f : cv::Point2f(0.f, 0.f);
    line(at(30.0) + lit, at(75.0) + lit, litOnly ? 5 : 10, 80);
    line(at(75.0), at(110.0), 4, 70);
    const float bend = static_cast<float>(bendPx);
    const std::vector<cv::Point> flight = {at(100.0) - d.side * 3.f, at(100.0) + d.side * 3.f,
                                           at(140.0) + d.side * (bend + 12.f), at(140.0) + d.side * (bend - 12.f)};
    cv::fillConvexPoly(d.difference, flight, cv::Scalar(90), cv::LINE_AA);
    return d;
}

// How far the point lies off the reading's line (tip to tail), and its tip off the dart's axis.
struct LineError {
    double line_px, tip_across_px;
};

LineError readDrawn(const DrawnDart& d, const cv::Matx34d& P, bool byPoint) {
    dp::DartParams p;
    p.views = {{true, P}};
    p.point_across_by_point = byPoint;
    const cv::Mat mask = dp::computeChangeMask(cv::Mat::zeros(d.difference.size(), CV_8UC1), d.difference, p);
    std::vector<cv::Mat> unused;
    const dp::DartReading r = dp::readDart(mask, p, false, 0, unused, d.difference, {});
    EXPECT_TRUE(r.by_view);
    const cv::Point2f u = (r.tail - r.tip) / cv::norm(r.tail - r.tip);
    const cv::Point2f rel = d.point - r.tip;
    return {std::abs(rel.x * u.y - rel.y * u.x), std::abs((r.tip - d.point).dot(d.side))};
}

}  // namespace

// The point and barrel are one straight rigid line; the flight may be seen at an angle or bent,
// and a barrel lit from one side shows only its lit half. The reading's line still passes through
// the point: within 1.5 px (about a millimetre on the board at 1.5 px/mm), and with the point's
// own thin change placing the tip across the line, within 1 px of the dart's axis.
TEST(PointAcrossByPoint, TheLinePassesThroughThePointWhateverTheFlightAndTheBarrelsShading) {
    const cv::Matx34d cam0 = lookingAtTheBull({0.0, -650.0, 420.0});
    struct Case {
        const char* name;
        bool litOnly;
        double bendPx;
    };
    const Case cases[] = {
        {"straight", false, 0.0},
        {"flight bent one way", false, 18.0},
        {"flight bent the other way", false, -18.0},
        {"barrel lit on one side", true, 0.0},
        {"barrel lit on one side, flight bent", true, -18.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DrawnDart dart = drawnDart(cam0, cv::Vec3d(20.0, 40.0, 0.0), c.litOnly, c.bendPx);
        const LineError on = readDrawn(dart, cam0, true);
        EXPECT_LT(on.line_px, 1.5);
        EXPECT_LT(on.tip_across_px, 1.0);
        if (c.litOnly) {
            // Without the point's own change the tip keeps the lit half's side.
            const LineError off = readDrawn(dart, cam0, false);
            EXPECT_GT(off.tip_across_px, on.tip_across_px + 1.0);
        }
    }
}
