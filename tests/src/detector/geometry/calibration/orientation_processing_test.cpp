/*
 * Checks how the board's rotation is found: which wires run out without meeting number text, what
 * camera position those clip wires imply, and which wire index then belongs to wedge 20. The
 * helpers build wires and clip wires at chosen angles around a fixed bull, so most tests need no
 * picture. Small masks test the sampling along a wire, and drawn frames test the band where number
 * text is looked for. Angles here are measured from south towards the right, which is opposite in
 * direction to the image angle that sets the wire order.
 */
#include "orientation_processing.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "geometry_calibration.h"

namespace {

using orientation_processing::CameraPosition;
using orientation_processing::ClipWire;

const cv::Point kBull(400, 300);

// Point at `deg` from south (0 straight down, 90 to the right), 100 pixels from the bull.
cv::Point2f fromSouth(double deg, double r = 100.0) {
    // Sine goes to x and cosine to y because the angle starts at straight down: 0 gives (400,
    // 400), 90 gives (500, 300) and 180 gives (400, 200).
    const double a = deg * CV_PI / 180.0;
    return cv::Point2f(static_cast<float>(kBull.x + r * std::sin(a)), static_cast<float>(kBull.y + r * std::cos(a)));
}

// Twenty wires 18 degrees apart in wire order (ascending image angle), the first at `firstFromSouth`.
DartboardCalibration recordWithWires(double firstFromSouth) {
    DartboardCalibration calib;
    calib.camera_index = 2;
    calib.bullCenter = kBull;
    std::vector<cv::Point2f> ends;
    for (int k = 0; k < 20; ++k) ends.push_back(fromSouth(firstFromSouth + 18.0 * k));
    // Image angles start just past 9 o'clock and run clockwise over the top, so the south wire
    // lands late in the order. With the first wire 3 degrees from south its image angle is 87, the
    // lowest angle is -165, and its slot is (87 + 165) / 18 = 14.
    std::sort(ends.begin(), ends.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
        return std::atan2(a.y - kBull.y, a.x - kBull.x) < std::atan2(b.y - kBull.y, b.x - kBull.x);
    });
    std::copy(ends.begin(), ends.end(), calib.wires.wireEndpoints.begin());
    calib.wires.isValid = true;
    return calib;
}

std::vector<ClipWire> clipsAt(std::initializer_list<double> degrees) {
    std::vector<ClipWire> clips;
    // From 100 to 300 pixels out, each clip wire is 200 pixels long, the same extension that
    // findClipWires gives.
    for (double d : degrees) clips.emplace_back(fromSouth(d), fromSouth(d, 300.0));
    return clips;
}

// Only exactly four clip wires lead to a position. Unevenly spaced ones make a star camera and
// MIDDLE; otherwise their lean to one side decides, with a lean to the right giving TOP and a
// balanced set giving BOTTOM.
TEST(CameraPosition, StarTestAndTurnMeasure) {
    struct Case {
        const char* name;
        std::vector<ClipWire> clips;
        bool star;
        CameraPosition position;
        int wedgeNumber;
    } cases[] = {
        {"uneven four make a star", clipsAt({10, 20, 30, 300}), true, CameraPosition::MIDDLE, 6},
        {"all right of the bull, still a star", clipsAt({20, 40, 60, 80}), true, CameraPosition::MIDDLE, 6},
        {"evenly spaced, cancelling exactly", clipsAt({0, 90, 180, 270}), false, CameraPosition::BOTTOM, 7},
        {"nearly even, leaning right", clipsAt({0, 80, 170, 260}), false, CameraPosition::TOP, 12},
        {"three clip wires", clipsAt({0, 120, 240}), false, CameraPosition::UNKNOWN, -1},
        {"five clip wires", clipsAt({0, 10, 20, 30, 40}), false, CameraPosition::UNKNOWN, -1},
        {"none", {}, false, CameraPosition::UNKNOWN, -1},
    };
    const DartboardCalibration calib = recordWithWires(3.0);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto r = orientation_processing::determineCameraPosition(tc.clips, geometry_calibration::ringFitOf(calib),
                                                                       calib.wires);
        EXPECT_EQ(r.isStarCamera, tc.star);
        EXPECT_EQ(r.cameraPosition, tc.position);
        EXPECT_EQ(r.wedgeNumber, tc.wedgeNumber);
        // recordWithWires sets the index on the record and not on its wires, so the 2 has to
        // arrive through ringFitOf.
        EXPECT_EQ(r.camera_index, 2);
        EXPECT_GE(r.southWireIndex, 0);  // filled whatever the position
        if (tc.position == CameraPosition::UNKNOWN) {
            EXPECT_EQ(r.wedge20WireIndex, -1);
        }
    }
    const auto top = orientation_processing::determineCameraPosition(
        clipsAt({0, 80, 170, 260}), geometry_calibration::ringFitOf(calib), calib.wires);
    // The value is minus the mean sine of the angles from south: (0 + 0.9848 + 0.1736 - 0.9848) /
    // 4 = 0.0434. Clip wires leaning right therefore give a negative number.
    EXPECT_NEAR(top.avgClipWireCrossProduct, -0.0434, 1e-3);
    const auto star = orientation_processing::determineCameraPosition(
        clipsAt({10, 20, 30, 300}), geometry_calibration::ringFitOf(calib), calib.wires);
    // The sines of these four angles do not cancel, so an exact zero shows that the turn measure
    // is left unset for a star camera.
    EXPECT_EQ(star.avgClipWireCrossProduct, 0.0f);
}

TEST(CameraPosition, SouthWireAndWedge20Index) {
    // First wire 3 degrees from south: after sorting by image angle the south wire's slot depends on
    // where the wire order starts (the 9 o'clock direction).
    struct Case {
        const char* name;
        std::vector<ClipWire> clips;
        int southOffsetToWedge20;  // wedge20 = south - offset, plus 20 if negative
    } cases[] = {
        {"MIDDLE", clipsAt({10, 20, 30, 300}), 5},
        {"TOP", clipsAt({0, 80, 170, 260}), 18},
        {"BOTTOM", clipsAt({0, 90, 180, 270}), 12},
    };
    // The south wire is the one with the smallest angle counted from south in one direction, not
    // the nearest on either side. At 17.5 another wire lies at 359.5, only half a degree away, and
    // is still not chosen.
    for (double first : {3.0, 0.0, 10.0, 17.5}) {
        const DartboardCalibration calib = recordWithWires(first);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + " first=" + std::to_string(first));
            const auto r = orientation_processing::determineCameraPosition(
                tc.clips, geometry_calibration::ringFitOf(calib), calib.wires);
            ASSERT_GE(r.southWireIndex, 0);
            EXPECT_NEAR(r.angleOffsetFromSouth, first, 1e-3);
            EXPECT_NEAR(orientation_processing::angleFromSouth(calib.wires.wireEndpoints[r.southWireIndex],
                                                               cv::Point2f(kBull)),
                        first, 1e-3);
            // With the south wire in slot 14, MIDDLE gives 14 - 5 = 9, BOTTOM gives 14 - 12 = 2,
            // and TOP gives 14 - 18 = -4, which wraps to 16.
            int expected = r.southWireIndex - tc.southOffsetToWedge20;
            if (expected < 0) expected += 20;
            EXPECT_EQ(r.wedge20WireIndex, expected);
        }
    }
}

// Fixed expected numbers check the offsets 5, 18 and 12 without repeating the formula. South 3
// wraps in all three positions, for example 3 - 5 + 20 = 18, while south 7 stays positive for
// MIDDLE with 7 - 5 = 2.
TEST(CameraPosition, Wedge20ArithmeticFromThePart) {
    struct Case {
        int south;
        CameraPosition position;
        int wedge20;
    } cases[] = {
        {3, CameraPosition::MIDDLE, 18}, {3, CameraPosition::TOP, 5},  {3, CameraPosition::BOTTOM, 11},
        {7, CameraPosition::MIDDLE, 2},  {7, CameraPosition::TOP, 9},  {7, CameraPosition::BOTTOM, 15},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.south * 10 + static_cast<int>(tc.position));
        // Wires whose slot tc.south points straight down; the rest further round.
        DartboardCalibration calib;
        calib.camera_index = 0;
        calib.bullCenter = kBull;
        // Adding 20 before the remainder keeps it from going negative for slots below tc.south.
        // With south 3, slot 3 gets 0 degrees, slot 4 gets 18 and slot 2 gets 342.
        for (int k = 0; k < 20; ++k) calib.wires.wireEndpoints[k] = fromSouth(18.0 * ((k - tc.south + 20) % 20));
        const auto clips = tc.position == CameraPosition::MIDDLE ? clipsAt({10, 20, 30, 300})
                           : tc.position == CameraPosition::TOP  ? clipsAt({0, 80, 170, 260})
                                                                 : clipsAt({0, 90, 180, 270});
        const auto r =
            orientation_processing::determineCameraPosition(clips, geometry_calibration::ringFitOf(calib), calib.wires);
        EXPECT_EQ(r.southWireIndex, tc.south);
        EXPECT_EQ(r.cameraPosition, tc.position);
        EXPECT_EQ(r.wedge20WireIndex, tc.wedge20);
    }
}

TEST(CameraPosition, SouthWireTiesAndEdges) {
    DartboardCalibration calib;
    calib.camera_index = 0;
    calib.bullCenter = kBull;
    // A wire that ends on the bull has no direction. With all twenty like that there is no south
    // wire, hence the index -1 and the offset 0 below.
    for (auto& p : calib.wires.wireEndpoints) p = cv::Point2f(kBull);  // zero length: skipped
    auto r = orientation_processing::determineCameraPosition({}, geometry_calibration::ringFitOf(calib), calib.wires);
    EXPECT_EQ(r.southWireIndex, -1);
    EXPECT_EQ(r.angleOffsetFromSouth, 0.0f);

    // The only usable wire is chosen even though it is almost a full turn from south, since no
    // limit applies to the angle.
    calib.wires.wireEndpoints[4] = fromSouth(359.5);
    r = orientation_processing::determineCameraPosition({}, geometry_calibration::ringFitOf(calib), calib.wires);
    EXPECT_EQ(r.southWireIndex, 4);
    EXPECT_NEAR(r.angleOffsetFromSouth, 359.5f, 1e-3);

    // Equal angles: the lower index wins; a wire straight down has angle 0.
    calib.wires.wireEndpoints[9] = cv::Point2f(kBull.x, kBull.y + 50.0f);
    // Slot 6 is written after slot 9 and is longer, but wins because of its lower index alone.
    // Both beat slot 4, whose angle is 359.5.
    calib.wires.wireEndpoints[6] = cv::Point2f(kBull.x, kBull.y + 80.0f);
    r = orientation_processing::determineCameraPosition({}, geometry_calibration::ringFitOf(calib), calib.wires);
    EXPECT_EQ(r.southWireIndex, 6);
    EXPECT_EQ(r.angleOffsetFromSouth, 0.0f);
}

// Each wire is followed for 200 pixels beyond its end, and text brighter than 128 on a sampled
// point rejects it. One mask pixel is lit per case, so it has to sit exactly on a sampled point:
// wire 0 ends at x = 150, making 154 the first sample and 350 the last. Wire 2 is in every
// expected list, because samples outside the picture do not reject.
TEST(ClipWires, SamplingBoundaries) {
    DartboardCalibration calib;
    calib.camera_index = 0;
    calib.bullCenter = cv::Point(100, 100);
    // Wire 0 right, wire 1 down, wire 2 left towards the picture edge, wire 3 of zero length; rest at the bull.
    for (auto& p : calib.wires.wireEndpoints) p = cv::Point2f(100, 100);
    calib.wires.wireEndpoints[0] = cv::Point2f(150, 100);
    calib.wires.wireEndpoints[1] = cv::Point2f(100, 150);
    calib.wires.wireEndpoints[2] = cv::Point2f(80, 100);  // leaves the picture after 80 pixels

    struct Case {
        const char* name;
        cv::Point textAt;
        uchar value;
        std::vector<int> clipWires;
    } cases[] = {
        {"no text", {0, 0}, 0, {0, 1, 2}},
        {"128 does not reject", {250, 100}, 128, {0, 1, 2}},
        {"129 rejects", {250, 100}, 129, {1, 2}},
        {"first sample rejects", {154, 100}, 255, {1, 2}},
        {"last sample rejects", {350, 100}, 255, {1, 2}},
        {"just beyond the extension", {351, 100}, 255, {0, 1, 2}},
        {"text below", {100, 302}, 255, {0, 2}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        cv::Mat mask = cv::Mat::zeros(400, 400, CV_8UC1);
        mask.at<uchar>(tc.textAt) = tc.value;
        // The colour frame's pixels are left unset, since with debug off the expected result
        // depends on the mask alone.
        const auto clips = orientation_processing::findClipWires(
            cv::Mat(400, 400, CV_8UC3), mask, geometry_calibration::ringFitOf(calib), calib.wires, false);
        ASSERT_EQ(clips.size(), tc.clipWires.size());
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const cv::Point2f start = calib.wires.wireEndpoints[tc.clipWires[i]];
            EXPECT_EQ(clips[i].first, start);
            const cv::Point2f u = (start - cv::Point2f(100, 100)) / static_cast<float>(cv::norm(start - cv::Point2f(100, 100)));
            // The end point is not cut off at the picture edge: wire 2 starts at x = 80 and ends
            // at x = -120. Code that uses the second point must allow for coordinates outside the
            // picture.
            EXPECT_NEAR(cv::norm(clips[i].second - (start + u * 200.0f)), 0.0, 1e-3);
        }
    }
}

TEST(NumberRegionMask, BrightTextInsideTheBandOnly) {
    DartboardCalibration calib;
    calib.camera_index = 0;
    calib.bullCenter = cv::Point(300, 300);
    // The ring has a radius of 150, so the band from 1.1 to 1.37 times that covers distances 165
    // to 205.5. The "20" sits roughly there, while the "5" is near the bull and must vanish
    // although it is just as bright.
    calib.ellipses.outerDoubleEllipse = cv::RotatedRect(cv::Point2f(300, 300), cv::Size2f(300, 300), 0);
    cv::Mat frame(600, 600, CV_8UC3, cv::Scalar(30, 30, 30));
    cv::putText(frame, "20", cv::Point(280, 115), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(240, 240, 240), 3);  // in band
    cv::putText(frame, "5", cv::Point(290, 310), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(240, 240, 240), 3);  // inside
    const cv::Mat text =
        orientation_processing::createNumberRegionMask(frame, geometry_calibration::ringFitOf(calib), false);
    ASSERT_EQ(text.type(), CV_8UC1);
    EXPECT_GT(cv::countNonZero(text(cv::Rect(270, 85, 60, 40))), 30);
    EXPECT_EQ(cv::countNonZero(text(cv::Rect(250, 250, 100, 100))), 0);
}

// The band follows the perspective shift: offsets (4, -2) move its outer edge by (2.96, -1.48) and
// its inner edge by (0.8, -0.4), so on a bright picture the band's centroid moves by
// (1.37^2 x 2.96 - 1.1^2 x 0.8) / (1.37^2 - 1.1^2) = 6.88 right and 3.44 up.
TEST(NumberRegionMask, BandFollowsThePerspectiveOffset) {
    DartboardCalibration calib;
    calib.camera_index = 0;
    calib.bullCenter = cv::Point(400, 400);
    calib.ellipses.outerDoubleEllipse = cv::RotatedRect(cv::Point2f(400, 400), cv::Size2f(300, 300), 0);
    // With the whole picture bright, the returned mask is the shape of the band itself and its
    // centroid can be compared with the calculated one.
    const cv::Mat white(800, 800, CV_8UC3, cv::Scalar(255, 255, 255));
    struct Case {
        const char* name;
        double offsetX, offsetY;
        double shiftX, shiftY;
    } cases[] = {
        {"no offset", 0, 0, 0, 0},
        {"offset (4, -2)", 4, -2, 6.879, -3.439},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        calib.ellipses.offsetX = tc.offsetX;
        calib.ellipses.offsetY = tc.offsetY;
        const cv::Mat band =
            orientation_processing::createNumberRegionMask(white, geometry_calibration::ringFitOf(calib), false);
        // The second argument counts any nonzero pixel as 1, so m00 is the number of pixels and
        // m10 / m00 the mean column.
        const cv::Moments m = cv::moments(band, true);
        ASSERT_GT(m.m00, 0.0);
        EXPECT_NEAR(m.m10 / m.m00 - 400.0, tc.shiftX, 0.3);
        EXPECT_NEAR(m.m01 / m.m00 - 400.0, tc.shiftY, 0.3);
        // Both probes hold with the offset as well: the inner edge moves right by 0.8 to about
        // 165.8, which still leaves 170 inside the band and 150 short of it.
        EXPECT_EQ(band.at<uchar>(400, 400 + 170), 255);  // between 1.1 and 1.37 of the ring
        EXPECT_EQ(band.at<uchar>(400, 400 + 150), 0);
    }
}

TEST(ProcessOrientation, EmptyFrameGivesTheDefault) {
    DartboardCalibration calib = recordWithWires(3.0);
    // The wires passed in are usable, yet the south index stays -1: an empty frame ends the work
    // before the wires are looked at. Only the camera index is carried over, so the caller can
    // still tell which camera gave no result.
    const auto r = orientation_processing::processOrientation(
        cv::Mat(), cv::Mat(), geometry_calibration::ringFitOf(calib), calib.wires, false);
    EXPECT_EQ(r.camera_index, 2);
    EXPECT_EQ(r.southWireIndex, -1);
    EXPECT_EQ(r.cameraPosition, CameraPosition::UNKNOWN);
}

}  // namespace
