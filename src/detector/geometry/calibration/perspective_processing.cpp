/*
 * Turns a camera picture of the board into a square front view by fitting a camera pose to the
 * points where the wires cross the outer double ring. processPerspective drives the steps: it
 * collects one picture point and one board-plane point per wire, builds a guessed camera matrix,
 * solves for the pose, and warps the picture with that pose. The steps pass their results on as
 * arguments and keep no state between calls. When a step reports failure, the result is a copy of
 * the unwarped input, so a returned picture alone does not prove that the correction ran.
 */
#include "perspective_processing.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "logging.h"
#include "math.h"

namespace perspective_processing {

namespace {

// Relative to the working directory. cv::imwrite creates no folders, so processPerspective makes
// this one before anything is written.
const char* const kDebugDir = "debug_frames/perspective_processing";

// Wraps the text in terminal escape codes: 36 switches to cyan and 0 resets, so the rest of the
// log line keeps its normal colour.
std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(int value) { return cyan(std::to_string(value)); }
std::string cyan(std::size_t value) { return cyan(std::to_string(value)); }

// Prefix "rectified_" with camera 2 gives debug_frames/perspective_processing/rectified_2.jpg. The
// name holds no frame number, so a later run for the same camera overwrites the file.
std::string debugPath(const std::string& prefix, int cameraIndex) {
    return std::string(kDebugDir) + "/" + prefix + std::to_string(cameraIndex) + ".jpg";
}

// Shows how well the pose explains the measured points. objectPoints and imagePoints must be
// paired by index, and the pose and matrix must be the ones solved from them, or the distances
// mean nothing.
void writeIntersectionsDebug(const cv::Mat& rawImage, const ellipse_processing::RingFit& ringFit,
                             const wire_processing::WireData& wires, const std::vector<cv::Point3f>& objectPoints,
                             const std::vector<cv::Point2f>& imagePoints, const cv::Mat& rvec, const cv::Mat& tvec,
                             const cv::Mat& cameraMatrix) {
    cv::Mat drawing = rawImage.clone();
    // The overlay colours need three channels, so a grey picture is converted first.
    if (drawing.channels() == 1) cv::cvtColor(drawing, drawing, cv::COLOR_GRAY2BGR);
    const cv::Point bull = ringFit.bull;
    cv::ellipse(drawing, ringFit.ellipses.outerDoubleEllipse, cv::Scalar(255, 255, 0), 2);
    for (const auto& end : wires.wireEndpoints) cv::line(drawing, bull, end, cv::Scalar(255, 0, 255), 1);

    // Sends the board points back through the solved pose, without lens distortion just as in the
    // solve. What remains between each pair is the fit's error in pixels.
    std::vector<cv::Point2f> projected;
    cv::projectPoints(objectPoints, rvec, tvec, cameraMatrix, cv::noArray(), projected);
    double errorSum = 0.0;
    for (std::size_t i = 0; i < imagePoints.size(); ++i) {
        const double error = cv::norm(imagePoints[i] - projected[i]);
        errorSum += error;
        cv::circle(drawing, imagePoints[i], 5, cv::Scalar(0, 255, 255), -1);
        cv::circle(drawing, projected[i], 3, cv::Scalar(255, 255, 0), -1);
        if (error > 5.0) cv::line(drawing, imagePoints[i], projected[i], cv::Scalar(0, 0, 255), 2);
    }
    const double avgError = imagePoints.empty() ? 0.0 : errorSum / static_cast<double>(imagePoints.size());

    const cv::Scalar white(255, 255, 255);
    cv::putText(drawing, "Yellow=Detected, Cyan=Expected, Red=Error", cv::Point(10, 25),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, white, 2);
    cv::putText(drawing, "Avg Error: " + std::to_string(avgError) + "px", cv::Point(10, 50),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, white, 2);
    cv::putText(drawing, "Wire Count: " + std::to_string(wires.wireEndpoints.size()), cv::Point(10, 75),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, white, 2);
    for (std::size_t i = 0; i < imagePoints.size(); ++i) {
        const std::string text = "W" + std::to_string(i) + ": img(" + std::to_string(imagePoints[i].x) + "," +
                                 std::to_string(imagePoints[i].y) + ") <-> model(" +
                                 std::to_string(objectPoints[i].x) + "," + std::to_string(objectPoints[i].y) + ")";
        cv::putText(drawing, text, cv::Point(10, 100 + 16 * static_cast<int>(i)), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                    white, 1);
    }
    cv::imwrite(debugPath("intersections_", ringFit.cameraIndex), drawing);
}

}  // namespace

// Follows the ray from lineStart towards lineEnd. lineEnd gives only the direction, so how far out
// a wire's endpoint was found does not move the crossing. For example, (100,100) to (103,104) has
// length 5, unit vector (0.6, 0.8) and an angle of about 0.93 radians.
cv::Point2f findEllipseLineIntersection(const cv::RotatedRect& ellipse, const cv::Point2f& lineStart,
                                        const cv::Point2f& lineEnd) {
    const cv::Point2d direction(static_cast<double>(lineEnd.x) - lineStart.x,
                                static_cast<double>(lineEnd.y) - lineStart.y);
    const double length = std::sqrt(direction.x * direction.x + direction.y * direction.y);
    // A zero direction has no unit vector; atan2(0, 0) keeps the angle defined.
    const cv::Point2d unit = length > 0.0 ? direction / length : direction;
    const float angle = static_cast<float>(std::atan2(unit.y, unit.x));
    return math::intersectRayWithEllipse(lineStart, angle, ellipse);
}

// Both result lists are indexed by wire first and ring second, and the same indices name the same
// physical point in each. isValid stays unset when the double ellipses are not usable.
RingIntersections findAllRingWireIntersections(const ellipse_processing::RingFit& ringFit,
                                               const wire_processing::WireData& wires, const DartboardSpec& spec) {
    RingIntersections result;
    if (!ringFit.ellipses.hasValidDoubles) {
        LOG_ERROR("Insufficient calibration data for intersection calculation");
        return result;
    }
    // rings and ringRadii run in parallel: entry r of one is the picture of the circle whose
    // radius is entry r of the other. Another ring has to be added to both.
    const std::vector<cv::RotatedRect> rings{ringFit.ellipses.outerDoubleEllipse};
    const std::vector<float> ringRadii{spec.outerDoubleRadius};
    const int wireCount = static_cast<int>(wires.wireEndpoints.size());
    LOG_DEBUG("Processing " + cyan(rings.size()) + " rings with " + cyan(wireCount) + " wires");

    result.intersections.resize(wireCount);
    result.modelPoints.resize(wireCount);
    const cv::Point2f bullCenter(static_cast<float>(ringFit.bull.x), static_cast<float>(ringFit.bull.y));
    for (int i = 0; i < wireCount; ++i) {
        const cv::Point2f wireEnd = wires.wireEndpoints[i];
        // Picture y grows downwards, and the model keeps that direction, so no axis is flipped
        // between the two. A wire ending straight below the bull has an angle of +90 degrees and
        // the model point (0, radius, 0).
        const float wireAngle = std::atan2(wireEnd.y - bullCenter.y, wireEnd.x - bullCenter.x);
        for (std::size_t r = 0; r < rings.size(); ++r) {
            result.intersections[i].push_back(findEllipseLineIntersection(rings[r], bullCenter, wireEnd));
            // The model keeps the observed wire directions, not an ideal 18-degree spacing.
            const float radius = ringRadii[r];
            result.modelPoints[i].emplace_back(radius * std::cos(wireAngle), radius * std::sin(wireAngle), 0.0f);
        }
    }
    result.isValid = true;
    LOG_DEBUG("Successfully computed " + cyan(wireCount) + " intersection points");
    return result;
}

// Maps a square of the board plane, centred on the bull, onto the whole output. Its half side is
// 1.5 outer double radii, so the ring is drawn with a radius of one third of outputSize: 300
// pixels for an output of 900.
cv::Mat rectifyBoard(const cv::Mat& image, const cv::Mat& rvec, const cv::Mat& tvec, const cv::Mat& cameraMatrix,
                     const DartboardSpec& spec) {
    const float correctionMultiplier = 1.5f;
    const float boardSize = correctionMultiplier * spec.outerDoubleRadius;
    // The corner order must match destinationCorners below: top left, top right, bottom right,
    // bottom left. A different order in one list would mirror, turn or twist the result.
    const std::vector<cv::Point3f> outputCorners3D{{-boardSize, -boardSize, 0.0f},
                                                   {boardSize, -boardSize, 0.0f},
                                                   {boardSize, boardSize, 0.0f},
                                                   {-boardSize, boardSize, 0.0f}};
    std::vector<cv::Point2f> outputCornersImage;
    cv::projectPoints(outputCorners3D, rvec, tvec, cameraMatrix, cv::noArray(), outputCornersImage);
    const float size = static_cast<float>(spec.outputSize);
    const std::vector<cv::Point2f> destinationCorners{{0.0f, 0.0f}, {size, 0.0f}, {size, size}, {0.0f, size}};
    // Four corner pairs fix the plane-to-plane mapping exactly. It holds for points on the board's
    // plane; anything standing out from it, such as a dart, appears smeared.
    const cv::Mat perspectiveMatrix = cv::getPerspectiveTransform(outputCornersImage, destinationCorners);
    cv::Mat rectified;
    cv::warpPerspective(image, rectified, perspectiveMatrix, cv::Size(spec.outputSize, spec.outputSize),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return rectified;
}

cv::Mat processPerspective(const cv::Mat& rawImage, const ellipse_processing::RingFit& ringFit,
                           const wire_processing::WireData& wires, bool enableDebug, const DartboardSpec& spec) {
    LOG_DEBUG("Processing perspective correction for camera " + cyan(ringFit.cameraIndex));
    if (rawImage.empty()) {
        LOG_ERROR("Empty input image");
        return rawImage.clone();
    }
    const RingIntersections intersections = findAllRingWireIntersections(ringFit, wires, spec);
    if (!intersections.isValid) {
        LOG_ERROR("Failed to compute ring-wire intersections");
        return rawImage.clone();
    }

    // Flattens the wire and ring lists. Both vectors grow in the same step, which keeps the index
    // pairing that solvePnP relies on.
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    for (std::size_t i = 0; i < intersections.intersections.size(); ++i) {
        for (std::size_t r = 0; r < intersections.intersections[i].size(); ++r) {
            objectPoints.push_back(intersections.modelPoints[i][r]);
            imagePoints.push_back(intersections.intersections[i][r]);
        }
    }
    LOG_DEBUG("Using " + cyan(objectPoints.size()) + " point correspondences for PnP");

    // The optical axis is assumed to pass through the middle of the picture.
    const double cx = rawImage.cols * 0.5;
    const double cy = rawImage.rows * 0.5;
    // The board's own outer double radius, not the DartboardSpec parameter: this guess stays the same
    // whatever model circle the correspondences use.
    const double focal = (static_cast<double>(ringFit.ellipses.outerDoubleEllipse.size.width) * 0.5) *
                         (rawImage.cols * 0.5) / std::sqrt(3.0) / board_geometry::kDoubleOuterMm;
    // One focal length serves both axes, with no skew. It grows with the ring's apparent size: in
    // a picture 1280 wide, a half-width numerically equal to kDoubleOuterMm gives 640 / 1.732,
    // about 370, and twice that half-width gives about 739.
    const cv::Mat cameraMatrix = (cv::Mat_<double>(3, 3) << focal, 0.0, cx, 0.0, focal, cy, 0.0, 0.0, 1.0);

    cv::Mat rvec, tvec;
    // The empty matrix means no lens distortion, and false means that rvec and tvec are pure
    // outputs, not a starting guess. The pose is in the units of the model radius, so rectifyBoard
    // must get the same spec.
    const bool pnpSuccess =
        cv::solvePnP(objectPoints, imagePoints, cameraMatrix, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
    if (!pnpSuccess) {
        LOG_ERROR("PnP calibration failed");
        return rawImage.clone();
    }
    LOG_DEBUG("PnP calibration successful");

    cv::Mat rectified = rectifyBoard(rawImage, rvec, tvec, cameraMatrix, spec);

    if (enableDebug) {
        // With the error code overload, a folder that cannot be created raises no exception, so
        // that failure does not cost the caller the finished picture.
        std::error_code ignored;
        std::filesystem::create_directories(kDebugDir, ignored);
        cv::imwrite(debugPath("rectified_", ringFit.cameraIndex), rectified);
        writeIntersectionsDebug(rawImage, ringFit, wires, objectPoints, imagePoints, rvec, tvec, cameraMatrix);
    }

    LOG_DEBUG("Perspective correction completed");
    return rectified;
}

}  // namespace perspective_processing
