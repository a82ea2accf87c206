#include "motion_processing.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"

namespace mp = motion_processing;

namespace {

constexpr int kRows = 240;
constexpr int kCols = 32;

// A camera whose picture changes in a band of whole rows, so that the changed fraction of a
// cycle is known in advance. The Gaussian blur spills a band by exactly two rows on each side
// (a 140 grey-level step stays above the threshold of 10 two rows out), so a wanted fraction
// is drawn as a band four rows narrower than it.
class BandCamera {
public:
    cv::Mat frame() const {
        cv::Mat f(kRows, kCols, CV_8UC3, cv::Scalar(60, 60, 60));
        f.rowRange(0, edge_).setTo(cv::Scalar(200, 200, 200));
        return f;
    }

    // Moves the edge so that the next frame differs in `fraction` of its pixels.
    void move(double fraction) {
        const int measured = static_cast<int>(std::lround(fraction * kRows));
        if (measured == 0) return;
        const int band = measured - 4;
        ASSERT_GE(band, 1) << "fraction too small to draw";
        if (edge_ - band >= 3) edge_ -= band;
        else edge_ += band;
        ASSERT_LE(edge_, kRows - 3);
    }

private:
    int edge_ = kRows / 2;
};

mp::Clock::time_point fake_now;

struct Cycle {
    std::array<double, 3> fraction;  // changed fraction per camera since the previous cycle
    int advance_ms;                  // time since the previous cycle
    mp::DartEventState state;        // expected state after the cycle
    bool finished;                   // expected motion_finished
    int duration_ms;                 // expected detection_duration_ms
};

struct Scenario {
    const char* name;
    std::vector<Cycle> cycles;
};

class MotionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mp::resetX86State();
        fake_now = mp::Clock::time_point(std::chrono::hours(1));
        mp::setClock([] { return fake_now; });
        backgrounds_ = frames();
    }
    void TearDown() override {
        mp::setClock(nullptr);
        mp::resetX86State();
    }

    std::vector<cv::Mat> frames() const {
        std::vector<cv::Mat> out;
        for (const auto& c : cams_) out.push_back(c.frame());
        return out;
    }

    mp::MotionResult step(const std::array<double, 3>& fraction, int advanceMs) {
        for (std::size_t i = 0; i < cams_.size(); ++i) cams_[i].move(fraction[i]);
        fake_now += std::chrono::milliseconds(advanceMs);
        return mp::processMotion(frames(), backgrounds_, false, params_);
    }

    std::array<BandCamera, 3> cams_;
    std::vector<cv::Mat> backgrounds_;
    mp::MotionParams params_;
};

// Shorthands for the table.
constexpr auto IDLE = mp::IDLE;
constexpr auto SPIKE = mp::SPIKE_DETECTED;
constexpr auto STAB = mp::STABILIZING;
constexpr auto COOL = mp::COOLDOWN;
constexpr std::array<double, 3> kStill{0, 0, 0};

const std::vector<Scenario> kScenarios = {
    {"throw_settles_and_cools_down",
     {{{0.2, 0.2, 0.2}, 66, SPIKE, false, 0},
      {{0.2, 0.1, 0.0}, 66, SPIKE, false, 66},
      {kStill, 66, STAB, false, 132},
      {kStill, 66, COOL, true, 198},
      {kStill, 66, COOL, false, 0},
      {kStill, 900, COOL, false, 0},
      {kStill, 34, IDLE, false, 0},  // exactly 1000 ms after the cooldown began
      {kStill, 66, IDLE, false, 0}}},
    {"average_of_0_10_with_two_cameras",
     {{{0.15, 0.15, 0.0}, 66, SPIKE, false, 0},
      {kStill, 66, STAB, false, 66},
      {kStill, 66, COOL, true, 132}}},
    {"lone_camera_waits_500ms_then_times_out",
     {{{0.3, 0.0, 0.0}, 66, SPIKE, false, 0},
      {kStill, 100, SPIKE, false, 100},
      {kStill, 200, SPIKE, false, 300},
      {kStill, 200, SPIKE, false, 500},
      {kStill, 100, IDLE, false, 600},
      {kStill, 66, IDLE, false, 0}}},
    {"second_camera_within_window_continues",
     {{{0.3, 0.0, 0.0}, 66, SPIKE, false, 0},
      {{0.0, 0.3, 0.0}, 450, SPIKE, false, 450},
      {kStill, 66, STAB, false, 516},
      {kStill, 66, COOL, true, 582}}},
    {"marks_accumulate_across_cycles",
     {{{0.3, 0.0, 0.0}, 66, SPIKE, false, 0},
      {kStill, 66, SPIKE, false, 66},
      {{0.0, 0.0, 0.3}, 66, SPIKE, false, 132},
      {kStill, 66, STAB, false, 198}}},
    {"single_camera_below_average_threshold_stays_idle",
     {{{0.2, 0.0, 0.0}, 66, IDLE, false, 0},
      {{0.03, 0.03, 0.03}, 66, IDLE, false, 0}}},
    {"stabilizing_waits_on_small_motion_and_drops_on_spike",
     {{{0.2, 0.2, 0.2}, 66, SPIKE, false, 0},
      {kStill, 66, STAB, false, 66},
      {{0.03, 0.03, 0.03}, 66, STAB, false, 132},
      {{0.05, 0.0, 0.03}, 66, STAB, false, 198},
      {{0.2, 0.2, 0.2}, 66, IDLE, false, 264},
      {kStill, 66, IDLE, false, 0}}},
    {"cooldown_ignores_new_spikes_for_1000ms",
     {{{0.2, 0.2, 0.2}, 66, SPIKE, false, 0},
      {kStill, 66, STAB, false, 66},
      {kStill, 66, COOL, true, 132},
      {{0.3, 0.3, 0.3}, 300, COOL, false, 0},
      {kStill, 66, COOL, false, 0},
      {{0.3, 0.3, 0.3}, 600, COOL, false, 0},
      {{0.3, 0.3, 0.3}, 33, COOL, false, 0},  // 999 ms after the cooldown began
      {{0.3, 0.3, 0.3}, 1, IDLE, false, 0},   // 1000 ms: the motion itself is not looked at
      {{0.3, 0.3, 0.3}, 66, SPIKE, false, 0}}},
    {"spike_that_never_calms_times_out_after_10s",
     {{{0.2, 0.2, 0.2}, 66, SPIKE, false, 0},
      {{0.2, 0.2, 0.2}, 2500, SPIKE, false, 2500},
      {{0.2, 0.2, 0.2}, 5000, SPIKE, false, 7500},
      {{0.2, 0.2, 0.2}, 2500, SPIKE, false, 10000},
      {{0.2, 0.2, 0.2}, 1, IDLE, false, 10001}}},
    {"still_board_after_a_long_spike_still_stabilizes",
     {{{0.2, 0.2, 0.2}, 66, SPIKE, false, 0},
      {kStill, 12000, STAB, false, 12000},
      {kStill, 66, COOL, true, 12066}}},
};

TEST_F(MotionFixture, StateMachineTable) {
    for (const auto& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        mp::resetX86State();
        cams_ = {};
        backgrounds_ = frames();
        const auto init = mp::processMotion(frames(), backgrounds_, false, params_);
        ASSERT_EQ(init.current_state, mp::IDLE);
        for (std::size_t c = 0; c < scenario.cycles.size(); ++c) {
            SCOPED_TRACE("cycle " + std::to_string(c + 1));
            const Cycle& cycle = scenario.cycles[c];
            const auto result = step(cycle.fraction, cycle.advance_ms);
            EXPECT_EQ(result.current_state, cycle.state);
            EXPECT_EQ(result.motion_finished, cycle.finished);
            EXPECT_EQ(result.detection_duration_ms, cycle.duration_ms);
        }
    }
}

// The band generator must really produce the fractions the table names.
TEST_F(MotionFixture, GeneratedFractionsAreMeasuredAsIntended) {
    mp::detectMotion(frames(), backgrounds_, false, params_);
    for (double fraction : {0.03, 0.05, 0.1, 0.15, 0.2, 0.3}) {
        SCOPED_TRACE(fraction);
        for (auto& c : cams_) c.move(fraction);
        const auto data = mp::detectMotion(frames(), backgrounds_, false, params_);
        ASSERT_EQ(data.size(), 3u);
        for (const auto& d : data) {
            EXPECT_NEAR(d.motion_ratio, fraction, 0.5 / kRows);
            EXPECT_EQ(d.total_pixels, kRows * kCols);
            EXPECT_EQ(d.motion_detected, d.motion_ratio > 0.05);
        }
    }
    const auto still = mp::detectMotion(frames(), backgrounds_, false, params_);
    for (const auto& d : still) EXPECT_EQ(d.motion_pixels, 0);
}

TEST_F(MotionFixture, FirstCallAfterResetOnlyCapturesFrames) {
    std::vector<cv::Mat> noisy;
    for (int i = 0; i < 3; ++i) {
        cv::Mat f(kRows, kCols, CV_8UC3);
        cv::randu(f, 0, 255);
        noisy.push_back(f);
    }
    const auto data = mp::detectMotion(noisy, backgrounds_, false, params_);
    ASSERT_EQ(data.size(), 3u);
    for (const auto& d : data) {
        EXPECT_FALSE(d.motion_detected);
        EXPECT_EQ(d.motion_ratio, 0.0);
        EXPECT_EQ(d.motion_pixels, 0);
        EXPECT_EQ(d.total_pixels, 0);
    }
    EXPECT_TRUE(mp::initialized);
    ASSERT_EQ(mp::previous_frames.size(), 3u);
    EXPECT_NE(mp::previous_frames[0].data, noisy[0].data);  // deep copies

    // The next call measures against the captured frames.
    const auto second = mp::detectMotion(frames(), backgrounds_, false, params_);
    EXPECT_GT(second[0].motion_ratio, 0.5);
}

TEST_F(MotionFixture, WrongCameraCountNeverInitialises) {
    const std::vector<cv::Mat> two = {cams_[0].frame(), cams_[1].frame()};
    for (int i = 0; i < 2; ++i) {
        const auto result = mp::processMotion(two, backgrounds_, false, params_);
        EXPECT_EQ(result.current_state, mp::IDLE);
        EXPECT_FALSE(mp::initialized);
        EXPECT_TRUE(mp::previous_frames.empty());
    }
    const auto data = mp::detectMotion(two, backgrounds_, false, params_);
    EXPECT_EQ(data.size(), 2u);
}

TEST_F(MotionFixture, CameraWithoutBackgroundReadsAsStill) {
    mp::detectMotion(frames(), backgrounds_, false, params_);
    for (auto& c : cams_) c.move(0.2);
    std::vector<cv::Mat> backgrounds = backgrounds_;
    backgrounds[1] = cv::Mat();
    const auto data = mp::detectMotion(frames(), backgrounds, false, params_);
    EXPECT_GT(data[0].motion_ratio, 0.1);
    EXPECT_EQ(data[1].motion_ratio, 0.0);
    EXPECT_EQ(data[1].total_pixels, 0);
    EXPECT_GT(data[2].motion_ratio, 0.1);
}

TEST_F(MotionFixture, ResetReturnsToIdleAndReinitialises) {
    mp::processMotion(frames(), backgrounds_, false, params_);
    const auto spike = step({0.2, 0.2, 0.2}, 66);
    ASSERT_EQ(spike.current_state, mp::SPIKE_DETECTED);
    mp::resetX86State();
    EXPECT_EQ(mp::current_state, mp::IDLE);
    EXPECT_FALSE(mp::initialized);
    EXPECT_TRUE(mp::previous_frames.empty());
    EXPECT_TRUE(mp::cameras_spiked.empty());
    // The first cycle after the reset sees no motion even though the frames changed.
    const auto after = step({0.2, 0.2, 0.2}, 66);
    EXPECT_EQ(after.current_state, mp::IDLE);
    EXPECT_EQ(after.detection_duration_ms, 0);
}

// Debug mode writes the difference and mask pictures and measures the same.
TEST_F(MotionFixture, DebugModeWritesPicturesAndAgrees) {
    char scratch[] = "/tmp/motion_debug_XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(scratch), 0);

    const std::vector<cv::Mat> before = frames();
    for (auto& c : cams_) c.move(0.2);
    const std::vector<cv::Mat> after = frames();
    std::vector<std::vector<mp::MotionData>> measured;
    for (bool debug : {false, true}) {
        mp::resetX86State();
        mp::detectMotion(before, backgrounds_, debug, params_);
        measured.push_back(mp::detectMotion(after, backgrounds_, debug, params_));
    }
    mp::resetX86State();  // stops the debug streams
    for (const char* name : {"diff_cam_0.jpg", "thresh_cam_2.jpg"}) {
        EXPECT_FALSE(cv::imread(std::string("debug_frames/motion_processing/") + name).empty()) << name;
    }
    ASSERT_EQ(::chdir(previous), 0);
    std::system((std::string("rm -rf ") + scratch).c_str());
    for (int c = 0; c < 3; ++c) EXPECT_EQ(measured[0][c].motion_pixels, measured[1][c].motion_pixels);
}

// The shaken mount measured at a quarter size reads as at full size: the shake moves the whole
// picture, and the share of it that changes does not depend on the size it is looked at. Frame
// pairs of the simulator's board: a still pair, the ring-down's first frame (about 9 px) and a
// late step of it (about 1 px).
TEST(MotionWorkScale, AQuarterSizeMeasuresTheShakeAsTheFullSize) {
    board_sim::Renderer renderer{board_sim::SceneConfig()};
    const cv::Vec3d still(0, 0, 0), impact(0.0105, 0.006, 0.001), late(0.0012, 0.0007, 0.0);
    struct Pair {
        const char* name;
        cv::Vec3d before, after;
    };
    for (const Pair& pair : {Pair{"still", still, still}, Pair{"impact", still, impact}, Pair{"late", late, still}}) {
        SCOPED_TRACE(pair.name);
        std::vector<cv::Mat> before, after;
        for (int c = 0; c < 3; ++c) {
            before.push_back(renderer.addNoise(renderer.renderClean(c, {}, {}, pair.before), 10 + c));
            after.push_back(renderer.addNoise(renderer.renderClean(c, {}, {}, pair.after), 20 + c));
        }
        double ratio[2][3];
        for (const double scale : {1.0, 0.25}) {
            mp::MotionParams params;
            params.work_scale = scale;
            mp::resetX86State();
            mp::detectMotion(before, before, false, params);
            const auto data = mp::detectMotion(after, after, false, params);
            ASSERT_EQ(data.size(), 3u);
            for (int c = 0; c < 3; ++c) ratio[scale < 1.0 ? 1 : 0][c] = data[static_cast<std::size_t>(c)].motion_ratio;
        }
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("camera " + std::to_string(c));
            // The two sizes fall on the same side of the spike's bar and of the stillness bar.
            EXPECT_EQ(ratio[0][c] > 0.08, ratio[1][c] > 0.08) << ratio[0][c] << " / " << ratio[1][c];
            EXPECT_EQ(ratio[0][c] <= 0.001, ratio[1][c] <= 0.001) << ratio[0][c] << " / " << ratio[1][c];
            EXPECT_NEAR(ratio[1][c], ratio[0][c], 0.25 * ratio[0][c] + 0.0005);
        }
    }
    mp::resetX86State();
}

}  // namespace
