/*
 * Checks the perspective step from a single ray up to the whole picture: where a ray from the bull
 * meets a ring, how observed wires are paired with points of a flat board model, and the warp to a
 * square view. The last two start from a drawn board and pass its record through ringFitOf, then
 * clear hasValidDoubles on the same record to reach the path without a usable ring.
 */
#include "perspective_processing.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "drawn_wire_board.h"
#include "geometry_calibration.h"
#include "wire_processing.h"

namespace {

TEST(EllipseLineIntersection, AveragedWireEndMovesOntoTheRing) {
    // The size holds full axes, so the half axes are 100 and 50: a ray from the centre (100, 100)
    // leaves at x = 200 to the right and at y = 150 downwards.
    const cv::RotatedRect ring(cv::Point2f(100, 100), cv::Size2f(200, 100), 0);
    struct Case {
        const char* name;
        cv::Point2f end;
        cv::Point2f expected;
    } cases[] = {
        {"inside, right", {150, 100}, {200, 100}},
        {"inside, down", {100, 120}, {100, 150}},
        {"beyond the ring", {400, 100}, {200, 100}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The end gives just a direction. Ends at x = 150 and x = 400 both land on x = 200.
        const cv::Point2f got = perspective_processing::findEllipseLineIntersection(ring, cv::Point2f(100, 100), tc.end);
        EXPECT_NEAR(got.x, tc.expected.x, 1e-3);
        EXPECT_NEAR(got.y, tc.expected.y, 1e-3);
    }
}

TEST(RingWireIntersections, ModelKeepsTheObservedDirections) {
    const auto board = drawn_wire_board::make();
    DartboardCalibration calib = board.calib;
    // The true wire ends replace those in the record, so errors in finding wires cannot blur the
    // angles compared below.
    std::copy(board.trueWireEnds.begin(), board.trueWireEnds.end(), calib.wires.wireEndpoints.begin());
    const auto r =
        perspective_processing::findAllRingWireIntersections(geometry_calibration::ringFitOf(calib), calib.wires);
    ASSERT_TRUE(r.isValid);
    ASSERT_EQ(r.intersections.size(), 20u);
    ASSERT_EQ(r.modelPoints.size(), 20u);
    const cv::Point2f bull(calib.bullCenter);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(r.intersections[i].size(), 1u);
        const cv::Point3f m = r.modelPoints[i][0];
        // Model points lie on a 170 mm circle in the plane z = 0, at the angle seen in the
        // picture, with no correction for perspective.
        EXPECT_NEAR(std::hypot(m.x, m.y), 170.0, 1e-3);
        EXPECT_EQ(m.z, 0.0f);
        const cv::Point2f w = calib.wires.wireEndpoints[i];
        EXPECT_NEAR(std::atan2(m.y, m.x), std::atan2(w.y - bull.y, w.x - bull.x), 1e-5);
    }

    calib.ellipses.hasValidDoubles = false;
    EXPECT_FALSE(
        perspective_processing::findAllRingWireIntersections(geometry_calibration::ringFitOf(calib), calib.wires)
            .isValid);
}

TEST(ProcessPerspective, RectifiesOrReturnsACopy) {
    const auto board = drawn_wire_board::make();
    DartboardCalibration calib = board.calib;
    calib.wires =
        wire_processing::processWires(board.frame, board.colorMask, geometry_calibration::ringFitOf(calib), false);
    const DartboardCalibration before = calib;

    const cv::Mat rectified = perspective_processing::processPerspective(
        board.frame, geometry_calibration::ringFitOf(calib), calib.wires, false);
    EXPECT_EQ(rectified.size(), cv::Size(800, 800));
    EXPECT_EQ(rectified.type(), board.frame.type());
    // The board fills the middle: the bull area is red or green, the corners lie beyond the board.
    const cv::Vec3b middle = rectified.at<cv::Vec3b>(400, 400);
    // Channels are in BGR order, so this takes the stronger of green and red.
    EXPECT_GT(std::max(middle[1], middle[2]), 120);
    EXPECT_EQ(std::memcmp(&before, &calib, sizeof calib), 0);

    calib.ellipses.hasValidDoubles = false;
    const cv::Mat copy = perspective_processing::processPerspective(board.frame, geometry_calibration::ringFitOf(calib),
                                                                    calib.wires, false);
    ASSERT_EQ(copy.size(), board.frame.size());
    EXPECT_EQ(cv::norm(copy, board.frame, cv::NORM_INF), 0.0);
    // Assigning a cv::Mat shares its pixels, so equal content is not enough: the result must have
    // its own buffer.
    EXPECT_NE(copy.data, board.frame.data);

    EXPECT_TRUE(perspective_processing::processPerspective(cv::Mat(), geometry_calibration::ringFitOf(calib),
                                                           calib.wires, false)
                    .empty());
}

}  // namespace
