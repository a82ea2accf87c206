#pragma once

#include <cstdint>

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
