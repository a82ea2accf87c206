#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "streamer.h"

namespace motion_processing {

// Tuning of the motion stage; the defaults are the values the detection engine passes.
struct MotionParams {
    int morph_type = 0;                // structuring element shape (0 = rectangle)
    int morph_kernel_size = 4;         // structuring element side, pixels
    double threshold_ratio = 0.05;     // changed fraction above which one camera counts as moving
    int binary_threshold = 10;         // grey-level difference above which a pixel counts as changed
    int blur_kernel_size = 5;          // Gaussian kernel side, pixels
    int blur_sigma_x = 10;             // Gaussian sigma in x
    int blur_sigma_y = 10;             // Gaussian sigma in y
    double spike_threshold = 0.08;     // average (and per-camera) fraction that starts an event
    double low_threshold = 0.001;      // average fraction at or below which the board is still
    int min_cameras_for_event = 2;     // cameras that must have seen the spike
    int spike_window_frames = 10;      // a lone camera may wait this many 50 ms slots for a second one
    int stability_frames = 15;         // carried along; the state machine does not use it
    int max_event_duration_ms = 10000; // longest stay in the spike state
    int cooldown_period_ms = 1000;     // quiet time after a finished event
    // Size the stage works at, as a share of the frame's side; the blur and the closing shrink
    // with it. A shake moves the whole picture by pixels, which a quarter size, averaged over
    // 4 x 4 pixels, shows as well at a small part of the cost. 1: the full frame.
    double work_scale = 1.0;
};

// Measurement of one camera in one cycle; all zero when it could not be measured.
struct MotionData {
    bool motion_detected = false;
    double motion_ratio = 0.0;
    int motion_pixels = 0;
    int total_pixels = 0;
};

enum DartEventState : int { IDLE = 0, SPIKE_DETECTED = 1, STABILIZING = 2, END = 3, COOLDOWN = 4 };

struct MotionResult {
    bool motion_finished = false;
    DartEventState current_state = IDLE;
    int detection_duration_ms = 0;
};

using Clock = std::chrono::steady_clock;

// Module state: one motion detector per process, serialised by the detection engine's mutex.
extern std::vector<cv::Mat> previous_frames;  // the last frames, at the stage's working size
extern bool initialized;
extern DartEventState current_state;
extern Clock::time_point event_start_time;
extern Clock::time_point cooldown_start_time;
extern std::vector<bool> cameras_spiked;
extern std::unique_ptr<streamer> motion_streamer;
extern std::unique_ptr<streamer> motion2_streamer;

std::vector<MotionData> detectMotion(const std::vector<cv::Mat>& currentFrames,
                                     const std::vector<cv::Mat>& backgroundFrames, bool debug,
                                     const MotionParams& params);

MotionResult processMotion(const std::vector<cv::Mat>& currentFrames, const std::vector<cv::Mat>& backgroundFrames,
                           bool debug, const MotionParams& params);

void resetX86State();

// Replaces the monotonic clock read by the event machine, so that recorded sequences can be
// replayed at their own pace; an empty function restores the real clock.
void setClock(std::function<Clock::time_point()> clock);

}  // namespace motion_processing
