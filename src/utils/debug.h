#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace debug {

// Up to three camera pictures side by side, each captioned "Camera i" and with the label.
cv::Mat createCombinedFrame(const std::vector<cv::Mat>& pictures, const std::string& label);

// One column per camera, one row per calibration stage, read back from the stage pictures
// below baseDir; missing pictures become grey tiles.
cv::Mat createCombinedCalibrationVisualization(int numCameras, const std::string& baseDir);

}  // namespace debug
