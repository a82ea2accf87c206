#pragma once

// Calibration by hand: four points that a person places where the outer edge of the double
// ring meets the wires between 20 and 1, 6 and 10, 3 and 19, and 11 and 14. They fix the
// board plane (a homography from board millimetres to pixels), from which the whole record
// follows; the picture may then move rings and wires a little, never far from the hand map.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry_calibration.h"

namespace hand_calibration {

// Refinement of the hand map from the picture.
struct HandParams {
    bool refine = true;          // off: the record is the hand map alone
    double bullSnapPx = 8.0;     // largest move of the bull to the bull's-eye seen in the picture, px
    double ringSnapPx = 3.0;     // largest distance of a refitted ring from the given ring, px
    double wireSnapDeg = 1.0;    // largest turn of a wire from the given one to the picture's steps, degrees
};

// The four points in their order: 20|1, 6|10, 3|19, 11|14, in pixels of the processing frame.
using HandPoints = std::array<cv::Point2f, 4>;

// Per camera, the hand points when the camera has them.
using CameraHandPoints = std::array<std::optional<HandPoints>, 3>;

// Wire number (as board_geometry::wireAngleDeg counts them) of each hand point.
constexpr std::array<int, 4> kPointWires = {1, 6, 11, 16};

// Board millimetres of each hand point: on the outer double edge at its wire.
std::array<cv::Point2f, 4> boardPoints();

// Whether the points are four finite points inside a picture of this size, forming a convex
// quadrilateral that turns clockwise on screen as the board does; otherwise false with a
// Swedish message for the user.
bool checkPoints(const std::vector<cv::Point2d>& points, const cv::Size& picture, std::string& message);

// Homography board millimetres (x right, y towards 20) -> pixels.
cv::Matx33d boardToImage(const HandPoints& points);

// The record that the hand map alone gives: six rings, twenty wires, bull and segment 20
// ("manual" orientation). `picture` is the processing frame's size.
DartboardCalibration recordFromPoints(const HandPoints& points, int cameraIndex, const cv::Size& picture);

// The hand record, with each ring and wire taken from the picture where the picture's own
// fit lands close to the hand map, and as given where it does not.
DartboardCalibration calibrateByHand(const cv::Mat& frame, const HandPoints& points, int cameraIndex,
                                     const HandParams& params = HandParams());

// Where a calibrated record puts the four hand points; false when the record has no board plane.
bool pointsFromRecord(const DartboardCalibration& calibration, HandPoints& points);

// One record per camera in order: by hand for the cameras with points, else automatically. An
// empty frame gives the default record. `pixelAspects` as for geometry_calibration::calibrateOnSquarePixels
// (the hand points are pixels of the frame as it is, so only the automatic cameras use it).
std::vector<DartboardCalibration> calibrateCameras(const std::vector<cv::Mat>& frames, const CameraHandPoints& hand,
                                                   const std::vector<double>& pixelAspects = {});

}  // namespace hand_calibration
