#include "detection_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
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

class EventForming : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventForming, VotesByScore) {
    const EventCase& c = GetParam();
    dp::DartStateResult darts;
    darts.previous_state = c.from;
    darts.current_state = c.to;
    std::vector<DartboardCalibration> calibrations;
    for (int i = 0; i < 3; ++i) {
        calibrations.push_back(flatCalibration(i, c.star[i]));
        dp::CameraDetectionResult r;
        r.tip_found = c.tips[i].found;
        r.tip_position = c.tips[i].tip;
        darts.camera_results.push_back(r);
    }
    const auto before = DetectionEngine::nowMillis();
    const DetectionEngine::Event e = DetectionEngine::formEvent(darts, calibrations);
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
    }
    engine.clearCalibration();
    EXPECT_EQ(engine.calibrationInfo()["cameras"].size(), 0u);
}

// ---------------------------------------------------------------------------------------
// The engine on the simulator's default scene: calibrate on the averaged empty board, then
// replay the three videos cycle by cycle at 15 frames per second of injected time.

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
    const std::string cache = std::string(TAVIK_BINARY_DIR) + "/test_data/default_scene";
    if (fileExists(cache + "/truth.json")) return cache;
    ::mkdir((std::string(TAVIK_BINARY_DIR) + "/test_data").c_str(), 0755);
    if (!board_sim::writeSequence(board_sim::SceneConfig(), board_sim::SequenceOptions(), cache, error)) return "";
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
        for (const auto& c : caps_) {
            if (!c.isOpened()) return false;
        }
        return true;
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

struct SeenEvent {
    double time;
    DetectionEngine::Event event;
};

TEST(DetectionEngineOnSimulator, DefaultSceneThrowsAndRemovals) {
    std::string error;
    const std::string dir = defaultSceneDir(error);
    ASSERT_FALSE(dir.empty()) << error;
    nlohmann::json truth;
    std::ifstream(dir + "/truth.json") >> truth;
    const double fps = truth["fps"];

    // Empty-board stills: the average of the first frames after the seek, as calibration takes them.
    std::vector<cv::Mat> stills;
    {
        SceneVideos videos(dir, truth);
        ASSERT_TRUE(videos.opened());
        std::vector<cv::Mat> sums(3);
        std::vector<cv::Mat> frames;
        for (int k = 0; k < kStillFrames; ++k) {
            ASSERT_TRUE(videos.next(frames));
            for (int c = 0; c < 3; ++c) {
                if (sums[c].empty()) sums[c] = cv::Mat::zeros(frames[c].size(), CV_32FC3);
                cv::accumulate(frames[c], sums[c]);
            }
        }
        for (int c = 0; c < 3; ++c) {
            cv::Mat still;
            sums[c].convertTo(still, CV_8UC3, 1.0 / kStillFrames);
            stills.push_back(still);
        }
    }

    DetectionEngine engine(truth["width"], truth["height"]);
    ASSERT_TRUE(engine.calibrate(stills, error)) << error << "\n" << engine.calibrationInfo().dump();
    ASSERT_TRUE(engine.calibrated());

    // Only two frames: no event, and the stages are not advanced.
    EXPECT_FALSE(engine.process({stills[0], stills[1]}).has_value());
    EXPECT_FALSE(motion_processing::initialized);
    EXPECT_FALSE(dp::initialized);

    motion_processing::Clock::time_point now(std::chrono::hours(2));
    motion_processing::setClock([&now] { return now; });

    std::vector<SeenEvent> events;
    {
        SceneVideos videos(dir, truth);
        std::vector<cv::Mat> frames;
        for (int k = 0; videos.next(frames); ++k) {
            now += std::chrono::microseconds(static_cast<int>(std::lround(1e6 / fps)));
            const auto event = engine.process(frames);
            if (event) events.push_back({k / fps, *event});
        }
    }
    motion_processing::setClock(nullptr);

    // Expected: each throw, then END after each removal, in time order.
    struct Expected {
        double from, to;  // the event must come in this stretch of scene time
        std::string score;
    };
    std::vector<Expected> expected;
    const auto& throws = truth["throws"];
    const auto& removals = truth["removals"];
    for (std::size_t i = 0; i < throws.size(); ++i) {
        const double t = throws[i]["time_s"];
        double until = truth["duration_s"];
        if (i + 1 < throws.size()) until = throws[i + 1]["time_s"];
        for (const auto& r : removals) {
            const double start = r["start_s"];
            if (start > t && start < until) until = start;
        }
        expected.push_back({t, until, throws[i]["score"]});
    }
    for (const auto& r : removals) {
        double until = truth["duration_s"];
        for (const auto& th : throws) {
            const double t = th["time_s"];
            if (t > static_cast<double>(r["start_s"]) && t < until) until = t;
        }
        expected.push_back({r["start_s"], until, "END"});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.from < b.from; });

    std::string seen;
    for (const auto& e : events) {
        seen += std::to_string(e.time) + "s " + e.event.score + " (camera " + std::to_string(e.event.camera_index) +
                " at " + std::to_string(e.event.position.x) + "," + std::to_string(e.event.position.y) + ")\n";
    }
    SCOPED_TRACE("events:\n" + seen);
    ASSERT_EQ(events.size(), expected.size()) << "one event per throw and per removal, none in still stretches";

    int correct = 0;
    int darts = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("expected " + expected[i].score + " from " + std::to_string(expected[i].from) + " s");
        const auto& e = events[i];
        EXPECT_GE(e.time, expected[i].from);
        EXPECT_LT(e.time, expected[i].to);
        if (expected[i].score == "END") {
            EXPECT_EQ(e.event.score, "END");
            EXPECT_FLOAT_EQ(e.event.confidence, 1.0f);
            EXPECT_EQ(e.event.camera_index, -1);
        } else {
            EXPECT_NE(e.event.score, "END");
            ++darts;
            if (e.event.score == expected[i].score) ++correct;
        }
        EXPECT_GE(e.event.processing_time_ms, 0);
    }
    std::cout << "[ simulator ] " << correct << " of " << darts << " throws scored as the truth\n" << seen;
    EXPECT_GE(correct * 3, darts * 2) << "at least two thirds of the throws scored right";
}

}  // namespace
