/*
 * Checks how an image point becomes a dart score, and the ellipse test on its own, with no camera
 * or image involved. A calibration record with round numbers is built by hand, so each expected
 * score can be worked out on paper. Table rows may alter a fresh copy of that record before the
 * point is scored, which shows what each part of the calibration is needed for. Separate tests
 * cover ellipse edges, an empty record and the full circle of sectors.
 */
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection_engine.h"

namespace {

// Must stay above kRecord: variables in one file are initialised in order, and building that
// record reads this point.
const cv::Point kBull(400, 300);

cv::RotatedRect circle(float radius) {
    // RotatedRect takes full width and height, hence twice the radius.
    return cv::RotatedRect(cv::Point2f(kBull), cv::Size2f(2 * radius, 2 * radius), 0.f);
}

// Point at `radius` from the bull in image angle `degrees` (clockwise on screen from +x).
cv::Point2f polar(double degrees, double radius) {
    const double r = degrees * CV_PI / 180.0;
    return cv::Point2f(static_cast<float>(kBull.x + radius * std::cos(r)),
                       static_cast<float>(kBull.y + radius * std::sin(r)));
}

// Circular rings around kBull, wire k at image angle 9 + 18 k degrees, sector 20 beginning at
// wire 7 (135 degrees): sector 20 spans 135..153, sector 1 153..171, sector 5 117..135.
DartboardCalibration handMadeRecord() {
    DartboardCalibration c;
    c.camera_index = 0;
    c.bullCenter = kBull;
    c.ellipses.innerBullEllipse = circle(10);
    c.ellipses.outerBullEllipse = circle(20);
    c.ellipses.innerTripleEllipse = circle(100);
    c.ellipses.outerTripleEllipse = circle(110);
    c.ellipses.innerDoubleEllipse = circle(160);
    c.ellipses.outerDoubleEllipse = circle(170);
    c.ellipses.hasValidDoubles = true;
    c.ellipses.hasValidTriples = true;
    c.ellipses.hasValidBulls = true;
    // Wire 0 is at 9 degrees and wire 19 at 351, so the sector between them crosses angle 0. The
    // ends lie about 180 from the bull, outside the outer double at 170.
    for (int k = 0; k < 20; ++k) {
        // Rounded to whole pixels so that half the offset is exact in floats.
        const cv::Point2f p = polar(9.0 + 18.0 * k, 180.0);
        c.wires.wireEndpoints[k] = cv::Point2f(std::round(p.x), std::round(p.y));
    }
    c.wires.isValid = true;
    c.orientation.isStarCamera = true;
    c.orientation.wedge20WireIndex = 7;
    return c;
}

// Exactly on the line from the bull to wire k, halfway out (inside the singles).
cv::Point2f onWire(const DartboardCalibration& c, int k) {
    const cv::Point2f w = c.wires.wireEndpoints[k];
    // Wire 0 ends at (578, 328), an offset of (178, 28); half of it gives (489, 314) with no
    // rounding, so the point is truly on the line.
    return cv::Point2f(kBull.x + (w.x - kBull.x) * 0.5f, kBull.y + (w.y - kBull.y) * 0.5f);
}

// Keeps the distance exact, which the ring boundary rows need; polar() could land a hair to either
// side.
cv::Point2f along0(float dx) { return cv::Point2f(kBull.x + dx, static_cast<float>(kBull.y)); }

struct ScoreCase {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    void (*edit)(DartboardCalibration&);  // null: the hand-made record unchanged
    cv::Point2f point;
    const char* expected;
};

// Without valid doubles even the bull centre is expected to miss, and the same goes for the wires
// below.
void noDoubles(DartboardCalibration& c) { c.ellipses.hasValidDoubles = false; }
void noWires(DartboardCalibration& c) { c.wires.isValid = false; }
// Leaves hasValidBulls true and only empties the ellipses. An ellipse of size zero contains no
// point, so the centre falls through to the sector rules.
void noBulls(DartboardCalibration& c) {
    c.ellipses.innerBullEllipse = cv::RotatedRect();
    c.ellipses.outerBullEllipse = cv::RotatedRect();
}
void notStar(DartboardCalibration& c) { c.orientation.isStarCamera = false; }
void noWedge20(DartboardCalibration& c) { c.orientation.wedge20WireIndex = -1; }
// Pulls the doubles to 95..105, across the triples at 100..110. A point at 108 is outside the
// doubles but still a triple, while 112 is outside both and misses.
void smallDoubles(DartboardCalibration& c) {
    c.ellipses.innerDoubleEllipse = circle(95);
    c.ellipses.outerDoubleEllipse = circle(105);
}
// Sector 20 then spans 9..27 degrees, and angle 0 falls in the sector before it, 5.
void wedge0(DartboardCalibration& c) { c.orientation.wedge20WireIndex = 0; }
void wiresOneDirection(DartboardCalibration& c) {
    // Every wire gets angle 0, so no sector has any width and none can hold the point.
    for (auto& w : c.wires.wireEndpoints) w = cv::Point2f(kBull.x + 100.f, kBull.y + 0.f);
}
// Rings squeezed to ellipses whose long axis (the width) is turned to the vertical.
void rotatedRings(DartboardCalibration& c) {
    // Half the width, 160, now runs vertically and half the height, 90, horizontally; the outer
    // ring has 170 and 100. So 165 below the bull is a double, but 165 to the right is a miss.
    // Ignoring the angle would swap these results.
    c.ellipses.innerDoubleEllipse = cv::RotatedRect(cv::Point2f(kBull), cv::Size2f(320, 180), 90.f);
    c.ellipses.outerDoubleEllipse = cv::RotatedRect(cv::Point2f(kBull), cv::Size2f(340, 200), 90.f);
    c.ellipses.innerTripleEllipse = cv::RotatedRect(cv::Point2f(kBull), cv::Size2f(200, 110), 90.f);
    c.ellipses.outerTripleEllipse = cv::RotatedRect(cv::Point2f(kBull), cv::Size2f(220, 120), 90.f);
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of ScoreCase.
// Failures then show the row's name instead of raw bytes.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class ScoreTable : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTable, ScoresPoint) {
    const ScoreCase& sc = GetParam();
    // Built anew for each row, so an edit cannot reach another row.
    DartboardCalibration c = handMadeRecord();
    if (sc.edit) sc.edit(c);
    EXPECT_EQ(DetectionEngine::scoreAtPoint(sc.point, c), sc.expected);
}

const DartboardCalibration kRecord = handMadeRecord();

// A ring edge belongs to the area inside it: 100 is still a single, 110 a triple and 170 a double.
// A point on a wire touches two sectors and takes the one met first when walking clockwise from
// 20, so wire 8 gives 20, not 1, and wire 7 gives 20, not 5. For 90 degrees, the sector opens at
// wire 4, which is 17 steps on from wire 7 around the circle, hence 9.
INSTANTIATE_TEST_SUITE_P(
    HandMadeRecord, ScoreTable,
    ::testing::Values(
        // Rings on the +x axis, where angle 0 lies in sector 7 (between wires 19 and 0).
        ScoreCase{"BullCentre", nullptr, along0(0), "BULL"},
        ScoreCase{"InnerBullBoundary", nullptr, along0(10), "BULL"},
        ScoreCase{"OuterBullBoundary", nullptr, along0(20), "OUTER"},
        ScoreCase{"JustOutsideOuterBull", nullptr, along0(20.5f), "S7"},
        ScoreCase{"InnerTripleBoundaryIsSingle", nullptr, along0(100), "S7"},
        ScoreCase{"InTriple", nullptr, along0(105), "T7"},
        ScoreCase{"OuterTripleBoundaryIsTriple", nullptr, along0(110), "T7"},
        ScoreCase{"InnerDoubleBoundaryIsSingle", nullptr, along0(160), "S7"},
        ScoreCase{"InDouble", nullptr, along0(165), "D7"},
        ScoreCase{"OuterDoubleBoundaryIsDouble", nullptr, along0(170), "D7"},
        ScoreCase{"OutsideDoubles", nullptr, along0(170.5f), "MISS"},
        // Sectors around the one where segment 20 begins (wire 7).
        ScoreCase{"Sector20BetweenWires7And8", nullptr, polar(144, 50), "S20"},
        ScoreCase{"Sector1BetweenWires8And9", nullptr, polar(162, 50), "S1"},
        ScoreCase{"Sector5BetweenWires6And7", nullptr, polar(126, 50), "S5"},
        ScoreCase{"OnWire8ClosesSector20", nullptr, onWire(kRecord, 8), "S20"},
        ScoreCase{"OnWire7OpensSector20", nullptr, onWire(kRecord, 7), "S20"},
        ScoreCase{"OnWire9ClosesSector1", nullptr, onWire(kRecord, 9), "S1"},
        ScoreCase{"WrapSectorBelowZero", nullptr, polar(355, 130), "S7"},
        ScoreCase{"WrapSectorAboveZero", nullptr, polar(5, 130), "S7"},
        ScoreCase{"TripleAt90Degrees", nullptr, polar(90, 105), "T9"},
        ScoreCase{"DoubleOfSector20", nullptr, polar(144, 165), "D20"},
        ScoreCase{"WedgeIndex0", wedge0, polar(18, 50), "S20"},
        ScoreCase{"WedgeIndex0Sector5", wedge0, polar(0, 50), "S5"},
        // Calibration not usable.
        ScoreCase{"NoDoublesAtBull", noDoubles, along0(0), "MISS"},
        ScoreCase{"NoWiresAtBull", noWires, along0(0), "MISS"},
        // No bull ellipses: the bull area scores as a single of its sector.
        ScoreCase{"NoBullEllipsesAtCentre", noBulls, along0(0), "S7"},
        ScoreCase{"NoBullEllipsesNearCentre", noBulls, polar(144, 5), "S20"},
        // No orientation: bulls still score, everything else misses.
        ScoreCase{"NotStarBull", notStar, along0(5), "BULL"},
        ScoreCase{"NotStarOuter", notStar, along0(15), "OUTER"},
        ScoreCase{"NotStarSingle", notStar, polar(144, 50), "MISS"},
        ScoreCase{"NoWedge20Bull", noWedge20, along0(5), "BULL"},
        ScoreCase{"NoWedge20Double", noWedge20, polar(144, 165), "MISS"},
        // The triple test does not look at the doubles.
        ScoreCase{"TripleOutsideDoubles", smallDoubles, along0(108), "T7"},
        ScoreCase{"SingleBandOutsideDoubles", smallDoubles, along0(112), "MISS"},
        // Wires not in increasing angular order.
        ScoreCase{"InconsistentWires", wiresOneDirection, polar(144, 50), "MISS"},
        // Rotated elliptical rings: width along the vertical.
        ScoreCase{"RotatedDoubleBelowBull", rotatedRings, polar(90, 165), "D9"},
        ScoreCase{"RotatedOutsideRight", rotatedRings, along0(165), "MISS"},
        ScoreCase{"RotatedTripleAbove", rotatedRings, polar(270, 105), "T15"},
        ScoreCase{"RotatedSingleRight", rotatedRings, along0(80), "S7"}),
    [](const ::testing::TestParamInfo<ScoreCase>& info) { return std::string(info.param.name); });

struct EllipseCase {
    const char* name;
    cv::RotatedRect ellipse;
    cv::Point2f point;
    bool inside;
};

TEST(IsPointInEllipse, Table) {
    // Sizes are full lengths: {100, 50} reaches 50 along its width and 25 along its height. The
    // boundary row follows from centre x 10 plus 50, which is 60. At 45 degrees, (30, 30) is about
    // 42 out on the long axis and inside, while (30, -30) is as far out on the short axis, which
    // reaches only 10. A size of zero or less excludes even the centre.
    const EllipseCase cases[] = {
        {"Rotated90ContainsAlongHeight", {{0, 0}, {100, 50}, 90.f}, {0, 45}, true},
        {"Rotated90ExcludesAlongWidth", {{0, 0}, {100, 50}, 90.f}, {45, 0}, false},
        {"Unrotated", {{0, 0}, {100, 50}, 0.f}, {45, 0}, true},
        {"UnrotatedExcludes", {{0, 0}, {100, 50}, 0.f}, {0, 45}, false},
        {"BoundaryCountsInside", {{10, 20}, {100, 50}, 0.f}, {60, 20}, true},
        {"JustBeyondBoundary", {{10, 20}, {100, 50}, 0.f}, {60.01f, 20}, false},
        {"Rotated45OnLongAxis", {{0, 0}, {100, 20}, 45.f}, {30, 30}, true},
        {"Rotated45OffLongAxis", {{0, 0}, {100, 20}, 45.f}, {30, -30}, false},
        {"ZeroWidthContainsNothing", {{0, 0}, {0, 50}, 0.f}, {0, 0}, false},
        {"ZeroHeightContainsNothing", {{0, 0}, {50, 0}, 0.f}, {0, 0}, false},
        {"NegativeSizeContainsNothing", {{0, 0}, {-50, -50}, 0.f}, {0, 0}, false},
        {"DefaultRectContainsNothing", cv::RotatedRect(), {0, 0}, false},
    };
    for (const EllipseCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        EXPECT_EQ(DetectionEngine::isPointInEllipse(ec.point, ec.ellipse), ec.inside);
    }
}

TEST(ScoreAtPoint, DefaultRecordIsMiss) {
    // A record that was never filled in has to give a plain miss.
    EXPECT_EQ(DetectionEngine::scoreAtPoint(cv::Point2f(0, 0), DartboardCalibration()), "MISS");
}

// Every sector of the hand-made record, walked clockwise from segment 20.
TEST(ScoreAtPoint, SectorsFollowBoardOrder) {
    // Clockwise order on the board, starting at the sector that wire 7 opens.
    const int numbers[] = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17, 3, 19, 7, 16, 8, 11, 14, 9, 12, 5};
    const DartboardCalibration c = handMadeRecord();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Middle of sector i: 9 + 126 + 9 = 144 degrees for the first. The last gives 486, which
        // polar() treats as 126, since sine and cosine repeat every 360 degrees.
        const double mid = 9.0 + 18.0 * (7 + i) + 9.0;
        // Radius 130 lies between the triples, which end at 110, and the doubles, which begin at
        // 160; 105 lies inside the triples.
        EXPECT_EQ(DetectionEngine::scoreAtPoint(polar(mid, 130), c), "S" + std::to_string(numbers[i]));
        EXPECT_EQ(DetectionEngine::scoreAtPoint(polar(mid, 105), c), "T" + std::to_string(numbers[i]));
    }
}

}  // namespace
