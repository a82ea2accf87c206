#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "drawn_rings.h"
#include "ellipse_processing.h"
#include "mask_processing.h"
#include "ring_search.h"

namespace {

using ellipse_processing::EllipseParams;

const cv::Size kSize(1280, 720);
const cv::Point kBull(640, 360);

// Mask set where keep(radius, degrees) holds; radius measured from `centre`.
cv::Mat radialMask(const cv::Size& size, cv::Point centre, const std::function<bool(double, double)>& keep) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const double dx = x - centre.x, dy = y - centre.y;
            double deg = std::atan2(dy, dx) * 180.0 / CV_PI;
            if (deg < 0) deg += 360.0;
            if (keep(std::sqrt(dx * dx + dy * dy), deg)) mask.at<uchar>(y, x) = 255;
        }
    }
    return mask;
}

struct Trace {
    std::vector<cv::Point> result, inner, outer;
    std::vector<bool> flags;
};

Trace trace(const cv::Mat& mask, cv::Point bull, const EllipseParams& params = EllipseParams()) {
    Trace t;
    t.result = ellipse_processing::performDoubleRayTrace(mask, bull, params, t.inner, t.outer, t.flags);
    return t;
}

TEST(RayTrace, EmptyMask) {
    testing::internal::CaptureStdout();
    const Trace t = trace(cv::Mat::zeros(kSize, CV_8UC1), kBull);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(t.inner.size(), 120u);
    ASSERT_EQ(t.outer.size(), 120u);
    ASSERT_EQ(t.flags.size(), 120u);
    EXPECT_TRUE(t.result.empty());
    for (size_t i = 0; i < 120; ++i) {
        EXPECT_EQ(t.inner[i], kBull);
        EXPECT_EQ(t.outer[i], kBull);
        EXPECT_FALSE(t.flags[i]);
    }
}

TEST(RayTrace, ClearsOutParameters) {
    EllipseParams params;
    std::vector<cv::Point> inner(7, {1, 1}), outer(3, {2, 2});
    std::vector<bool> flags(5, true);
    ellipse_processing::performDoubleRayTrace(cv::Mat::zeros(100, 100, CV_8UC1), {50, 50}, params, inner, outer,
                                              flags);
    EXPECT_EQ(inner.size(), 120u);
    EXPECT_EQ(outer.size(), 120u);
    EXPECT_EQ(flags.size(), 120u);
}

// A band of `gap` mask-free radii inside the ring: 4 do not end the ring, 5 do. Checked on the
// four axis rays, where a probe at distance d is exactly the pixel at radius d.
TEST(RayTrace, GapsOfFourAndFive) {
    struct Case { int gap; int expectOuter; };
    const Case cases[] = {{4, 139}, {5, 119}, {3, 139}, {6, 119}};
    for (const Case& c : cases) {
        SCOPED_TRACE("gap " + std::to_string(c.gap));
        const cv::Mat mask = radialMask(kSize, kBull, [&](double r, double) {
            return (r >= 100 && r < 120) || (r >= 120 + c.gap && r < 140);
        });
        const Trace t = trace(mask, kBull);
        const int axisRays[] = {0, 30, 60, 90};
        const cv::Point dirs[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE("ray " + std::to_string(axisRays[k]));
            EXPECT_EQ(t.inner[axisRays[k]], kBull + dirs[k] * 100);
            EXPECT_EQ(t.outer[axisRays[k]], kBull + dirs[k] * c.expectOuter);
        }
    }
}

TEST(RayTrace, RingAtPictureBorder) {
    // Bull 50 pixels from the left edge: the 180 degree ray leaves the picture on the ring.
    const cv::Point bull(50, 360);
    const cv::Mat mask = radialMask(kSize, bull, [](double r, double) { return r >= 30 && r < 80; });
    EllipseParams params;
    params.minValidRingMeasurements = 1000;  // keep the flags of the trace itself
    const Trace t = trace(mask, bull, params);
    EXPECT_TRUE(t.flags[60]);
    EXPECT_TRUE(t.flags[0]);
    EXPECT_EQ(t.inner[60], cv::Point(20, 360));
    EXPECT_EQ(t.outer[60], cv::Point(0, 360));
    EXPECT_EQ(t.outer[0], cv::Point(129, 360));
}

TEST(RayTrace, RingReachingMaxDistanceIsInvalid) {
    EllipseParams params;
    params.maxRayDistance = 60;
    const cv::Mat mask = radialMask(kSize, kBull, [](double r, double) { return r >= 30 && r < 80; });
    testing::internal::CaptureStdout();
    const Trace t = trace(mask, kBull, params);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.result.empty());
    EXPECT_FALSE(t.flags[0]);
    EXPECT_EQ(t.inner[0], cv::Point(640 + 30, 360));
    EXPECT_EQ(t.outer[0], kBull);
    EXPECT_TRUE(out.empty());  // every message of the trace is a debug line
}

// One ray (at 30 degrees) sees a ring twice as wide as the others. With 19 valid rays the
// widths are not checked; with 20 the odd one is dropped.
TEST(RayTrace, WidthOutliersNeedTwentyRays) {
    for (int rays : {19, 20, 40}) {
        SCOPED_TRACE(std::to_string(rays) + " rays");
        const double lastDeg = 3.0 * (rays - 1) + 1.5;
        const cv::Mat mask = radialMask(kSize, kBull, [&](double r, double deg) {
            if (deg > lastDeg && deg < 358.5) return false;
            const double outer = std::abs(deg - 30.0) < 1.0 ? 160.0 : 140.0;
            return r >= 120 && r < outer;
        });
        const Trace t = trace(mask, kBull);
        int valid = 0;
        for (bool f : t.flags) valid += f;
        if (rays < 20) {
            EXPECT_EQ(static_cast<int>(t.result.size()), rays);
            EXPECT_TRUE(t.flags[10]);
        } else {
            EXPECT_EQ(static_cast<int>(t.result.size()), rays - 1);
            EXPECT_FALSE(t.flags[10]);
        }
        EXPECT_EQ(valid, static_cast<int>(t.result.size()));
    }
}

struct WidthCase {
    const char* name;
    std::vector<double> widths;  // -1: invalid ray
    std::vector<bool> expected;
    double outlierThreshold;     // standard deviations; large to look at the jump test alone
};

std::vector<double> repeat(double w, int n) { return std::vector<double>(static_cast<size_t>(n), w); }
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(RayTrace, RollingBaselineTable) {
    const std::vector<bool> t30(30, true);
    auto with = [](std::vector<bool> head, std::initializer_list<bool> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    const WidthCase cases[] = {
        // Median 20, spread sqrt(756 / 34) = 4.7: 11 passes both tests only if the three
        // rejected 35s left the baseline at 20 (at 24.5 the jump would be 13.5).
        {"RejectedRunDoesNotMoveBaseline", concat({repeat(20, 30), {35, 35, 35, 11}}),
         with(t30, {false, false, false, true}), 2.0},
        // Accepted widths pull the baseline: after 28 (baseline 22.4) a 12 jumps 10.4.
        {"AcceptedWidthMovesBaseline", concat({repeat(20, 30), {28, 12}}), with(t30, {true, false}), 100.0},
        {"WithoutThe28TheSame12Passes", concat({repeat(20, 30), {12}}), with(t30, {true}), 100.0},
        {"JumpOfExactlyTenPasses", concat({repeat(20, 30), {30}}), with(t30, {true}), 100.0},
        {"InvalidRaysSkipped", concat({repeat(20, 30), {-1, 21}}), with(t30, {false, true}), 100.0},
        // Median 20, spread sqrt(2 * 64 / 32) = 2: 28 and 12 are 4 standard deviations out.
        {"OutlierTestAlone", concat({repeat(20, 30), {28, 12}}), with(t30, {false, false}), 2.0},
        {"ZeroSpreadAllEqualPass", repeat(20, 30), t30, 2.0},
    };
    for (const WidthCase& wc : cases) {
        SCOPED_TRACE(wc.name);
        std::vector<bool> valid;
        for (double w : wc.widths) valid.push_back(w >= 0);
        EllipseParams params;
        params.ringWidthOutlierThreshold = wc.outlierThreshold;
        params.widthCheckBothWays = false;  // the check as first written: one way round
        EXPECT_EQ(ellipse_processing::validateRingWidths(wc.widths, valid, params), wc.expected);
    }
}

TEST(RayTrace, WidthCheckBothWaysKeepsTheWideHalfAfterTheNarrowSide) {
    // Steep view, rays in order: 20 px on the side, narrowing to 5 on the near side, then no ring
    // (washed out), then the far half at 28 px. One way round the baseline arrives at 5 and
    // refuses the whole far half; the other way round accepts it.
    std::vector<double> widths = repeat(20, 10);
    for (int k = 0; k < 10; ++k) widths.push_back(20 - 1.5 * k);
    for (int k = 0; k < 6; ++k) widths.push_back(-1);
    for (int k = 0; k < 30; ++k) widths.push_back(28);
    std::vector<bool> valid;
    for (double w : widths) valid.push_back(w >= 0);
    EllipseParams oneWay;
    oneWay.widthCheckBothWays = false;
    const std::vector<bool> written = ellipse_processing::validateRingWidths(widths, valid, oneWay);
    const std::vector<bool> mended = ellipse_processing::validateRingWidths(widths, valid, EllipseParams());
    int farWritten = 0, farMended = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        farWritten += widths[i] == 28 && written[i];
        farMended += widths[i] == 28 && mended[i];
        EXPECT_TRUE(!written[i] || mended[i]) << i;  // the mend only ever adds rays
    }
    EXPECT_EQ(farWritten, 0);
    EXPECT_EQ(farMended, 30);
}

TEST(RayTrace, MedianIsUpperMiddle) {
    // Widths 10 x 10 and 10 x 30: the median is 30 (index count / 2), spread 14.1; with the jump
    // limit 10 only the 30s pass, the 10s are 20 from the baseline.
    std::vector<double> widths = concat({repeat(10, 10), repeat(30, 10)});
    std::vector<bool> valid(widths.size(), true);
    EllipseParams params;
    params.widthCheckBothWays = false;
    const std::vector<bool> got = ellipse_processing::validateRingWidths(widths, valid, params);
    for (size_t i = 0; i < widths.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], widths[i] == 30);
    }
}

mask_processing::MaskBundle emptyBundle() {
    mask_processing::MaskBundle b;
    for (cv::Mat* m : {&b.fullMask, &b.doublesMask, &b.triplesMask, &b.outerBullMask, &b.bullMask})
        *m = cv::Mat::zeros(kSize, CV_8UC1);
    b.isValid = true;
    return b;
}

cv::Mat annulus(cv::Point2d centre, double inner, double outer) {
    cv::Mat m = cv::Mat::zeros(kSize, CV_8UC1);
    for (int y = 0; y < kSize.height; ++y)
        for (int x = 0; x < kSize.width; ++x) {
            const double r = std::hypot(x - centre.x, y - centre.y);
            if (r >= inner && r <= outer) m.at<uchar>(y, x) = 255;
        }
    return m;
}

TEST(EllipseProcessing, SmallDoublesMaskIsNotTraced) {
    mask_processing::MaskBundle b = emptyBundle();
    cv::circle(b.doublesMask, kBull, 17, cv::Scalar(255), cv::FILLED);  // under 1000 pixels
    b.triplesMask = annulus(kBull, 110, 122);
    b.bullMask = annulus(kBull, 0, 10);
    testing::internal::CaptureStdout();
    const auto e = ellipse_processing::processEllipse(cv::Mat(), b, kBull, kBull, 0, false);
    EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());  // debug lines only
    EXPECT_FALSE(e.hasValidDoubles);
    EXPECT_EQ(e.validOuterPoints, 0);
    EXPECT_EQ(e.offsetX, 0.0);
    EXPECT_EQ(e.offsetMagnitude, 0.0);
    EXPECT_TRUE(e.hasValidTriples);
    EXPECT_TRUE(e.hasValidBulls);
    EXPECT_FALSE(e.hasDetectedEllipses);
}

TEST(EllipseProcessing, TooFewBoundaryPoints) {
    struct Case { const char* name; double lastDeg; };
    // 40 rays (0..117 degrees), and 15 rays, which the trace returns unfiltered.
    const Case cases[] = {{"FortyRays", 118.5}, {"FifteenRays", 43.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mask_processing::MaskBundle b = emptyBundle();
        b.doublesMask = radialMask(kSize, kBull, [&](double r, double deg) {
            return r >= 180 && r < 192 && (deg < c.lastDeg || deg > 358.5);
        });
        const auto e = ellipse_processing::processEllipse(cv::Mat(), b, kBull, kBull, 0, false);
        EXPECT_FALSE(e.hasValidDoubles);
        EXPECT_EQ(e.outerDoubleEllipse.size.width, 0.f);
    }
}

TEST(EllipseProcessing, TrebleContoursTooSimilar) {
    mask_processing::MaskBundle b = emptyBundle();
    b.triplesMask = annulus(kBull, 196, 200);  // hole / outer area about 0.96
    const auto e = ellipse_processing::processEllipse(cv::Mat(), b, kBull, kBull, 0, false);
    EXPECT_GT(e.outerTripleEllipse.size.area(), 0.f);
    EXPECT_EQ(e.innerTripleEllipse.size.area(), 0.f);
    EXPECT_FALSE(e.hasValidTriples);
}

TEST(EllipseProcessing, BullseyeAloneMakesBullsValid) {
    mask_processing::MaskBundle b = emptyBundle();
    b.bullMask = annulus(kBull, 0, 9);
    const auto e = ellipse_processing::processEllipse(cv::Mat(), b, kBull, kBull, 0, false);
    EXPECT_TRUE(e.hasValidBulls);
    EXPECT_GT(e.innerBullEllipse.size.area(), 0.f);
    EXPECT_EQ(e.outerBullEllipse.size.area(), 0.f);
    EXPECT_FALSE(e.hasDetectedEllipses);
}

TEST(EllipseProcessing, OffsetRoundsHalfToEven) {
    struct Case { cv::Point2f centre; double x, y, magnitude, angle; };
    const Case cases[] = {
        {{642.5f, 358.4f}, 2, -2, std::sqrt(8.0), -45},
        {{643.5f, 360.6f}, 4, 1, std::sqrt(17.0), std::atan2(1.0, 4.0) * 180 / CV_PI},
        {{640.f, 360.f}, 0, 0, 0, 0},
        {{639.5f, 359.5f}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.centre.x) + "," + std::to_string(c.centre.y));
        ellipse_processing::EllipseBoundaryData d;
        d.outerDoubleEllipse = cv::RotatedRect(c.centre, cv::Size2f(300, 280), 10.f);
        d.hasValidDoubles = true;
        ellipse_processing::fillSummary(d, kBull);
        EXPECT_EQ(d.offsetX, c.x);
        EXPECT_EQ(d.offsetY, c.y);
        EXPECT_NEAR(d.offsetMagnitude, c.magnitude, 1e-6);
        EXPECT_NEAR(d.offsetAngle, c.angle, 1e-9);
    }
}

TEST(EllipseProcessing, SummaryFlags) {
    struct Case { const char* name; bool doubles; bool triples; bool outerBull, innerBull; bool bulls, detected; };
    const Case cases[] = {
        {"AllFound", true, true, true, true, true, true},
        {"NoDoubles", false, true, true, true, true, false},
        {"OnlyInnerBull", true, true, false, true, true, true},
        {"OnlyOuterBull", true, true, true, false, true, true},
        {"NoBulls", true, true, false, false, false, false},
        {"NoTriples", true, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ellipse_processing::EllipseBoundaryData d;
        d.outerDoubleEllipse = cv::RotatedRect(cv::Point2f(650, 350), cv::Size2f(300, 280), 0.f);
        d.hasValidDoubles = c.doubles;
        d.hasValidTriples = c.triples;
        if (c.outerBull) d.outerBullEllipse = cv::RotatedRect(cv::Point2f(640, 360), cv::Size2f(30, 30), 0.f);
        if (c.innerBull) d.innerBullEllipse = cv::RotatedRect(cv::Point2f(640, 360), cv::Size2f(12, 12), 0.f);
        ellipse_processing::fillSummary(d, kBull);
        EXPECT_EQ(d.hasValidBulls, c.bulls);
        EXPECT_EQ(d.hasDetectedEllipses, c.detected);
        EXPECT_EQ(d.offsetX, c.doubles ? 10.0 : 0.0);
    }
}

// Masks of a drawn, squeezed board through the ring split and the fitting: every ellipse within
// a pixel or two of the drawn ring edges.
TEST(EllipseProcessing, DrawnBoardRings) {
    struct Case { const char* name; cv::Point2d centre; double sx, sy; };
    const Case cases[] = {{"Round", {640, 360}, 1.0, 1.0}, {"Squeezed", {620, 370}, 0.75, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drawn_rings::Rings rings;
        rings.center = c.centre;
        rings.scaleX = c.sx;
        rings.scaleY = c.sy;
        const cv::Mat rg = drawn_rings::redGreenBoard(kSize, rings);
        const cv::Point bull(cvRound(c.centre.x), cvRound(c.centre.y));
        const auto masks = mask_processing::processMask(rg, bull, 0, false);
        ellipse_processing::EllipseParams traced;  // the outer double as the ray trace fits it
        traced.edges = ellipse_processing::EllipseParams::Edges::Traced;
        const auto e = ellipse_processing::processEllipse(cv::Mat(), masks, bull, bull, 0, false, traced);
        ASSERT_TRUE(e.hasDetectedEllipses);
        EXPECT_GE(e.validOuterPoints, 100);

        struct Edge { const char* name; cv::RotatedRect got; double radius; double tol; };
        // Each mask was dilated by the clean-up: outer edges lie about 2 pixels out, inner 2 in.
        const Edge edges[] = {
            {"OuterDouble", e.outerDoubleEllipse, rings.doubleOut + 2, 2.5},
            {"InnerDouble", e.innerDoubleEllipse, rings.doubleIn - 2, 2.5},
            {"OuterTriple", e.outerTripleEllipse, rings.trebleOut + 2, 2.5},
            {"InnerTriple", e.innerTripleEllipse, rings.trebleIn - 2, 2.5},
            {"OuterBull", e.outerBullEllipse, rings.outerBull + 2, 2.5},
        };
        for (const Edge& edge : edges) {
            SCOPED_TRACE(edge.name);
            EXPECT_NEAR(edge.got.center.x, c.centre.x, 1.0);
            EXPECT_NEAR(edge.got.center.y, c.centre.y, 1.0);
            const double a = std::max(edge.got.size.width, edge.got.size.height) / 2;
            const double b = std::min(edge.got.size.width, edge.got.size.height) / 2;
            EXPECT_NEAR(a, edge.radius * std::max(c.sx, c.sy), edge.tol);
            EXPECT_NEAR(b, edge.radius * std::min(c.sx, c.sy), edge.tol);
        }
        EXPECT_NEAR(e.offsetMagnitude, 0.0, 1.5);
    }
}

// Regulation board drawn face-on, 2 px per mm, with grey round ring wires (1.1 mm) lying on the
// band edges; area-averaged from 4x so edges fall between pixels.
const double kPxPerMm = 2.0;
const cv::Point2d kDrawnCentre(640.3, 359.6);
const double kEdgesMm[] = {170.0, 162.0, 107.0, 99.0, 15.9, 6.35};

// The board as drawnRegulationBoard draws it, its treble and double bands' colour running
// `bleedMm` over both their edges, and without ring wires when `wires` is false.
cv::Mat drawnBoard(double bleedMm, bool wires) {
    cv::Mat out;
    const int ss = 4;
    cv::Mat big(kSize.height * ss, kSize.width * ss, CV_8UC3);
    const cv::Vec3b wall(200, 205, 210), black(30, 30, 30), cream(205, 228, 235), red(50, 45, 200),
        green(70, 150, 20), wire(150, 150, 150);
    for (int Y = 0; Y < big.rows; ++Y) {
        cv::Vec3b* row = big.ptr<cv::Vec3b>(Y);
        for (int X = 0; X < big.cols; ++X) {
            const double x = (X + 0.5) / ss - 0.5 - kDrawnCentre.x, y = (Y + 0.5) / ss - 0.5 - kDrawnCentre.y;
            const double r = std::hypot(x, y) / kPxPerMm;
            double deg = std::atan2(y, x) * 180.0 / CV_PI + 9.0;
            if (deg < 0) deg += 360.0;
            const bool odd = static_cast<int>(deg / 18.0) % 2 == 1;
            cv::Vec3b c = wall;
            if (r <= 6.35) c = red;
            else if (r <= 15.9) c = green;
            else if (r < 99.0 - bleedMm || (r > 107.0 + bleedMm && r < 162.0 - bleedMm)) c = odd ? cream : black;
            else if (r <= 170.0 + bleedMm) c = odd ? green : red;
            else if (r <= 225.0) c = black;
            for (double edge : kEdgesMm) {
                if (wires && std::abs(r - edge) <= 0.55) c = wire;
            }
            row[X] = c;
        }
    }
    cv::resize(big, out, kSize, 0, 0, cv::INTER_AREA);
    return out;
}

// Drawn once for the whole executable.
const cv::Mat& drawnRegulationBoard() {
    static const cv::Mat out = drawnBoard(0.0, true);
    return out;
}

cv::RotatedRect drawnCircle(double mm, double grow = 0.0, cv::Point2f shift = {0, 0}) {
    const float d = static_cast<float>(2.0 * (mm * kPxPerMm + grow));
    return cv::RotatedRect(cv::Point2f(static_cast<float>(kDrawnCentre.x), static_cast<float>(kDrawnCentre.y)) + shift,
                           cv::Size2f(d, d), 0.f);
}

ellipse_processing::EllipseBoundaryData coarseRings(double grow, cv::Point2f shift) {
    ellipse_processing::EllipseBoundaryData d;
    d.outerDoubleEllipse = drawnCircle(170.0, grow, shift);
    d.innerDoubleEllipse = drawnCircle(162.0, grow, shift);
    d.outerTripleEllipse = drawnCircle(107.0, grow, shift);
    d.innerTripleEllipse = drawnCircle(99.0, grow, shift);
    d.outerBullEllipse = drawnCircle(15.9, grow, shift);
    d.innerBullEllipse = drawnCircle(6.35, grow, shift);
    d.hasValidDoubles = true;
    d.validInnerPoints = 100;
    return d;
}

// Every refitted edge centred on the drawn board and at its radius. A flat drawing has no wire
// height; the view's camera puts the wire's axis a little off the edge, which leaves the larger
// rings up to half a pixel small.
void expectDrawnRings(const ellipse_processing::EllipseBoundaryData& d) {
    const cv::RotatedRect got[] = {d.outerDoubleEllipse, d.innerDoubleEllipse, d.outerTripleEllipse,
                                   d.innerTripleEllipse, d.outerBullEllipse,   d.innerBullEllipse};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(kEdgesMm[i]);
        EXPECT_NEAR(got[i].center.x, kDrawnCentre.x, 0.3);
        EXPECT_NEAR(got[i].center.y, kDrawnCentre.y, 0.3);
        EXPECT_NEAR(got[i].size.width / 2, kEdgesMm[i] * kPxPerMm, 0.5);
        EXPECT_NEAR(got[i].size.height / 2, kEdgesMm[i] * kPxPerMm, 0.5);
    }
}

TEST(RingRefit, DrawnBoardEdgesWithinHalfAPixel) {
    const cv::Mat& board = drawnRegulationBoard();
    struct Case { const char* name; double grow; cv::Point2f shift; };
    // Coarse rings as the dilated masks leave them, or off centre.
    const Case cases[] = {{"TooLarge", 2.0, {0, 0}}, {"TooSmall", -2.0, {0, 0}}, {"Shifted", 0.0, {1.5f, -1.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ellipse_processing::EllipseBoundaryData d = coarseRings(c.grow, c.shift);
        ASSERT_TRUE(ellipse_processing::refineRingEdges(board, {640, 360}, EllipseParams(), d));
        expectDrawnRings(d);
        cv::Point2d centre;
        ASSERT_TRUE(ellipse_processing::ringCentre(d, 0.5, centre));
        EXPECT_NEAR(centre.x, kDrawnCentre.x, 0.2);
        EXPECT_NEAR(centre.y, kDrawnCentre.y, 0.2);
    }
}

// Coarse rings 2 % too tall or too flat (a mask that took the double band a little in or out at
// the top and bottom) put the double edges beyond the move a single edge may make, while the
// trebles and the bull lie within it: the edges taken together as one board's circles bear the
// doubles out, where the first look alone fails and leaves the masks' rings.
TEST(RingRefit, EdgesBeyondTheMoveAreBorneOutByTheJointMap) {
    const cv::Mat& board = drawnRegulationBoard();
    for (const double scale : {0.98, 1.02}) {
        SCOPED_TRACE(scale);
        ellipse_processing::EllipseBoundaryData coarse;
        cv::RotatedRect* rings[] = {&coarse.outerDoubleEllipse, &coarse.innerDoubleEllipse, &coarse.outerTripleEllipse,
                                    &coarse.innerTripleEllipse, &coarse.outerBullEllipse,   &coarse.innerBullEllipse};
        for (int i = 0; i < 6; ++i) {
            *rings[i] = drawnCircle(kEdgesMm[i]);
            rings[i]->size.height *= static_cast<float>(scale);
        }
        coarse.hasValidDoubles = true;
        coarse.validInnerPoints = 100;

        EllipseParams alone;
        alone.edgeJointRescue = false;
        ellipse_processing::EllipseBoundaryData d = coarse;
        EXPECT_FALSE(ellipse_processing::refineRingEdges(board, {640, 360}, alone, d));

        d = coarse;
        ASSERT_TRUE(ellipse_processing::refineRingEdges(board, {640, 360}, EllipseParams(), d));
        EXPECT_TRUE(d.triplesRefitted);
        expectDrawnRings(d);
    }
}

// Bands whose colour runs over their edges (pale rings bleeding into thin wires) look wider than
// the wire model says by more than 1.5 px on each side: the correction their own widths give,
// up to a quarter of the band, brings every edge back; held to 1.5 px they stay outside.
TEST(RingRefit, BandsLookingWiderThanTheWiresAllowAreNarrowedByTheirOwnWidth) {
    struct Case { const char* name; double bleedMm; };
    const Case cases[] = {{"NoWiresBandsToTheirEdges", 0.0}, {"NoWiresBandsBleedingAMillimetre", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat board = drawnBoard(c.bleedMm, false);
        EllipseParams held;
        held.edgeNarrowingByBand = false;
        for (const bool byBand : {true, false}) {
            SCOPED_TRACE(byBand ? "by the band" : "held to 1.5 px");
            ellipse_processing::EllipseBoundaryData d = coarseRings(1.0, {0, 0});
            ASSERT_TRUE(ellipse_processing::refineRingEdges(board, {640, 360}, byBand ? EllipseParams() : held, d));
            const cv::RotatedRect got[] = {d.outerDoubleEllipse, d.innerDoubleEllipse, d.outerTripleEllipse,
                                           d.innerTripleEllipse};
            double worst = 0.0;
            for (int i = 0; i < 4; ++i) {
                worst = std::max({worst, std::abs(got[i].size.width / 2 - kEdgesMm[i] * kPxPerMm),
                                  std::abs(got[i].size.height / 2 - kEdgesMm[i] * kPxPerMm)});
            }
            if (byBand) {
                EXPECT_LE(worst, 0.5);
            } else if (c.bleedMm > 0.0) {
                EXPECT_GT(worst, 0.5);
            }
        }
    }
}

TEST(RingRefit, WrongReferenceRingOrBlankFrameChangesNothing) {
    const cv::Mat& board = drawnRegulationBoard();
    struct Case { const char* name; bool blank; bool trebleAsDouble; };
    const Case cases[] = {{"BlankFrame", true, false}, {"TrebleTakenForTheDouble", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ellipse_processing::EllipseBoundaryData d = coarseRings(2.0, {0, 0});
        if (c.trebleAsDouble) d.innerDoubleEllipse = drawnCircle(99.0);
        const ellipse_processing::EllipseBoundaryData before = d;
        const cv::Mat frame = c.blank ? cv::Mat(kSize, CV_8UC3, cv::Scalar(200, 205, 210)) : board;
        EXPECT_FALSE(ellipse_processing::refineRingEdges(frame, {640, 360}, EllipseParams(), d));
        EXPECT_EQ(d.outerDoubleEllipse.size, before.outerDoubleEllipse.size);
        EXPECT_EQ(d.outerTripleEllipse.size, before.outerTripleEllipse.size);
        EXPECT_EQ(d.innerBullEllipse.size, before.innerBullEllipse.size);
    }
}

// The drawn board with the double band's colour running on over its outer edge and its wire
// (to 180 mm) except between `openFrom` and `openTo` degrees, where `openBandTo` ends the band
// instead; the number ring keeps its black beyond 180 mm.
cv::Mat doubleBandRunningOn(double openFrom, double openTo, double openBandTo) {
    cv::Mat out = drawnRegulationBoard().clone();
    const cv::Vec3b black(30, 30, 30), red(50, 45, 200), green(70, 150, 20);
    for (int Y = 0; Y < out.rows; ++Y) {
        for (int X = 0; X < out.cols; ++X) {
            const double x = X - kDrawnCentre.x, y = Y - kDrawnCentre.y;
            const double r = std::hypot(x, y) / kPxPerMm;
            if (r < 166.0 || r > 180.0) continue;
            double deg = std::atan2(y, x) * 180.0 / CV_PI;
            if (deg < 0) deg += 360.0;
            double sector = deg + 9.0;
            if (sector >= 360.0) sector -= 360.0;
            const cv::Vec3b band = static_cast<int>(sector / 18.0) % 2 == 1 ? green : red;
            const bool open = deg >= openFrom && deg <= openTo;
            if (!open) out.at<cv::Vec3b>(Y, X) = band;
            else if (r > 171.0) out.at<cv::Vec3b>(Y, X) = r <= openBandTo ? band : black;
        }
    }
    return out;
}

// An edge the picture shows only on part of the ring, or nowhere, is carried from its band's
// other edge; kept as it came, it stays as far off as the coarse ring, and an ellipse through a
// short arc bends away from the ring elsewhere, unless the other rings hold it.
TEST(RingRefit, OuterDoubleEdgeSeenOnlyInPartIsCarriedFromTheInnerEdge) {
    // mended: coverage and carrying; joint: the edges fitted as one board's rings.
    struct Case { const char* name; double openFrom, openTo, openBandTo; bool mended, joint; double within, beyond; };
    const Case cases[] = {
        // The band runs on all round: nothing to refit the edge on.
        {"HiddenAllRound", 0, 0, 0, true, true, 0.6, 0},
        {"HiddenAllRoundAsWritten", 0, 0, 0, false, false, 0, 1.5},
        // Seen on 60 degrees only, where a shadow makes the band look 1.5 mm wider.
        {"SeenOnAShortArc", 200, 260, 172.5, true, true, 0.6, 0},
        {"SeenOnAShortArcAsWritten", 200, 260, 172.5, false, false, 0, 1.5},
        // Fitted with the other rings the short arc cannot bend away, even taken as it is.
        {"SeenOnAShortArcFittedWithTheOthers", 200, 260, 172.5, false, true, 0.6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat frame = doubleBandRunningOn(c.openFrom, c.openTo, c.openBandTo);
        EllipseParams params;
        params.edgeJointFit = c.joint;
        if (!c.mended) {
            params.edgeMinCoverage = 0.0;
            params.edgeCarryPartner = false;
        }
        ellipse_processing::EllipseBoundaryData d = coarseRings(2.0, {0, 0});
        ASSERT_TRUE(ellipse_processing::refineRingEdges(frame, {640, 360}, params, d));
        // Worst distance of the outer double ellipse from the drawn edge, along rays from its centre.
        ellipse_processing::EllipseBoundaryData drawn, got;
        drawn.outerDoubleEllipse = drawnCircle(170.0);
        got.outerDoubleEllipse = d.outerDoubleEllipse;
        const double worst = ring_search::largestRingMove(drawn, got);
        if (c.within > 0) {
            EXPECT_LE(worst, c.within);
        }
        if (c.beyond > 0) {
            EXPECT_GT(worst, c.beyond);
        }
    }
}

TEST(RingRefit, CentreOfConcentricRingsThroughAPerspective) {
    struct Case { const char* name; cv::Matx33d H; };  // board mm -> image
    const Case cases[] = {
        {"FaceOn", cv::Matx33d(2, 0, 640, 0, 2, 360, 0, 0, 1)},
        {"Tilted", cv::Matx33d(2.1, 0.2, 650, 0.1, 1.2, 340, 0.0002, 0.0011, 1)},
        {"Turned", cv::Matx33d(1.3, -0.9, 600, 0.7, 1.6, 380, -0.0009, 0.0004, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = [&c](double mm) {
            std::vector<cv::Point2f> pts;
            for (int i = 0; i < 360; ++i) {
                const cv::Vec3d h = c.H * cv::Vec3d(mm * std::cos(i * CV_PI / 180), mm * std::sin(i * CV_PI / 180), 1);
                pts.emplace_back(static_cast<float>(h[0] / h[2]), static_cast<float>(h[1] / h[2]));
            }
            return cv::fitEllipse(pts);
        };
        ellipse_processing::EllipseBoundaryData d;
        d.outerDoubleEllipse = ring(170.0);
        d.outerTripleEllipse = ring(107.0);
        d.outerBullEllipse = ring(15.9);
        d.innerBullEllipse = ring(6.35);
        const cv::Point2d truth(c.H(0, 2) / c.H(2, 2), c.H(1, 2) / c.H(2, 2));
        cv::Point2d centre;
        ASSERT_TRUE(ellipse_processing::ringCentre(d, 0.5, centre));
        EXPECT_NEAR(centre.x, truth.x, 0.05);
        EXPECT_NEAR(centre.y, truth.y, 0.05);
        // Rings that disagree on their centre give none.
        d.innerBullEllipse.center += cv::Point2f(3.f, 0.f);
        EXPECT_FALSE(ellipse_processing::ringCentre(d, 0.5, centre));
    }
}

}  // namespace
