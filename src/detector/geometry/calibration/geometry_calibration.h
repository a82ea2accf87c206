#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "ellipse_processing.h"
#include "orientation_processing.h"
#include "wire_processing.h"

// Result of calibrating one camera; a plain copyable value.
struct DartboardCalibration {
    cv::Point bullCenter{0, 0};
    cv::Point frameCenter{0, 0};
    int camera_index = -1;
    int capture_width = -1;
    int capture_height = -1;
    std::uint64_t timestamp = 0;  // seconds, not milliseconds
    ellipse_processing::EllipseBoundaryData ellipses;
    wire_processing::WireData wires;
    orientation_processing::OrientationData orientation;
};

namespace geometry_calibration {

// Runs every calibration stage on one processing frame; an empty frame gives the default record.
DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode);

// One record per non-empty frame, in camera order; targetWidth and targetHeight are not used.
std::vector<DartboardCalibration> calibrateMultipleCameras(const std::vector<cv::Mat>& frames, bool debugMode,
                                                           int targetWidth, int targetHeight);

}  // namespace geometry_calibration
