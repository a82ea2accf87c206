// Calibration by hand: the checks on four placed points, and the record they give on views drawn
// by the board simulator, whose camera puts every board point at a known pixel.
#include "hand_calibration.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_geometry.h"
#include "board_sim.h"
#include "orientation_processing.h"

namespace {

using hand_calibration::HandPoints;

// The hand record on rendered views: the bull within a pixel and a half of the simulator's,
// and every wire within one degree of board angle, seen through the record's board plane. The
// simulator's lens bends the double edge up to about 3 px from the ellipse that four points on
// it fix; the refit on the picture takes most of that back.
constexpr double kBullPx = 1.5;
constexpr double kWireDeg = 1.0;
constexpr double kDoubleEdgePx = 4.0;

const cv::Size kPicture(1280, 720);

struct BadPoints {
    const char* name;
    std::vector<cv::Point2d> points;
    const char* message;  // start of the expected message
};

TEST(HandPoints, RefusesBadPoints) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const BadPoints cases[] = {
        {"three", {{700, 100}, {900, 360}, {640, 600}}, "Ange exakt fyra punkter"},
        {"five", {{700, 100}, {900, 360}, {640, 600}, {400, 360}, {500, 200}}, "Ange exakt fyra punkter"},
        {"nan", {{700, 100}, {nan, 360}, {640, 600}, {400, 360}}, "Punkt 2 är inte ett ändligt tal"},
        {"infinite", {{700, 100}, {900, 360}, {640, inf}, {400, 360}}, "Punkt 3 är inte ett ändligt tal"},
        {"left of the picture", {{-1, 100}, {900, 360}, {640, 600}, {400, 360}}, "Punkt 1 ligger utanför bilden"},
        {"below the picture", {{700, 100}, {900, 360}, {640, 720}, {400, 360}}, "Punkt 3 ligger utanför bilden"},
        {"anticlockwise", {{700, 100}, {400, 360}, {640, 600}, {900, 360}}, "Punkterna måste bilda en konvex"},
        {"crossed", {{700, 100}, {640, 600}, {900, 360}, {400, 360}}, "Punkterna måste bilda en konvex"},
        {"not convex", {{700, 100}, {900, 360}, {640, 600}, {700, 350}}, "Punkterna måste bilda en konvex"},
        {"on one line", {{100, 100}, {200, 100}, {300, 100}, {400, 100}}, "Punkterna måste bilda en konvex"},
        {"all at one spot", {{300, 300}, {300, 300}, {300, 300}, {300, 300}}, "Punkterna måste bilda en konvex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_FALSE(hand_calibration::checkPoints(c.points, kPicture, message));
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    std::string message = "x";
    EXPECT_TRUE(hand_calibration::checkPoints({{700, 100}, {900, 360}, {640, 600}, {400, 360}}, kPicture, message));
    EXPECT_TRUE(message.empty());
}

// Where the simulator's camera sees the outer double edge meet the four wires (its wire w
// separates the sectors that board_geometry's wire w + 1 does).
HandPoints simulatorPoints(const board_sim::Renderer& renderer, int cam) {
    HandPoints points{};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const cv::Point2d p =
            renderer.wirePoint(cam, hand_calibration::kPointWires[i] - 1, board_geometry::kDoubleOuterMm);
        points[i] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return points;
}

double boardAngleDeg(const cv::Point2f& mm) { return std::atan2(mm.y, mm.x) * 180.0 / CV_PI; }

double turnDeg(double a, double b) {
    double d = std::fmod(a - b + 540.0, 360.0);
    if (d < 0) d += 360.0;
    return std::abs(d - 180.0);
}

// Bull, wires, rings and segment 20 of one record against the simulator's camera; the largest
// distance of its outer double edge from the simulator's (negative when it has no board plane).
double expectMatchesSimulator(const DartboardCalibration& record, const board_sim::Renderer& renderer, int cam) {
    EXPECT_TRUE(orientation_processing::isOriented(record.orientation));
    EXPECT_STREQ(orientation_processing::orientationSource(record.orientation), "manual");
    EXPECT_TRUE(record.ellipses.hasValidDoubles);
    EXPECT_TRUE(record.ellipses.hasValidBulls);
    EXPECT_TRUE(record.wires.isValid);
    const board_geometry::BoardPlane plane(record);
    EXPECT_TRUE(plane.valid());
    if (!plane.valid()) return -1.0;

    const cv::Point2d bull = renderer.project(cam, cv::Point3d(0, 0, 0));
    EXPECT_LT(cv::norm(cv::Point2d(plane.centre().x, plane.centre().y) - bull), kBullPx);
    EXPECT_LT(std::hypot(record.bullCenter.x - bull.x, record.bullCenter.y - bull.y), kBullPx + 0.71);

    double worst = 0.0;
    for (int w = 0; w < 20; ++w) {
        for (const double r : {60.0, 140.0}) {
            const cv::Point2d p = renderer.wirePoint(cam, w, r);
            const cv::Point2f mm = plane.toBoard(cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)));
            worst = std::max(worst, turnDeg(boardAngleDeg(mm), board_geometry::wireAngleDeg(w + 1)));
        }
    }
    EXPECT_LT(worst, kWireDeg);

    // The outer double edge where the simulator draws it.
    double edge = 0.0;
    for (int a = 0; a < 360; a += 10) {
        const double t = a * CV_PI / 180.0;
        const cv::Point2d truth = renderer.project(cam, cv::Point3d(170.0 * std::cos(t), 170.0 * std::sin(t), 0));
        const cv::Point2f mine = plane.toImage(cv::Point2f(static_cast<float>(170.0 * std::cos(t)),
                                                           static_cast<float>(170.0 * std::sin(t))));
        edge = std::max(edge, cv::norm(cv::Point2d(mine.x, mine.y) - truth));
    }
    EXPECT_LT(edge, kDoubleEdgePx);

    // Straight up from the bull is segment 20.
    const cv::Point2d up = renderer.project(cam, cv::Point3d(0, 130, 0));
    EXPECT_EQ(board_geometry::scoreAtPixel(cv::Point2f(static_cast<float>(up.x), static_cast<float>(up.y)), record),
              "S20");
    std::printf("camera %d: bull %.2f px, worst wire %.2f deg, double edge %.2f px\n", cam,
                cv::norm(cv::Point2d(plane.centre().x, plane.centre().y) - bull), worst, edge);
    return edge;
}

TEST(HandCalibration, FourSimulatorPointsGiveTheBoard) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const HandPoints points = simulatorPoints(renderer, cam);
        std::string message;
        ASSERT_TRUE(hand_calibration::checkPoints({points.begin(), points.end()}, kPicture, message)) << message;

        const cv::Mat frame = renderer.render(cam, {});
        hand_calibration::HandParams handOnly;
        handOnly.refine = false;
        double handEdge = 0.0;
        {
            SCOPED_TRACE("hand map alone");
            handEdge =
                expectMatchesSimulator(hand_calibration::calibrateByHand(frame, points, cam, handOnly), renderer, cam);
        }
        {
            SCOPED_TRACE("refined from the picture");
            const DartboardCalibration record = hand_calibration::calibrateByHand(frame, points, cam);
            EXPECT_LT(expectMatchesSimulator(record, renderer, cam), handEdge);
            HandPoints back{};
            ASSERT_TRUE(hand_calibration::pointsFromRecord(record, back));
            for (std::size_t i = 0; i < back.size(); ++i) EXPECT_LT(cv::norm(back[i] - points[i]), 2.0) << i;
        }
    }
}

// Points placed a little off move the diagonals' crossing; the bull's-eye in the picture puts
// the bull back. Points far off stay as placed: the picture disagrees too much to be trusted.
TEST(HandCalibration, PictureBullCorrectsNearMissesOnly) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    const int cam = 0;
    const cv::Mat frame = renderer.render(cam, {});
    const cv::Point2d truth = renderer.project(cam, cv::Point3d(0, 0, 0));
    const auto bullOf = [](const DartboardCalibration& record) {
        const board_geometry::BoardPlane plane(record);
        EXPECT_TRUE(plane.valid());
        return cv::Point2d(plane.centre().x, plane.centre().y);
    };
    hand_calibration::HandParams handOnly;
    handOnly.refine = false;

    HandPoints near = simulatorPoints(renderer, cam);
    near[0] += cv::Point2f(5.f, 4.f);
    near[3] += cv::Point2f(-4.f, 3.f);
    const cv::Point2d nearHand = bullOf(hand_calibration::calibrateByHand(frame, near, cam, handOnly));
    const cv::Point2d nearRefined = bullOf(hand_calibration::calibrateByHand(frame, near, cam));
    EXPECT_GT(cv::norm(nearHand - truth), 1.5);
    EXPECT_LT(cv::norm(nearRefined - truth), kBullPx);

    HandPoints far = simulatorPoints(renderer, cam);
    for (auto& p : far) p += cv::Point2f(25.f, -20.f);
    const DartboardCalibration farHand = hand_calibration::calibrateByHand(frame, far, cam, handOnly);
    const DartboardCalibration farRefined = hand_calibration::calibrateByHand(frame, far, cam);
    EXPECT_LT(cv::norm(bullOf(farRefined) - bullOf(farHand)), 0.5);
    EXPECT_GT(cv::norm(bullOf(farRefined) - truth), 20.0);
}

TEST(HandCalibration, PointsOffTheBoardStayAsGiven) {
    // A picture without a board: nothing to refine from, so the record is the hand map.
    const cv::Mat blank(kPicture, CV_8UC3, cv::Scalar(90, 90, 90));
    const HandPoints points = {cv::Point2f(700, 100), cv::Point2f(900, 360), cv::Point2f(640, 600),
                               cv::Point2f(400, 360)};
    hand_calibration::HandParams handOnly;
    handOnly.refine = false;
    const DartboardCalibration hand = hand_calibration::recordFromPoints(points, 1, kPicture);
    const DartboardCalibration refined = hand_calibration::calibrateByHand(blank, points, 1);
    EXPECT_EQ(refined.bullCenter, hand.bullCenter);
    EXPECT_EQ(refined.orientation.wedge20WireIndex, hand.orientation.wedge20WireIndex);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_LT(cv::norm(refined.wires.wireEndpoints[i] - hand.wires.wireEndpoints[i]), 0.01) << i;
    }
    EXPECT_NEAR(refined.ellipses.outerDoubleEllipse.size.width, hand.ellipses.outerDoubleEllipse.size.width, 0.01);
    HandPoints back{};
    ASSERT_TRUE(hand_calibration::pointsFromRecord(hand, back));
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_LT(cv::norm(back[i] - points[i]), 0.05) << i;
}

TEST(HandCalibration, CamerasWithoutPointsCalibrateAutomatically) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    std::vector<cv::Mat> frames;
    for (int cam = 0; cam < 3; ++cam) frames.push_back(renderer.render(cam, {}));
    hand_calibration::CameraHandPoints hand;
    hand[1] = simulatorPoints(renderer, 1);
    const std::vector<DartboardCalibration> records = hand_calibration::calibrateCameras(frames, hand);
    ASSERT_EQ(records.size(), 3u);
    for (int cam = 0; cam < 3; ++cam) EXPECT_EQ(records[static_cast<std::size_t>(cam)].camera_index, cam);
    EXPECT_TRUE(records[1].orientation.orientedByHand);
    EXPECT_FALSE(records[0].orientation.orientedByHand);
    EXPECT_FALSE(records[2].orientation.orientedByHand);
    EXPECT_STRNE(orientation_processing::orientationSource(records[0].orientation), "manual");
}

}  // namespace
