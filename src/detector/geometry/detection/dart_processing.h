#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "streamer.h"

namespace dart_processing {

enum DartBoardState : int { CLEAN = 0, DART_1 = 1, DART_2 = 2, DART_3 = 3 };

// Tuning of the dart-state stage; the detection engine passes these defaults unchanged.
struct DartParams {
    double background_diff_threshold = 20.0;  // grey-level difference above which a pixel counts as changed
    int blur_kernel_size = 5;                 // median blur aperture
    int dilate_iterations = 3;                // 3 x 3 dilations of the blurred difference
    int erode_iterations = 2;                 // 3 x 3 erosions after the dilations
    int morph_kernel_size = 4;                // side of the large rectangle; the small one has half of it
    int stability_frames = 6;                 // still frames averaged before the board is judged
};

// One camera's view of the judged board.
struct CameraDetectionResult {
    DartBoardState detected_state = CLEAN;
    int total_changed_pixels = 0;
    double change_ratio = 0.0;  // changed pixels in percent of all pixels
    int total_pixels = 0;
    cv::Point2f tip_position{0.f, 0.f};
    cv::Point2f center_position{0.f, 0.f};
    bool tip_found = false;
};

struct DartStateResult {
    DartBoardState current_state = CLEAN;
    DartBoardState previous_state = CLEAN;
    bool state_changed = false;
    int confidence_frames = 0;
    std::vector<CameraDetectionResult> camera_results;
};

// Module state: one detector per process, serialised by the detection engine's mutex.
extern std::vector<DartBoardState> previous_states;
extern DartBoardState best_previous_state;
extern bool initialized;
extern bool collecting_frames;
extern std::vector<cv::Mat> accumulated_frames;
extern int frames_collected;
extern std::vector<cv::Mat> working_backgrounds;
extern std::unique_ptr<streamer> dart_diff_streamer;
extern std::unique_ptr<streamer> dart_thresh_streamer;
extern std::unique_ptr<streamer> dart_thresh_diff_streamer;
extern std::unique_ptr<streamer> dart_tip_streamer;

DartStateResult processDartState(const std::vector<cv::Mat>& currentFrames,
                                 const std::vector<cv::Mat>& backgroundFrames, bool movementFinished, bool debug,
                                 const DartParams& params = DartParams());

// (tip, centre) of the dart in a binary mask; (0,0) stands for "none".
std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, bool debug, int cameraIndex,
                                                       std::vector<cv::Mat>& debugPictures);

// The change-mask chain: difference, median blur, dilate/erode, threshold, close/open twice.
cv::Mat computeChangeMask(const cv::Mat& a, const cv::Mat& b, const DartParams& params);

std::string getDartBoardStateName(DartBoardState state);

void resetX86State();

}  // namespace dart_processing
