/*
 * Measures, camera by camera, what fraction of the pixels changed since the last cycle, and turns
 * the average of these fractions into one report per burst of movement. processMotion is the step
 * run each cycle: it has detectMotion compare the new frames with the stored ones, then lets a
 * state machine rise on a spike, wait for stillness, report and cool down. The stored frames,
 * their blurred copies and the event state live at namespace level, so calls share them and must
 * not overlap. The first call after a start or a reset only stores frames and measures nothing.
 */
#include "motion_processing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "debug.h"
#include "logging.h"

namespace motion_processing {

std::vector<cv::Mat> previous_frames;
bool initialized = false;
DartEventState current_state = IDLE;
Clock::time_point event_start_time;
Clock::time_point cooldown_start_time;
std::vector<bool> cameras_spiked;
std::unique_ptr<streamer> motion_streamer;
std::unique_ptr<streamer> motion2_streamer;

namespace {

constexpr int kExpectedCameras = 3;

std::function<Clock::time_point()> clock_override;

// Blurred grey versions of previous_frames, kept so that each frame is converted and
// blurred once instead of twice; the blur settings they were made with form the key.
std::vector<cv::Mat> previous_blurred;
// These four hold the settings of the last blur; detectMotion reuses previous_blurred only while
// all of them match the current parameters.
int blurred_kernel = -1;
int blurred_sigma_x = -1;
int blurred_sigma_y = -1;
double blurred_scale = -1.0;

Clock::time_point now() { return clock_override ? clock_override() : Clock::now(); }

// A scale of 0 or less, or of 1 or more, means full size, so the other helpers need not handle
// such values.
bool shrinks(const MotionParams& params) { return params.work_scale > 0.0 && params.work_scale < 1.0; }

// A side of `pixels` at the working size, odd (a kernel has a centre), or 1 when nothing is left.
int scaledKernel(int pixels, const MotionParams& params) {
    // With a side of 5, a scale of 0.5 gives 2.5, rounded to 3, while 0.25 gives 1.25, rounded to
    // 1, which blurredGrey takes as no blur at all.
    if (!shrinks(params)) return pixels;
    const int side = static_cast<int>(std::lround(pixels * params.work_scale));
    return side < 2 ? 1 : side | 1;
}

// The frame at the stage's working size: halved by averaging 2 x 2 pixels as often as the scale
// allows (the one area resize OpenCV does fast), the rest of the way bilinear.
cv::Mat working(const cv::Mat& frame, const MotionParams& params) {
    // Without shrinking, the result shares its pixels with the caller's frame, so whoever stores
    // it has to clone it.
    if (!shrinks(params) || frame.empty()) return frame;
    cv::Mat out = frame;
    double left = params.work_scale;
    // A scale of 0.25 is two halvings and ends with left at 1; 0.3 is one halving, which leaves
    // 0.6 for the bilinear step. The small tolerance keeps rounding errors from adding or losing a
    // step.
    while (left <= 0.5 + 1e-9 && out.cols >= 2 && out.rows >= 2) {
        cv::Mat half;
        cv::resize(out, half, cv::Size(out.cols / 2, out.rows / 2), 0, 0, cv::INTER_AREA);
        out = half;
        left *= 2.0;
    }
    if (left < 1.0 - 1e-9) {
        cv::Mat rest;
        cv::resize(out, rest, cv::Size(), left, left, cv::INTER_LINEAR);
        out = rest;
    }
    return out;
}

cv::Mat blurredGrey(const cv::Mat& frame, const MotionParams& params) {
    cv::Mat grey;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4) cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    else grey = frame;
    const int kernel = scaledKernel(params.blur_kernel_size, params);
    if (kernel < 3) return grey;  // the averaging that shrank the frame blurred it already
    // The sigmas shrink with the picture, so the blur covers the same part of the scene at each
    // working size.
    const double scale = shrinks(params) ? params.work_scale : 1.0;
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(kernel, kernel), params.blur_sigma_x * scale,
                     params.blur_sigma_y * scale);
    return blurred;
}

void dropBlurCache() {
    previous_blurred.clear();
    blurred_kernel = blurred_sigma_x = blurred_sigma_y = -1;
    blurred_scale = -1.0;
}

int elapsedMs(Clock::time_point from, Clock::time_point to) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// Install the clock while no event or cooldown is running: start times already stored are not
// converted, and durations are taken as the difference between them and the new clock.
void setClock(std::function<Clock::time_point()> clock) { clock_override = std::move(clock); }

std::vector<MotionData> detectMotion(const std::vector<cv::Mat>& currentFrames,
                                     const std::vector<cv::Mat>& backgroundFrames, bool debug,
                                     const MotionParams& params) {
    std::vector<MotionData> results(currentFrames.size());

    // A changed number of cameras starts afresh, because frames are paired by index. With a count
    // other than three nothing is stored, so the next call comes here again and the results stay
    // zero.
    if (!initialized || previous_frames.size() != currentFrames.size()) {
        previous_frames.clear();
        dropBlurCache();
        const std::size_t count = currentFrames.size();
        if (count == kExpectedCameras) {
            for (const auto& frame : currentFrames) {
                // The full-size frame is cloned because the caller may reuse its buffer; a shrunk
                // one already has pixels of its own.
                previous_frames.push_back(shrinks(params) ? working(frame, params) : frame.clone());
            }
            initialized = true;
            LOG_DEBUG("Motion processing initialized with " + std::to_string(count) + " cameras");
            // The streamers are made only here, so switching debug on later yields image files but
            // no streams until the next initialization; hence the null checks before each push.
            if (debug) {
                motion_streamer.reset();
                motion2_streamer.reset();
                motion_streamer = std::make_unique<streamer>(8082, 15);
                motion2_streamer = std::make_unique<streamer>(8083, 15);
            }
        } else {
            LOG_WARN("Motion processing initialized with " + std::to_string(count) +
                     " cameras, but expected 3 cameras. Skipping initialization.");
        }
        return results;
    }

    // Right after initialization previous_blurred is empty and its size differs, so the previous
    // frames are blurred afresh once. The same happens when a blur setting changes between calls.
    const bool cacheValid = blurred_kernel == params.blur_kernel_size && blurred_sigma_x == params.blur_sigma_x &&
                            blurred_sigma_y == params.blur_sigma_y && blurred_scale == params.work_scale &&
                            previous_blurred.size() == previous_frames.size();
    std::vector<cv::Mat> shrunk(currentFrames.size());
    for (std::size_t i = 0; i < currentFrames.size(); ++i) shrunk[i] = working(currentFrames[i], params);
    std::vector<cv::Mat> currentBlurred(currentFrames.size());
    std::vector<cv::Mat> debugDiffs(currentFrames.size());
    std::vector<cv::Mat> debugMasks(currentFrames.size());
    // The closing side shrinks like the blur: 4 pixels at a scale of 0.25 become 1, and a side of
    // 1 skips the closing below.
    const int closing = shrinks(params) ? std::max(1, static_cast<int>(std::lround(params.morph_kernel_size *
                                                                                   params.work_scale)))
                                        : params.morph_kernel_size;
    const cv::Mat kernel = cv::getStructuringElement(params.morph_type, cv::Size(closing, closing));

    if (debug && std::system("mkdir -p debug_frames/motion_processing") != 0) {
        LOG_WARN("Could not create debug_frames/motion_processing");
    }

    const std::size_t n = std::min(currentFrames.size(), previous_frames.size());
    for (std::size_t i = 0; i < n; ++i) {
        const cv::Mat& current = shrunk[i];
        const cv::Mat& previous = previous_frames[i];
        // The background only decides whether the camera is measured; its pixels do not enter the
        // difference, which is between consecutive frames.
        const bool hasBackground = i < backgroundFrames.size() && !backgroundFrames[i].empty();
        if (current.empty() || previous.empty() || !hasBackground) continue;
        if (current.size() != previous.size()) continue;  // a resized stream reads as still for one cycle

        // A camera skipped in the last cycle left an empty entry in the cache, so its previous
        // frame is blurred here even though the cache as a whole is valid.
        const cv::Mat prevBlur = cacheValid && !previous_blurred[i].empty() ? previous_blurred[i]
                                                                              : blurredGrey(previous, params);
        currentBlurred[i] = blurredGrey(current, params);

        cv::Mat diff;
        cv::absdiff(prevBlur, currentBlurred[i], diff);
        cv::Mat mask;
        // The comparison is strict: with a threshold of 10, a difference of 10 stays black and 11
        // turns white.
        cv::threshold(diff, mask, params.binary_threshold, 255, cv::THRESH_BINARY);
        // Closing an empty mask leaves it empty; a still board skips the costly part.
        int changed = cv::countNonZero(mask);
        if (changed > 0 && closing > 1) {
            cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
            changed = cv::countNonZero(mask);
        }

        MotionData& data = results[i];
        data.motion_pixels = changed;
        data.total_pixels = mask.rows * mask.cols;
        data.motion_ratio = static_cast<double>(data.motion_pixels) / static_cast<double>(data.total_pixels);
        data.motion_detected = data.motion_ratio > params.threshold_ratio;

        if (debug) {
            cv::imwrite("debug_frames/motion_processing/diff_cam_" + std::to_string(i) + ".jpg", diff);
            cv::imwrite("debug_frames/motion_processing/thresh_cam_" + std::to_string(i) + ".jpg", mask);
            debugDiffs[i] = diff;
            debugMasks[i] = mask;
        }
    }

    // Skipped cameras are stored too. That way a stream that changed its size, or a frame that
    // arrived empty, costs only the comparisons it takes part in.
    for (std::size_t i = 0; i < currentFrames.size() && i < previous_frames.size(); ++i) {
        previous_frames[i] = shrinks(params) ? shrunk[i] : currentFrames[i].clone();
    }
    previous_blurred = std::move(currentBlurred);
    blurred_kernel = params.blur_kernel_size;
    blurred_sigma_x = params.blur_sigma_x;
    blurred_sigma_y = params.blur_sigma_y;
    blurred_scale = params.work_scale;

    if (debug) {
        if (motion_streamer) motion_streamer->push(debug::createCombinedFrame(debugDiffs, "diff"));
        if (motion2_streamer) motion2_streamer->push(debug::createCombinedFrame(debugMasks, "thresh"));
    }
    return results;
}

// Makes at most one transition per call. With default parameters and two cameras above 0.08,
// averages of 0.10, 0.0005 and 0.0005 lead from IDLE to SPIKE_DETECTED, STABILIZING and COOLDOWN,
// and only the third call sets motion_finished.
MotionResult processMotion(const std::vector<cv::Mat>& currentFrames, const std::vector<cv::Mat>& backgroundFrames,
                           bool debug, const MotionParams& params) {
    const std::vector<MotionData> data = detectMotion(currentFrames, backgroundFrames, debug, params);
    const Clock::time_point t = now();

    double avg = 0.0;
    for (const auto& d : data) avg += d.motion_ratio;
    // A camera that could not be measured adds 0 but still counts in the divisor: one camera at
    // 0.30 beside two at 0 gives 0.10.
    if (!data.empty()) avg /= static_cast<double>(data.size());

    cameras_spiked.resize(data.size(), false);

    MotionResult result;
    const bool inEvent = current_state == SPIKE_DETECTED || current_state == STABILIZING || current_state == END;
    // Taken before the switch, so the call that finishes an event still reports its length
    // although the state has moved on to COOLDOWN.
    const int duration = inEvent ? elapsedMs(event_start_time, t) : 0;

    switch (current_state) {
        case IDLE:
            if (avg > params.spike_threshold) {
                event_start_time = t;
                // Marks of an earlier event must go, or they would count towards the cameras
                // needed for this one.
                std::fill(cameras_spiked.begin(), cameras_spiked.end(), false);
                for (std::size_t i = 0; i < data.size(); ++i) {
                    if (data[i].motion_ratio > params.spike_threshold) cameras_spiked[i] = true;
                }
                current_state = SPIKE_DETECTED;
            }
            break;
        case SPIKE_DETECTED: {
            int spiked = 0;
            // Marks accumulate over the event, so the cameras need not spike in the same cycle.
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (data[i].motion_ratio > params.spike_threshold) cameras_spiked[i] = true;
            }
            for (bool marked : cameras_spiked) spiked += marked ? 1 : 0;
            const int d = duration;
            const bool enoughCameras = spiked >= params.min_cameras_for_event;
            // Stillness is tested before the time limit, so an event seen by enough cameras can
            // still complete on a late call.
            if (enoughCameras && avg <= params.low_threshold) {
                current_state = STABILIZING;
            } else if (enoughCameras && d <= params.max_event_duration_ms) {
                // still moving: keep waiting
            } else if (!enoughCameras && d <= params.max_event_duration_ms && d <= params.spike_window_frames * 50) {
                // a lone camera may wait for a second one
            } else {
                LOG_WARN("DART EVENT: Event timeout or insufficient cameras (" + std::to_string(spiked) + "/" +
                         std::to_string(params.min_cameras_for_event) + ") after " + std::to_string(d) + "ms");
                current_state = IDLE;
            }
            break;
        }
        case STABILIZING:
            // A second quiet measurement confirms the end. A value between the two thresholds
            // keeps waiting, with no time limit, and a new spike discards the event unreported.
            if (avg <= params.low_threshold) {
                cooldown_start_time = t;
                result.motion_finished = true;
                current_state = COOLDOWN;
            } else if (avg > params.spike_threshold) {
                current_state = IDLE;
            }
            break;
        case END:
            cooldown_start_time = t;
            result.motion_finished = true;
            current_state = COOLDOWN;
            break;
        case COOLDOWN: {
            const int sinceCooldown = elapsedMs(cooldown_start_time, t);
            // The call that ends the cooldown does not look at the average; a spike can start an
            // event from the next call on.
            if (sinceCooldown >= params.cooldown_period_ms) {
                current_state = IDLE;
            } else if (debug && avg > params.spike_threshold) {
                char intensity[64];
                std::snprintf(intensity, sizeof(intensity), "%f", avg);
                LOG_DEBUG("COOLDOWN: Motion during cooldown period - intensity: " + std::string(intensity) +
                          ", remaining: " + std::to_string(params.cooldown_period_ms - sinceCooldown) + "ms");
            }
            break;
        }
    }

    result.current_state = current_state;
    result.detection_duration_ms = duration;
    return result;
}

// Brings back the state before the first frame, so the next detectMotion only stores its input.
// The clock override survives, and the two start times can stay because each is written again
// before the state machine reads it.
void resetX86State() {
    previous_frames.clear();
    dropBlurCache();
    initialized = false;
    motion_streamer.reset();
    motion2_streamer.reset();
    current_state = IDLE;
    cameras_spiked.clear();
}

}  // namespace motion_processing
