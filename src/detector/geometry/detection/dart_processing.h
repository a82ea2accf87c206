#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "streamer.h"

namespace dart_processing {

enum DartBoardState : int { CLEAN = 0, DART_1 = 1, DART_2 = 2, DART_3 = 3 };

// How the tip is read from the new-dart mask.
enum class TipMethod : int {
    // The hull point farthest from the largest piece's centroid.
    FarthestHullPoint = 0,
    // The end of the dart's axis away from the flight: pieces of the shaft that the mask
    // breaks up are gathered along the axis, an end cut by the picture border is never the
    // point, and the widening of the mask chain is taken back.
    DartAxis = 1,
};

// Tuning of the dart-state stage; the detection engine passes these defaults unchanged.
struct DartParams {
    double background_diff_threshold = 20.0;  // grey-level difference above which a pixel counts as changed
    int blur_kernel_size = 5;                 // median blur aperture
    int dilate_iterations = 3;                // 3 x 3 dilations of the blurred difference
    int erode_iterations = 2;                 // 3 x 3 erosions after the dilations
    int morph_kernel_size = 4;                // side of the large rectangle; the small one has half of it
    int stability_frames = 6;                 // still frames averaged before the board is judged

    TipMethod tip_method = TipMethod::DartAxis;
    // DartAxis only. A piece too small for the area limits belongs to the dart when it
    // continues the dart's line towards the point: its centroid within tip_corridor_px of the
    // line, widening by tip_cone_deg with the distance past the end, and no more than
    // tip_gap_px of empty line before it. The line's direction near the point comes from the
    // last tip_local_px of the dart.
    double tip_corridor_px = 8.0;
    double tip_cone_deg = 15.0;
    double tip_gap_px = 60.0;
    double tip_local_px = 60.0;
    int tip_min_piece_pixels = 12;
    // Depth of the end slice whose middle gives the point's place across the line.
    double tip_end_slice_px = 3.0;
    // How far the mask chain carries the change past the point along the line.
    double tip_backoff_px = 1.0;

    // The rules without mends (farthest hull point).
    static DartParams asWritten();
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

// Tip by the method and knobs of params; the centre is the largest piece's centroid either way.
std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, const DartParams& params, bool debug,
                                                       int cameraIndex, std::vector<cv::Mat>& debugPictures);

// The change-mask chain: difference, median blur, dilate/erode, threshold, close/open twice.
cv::Mat computeChangeMask(const cv::Mat& a, const cv::Mat& b, const DartParams& params);

std::string getDartBoardStateName(DartBoardState state);

void resetX86State();

}  // namespace dart_processing
