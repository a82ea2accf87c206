#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "board_geometry.h"
#include "ellipse_processing.h"
#include "wire_processing.h"

namespace perspective_processing {

// Board dimensions in millimetres and the size of the rectified picture. Only outerDoubleRadius
// (model circle of the correspondences; the rectified area is 1.5 x this) and outputSize are
// read; the other fields are carried as the record is named.
struct DartboardSpec {
    float bullRadius = static_cast<float>(board_geometry::kInnerBullMm);
    float bull25Radius = static_cast<float>(board_geometry::kOuterBullMm);
    float innerTripleRadius = static_cast<float>(board_geometry::kTrebleInnerMm);
    float outerTripleRadius = static_cast<float>(board_geometry::kTrebleOuterMm);
    float innerDoubleRadius = static_cast<float>(board_geometry::kDoubleInnerMm);
    float outerDoubleRadius = static_cast<float>(board_geometry::kDoubleOuterMm);
    int outputSize = 800;  // width and height of the rectified picture, pixels
    float outputRadius = 350.0f;
};

// Image points and board-model points, per wire and per ring.
struct RingIntersections {
    std::vector<std::vector<cv::Point2f>> intersections;
    std::vector<std::vector<cv::Point3f>> modelPoints;
    bool isValid = false;
};

// Pose from the wire ends against a flat board model; returns the rectified picture, or a copy
// of the input when the pose cannot be found. The record is not changed.
cv::Mat processPerspective(const cv::Mat& rawImage, const ellipse_processing::RingFit& ringFit,
                           const wire_processing::WireData& wires, bool enableDebug,
                           const DartboardSpec& spec = DartboardSpec());

// One correspondence per wire on the outer double ring, model angle = observed wire angle.
RingIntersections findAllRingWireIntersections(const ellipse_processing::RingFit& ringFit,
                                               const wire_processing::WireData& wires,
                                               const DartboardSpec& spec = DartboardSpec());

// Where the ray from lineStart through lineEnd leaves the ellipse.
cv::Point2f findEllipseLineIntersection(const cv::RotatedRect& ellipse, const cv::Point2f& lineStart,
                                        const cv::Point2f& lineEnd);

// Warps the square of +-1.5 x outer double radius around the board centre to outputSize pixels.
cv::Mat rectifyBoard(const cv::Mat& image, const cv::Mat& rvec, const cv::Mat& tvec, const cv::Mat& cameraMatrix,
                     const DartboardSpec& spec = DartboardSpec());

}  // namespace perspective_processing
