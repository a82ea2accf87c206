/*
 * Pins two promises of the calibration record: a freshly built one holds fixed empty values, and
 * it copies like a plain value. The first test reads the fields right after default construction.
 * The second sets a few fields to non-default values, copies the record by assignment and by
 * construction, and reads both copies back.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "geometry_calibration.h"

namespace {

bool zeroSized(const cv::RotatedRect& e) { return e.size.width == 0.f && e.size.height == 0.f; }

TEST(CalibrationRecord, Defaults) {
    // Declared const without an initializer, which compiles only while the record's own
    // constructor or its member initializers set up its contents.
    const DartboardCalibration c;
    EXPECT_EQ(c.bullCenter, cv::Point(0, 0));
    EXPECT_EQ(c.frameCenter, cv::Point(0, 0));
    // Unset indices and sizes are -1 rather than 0, because 0 is a usable camera index.
    EXPECT_EQ(c.camera_index, -1);
    EXPECT_EQ(c.capture_width, -1);
    EXPECT_EQ(c.capture_height, -1);
    EXPECT_EQ(c.timestamp, 0u);
    EXPECT_EQ(c.wires.camera_index, -1);
    EXPECT_FALSE(c.wires.isValid);
    for (const cv::Point2f& p : c.wires.wireEndpoints) EXPECT_EQ(p, cv::Point2f(0, 0));
    EXPECT_EQ(c.orientation.camera_index, -1);
    EXPECT_FALSE(c.orientation.isStarCamera);
    EXPECT_EQ(c.orientation.orientation, cv::Point2f(0, 0));
    EXPECT_EQ(c.orientation.southWireIndex, -1);
    EXPECT_EQ(c.orientation.wedge20WireIndex, -1);
    EXPECT_EQ(c.orientation.angleOffsetFromSouth, 0.f);
    EXPECT_EQ(c.orientation.cameraPosition, orientation_processing::CameraPosition::UNKNOWN);
    EXPECT_EQ(c.orientation.wedgeNumber, -1);
    EXPECT_EQ(c.orientation.avgClipWireCrossProduct, 0.f);

    const auto& e = c.ellipses;
    // The six ellipses are separate members, so a new one must be added to this list by hand to be
    // checked.
    for (const cv::RotatedRect* r : {&e.outerDoubleEllipse, &e.innerDoubleEllipse, &e.outerTripleEllipse,
                                     &e.innerTripleEllipse, &e.outerBullEllipse, &e.innerBullEllipse}) {
        EXPECT_TRUE(zeroSized(*r));
        EXPECT_EQ(r->center, cv::Point2f(0, 0));
        EXPECT_EQ(r->angle, 0.f);
    }
    EXPECT_FALSE(e.hasValidDoubles);
    EXPECT_FALSE(e.hasValidTriples);
    EXPECT_FALSE(e.hasValidBulls);
    EXPECT_FALSE(e.hasDetectedEllipses);
    EXPECT_EQ(e.validOuterPoints, 0);
    EXPECT_EQ(e.validInnerPoints, 0);
    EXPECT_EQ(e.offsetX, 0.0);
    EXPECT_EQ(e.offsetY, 0.0);
    EXPECT_EQ(e.offsetMagnitude, 0.0);
    EXPECT_EQ(e.offsetAngle, 0.0);
}

TEST(CalibrationRecord, PlainCopyableValue) {
    static_assert(std::is_copy_constructible<DartboardCalibration>::value, "copyable");
    static_assert(std::is_copy_assignable<DartboardCalibration>::value, "assignable");
    static_assert(std::is_same<decltype(DartboardCalibration::timestamp), std::uint64_t>::value, "seconds, 64 bit");
    static_assert(sizeof(orientation_processing::CameraPosition) == 4, "32-bit enumeration");

    DartboardCalibration a;
    a.camera_index = 2;
    a.timestamp = 1767225600u;  // 2026-01-01T00:00:00Z in seconds
    a.ellipses.outerDoubleEllipse = cv::RotatedRect(cv::Point2f(1, 2), cv::Size2f(3, 4), 5.f);
    // There are twenty wires, so a copy that stopped before the last entry would show here.
    a.wires.wireEndpoints[19] = cv::Point2f(7, 8);
    a.orientation.cameraPosition = orientation_processing::CameraPosition::MIDDLE;
    // Default construction followed by assignment exercises operator=; writing b = a in the
    // declaration would call the copy constructor instead.
    DartboardCalibration b;
    b = a;
    const DartboardCalibration c(a);
    // The cast makes both pointers const, since a braced list needs a single element type.
    for (const DartboardCalibration* r : {static_cast<const DartboardCalibration*>(&b), &c}) {
        EXPECT_EQ(r->camera_index, 2);
        EXPECT_EQ(r->timestamp, 1767225600u);
        EXPECT_EQ(r->ellipses.outerDoubleEllipse.size, cv::Size2f(3, 4));
        EXPECT_EQ(r->wires.wireEndpoints[19], cv::Point2f(7, 8));
        EXPECT_EQ(r->orientation.cameraPosition, orientation_processing::CameraPosition::MIDDLE);
    }
}

}  // namespace
