#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace wire_processing {

// The twenty radial wires in ascending image angle about the bull.
struct WireData {
    std::array<cv::Point2f, 20> wireEndpoints{};
    int camera_index = -1;
    bool isValid = false;
};

}  // namespace wire_processing
