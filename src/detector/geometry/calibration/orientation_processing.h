#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace orientation_processing {

enum class CameraPosition : std::int32_t { UNKNOWN = 0, TOP = 1, MIDDLE = 2, BOTTOM = 3 };

struct OrientationData {
    int camera_index = -1;
    bool isStarCamera = false;
    cv::Point2f orientation{0.f, 0.f};
    int southWireIndex = -1;
    int wedge20WireIndex = -1;
    float angleOffsetFromSouth = 0.f;
    CameraPosition cameraPosition = CameraPosition::UNKNOWN;
    int wedgeNumber = -1;
    float avgClipWireCrossProduct = 0.f;
};

}  // namespace orientation_processing
