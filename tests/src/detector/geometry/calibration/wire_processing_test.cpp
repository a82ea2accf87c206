#include "wire_processing.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "drawn_wire_board.h"
#include "geometry_calibration.h"

namespace {

const cv::Point2f kCentre(200.0f, 200.0f);

cv::Point2f atDeg(float deg, float r = 100.0f) {
    const double a = deg * CV_PI / 180.0;
    return kCentre + cv::Point2f(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)));
}

float degAbout(const cv::Point2f& p, const cv::Point2f& c) {
    return static_cast<float>(std::atan2(p.y - c.y, p.x - c.x) * 180.0 / CV_PI);
}

// The wire stage as first written, without the later mends.
wire_processing::WireDetectionConfig asWritten() { return geometry_calibration::StageParams::asWritten().wires; }

// A record with a circular outer double ring of radius 150 about (200, 200).
DartboardCalibration circleRecord() {
    DartboardCalibration calib;
    calib.camera_index = 1;
    calib.bullCenter = cv::Point(200, 200);
    calib.ellipses.outerDoubleEllipse = cv::RotatedRect(kCentre, cv::Size2f(300, 300), 0);
    calib.ellipses.outerBullEllipse = cv::RotatedRect(kCentre, cv::Size2f(20, 20), 0);
    calib.ellipses.hasValidDoubles = true;
    return calib;
}

// Dark wedge on a cream picture between two directions (degrees, image axes), radii 30..130.
cv::Mat wedgePicture(float fromDeg, float toDeg) {
    cv::Mat frame(400, 400, CV_8UC3, cv::Scalar(170, 215, 230));
    std::vector<cv::Point> poly;
    for (int i = 0; i <= 40; ++i) {
        const float a = fromDeg + (toDeg - fromDeg) * i / 40.0f;
        const cv::Point2f p = atDeg(a, 130.0f);
        poly.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    for (int i = 40; i >= 0; --i) {
        const float a = fromDeg + (toDeg - fromDeg) * i / 40.0f;
        const cv::Point2f p = atDeg(a, 30.0f);
        poly.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(25, 25, 25));
    return frame;
}

TEST(WireGrouping, FollowsTheSeedsInInputOrder) {
    struct Case {
        const char* name;
        std::vector<float> degrees;
        std::vector<std::vector<float>> groups;
    } cases[] = {
        {"earlier seed wins", {10, 18, 21}, {{10, 18}, {21}}},
        {"order changes the groups", {21, 10, 18}, {{21, 18}, {10}}},
        {"seam wraps", {178, -178}, {{178, -178}}},
        {"beyond tolerance", {0, 9.5f}, {{0}, {9.5f}}},
        {"empty", {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<cv::Point2f> points;
        for (float d : tc.degrees) points.push_back(atDeg(d));
        const auto groups = wire_processing::groupWiresByAngle(points, kCentre, 9.0f);
        ASSERT_EQ(groups.size(), tc.groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            ASSERT_EQ(groups[g].size(), tc.groups[g].size());
            for (std::size_t i = 0; i < groups[g].size(); ++i) {
                EXPECT_NEAR(degAbout(groups[g][i], kCentre), tc.groups[g][i], 1e-3);
            }
        }
    }
}

TEST(WireGrouping, ToleranceIsInclusive) {
    const std::vector<cv::Point2f> points{atDeg(0), atDeg(9)};
    // The exact difference as the grouping computes it, in float degrees.
    const cv::Point2f d = points[1] - kCentre;
    const float diff = static_cast<float>(std::atan2(d.y, d.x) * 180 / CV_PI);
    EXPECT_EQ(wire_processing::groupWiresByAngle(points, kCentre, diff).size(), 1u);
    EXPECT_EQ(wire_processing::groupWiresByAngle(points, kCentre, std::nextafter(diff, 0.0f)).size(), 2u);
}

TEST(WireAveraging, MeanPointStaysInside) {
    const cv::Point2f c(0, 0);
    struct Case {
        const char* name;
        std::vector<cv::Point2f> group;
        cv::Point2f expected;
    } cases[] = {
        {"empty", {}, {0, 0}},
        {"single", {{3.5f, -2.0f}}, {3.5f, -2.0f}},
        {"pair", {{0, 0}, {2, 4}}, {1, 2}},
        {"three", {{3, 0}, {0, 3}, {0, 0}}, {1, 1}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const cv::Point2f got = wire_processing::selectAverageWireFromGroup(tc.group, c);
        EXPECT_FLOAT_EQ(got.x, tc.expected.x);
        EXPECT_FLOAT_EQ(got.y, tc.expected.y);
    }
    // Across the seam the mean lies near the left direction, slightly inside the ring.
    const cv::Point2f mean = wire_processing::selectAverageWireFromGroup({atDeg(178), atDeg(-178)}, kCentre);
    EXPECT_NEAR(std::abs(degAbout(mean, kCentre)), 180.0f, 1e-3);
    EXPECT_LT(cv::norm(mean - kCentre), 100.0);
    EXPECT_GT(cv::norm(mean - kCentre), 99.0);
}

TEST(WireContours, AreaEdgesBecomeCandidates) {
    struct Case {
        const char* name;
        float fromDeg, toDeg;
        float first, second;  // expected candidate angles in the returned order
    } cases[] = {
        {"right of the bull", -30, 30, -30, 30},
        {"straddles the left direction", 170, 190, -170, 170},
    };
    const DartboardCalibration calib = circleRecord();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const cv::Mat frame = wedgePicture(tc.fromDeg, tc.toDeg);
        const cv::Mat colorMask = cv::Mat::zeros(frame.size(), CV_8UC3);
        const auto wires = wire_processing::findWiresByColorTransitions(frame, colorMask,
                                                                        geometry_calibration::ringFitOf(calib), false);
        ASSERT_EQ(wires.size(), 2u);
        EXPECT_NEAR(degAbout(wires[0], kCentre), tc.first, 1.5);
        EXPECT_NEAR(degAbout(wires[1], kCentre), tc.second, 1.5);
        for (const auto& w : wires) EXPECT_NEAR(cv::norm(w - kCentre), 150.0, 0.5);  // on the outer double ring
    }
}

// A dark horizontal bar right of the bull: its long edges are the only straight segments, and they
// count as radial only while their lines pass within 20 pixels of the bull.
TEST(WireHough, KeepsOnlySegmentsPointingAtTheBull) {
    const DartboardCalibration calib = circleRecord();
    struct Case {
        const char* name;
        int top, bottom;  // rows of the bar
        bool found;
    } cases[] = {
        {"through the bull's row", 192, 208, true},
        {"edges 10 and 17 px off", 210, 217, true},
        {"edges 25 and 40 px off", 225, 240, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        cv::Mat frame(400, 400, CV_8UC3, cv::Scalar(212, 230, 238));
        cv::rectangle(frame, cv::Point(240, tc.top), cv::Point(330, tc.bottom), cv::Scalar(25, 25, 25), -1);
        const auto wires = wire_processing::findWiresByHoughLines(frame, cv::Mat::zeros(frame.size(), CV_8UC3),
                                                                  geometry_calibration::ringFitOf(calib), false);
        EXPECT_EQ(!wires.empty(), tc.found);
        for (const auto& w : wires) {
            EXPECT_NEAR(cv::norm(w - kCentre), 150.0, 0.5);  // on the outer double ring
            EXPECT_LT(std::abs(degAbout(w, kCentre)), 12.0f);
        }
    }
}

TEST(WireMask, BullAndGreenAreasAreCleared) {
    DartboardCalibration calib = circleRecord();
    cv::Mat frame(400, 400, CV_8UC3, cv::Scalar(20, 20, 20));  // all dark
    cv::Mat colorMask = cv::Mat::zeros(frame.size(), CV_8UC3);
    cv::rectangle(colorMask, cv::Rect(250, 190, 150, 20), cv::Scalar(0, 255, 0), -1);
    const cv::Mat mask = wire_processing::detectMetalWires(frame, colorMask, geometry_calibration::ringFitOf(calib));
    EXPECT_EQ(mask.at<uchar>(200, 200), 0);  // bull
    EXPECT_EQ(mask.at<uchar>(200, 270), 0);  // green notch of the colour mask (holes would be refilled)
    EXPECT_EQ(mask.at<uchar>(230, 330), 255);
    EXPECT_EQ(mask.at<uchar>(230, 345), 0);  // outside 0.95 of the ring
    EXPECT_EQ(mask.at<uchar>(0, 0), 0);

    // A lone dark blob of 100 square pixels is dropped, a larger one kept.
    struct Case {
        int side;
        uchar expected;
    } cases[] = {{10, 0}, {12, 255}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.side);
        cv::Mat cream(400, 400, CV_8UC3, cv::Scalar(170, 215, 230));
        // Contour area of an n x n pixel square is (n - 1)^2: side 11 gives exactly 100.
        cv::rectangle(cream, cv::Rect(280, 195, tc.side + 1, tc.side + 1), cv::Scalar(20, 20, 20), -1);
        const cv::Mat m = wire_processing::detectMetalWires(cream, cv::Mat::zeros(cream.size(), CV_8UC3),
                                                            geometry_calibration::ringFitOf(calib));
        EXPECT_EQ(m.at<uchar>(195 + tc.side / 2, 280 + tc.side / 2), tc.expected);
    }
}

TEST(ProcessWires, RefusesMissingDoubles) {
    DartboardCalibration calib = circleRecord();
    calib.ellipses.hasValidDoubles = false;
    const cv::Mat frame = wedgePicture(-30, 30);
    const auto wires = wire_processing::processWires(frame, cv::Mat::zeros(frame.size(), CV_8UC3),
                                                     geometry_calibration::ringFitOf(calib), false);
    EXPECT_FALSE(wires.isValid);
    EXPECT_EQ(wires.camera_index, 1);
    for (const auto& p : wires.wireEndpoints) EXPECT_EQ(p, cv::Point2f(0, 0));

    calib.ellipses.hasValidDoubles = true;
    EXPECT_FALSE(
        wire_processing::processWires(frame, cv::Mat(), geometry_calibration::ringFitOf(calib), false).isValid);
    EXPECT_FALSE(
        wire_processing::processWires(cv::Mat(), frame, geometry_calibration::ringFitOf(calib), false).isValid);
}

// One dark wedge shows no sector pattern, so every placement falls back to the ensemble, which
// finds the wedge's two sides: the rest stay at (0, 0). Only as first written does that count as
// a valid set of wires.
TEST(ProcessWires, FewWiresLeaveTheRestAtOrigin) {
    using Placement = wire_processing::WireDetectionConfig::Placement;
    const struct {
        const char* name;
        Placement placement;
        bool valid;
    } cases[] = {
        {"ensemble as written", Placement::Ensemble, true},
        {"even spacing", Placement::EvenSpacing, false},
        {"bent", Placement::Bent, false},
    };
    const DartboardCalibration calib = circleRecord();
    const cv::Mat frame = wedgePicture(-30, 30);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        wire_processing::WireDetectionConfig config = asWritten();
        config.placement = tc.placement;
        const auto wires = wire_processing::processWires(frame, cv::Mat::zeros(frame.size(), CV_8UC3),
                                                         geometry_calibration::ringFitOf(calib), false, config);
        EXPECT_EQ(wires.isValid, tc.valid);
        EXPECT_NE(wires.wireEndpoints[0], cv::Point2f(0, 0));
        for (int i = 2; i < 20; ++i) EXPECT_EQ(wires.wireEndpoints[i], cv::Point2f(0, 0));
    }
}

// Each true wire of a drawn, warped board is found within 1.5 degrees, in ascending angle.
TEST(ProcessWires, DrawnBoardGivesTwentyWires) {
    const struct {
        const char* name;
        drawn_wire_board::Pose pose;
    } cases[] = {
        {"default pose", drawn_wire_board::Pose()},
        {"other side", {-15.0, 18.0, -7.0, 1.35, {620.0, 370.0}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto board = drawn_wire_board::make(tc.pose);
        const auto wires = wire_processing::processWires(
            board.frame, board.colorMask, geometry_calibration::ringFitOf(board.calib), false, asWritten());
        ASSERT_TRUE(wires.isValid);
        const cv::Point bull = board.calib.bullCenter;
        double previous = -10.0;
        for (int k = 0; k < 20; ++k) {
            SCOPED_TRACE(k);
            const cv::Point2f& p = wires.wireEndpoints[k];
            const double angle = std::atan2(p.y - bull.y, p.x - bull.x);
            EXPECT_GT(angle, previous);
            previous = angle;
            EXPECT_LT(drawn_wire_board::angleBetweenDeg(p, board.trueWireEnds[k], bull), 1.5);
        }
    }
}

}  // namespace
