#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

struct DartboardCalibration;

namespace orientation_processing {

// Number band and clip-wire tuning.
struct OrientationParams {
    float boundryScaleFactor = 1.37f;      // outer edge of the number band, x outer double ellipse
    float innerBoundryScaleFactor = 1.1f;  // inner edge of the number band, x outer double ellipse
    float carvingWireThickness = 75.0f;    // not consulted
    int brightnessThreshold = 100;         // grey level above which a band pixel is bright
    int wireExtensionDistance = 200;       // length of each wire's outward extension, pixels
    int spiderSampleCount = 50;            // samples along each extension
};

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

using ClipWire = std::pair<cv::Point2f, cv::Point2f>;

// Camera position and the wire at which sector 20 begins. `colorMask` is not used.
OrientationData processOrientation(const cv::Mat& frame, const cv::Mat& colorMask, const DartboardCalibration& calib,
                                   bool enableDebug, const OrientationParams& params = OrientationParams());

// Stage internals, exposed for tests and the measuring tool.
cv::Mat createNumberRegionMask(const cv::Mat& frame, const DartboardCalibration& calib, bool enableDebug,
                               const OrientationParams& params = OrientationParams());
std::vector<ClipWire> findClipWires(const cv::Mat& frame, const cv::Mat& mask, const DartboardCalibration& calib,
                                    bool enableDebug, const OrientationParams& params = OrientationParams());
OrientationData determineCameraPosition(const std::vector<ClipWire>& clipWires, const DartboardCalibration& calib);

// Angle of p about c measured from straight down, counter-clockwise on screen, degrees in [0, 360).
float angleFromSouth(const cv::Point2f& p, const cv::Point2f& c);

}  // namespace orientation_processing
