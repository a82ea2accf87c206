#pragma once

#include <opencv2/core.hpp>

namespace ellipse_processing {

// Ring edges of one camera as fitted ellipses; all zero / false by default.
struct EllipseBoundaryData {
    cv::RotatedRect outerDoubleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerDoubleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    bool hasValidDoubles = false;
    int validOuterPoints = 0;
    int validInnerPoints = 0;
    cv::RotatedRect outerTripleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerTripleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect outerBullEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerBullEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    bool hasValidTriples = false;
    bool hasValidBulls = false;
    double offsetX = 0.0;
    double offsetY = 0.0;
    double offsetMagnitude = 0.0;
    double offsetAngle = 0.0;
    bool hasDetectedEllipses = false;
};

}  // namespace ellipse_processing
