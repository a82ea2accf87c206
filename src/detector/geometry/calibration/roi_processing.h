#pragma once

#include <opencv2/core.hpp>

namespace roi_processing {

// Elliptical window around the frame centre; everything outside it is blacked out.
// adaptiveROI and adaptiveMargin belong to the record as designed; nothing reads them.
struct ROIParams {
    float roiSizePercent = 0.8f;       // share of the frame's width and height the window spans
    cv::Point customCenter{-1, -1};    // window centre, used only when x >= 0
    float horizontalScale = 0.95f;     // extra factor on the width
    float verticalScale = 1.1f;        // extra factor on the height
    float perspectiveMargin = 1.0f;    // factor on both, applied after the scales
    bool adaptiveROI = false;
    float adaptiveMargin = 0.1f;
};

// Window centre for a frame of the given size.
cv::Point roiCenter(const cv::Size& frameSize, const ROIParams& params = ROIParams());

// Window half-axes in pixels (1280 x 720 gives 486 x 316).
cv::Size roiHalfAxes(const cv::Size& frameSize, const ROIParams& params = ROIParams());

// Same size and type as frame; frame inside the window, zero outside.
cv::Mat processROI(const cv::Mat& frame, bool debug_mode, int camera_idx,
                   const ROIParams& params = ROIParams());

}  // namespace roi_processing
