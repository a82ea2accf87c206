#include "detection_engine.h"

#include "board_geometry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "board_sim.h"
#include "dart_processing.h"
#include "motion_processing.h"

namespace {

namespace dp = dart_processing;

// A face-on board at (500, 500): rings as circles, sector 20 centred straight up.
DartboardCalibration flatCalibration(int camera, bool star) {
    DartboardCalibration c;
    c.camera_index = camera;
    c.bullCenter = {500, 500};
    const auto circle = [](float r) { return cv::RotatedRect({500.f, 500.f}, {2 * r, 2 * r}, 0.f); };
    c.ellipses.innerBullEllipse = circle(6.f);
    c.ellipses.outerBullEllipse = circle(16.f);
    c.ellipses.innerTripleEllipse = circle(99.f);
    c.ellipses.outerTripleEllipse = circle(107.f);
    c.ellipses.innerDoubleEllipse = circle(162.f);
    c.ellipses.outerDoubleEllipse = circle(170.f);
    c.ellipses.hasValidDoubles = c.ellipses.hasValidTriples = c.ellipses.hasValidBulls = true;
    // Wires at image angles -171, -153, ..., 171 degrees; the one at -99 begins sector 20.
    for (int k = 0; k < 20; ++k) {
        const double a = (-171.0 + 18.0 * k) * CV_PI / 180.0;
        c.wires.wireEndpoints[k] = {static_cast<float>(500 + 180 * std::cos(a)),
                                    static_cast<float>(500 + 180 * std::sin(a))};
    }
    c.wires.isValid = true;
    c.orientation.isStarCamera = star;
    c.orientation.wedge20WireIndex = star ? 4 : -1;
    return c;
}

// Pixel at `radius` in the middle of the k-th sector clockwise from 20 (k = 0 is 20, 1 is 1, ...).
cv::Point2f inSector(int k, float radius) {
    const double a = (-90.0 + 18.0 * k) * CV_PI / 180.0;
    return {static_cast<float>(500 + radius * std::cos(a)), static_cast<float>(500 + radius * std::sin(a))};
}

struct CameraTip {
    bool found;
    cv::Point2f tip;
    // The other end of the dart's line, told from the point by the camera's view.
    std::optional<cv::Point2f> tail = std::nullopt;
};

struct EventCase {
    const char* name;
    dp::DartBoardState from, to;
    std::array<bool, 3> star;
    std::array<CameraTip, 3> tips;
    std::string score;
    float confidence;
    int camera;
};

const cv::Point2f kT20 = inSector(0, 103);
const cv::Point2f kS1 = inSector(1, 130);
const cv::Point2f kS5 = inSector(19, 130);
const cv::Point2f kS20 = inSector(0, 130);
const cv::Point2f kOff = inSector(0, 200);

const EventCase kEventCases[] = {
    {"two_cameras_agree_on_t20", dp::CLEAN, dp::DART_1, {true, true, true},
     {{{true, kS1}, {true, kT20}, {true, kT20}}}, "T20", 0.95f, 1},
    {"single_votes_tie_byte_order_s20_before_s5", dp::DART_1, dp::DART_2, {true, true, false},
     {{{true, kS5}, {true, kS20}, {true, kS20}}}, "S20", 0.78f, 1},
    {"only_unoriented_cameras_see_the_dart", dp::DART_1, dp::DART_2, {true, false, false},
     {{{false, {}}, {true, kT20}, {true, kT20}}}, "MISS", 0.4f, -1},
    {"tips_off_the_board_are_a_miss", dp::CLEAN, dp::DART_1, {true, true, true},
     {{{true, kOff}, {true, kOff}, {false, {}}}}, "MISS", 0.4f, -1},
    {"missed_camera_does_not_vote", dp::DART_2, dp::DART_3, {true, true, true},
     {{{true, kOff}, {false, {}}, {true, kS1}}}, "S1", 0.78f, 2},
    {"cleared_board_is_end", dp::DART_3, dp::CLEAN, {true, true, true},
     {{{true, kT20}, {true, kT20}, {true, kT20}}}, "END", 1.0f, -1},
};

// Three flat cameras (star or not) and what each saw of the new dart.
void seeTips(const std::array<bool, 3>& star, const std::array<CameraTip, 3>& tips, dp::DartStateResult& darts,
             std::vector<DartboardCalibration>& calibrations) {
    for (int i = 0; i < 3; ++i) {
        calibrations.push_back(flatCalibration(i, star[i]));
        dp::CameraDetectionResult r;
        r.tip_found = tips[i].found;
        r.tip_position = tips[i].tip;
        if (tips[i].tail) {
            r.tail_found = true;
            r.tail_position = *tips[i].tail;
            r.ends_by_view = true;
        }
        darts.camera_results.push_back(r);
    }
}

class EventForming : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventForming, VotesByScore) {
    const EventCase& c = GetParam();
    dp::DartStateResult darts;
    darts.previous_state = c.from;
    darts.current_state = c.to;
    std::vector<DartboardCalibration> calibrations;
    seeTips(c.star, c.tips, darts, calibrations);
    const auto before = DetectionEngine::nowMillis();
    const DetectionEngine::Event e = DetectionEngine::formEvent(darts, calibrations, /*fuseOnBoard=*/false);
    EXPECT_EQ(e.score, c.score);
    EXPECT_FLOAT_EQ(e.confidence, c.confidence);
    EXPECT_EQ(e.camera_index, c.camera);
    if (c.camera >= 0) {
        EXPECT_EQ(e.position, c.tips[c.camera].tip);
    } else {
        EXPECT_EQ(e.position, cv::Point2f(-1, -1));
    }
    EXPECT_GE(e.timestamp, before);
    EXPECT_LE(e.timestamp, DetectionEngine::nowMillis());
}

INSTANTIATE_TEST_SUITE_P(Cases, EventForming, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's own way: the cameras' tips meet on the board plane, and that point is scored.
struct FusedCase {
    const char* name;
    std::array<bool, 3> star;
    std::array<CameraTip, 3> tips;
    std::string score;
    float confidence;
    int camera;
    std::vector<int> cameras;  // those that took part; empty: no place agreed, the vote decided
};

const FusedCase kFusedCases[] = {
    {"three_meet_on_t20", {true, true, true}, {{{true, kT20}, {true, kT20}, {true, kT20}}}, "T20", 0.95f, 0, {0, 1, 2}},
    {"a_camera_on_bare_board_is_left_out", {true, true, true}, {{{true, kS1}, {true, kT20}, {true, kT20}}}, "T20",
     0.95f, 1, {1, 2}},
    {"off_the_board_where_two_meet_is_a_placed_miss", {true, true, true},
     {{{true, kOff}, {true, kOff}, {false, {}}}}, "MISS", 0.95f, 0, {0, 1}},
    {"one_camera_alone", {true, true, true}, {{{false, {}}, {true, kS5}, {false, {}}}}, "S5", 0.78f, 1, {1}},
    {"unoriented_cameras_take_no_part", {true, false, false}, {{{false, {}}, {true, kT20}, {true, kT20}}}, "MISS",
     0.4f, -1, {}},
    {"no_two_meet_the_vote_decides", {true, true, false}, {{{true, kS5}, {true, kS20}, {true, kS20}}}, "S20", 0.78f, 1,
     {}},
    // Camera 0's line runs on through S20 behind its tail, camera 1's straight up from S20:
    // they meet nowhere, and the end on the other's line is scored.
    {"no_two_meet_the_lines_decide", {true, true, false},
     {{{true, kS5, kS5 + 0.5f * (kS20 - kS5)}, {true, kS20, kS20 + cv::Point2f(0.f, -60.f)}, {true, kS20}}}, "S20", 0.6f,
     1, {1}},
};

class FusedEventForming : public ::testing::TestWithParam<FusedCase> {};

TEST_P(FusedEventForming, ScoresWhereTheCamerasMeet) {
    const FusedCase& c = GetParam();
    dp::DartStateResult darts;
    darts.previous_state = dp::DART_1;
    darts.current_state = dp::DART_2;
    std::vector<DartboardCalibration> calibrations;
    seeTips(c.star, c.tips, darts, calibrations);
    const DetectionEngine::Event e = DetectionEngine::formEvent(darts, calibrations);
    EXPECT_EQ(e.score, c.score);
    EXPECT_FLOAT_EQ(e.confidence, c.confidence);
    EXPECT_EQ(e.camera_index, c.camera);
    EXPECT_EQ(e.board_mm.has_value(), !c.cameras.empty());
    std::vector<int> cameras;
    for (const auto& [camera, tip] : e.camera_tips) {
        cameras.push_back(camera);
        EXPECT_EQ(tip, c.tips[static_cast<std::size_t>(camera)].tip);
    }
    EXPECT_EQ(cameras, c.cameras);
    if (e.board_mm) {
        // The fused point is the board point of the tips (all cameras share one flat view).
        const board_geometry::BoardPlane plane(calibrations[static_cast<std::size_t>(c.camera)]);
        const cv::Point2f expected = plane.toBoard(c.tips[static_cast<std::size_t>(c.camera)].tip);
        EXPECT_NEAR(e.board_mm->x, expected.x, 1e-3);
        EXPECT_NEAR(e.board_mm->y, expected.y, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FusedEventForming, ::testing::ValuesIn(kFusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventFormingExtra, FewerCalibrationsThanCamerasLimitTheVote) {
    dp::DartStateResult darts;
    darts.current_state = dp::DART_1;
    for (int i = 0; i < 3; ++i) {
        dp::CameraDetectionResult r;
        r.tip_found = true;
        r.tip_position = i == 2 ? kS1 : kT20;
        darts.camera_results.push_back(r);
    }
    const auto e = DetectionEngine::formEvent(darts, {flatCalibration(0, false), flatCalibration(1, false)});
    EXPECT_EQ(e.score, "MISS");
}

TEST(DetectionEngine, RefusesIncompleteFrameSets) {
    DetectionEngine engine(640, 480);
    const cv::Mat grey(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    const std::vector<std::vector<cv::Mat>> bad = {{}, {grey, grey}, {grey, grey, grey, grey}, {grey, cv::Mat(), grey}};
    for (const auto& frames : bad) {
        SCOPED_TRACE(frames.size());
        std::string error = "unchanged";
        EXPECT_FALSE(engine.calibrate(frames, error));
        EXPECT_EQ(error, "Kalibrering kräver tre kompletta kamerabilder");
        EXPECT_FALSE(engine.calibrated());
        const auto info = engine.calibrationInfo();
        EXPECT_EQ(info, nlohmann::json({{"cameras", nlohmann::json::array()}, {"ready", false}}));
    }
}

TEST(DetectionEngine, UncalibratedEngineGivesNoEventsAndPlainSnapshots) {
    DetectionEngine engine(640, 480);
    cv::Mat frame(480, 640, CV_8UC3);
    cv::randu(frame, 0, 255);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(engine.process({frame, frame, frame}).has_value());
    const cv::Mat overlay = engine.drawOverlay(0, frame);
    EXPECT_NE(overlay.data, frame.data);
    EXPECT_EQ(cv::norm(overlay, frame, cv::NORM_INF), 0.0);
    EXPECT_TRUE(engine.drawOverlay(5, cv::Mat()).empty());
}

TEST(DetectionEngine, BlankPicturesFailWithRecordsKept) {
    DetectionEngine engine(320, 240);
    const cv::Mat blank(240, 320, CV_8UC3, cv::Scalar(128, 128, 128));
    std::string error;
    EXPECT_FALSE(engine.calibrate({blank, blank, blank}, error));
    EXPECT_EQ(error, "En eller flera kameror kunde inte hitta tavlans ringar och trådar");
    const auto info = engine.calibrationInfo();
    EXPECT_EQ(info["ready"], false);
    ASSERT_EQ(info["cameras"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& cam = info["cameras"][i];
        EXPECT_EQ(cam["index"], i);
        EXPECT_EQ(cam["valid"], false);
        EXPECT_EQ(cam["oriented"], false);
        EXPECT_EQ(cam["position"], "UNKNOWN");
        EXPECT_TRUE(cam["bull"].contains("x"));
        EXPECT_TRUE(cam["rings"].contains("doubles"));
        // A grey picture has no rings: the camera says so.
        ASSERT_TRUE(cam["reason"].is_string());
        EXPECT_NE(cam["reason"].get<std::string>().find("Ringarna"), std::string::npos) << cam["reason"];
    }
    engine.clearCalibration();
    EXPECT_EQ(engine.calibrationInfo()["cameras"].size(), 0u);
}

// ---------------------------------------------------------------------------------------
// The simulator's default scene, replayed cycle by cycle at 15 frames per second of injected
// time: once through the stages with a calibration projected from the scene's true cameras,
// and once through the whole engine calibrated on the averaged empty board.

constexpr int kStillFrames = 24;

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The default scene's videos: the run command's mocks when they hold it, otherwise rendered
// once into the build tree (slow, minutes) and reused by later runs.
std::string defaultSceneDir(std::string& error) {
    const std::string mocks = std::string(TAVIK_SOURCE_DIR) + "/mocks";
    if (fileExists(mocks + "/truth.json") && fileExists(mocks + "/cam_3.mp4")) {
        nlohmann::json truth;
        std::ifstream(mocks + "/truth.json") >> truth;
        if (truth.value("seed", 0) == 1 && truth.value("width", 0) == 1280) return mocks;
    }
    const std::string data = std::string(TAVIK_BINARY_DIR) + "/test_data";
    const std::string cache = data + "/default_scene";
    if (fileExists(cache + "/truth.json")) return cache;
    ::mkdir(data.c_str(), 0755);
    // Rendered aside and renamed into place, so that parallel test processes never see half a scene.
    const std::string scratch = cache + ".tmp" + std::to_string(::getpid());
    if (!board_sim::writeSequence(board_sim::SceneConfig(), board_sim::SequenceOptions(), scratch, error)) return "";
    if (std::rename(scratch.c_str(), cache.c_str()) != 0) {
        // Another test process got there first.
        if (std::system(("rm -rf '" + scratch + "'").c_str()) != 0) error = "cannot remove " + scratch;
        if (!fileExists(cache + "/truth.json")) {
            error = "cannot move " + scratch + " to " + cache;
            return "";
        }
    }
    return cache;
}

class SceneVideos {
public:
    SceneVideos(const std::string& dir, const nlohmann::json& truth) {
        const double fps = truth["fps"];
        for (int c = 0; c < 3; ++c) {
            caps_.emplace_back(dir + "/cam_" + std::to_string(c + 1) + ".mp4");
            // Line the three up as the capture's seek does: skip each file's lead-in.
            const double lead = truth["cameras"][c]["lead_in_s"];
            const int skip = static_cast<int>(std::lround(lead * fps));
            cv::Mat frame;
            for (int k = 0; k < skip; ++k) caps_.back().read(frame);
        }
    }
    bool opened() const {
        return std::all_of(caps_.begin(), caps_.end(), [](const auto& c) { return c.isOpened(); });
    }
    bool next(std::vector<cv::Mat>& frames) {
        frames.resize(3);
        for (int c = 0; c < 3; ++c) {
            if (!caps_[c].read(frames[c]) || frames[c].empty()) return false;
        }
        return true;
    }

private:
    std::vector<cv::VideoCapture> caps_;
};

struct Scene {
    std::string dir;
    nlohmann::json truth;
    double fps = 15.0;
};

Scene loadScene() {
    Scene scene;
    std::string error;
    scene.dir = defaultSceneDir(error);
    EXPECT_FALSE(scene.dir.empty()) << error;
    if (scene.dir.empty()) return scene;
    std::ifstream(scene.dir + "/truth.json") >> scene.truth;
    scene.fps = scene.truth["fps"];
    return scene;
}

// Empty-board stills: the average of the first frames after the seek, as calibration takes them.
std::vector<cv::Mat> emptyStills(const Scene& scene) {
    SceneVideos videos(scene.dir, scene.truth);
    std::vector<cv::Mat> sums(3);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < kStillFrames; ++k) {
        if (!videos.next(frames)) return {};
        for (int c = 0; c < 3; ++c) {
            if (sums[c].empty()) sums[c] = cv::Mat::zeros(frames[c].size(), CV_32FC3);
            cv::accumulate(frames[c], sums[c]);
        }
    }
    std::vector<cv::Mat> stills;
    for (int c = 0; c < 3; ++c) {
        cv::Mat still;
        sums[c].convertTo(still, CV_8UC3, 1.0 / kStillFrames);
        stills.push_back(still);
    }
    return stills;
}

// Feeds every frame set in order with the motion clock advanced one frame period per cycle.
template <typename Cycle>
void replay(const Scene& scene, Cycle cycle) {
    motion_processing::Clock::time_point now(std::chrono::hours(2));
    motion_processing::setClock([&now] { return now; });
    SceneVideos videos(scene.dir, scene.truth);
    std::vector<cv::Mat> frames;
    for (int k = 0; videos.next(frames); ++k) {
        now += std::chrono::microseconds(static_cast<int>(std::lround(1e6 / scene.fps)));
        cycle(k, frames);
    }
    motion_processing::setClock(nullptr);
}

struct SeenEvent {
    double time;
    DetectionEngine::Event event;
    int throwIndex = -1;  // filled when matched to a throw
};

struct Expected {
    double from, to;  // the event must come in this stretch of scene time
    std::string score;
    int throwIndex;  // -1 for a removal
};

// Each throw, then END after each removal, in time order.
std::vector<Expected> expectedEvents(const nlohmann::json& truth) {
    std::vector<Expected> expected;
    const auto& throws = truth["throws"];
    const auto& removals = truth["removals"];
    const double end = truth["duration_s"];
    for (std::size_t i = 0; i < throws.size(); ++i) {
        const double t = throws[i]["time_s"];
        double until = i + 1 < throws.size() ? static_cast<double>(throws[i + 1]["time_s"]) : end;
        for (const auto& r : removals) {
            const double start = r["start_s"];
            if (start > t && start < until) until = start;
        }
        expected.push_back({t, until, throws[i]["score"], static_cast<int>(i)});
    }
    for (const auto& r : removals) {
        double until = end;
        for (const auto& th : throws) {
            const double t = th["time_s"];
            if (t > static_cast<double>(r["start_s"]) && t < until) until = t;
        }
        expected.push_back({r["start_s"], until, "END", -1});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    return expected;
}

std::string describe(const std::vector<SeenEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        text += "  " + std::to_string(e.time) + " s " + e.event.score + " (camera " +
                std::to_string(e.event.camera_index) + " at " + std::to_string(e.event.position.x) + "," +
                std::to_string(e.event.position.y) + ")\n";
    }
    return text;
}

// Every throw gives one dart event and every removal one END, in their stretch of time, and
// nothing else happens. Returns how many throws were scored as the truth.
int checkEvents(std::vector<SeenEvent>& events, const nlohmann::json& truth) {
    const auto expected = expectedEvents(truth);
    EXPECT_EQ(events.size(), expected.size()) << "one event per throw and per removal, none in still stretches";
    if (events.size() != expected.size()) return 0;
    int correct = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("expected " + expected[i].score + " from " + std::to_string(expected[i].from) + " s");
        auto& e = events[i];
        EXPECT_GE(e.time, expected[i].from);
        EXPECT_LT(e.time, expected[i].to);
        if (expected[i].throwIndex < 0) {
            EXPECT_EQ(e.event.score, "END");
            EXPECT_FLOAT_EQ(e.event.confidence, 1.0f);
            EXPECT_EQ(e.event.camera_index, -1);
        } else {
            EXPECT_NE(e.event.score, "END");
            e.throwIndex = expected[i].throwIndex;
            if (e.event.score == expected[i].score) ++correct;
        }
    }
    return correct;
}

// The calibration a perfect pipeline would produce, from the scene's own camera models: ring
// ellipses fitted to projected circles, wire ends projected, segment 20 placed; only the
// middle camera oriented, as the orientation stage does.
DartboardCalibration trueCalibration(const board_sim::Renderer& renderer, int camera) {
    const board_sim::BoardGeometry g;
    DartboardCalibration c;
    c.camera_index = camera;
    const cv::Point2d bull = renderer.project(camera, {0, 0, 0});
    c.bullCenter = {static_cast<int>(std::lround(bull.x)), static_cast<int>(std::lround(bull.y))};
    const auto ring = [&](double radius) {
        std::vector<cv::Point2f> points;
        for (int k = 0; k < 72; ++k) {
            const double a = k * 5.0 * CV_PI / 180.0;
            const cv::Point2d p = renderer.project(camera, {radius * std::cos(a), radius * std::sin(a), 0});
            points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        return cv::fitEllipse(points);
    };
    auto& e = c.ellipses;
    e.innerBullEllipse = ring(g.bullRadius);
    e.outerBullEllipse = ring(g.outerBullRadius);
    e.innerTripleEllipse = ring(g.trebleInner);
    e.outerTripleEllipse = ring(g.trebleOuter);
    e.innerDoubleEllipse = ring(g.doubleInner);
    e.outerDoubleEllipse = ring(g.doubleOuter);
    e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = e.hasDetectedEllipses = true;

    const auto imageAngle = [&](cv::Point2d p) {
        return static_cast<float>(std::atan2(p.y - c.bullCenter.y, p.x - c.bullCenter.x));
    };
    std::vector<std::pair<float, cv::Point2f>> wires;
    for (int k = 0; k < 20; ++k) {
        const double a = (9.0 + 18.0 * k) * CV_PI / 180.0;  // clockwise from straight up
        const cv::Point2d p = renderer.project(camera, {g.doubleOuter * std::sin(a), g.doubleOuter * std::cos(a), 0});
        wires.push_back({imageAngle(p), cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y))});
    }
    std::sort(wires.begin(), wires.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    for (int k = 0; k < 20; ++k) c.wires.wireEndpoints[k] = wires[k].second;
    c.wires.isValid = true;

    const float a20 = imageAngle(renderer.project(camera, {0, 130, 0}));
    for (int k = 0; k < 20; ++k) {
        const float from = wires[k].first;
        float to = wires[(k + 1) % 20].first;
        if (to < from) to += static_cast<float>(2 * CV_PI);
        const float t = a20 < from ? a20 + static_cast<float>(2 * CV_PI) : a20;
        if (t >= from && t <= to) c.orientation.wedge20WireIndex = k;
    }
    c.orientation.isStarCamera = renderer.cameras()[camera].position == "MIDDLE";
    if (!c.orientation.isStarCamera) c.orientation.wedge20WireIndex = -1;
    return c;
}

// The stages replayed on the scene with a calibration projected from its true cameras; the
// tip of every camera that found one is compared with the true tip pixel.
struct StageReplay {
    int thrown = 0;
    int correct = 0;
    std::vector<double> starOffsets;  // the oriented camera's tip, px from the truth (1e9: none)
    std::vector<double> allOffsets;   // every camera whose true tip lies inside the picture
    std::string text;
};

StageReplay replayStages(const Scene& scene, const std::vector<cv::Mat>& stills, const dp::DartParams& params) {
    board_sim::SceneConfig config;
    config.seed = scene.truth["seed"];
    const board_sim::Renderer renderer(config);
    std::vector<DartboardCalibration> calibrations;
    int star = -1;
    for (int c = 0; c < 3; ++c) {
        calibrations.push_back(trueCalibration(renderer, c));
        if (calibrations.back().orientation.isStarCamera) star = c;
    }
    EXPECT_GE(star, 0);

    motion_processing::resetX86State();
    dp::resetX86State();
    std::vector<SeenEvent> events;
    std::vector<dp::DartStateResult> judgements;
    replay(scene, [&](int k, const std::vector<cv::Mat>& frames) {
        // The engine's own motion parameters are the record's defaults.
        const auto motion = motion_processing::processMotion(frames, stills, false, motion_processing::MotionParams());
        const auto darts = dp::processDartState(frames, stills, motion.motion_finished, false, params);
        if (darts.current_state != darts.previous_state) {
            events.push_back({k / scene.fps, DetectionEngine::formEvent(darts, calibrations)});
            judgements.push_back(darts);
        }
    });
    motion_processing::resetX86State();
    dp::resetX86State();

    StageReplay result;
    SCOPED_TRACE("events:\n" + describe(events));
    result.correct = checkEvents(events, scene.truth);
    result.text = describe(events);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].throwIndex < 0) continue;
        ++result.thrown;
        const auto& truthTips = scene.truth["throws"][events[i].throwIndex]["tip_px"];
        for (int c = 0; c < 3; ++c) {
            const double x = truthTips[c][0], y = truthTips[c][1];
            const auto& camera = judgements[i].camera_results[static_cast<std::size_t>(c)];
            const double off =
                camera.tip_found ? std::hypot(camera.tip_position.x - x, camera.tip_position.y - y) : 1e9;
            if (c == star) result.starOffsets.push_back(off);
            if (x > 0 && y > 0 && x < scene.truth["width"].get<double>() - 1 &&
                y < scene.truth["height"].get<double>() - 1) {
                result.allOffsets.push_back(off);
            }
            result.text += "  throw " + std::to_string(events[i].throwIndex) + " camera " + std::to_string(c) +
                           ": tip " + (camera.tip_found ? std::to_string(off) + " px off\n" : "none\n");
        }
    }
    return result;
}

int countWithin(const std::vector<double>& offsets, double limit) {
    return static_cast<int>(std::count_if(offsets.begin(), offsets.end(), [&](double d) { return d <= limit; }));
}

// Three 640 x 480 webcams in the 1280 x 720 frame: told each camera's pixel shape, the engine
// calibrates them on square pixels, so the outer double edge lies within 1 px all round (on the
// stretched pictures as they are, up to 1.2 px).
TEST(DetectionEngineOnSimulator, CalibratesStretchedWebcamsByTheirPixelShape) {
    board_sim::SceneConfig config;
    config.width = 640;
    config.height = 480;
    board_sim::Renderer renderer(config);
    std::vector<cv::Mat> frames;
    for (int cam = 0; cam < 3; ++cam) {
        cv::Mat frame;
        cv::resize(renderer.render(cam, {}, {}, config.seed), frame, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
        frames.push_back(frame);
    }
    DetectionEngine engine(1280, 720);
    std::string error;
    ASSERT_TRUE(engine.calibrate(frames, error, {}, std::vector<double>(3, 4.0 / 3.0))) << error;
    const std::vector<DartboardCalibration> records = engine.calibrations();
    ASSERT_EQ(records.size(), 3u);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const cv::RotatedRect& e = records[static_cast<std::size_t>(cam)].ellipses.outerDoubleEllipse;
        const double t = e.angle * CV_PI / 180.0;
        for (int k = 0; k < 36; ++k) {
            const double a = k * CV_PI / 18.0;
            const cv::Point2d p = renderer.project(cam, {170 * std::sin(a), 170 * std::cos(a), 0});
            const cv::Point2d d = cv::Point2d((p.x + 0.5) * 2.0 - 0.5, (p.y + 0.5) * 1.5 - 0.5) - cv::Point2d(e.center);
            const double u = d.x * std::cos(t) + d.y * std::sin(t), v = -d.x * std::sin(t) + d.y * std::cos(t);
            const double rho = std::hypot(u / (0.5 * e.size.width), v / (0.5 * e.size.height));
            EXPECT_LE(std::abs(cv::norm(d) * (1.0 - 1.0 / rho)), 1.0) << k;
        }
    }
}

TEST(DetectionOnSimulator, StagesWithTrueCalibration) {
    const Scene scene = loadScene();
    ASSERT_FALSE(scene.dir.empty());
    const std::vector<cv::Mat> stills = emptyStills(scene);
    ASSERT_EQ(stills.size(), 3u);

    // The tip along the dart's line: the mask chain's shift taken back, pieces of a shaft that
    // the mask lost gathered along the line, border ends refused.
    {
        SCOPED_TRACE("dart axis");
        const StageReplay r = replayStages(scene, stills, dp::DartParams());
        std::cout << "[ simulator, true calibration, dart axis ] " << r.correct << " of " << r.thrown
                  << " throws scored as the truth, " << countWithin(r.allOffsets, 3.0) << " of "
                  << r.allOffsets.size() << " tips within 3 px\n"
                  << r.text;
        ASSERT_GT(r.thrown, 0);
        EXPECT_GE(r.correct * 10, r.thrown * 9) << r.text;
        // Measured: 13 of 18 tips within 2 px; two 5-6 px short where the point meets the double
        // ring, one 10 px off, one 46 px off (a dark shaft lost for 40 px over dark sisal and an
        // earlier dart) and one not found.
        EXPECT_GE(countWithin(r.allOffsets, 3.0) * 10, static_cast<int>(r.allOffsets.size()) * 7) << r.text;
        EXPECT_GE(countWithin(r.starOffsets, 3.0) * 10, static_cast<int>(r.starOffsets.size()) * 8) << r.text;
    }
    // The farthest hull point: 4 px right and down of the mask chain's shift plus corners,
    // and now and then the wrong end of a broken mask.
    {
        SCOPED_TRACE("farthest hull point");
        const StageReplay r = replayStages(scene, stills, dp::DartParams::asWritten());
        std::cout << "[ simulator, true calibration, farthest hull point ] " << r.correct << " of " << r.thrown
                  << " throws scored as the truth, " << countWithin(r.starOffsets, 16.0)
                  << " tips of the oriented camera within 16 px\n"
                  << r.text;
        ASSERT_GT(r.thrown, 0);
        EXPECT_GE(countWithin(r.starOffsets, 16.0) * 3, r.thrown * 2) << r.text;
        EXPECT_GE(r.correct * 3, r.thrown * 2);
        // None of them within 3 px: the shift alone is 5.7 px.
        EXPECT_LE(countWithin(r.allOffsets, 3.0) * 10, static_cast<int>(r.allOffsets.size())) << r.text;
    }
}

TEST(DetectionEngineOnSimulator, CalibratedEngineReplaysTheDefaultScene) {
    const Scene scene = loadScene();
    ASSERT_FALSE(scene.dir.empty());
    const std::vector<cv::Mat> stills = emptyStills(scene);
    ASSERT_EQ(stills.size(), 3u);

    DetectionEngine engine(scene.truth["width"], scene.truth["height"]);
    std::string error;
    if (!engine.calibrate(stills, error)) {
        // Whether the default scene calibrates is the calibration pipeline's own test; without a
        // calibration there is no engine replay to judge.
        GTEST_SKIP() << "calibration of the default scene failed: " << error << "\n"
                     << engine.calibrationInfo().dump();
    }
    ASSERT_TRUE(engine.calibrated());

    // Only two frames: no event, and the stages are not advanced.
    EXPECT_FALSE(engine.process({stills[0], stills[1]}).has_value());
    EXPECT_FALSE(motion_processing::initialized);
    EXPECT_FALSE(dp::initialized);

    // Every third set is handed in twice, as a processing loop that comes round before the
    // capture does: the repeat must neither form an event nor read as a board at rest (without
    // that, a removal is missed and the board stays full).
    std::vector<SeenEvent> events;
    int repeatEvents = 0;
    replay(scene, [&](int k, const std::vector<cv::Mat>& frames) {
        if (auto event = engine.process(frames)) events.push_back({k / scene.fps, *event});
        if (k % 3 == 0 && engine.process(frames)) ++repeatEvents;
    });
    EXPECT_EQ(repeatEvents, 0);
    SCOPED_TRACE("events:\n" + describe(events));
    const int correct = checkEvents(events, scene.truth);
    int thrown = 0;
    for (const auto& e : events) {
        if (e.throwIndex >= 0) ++thrown;
        EXPECT_GE(e.event.processing_time_ms, 0);
    }
    std::cout << "[ simulator, engine ] " << correct << " of " << thrown << " throws scored as the truth\n"
              << describe(events) << engine.calibrationInfo().dump() << "\n";
    // Nine in ten with the pipeline's own calibration (a wrong ring or wire shows here).
    EXPECT_GE(correct * 10, thrown * 9) << engine.calibrationInfo().dump();
    int metNowhere = 0;
    for (const auto& e : events) {
        if (e.event.score == "END" || e.event.score == "MISS") continue;
        // A scored dart names the lowest camera behind its score, with that camera's tip.
        EXPECT_GE(e.event.camera_index, 0);
        EXPECT_TRUE(e.event.confidence == 0.95f || e.event.confidence == 0.78f || e.event.confidence == 0.6f)
            << e.event.score << " " << e.event.confidence;
        metNowhere += e.event.confidence == 0.6f;
        EXPECT_GT(e.event.position.x, 0.f);
    }
    // Cameras that saw a dart but met nowhere: at most one dart of the scene (the point placed by
    // its own thin change moves one camera's line on one S20 off the others').
    EXPECT_LE(metNowhere, 1);
}

// Two darts and a pull-out played in still pictures, on a rigid mount and on one that shakes at
// each impact, with the shake trigger alone and with the rest watch beside it.
struct RigCase {
    std::string name;
    double shake;       // radians of the impact's ring-down; 0 for a rigid mount
    bool restTrigger;
    bool expectEvents;  // the two darts and END, each once
    // A lamp beside the board brightens one side of every picture by this much, slowly, while
    // the board is still empty after the calibration (and stays so).
    double sideLight = 0.0;
    // Each dart is scored by this frame after its impact at the latest (15 fps); 0: no bound.
    int latestFrame = 0;
};

std::ostream& operator<<(std::ostream& os, const RigCase& c) { return os << c.name; }

class RigTest : public ::testing::TestWithParam<RigCase> {};

TEST_P(RigTest, ThrowsAndPullOutAreSeenOnce) {
    const RigCase& rig = GetParam();
    board_sim::Renderer renderer{board_sim::SceneConfig()};
    board_sim::Dart first, second;
    first.tip = {-3.0, 103.5};  // treble 20
    second.tip = {-75.0, -40.0};
    second.tiltDirDeg = 200.0;
    const std::vector<std::vector<board_sim::Dart>> boards = {{}, {first}, {first, second}};
    std::vector<std::vector<cv::Mat>> scenes(3);  // undistorted renders with a margin, per board
    for (std::size_t b = 0; b < boards.size(); ++b) {
        for (int c = 0; c < 3; ++c) scenes[b].push_back(renderer.renderScene(c, boards[b]));
    }
    // The hand sweeps across the board as it pulls the darts, never still.
    std::vector<std::vector<cv::Mat>> handScenes(4);
    for (int k = 0; k < 4; ++k) {
        board_sim::Hand hand;
        hand.present = true;
        hand.palm = {-90.0 + 40.0 * k, 30.0, 90.0};
        for (int c = 0; c < 3; ++c) handScenes[k].push_back(renderer.renderScene(c, {first, second}, hand));
    }

    // Frame k of a stretch: the board's picture, shaken for the first 6 frames after an impact.
    int noise = 0;
    double light = 0.0;  // share of rig.sideLight reached so far
    cv::Mat ramp(720, 1280, CV_32FC3);
    for (int x = 0; x < ramp.cols; ++x) {
        const float v = static_cast<float>(x) / static_cast<float>(ramp.cols - 1);
        ramp.col(x).setTo(cv::Scalar(v, v, v));
    }
    auto frames = [&](const std::vector<cv::Mat>& scene, int sinceImpact) {
        std::vector<cv::Mat> out;
        const double amp = sinceImpact < 6 ? rig.shake * std::cos(sinceImpact * 2.2) * std::exp(-0.4 * sinceImpact) : 0;
        for (int c = 0; c < 3; ++c) {
            cv::Mat f = renderer.finish(c, scene[c], {amp, 0.6 * amp, 0.1 * amp});
            if (rig.sideLight > 0.0 && light > 0.0) {
                cv::Mat lit;
                f.convertTo(lit, CV_32FC3);
                cv::Mat gain = ramp * (rig.sideLight * light) + cv::Scalar(1.0, 1.0, 1.0);
                cv::multiply(lit, gain, lit);
                lit.convertTo(f, CV_8UC3);
            }
            out.push_back(renderer.addNoise(f, ++noise));
        }
        return out;
    };

    std::vector<cv::Mat> empty;
    for (int c = 0; c < 3; ++c) empty.push_back(renderer.finish(c, scenes[0][c]));
    DetectionEngine::Params params;
    params.rest_trigger = rig.restTrigger;
    DetectionEngine engine(1280, 720, params);
    std::string error;
    ASSERT_TRUE(engine.calibrate(empty, error)) << error;

    std::vector<std::string> scores;
    std::vector<int> frameOf;  // frame of its stretch each event came in
    motion_processing::Clock::time_point now(std::chrono::hours(3));
    motion_processing::setClock([&now] { return now; });
    auto play = [&](const std::vector<cv::Mat>& scene, int count, bool impact) {
        for (int k = 0; k < count; ++k) {
            now += std::chrono::microseconds(66667);
            if (auto event = engine.process(frames(scene, impact ? k : 99))) {
                scores.push_back(event->score);
                frameOf.push_back(k);
            }
        }
    };
    play(scenes[0], 10, false);
    if (rig.sideLight > 0.0) {
        for (int k = 1; k <= 90; ++k) {  // six seconds
            light = k / 90.0;
            play(scenes[0], 1, false);
        }
    }
    play(scenes[1], 30, true);
    play(scenes[2], 30, true);
    for (const auto& handScene : handScenes) play(handScene, 1, false);
    play(scenes[0], 30, true);  // pulling the darts out rocks the mount too
    motion_processing::setClock(nullptr);

    std::string seen;
    for (std::size_t i = 0; i < scores.size(); ++i) seen += scores[i] + "@" + std::to_string(frameOf[i]) + " ";
    if (rig.expectEvents) {
        ASSERT_EQ(scores.size(), 3u) << seen;
        EXPECT_EQ(scores[0], board_sim::scoreAt(first.tip)) << seen;
        EXPECT_EQ(scores[1], board_sim::scoreAt(second.tip)) << seen;
        EXPECT_EQ(scores[2], "END") << seen;
        if (rig.latestFrame > 0) {
            EXPECT_LE(frameOf[0], rig.latestFrame) << seen;
            EXPECT_LE(frameOf[1], rig.latestFrame) << seen;
        }
    } else {
        EXPECT_TRUE(scores.empty()) << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, RigTest,
                         ::testing::Values(RigCase{"rigid_with_rest_watch", 0.0, true, true, 0.0, 5},
                                           RigCase{"rigid_shake_trigger_alone", 0.0, false, false},
                                           // Judged on the first frames the rest watch sees the mount still in.
                                           RigCase{"shaken_with_rest_watch", 0.012, true, true, 0.0, 6},
                                           RigCase{"shaken_shake_trigger_alone", 0.012, false, true},
                                           RigCase{"rigid_side_light_grows_while_empty", 0.0, true, true, 0.35}),
                         [](const ::testing::TestParamInfo<RigCase>& info) { return info.param.name; });

}  // namespace
