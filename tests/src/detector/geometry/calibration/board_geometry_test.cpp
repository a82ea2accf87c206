// The board module: the score of a board point, and the board plane of one camera on drawn
// records with exact truth and on rendered views calibrated by the pipeline.
#include "board_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "geometry_calibration.h"

namespace {

using board_geometry::BoardPlane;

cv::Point2f polarMm(double degrees, double radius) {
    const double t = degrees * CV_PI / 180.0;
    return cv::Point2f(static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t)));
}

double distance(const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(BoardScore, Table) {
    const struct {
        cv::Point2f mm;
        const char* score;
    } cases[] = {
        {{0, 0}, "BULL"},
        {{6.35f, 0}, "BULL"},
        {{0, -6.35f}, "BULL"},
        {polarMm(30, 6.4), "OUTER"},
        {{-15.9f, 0}, "OUTER"},
        {polarMm(200, 15.9), "OUTER"},
        {{0, 50}, "S20"},
        {{0, 103}, "T20"},
        {{0, 99}, "S20"},     // inner treble edge belongs to the single
        {{0, 107}, "T20"},    // outer treble edge to the treble
        {{0, 165}, "D20"},
        {{0, 170}, "D20"},
        {{0, 170.5f}, "MISS"},
        {{0, -103}, "T3"},
        {{103, 0}, "T6"},
        {{-103, 0}, "T11"},
        {polarMm(81 - 9, 130), "S1"},
        {polarMm(99 + 9, 130), "S5"},
        {polarMm(99, 130), "S20"},  // on the wire where 20 begins
        {polarMm(81, 130), "S20"},  // on the wire that closes 20
        {polarMm(63, 130), "S1"},   // on the wire that closes 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mm.x) + "," + std::to_string(c.mm.y));
        EXPECT_EQ(board_geometry::scoreAt(c.mm), c.score);
    }
}

// The simulator keeps its own board; both must score every board point alike.
TEST(BoardScore, AgreesWithTheSimulatorsBoard) {
    for (double r = 1.0; r < 180.0; r += 1.7) {
        for (double a = 0.25; a < 360.0; a += 1.1) {
            const cv::Point2f p = polarMm(a, r);
            ASSERT_EQ(board_geometry::scoreAt(p), board_sim::scoreAt(cv::Point2d(p.x, p.y))) << r << " mm, " << a;
        }
    }
}

TEST(BoardScore, WireAnglesFollowTheSectors) {
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        const double middle = board_geometry::wireAngleDeg(k) - 9.0;
        EXPECT_EQ(board_geometry::scoreAt(polarMm(middle, 130)),
                  "S" + std::to_string(board_geometry::kSectorOrder[static_cast<std::size_t>(k)]));
    }
}

// A record drawn through a known board-to-image homography: the rings fitted to the projected
// circles, the wires at the regulation angles, segment 20 placed.
struct DrawnView {
    cv::Matx33d H;  // board mm (x, y towards 20, 1) -> image pixels
    DartboardCalibration record;

    cv::Point2f image(const cv::Point2f& mm) const {
        const cv::Vec3d h = H * cv::Vec3d(mm.x, mm.y, 1.0);
        return cv::Point2f(static_cast<float>(h[0] / h[2]), static_cast<float>(h[1] / h[2]));
    }
};

cv::RotatedRect projectedCircle(const DrawnView& v, double radius) {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 360; ++i) points.push_back(v.image(polarMm(i, radius)));
    return cv::fitEllipse(points);
}

// `turnDeg` turns the board in the picture (clockwise on screen), `tilt` leans it away.
DrawnView drawnView(double turnDeg, double tilt) {
    DrawnView v;
    const double t = turnDeg * CV_PI / 180.0;
    // Board y up -> image y down, 1.4 px per mm, turned, then a projective lean.
    const cv::Matx33d flip(1.4, 0, 0, 0, -1.4, 0, 0, 0, 1);
    const cv::Matx33d turn(std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1);
    const cv::Matx33d lean(1, 0, 0, 0, 1, 0, 0, tilt, 1);
    const cv::Matx33d move(1, 0, 640, 0, 1, 360, 0, 0, 1);
    v.H = move * lean * turn * flip;
    DartboardCalibration& c = v.record;
    const cv::Point2f bull = v.image({0, 0});
    c.bullCenter = cv::Point(cvRound(bull.x), cvRound(bull.y));
    auto& e = c.ellipses;
    e.innerBullEllipse = projectedCircle(v, board_geometry::kInnerBullMm);
    e.outerBullEllipse = projectedCircle(v, board_geometry::kOuterBullMm);
    e.innerTripleEllipse = projectedCircle(v, board_geometry::kTrebleInnerMm);
    e.outerTripleEllipse = projectedCircle(v, board_geometry::kTrebleOuterMm);
    e.innerDoubleEllipse = projectedCircle(v, board_geometry::kDoubleInnerMm);
    e.outerDoubleEllipse = projectedCircle(v, board_geometry::kDoubleOuterMm);
    e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = true;
    // Wires in ascending image angle about the bull, as the wire stage orders them.
    std::vector<std::pair<double, cv::Point2f>> ends;
    for (int k = 0; k < 20; ++k) {
        const cv::Point2f p = v.image(polarMm(board_geometry::wireAngleDeg(k), 169.0));
        ends.emplace_back(std::atan2(p.y - c.bullCenter.y, p.x - c.bullCenter.x), p);
    }
    const cv::Point2f wire20 = ends[0].second;
    std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = 0; i < 20; ++i) {
        c.wires.wireEndpoints[static_cast<std::size_t>(i)] = ends[static_cast<std::size_t>(i)].second;
        if (ends[static_cast<std::size_t>(i)].second == wire20) c.orientation.wedge20WireIndex = i;
    }
    c.wires.isValid = true;
    c.orientation.isStarCamera = true;
    return v;
}

struct ViewCase {
    const char* name;
    double turnDeg;
    double tilt;
};

const ViewCase kViews[] = {
    {"upright frontal", 0.0, 0.0},
    {"turned frontal", 37.0, 0.0},
    {"leaning", 0.0, 0.0009},
    {"turned and leaning", -121.0, 0.0012},
};

// The drawn map is exact: a point's board millimetres come back to within a few hundredths.
constexpr double kExactMm = 0.05;

TEST(BoardPlane, DrawnViewsMapBackToTheirBoardPoints) {
    for (const ViewCase& vc : kViews) {
        SCOPED_TRACE(vc.name);
        const DrawnView v = drawnView(vc.turnDeg, vc.tilt);
        const BoardPlane plane(v.record);
        ASSERT_TRUE(plane.valid());
        EXPECT_LT(distance(plane.toBoard(v.image({0, 0})), {0, 0}), kExactMm);
        // Straight up on the board (towards 20) is +y.
        const cv::Point2f up = plane.toBoard(v.image({0, 120}));
        EXPECT_NEAR(up.x, 0.0, kExactMm);
        EXPECT_NEAR(up.y, 120.0, kExactMm);
        for (double r : {3.0, 10.0, 40.0, 103.0, 140.0, 166.0, 185.0}) {
            for (double a = 5.0; a < 360.0; a += 23.0) {
                const cv::Point2f mm = polarMm(a, r);
                const cv::Point2f px = v.image(mm);
                EXPECT_LT(distance(plane.toBoard(px), mm), kExactMm) << r << " mm at " << a;
                // Round trip pixel -> mm -> pixel.
                EXPECT_LT(distance(plane.toImage(plane.toBoard(px)), px), 0.01) << r << " mm at " << a;
            }
        }
    }
}

TEST(BoardPlane, RingEdgesMapToTheirRegulationRadii) {
    for (const ViewCase& vc : kViews) {
        SCOPED_TRACE(vc.name);
        const DrawnView v = drawnView(vc.turnDeg, vc.tilt);
        const BoardPlane plane(v.record);
        ASSERT_TRUE(plane.valid());
        for (double edge : board_geometry::kRingEdgesMm) {
            for (double a = 0.0; a < 360.0; a += 15.0) {
                const cv::Point2f mm = plane.toBoard(v.image(polarMm(a, edge)));
                EXPECT_NEAR(std::hypot(mm.x, mm.y), edge, kExactMm) << edge << " mm at " << a;
            }
        }
    }
}

TEST(BoardPlane, RecordsItCannotMapAreNotValid) {
    const DrawnView v = drawnView(10.0, 0.0005);
    const struct {
        const char* name;
        void (*edit)(DartboardCalibration&);
    } cases[] = {
        {"default record", [](DartboardCalibration& c) { c = DartboardCalibration(); }},
        {"no doubles", [](DartboardCalibration& c) { c.ellipses.hasValidDoubles = false; }},
        {"no wires", [](DartboardCalibration& c) { c.wires.isValid = false; }},
        {"segment 20 not placed", [](DartboardCalibration& c) { c.orientation.wedge20WireIndex = -1; }},
        {"not oriented", [](DartboardCalibration& c) { c.orientation.isStarCamera = false; }},
        {"wires out of order", [](DartboardCalibration& c) { std::swap(c.wires.wireEndpoints[3], c.wires.wireEndpoints[4]); }},
        {"bull outside the ring", [](DartboardCalibration& c) { c.bullCenter = cv::Point(0, 0); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DartboardCalibration c = v.record;
        tc.edit(c);
        const BoardPlane plane(c);
        EXPECT_FALSE(plane.valid());
        EXPECT_EQ(plane.toBoard({640, 360}), cv::Point2f(0, 0));
    }
}

// Scoring through the plane and the engine's scoring on the record agree away from the edges.
TEST(BoardPlane, ScoresAsTheBoardOnDrawnViews) {
    for (const ViewCase& vc : kViews) {
        SCOPED_TRACE(vc.name);
        const DrawnView v = drawnView(vc.turnDeg, vc.tilt);
        const BoardPlane plane(v.record);
        ASSERT_TRUE(plane.valid());
        for (double r = 2.0; r < 180.0; r += 3.1) {
            for (double a = 1.0; a < 360.0; a += 7.3) {
                const cv::Point2f mm = polarMm(a, r);
                EXPECT_EQ(board_geometry::scoreAt(plane.toBoard(v.image(mm))), board_geometry::scoreAt(mm))
                    << r << " mm at " << a;
            }
        }
    }
}

// Rendered views calibrated by the pipeline: the plane puts board points where the simulator's
// camera does. The tolerance is what the calibration reaches on these views (bull within about
// half a pixel, ring edges within about a pixel, wires within half a degree): at 1.4 px per mm
// and 170 mm, half a degree is 1.5 mm at the double ring.
constexpr double kRenderedMm = 2.5;

TEST(BoardPlane, RenderedViewsMapToTheSimulatorsBoard) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const cv::Mat frame = renderer.render(cam, {});
        const DartboardCalibration record = geometry_calibration::calibrateSingleCamera(frame, cam, false);
        const BoardPlane plane(record);
        if (!orientation_processing::isOriented(record.orientation)) {
            EXPECT_FALSE(plane.valid());
            continue;
        }
        ASSERT_TRUE(plane.valid());
        const auto pixel = [&](const cv::Point2f& mm) {
            const cv::Point2d p = renderer.project(cam, cv::Point3d(mm.x, mm.y, 0.0));
            return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        };
        EXPECT_LT(distance(plane.toBoard(pixel({0, 0})), {0, 0}), 1.0);
        const cv::Point2f up = plane.toBoard(pixel({0, 130}));
        EXPECT_NEAR(std::atan2(up.y, up.x) * 180.0 / CV_PI, 90.0, 1.0);
        double worst = 0.0;
        for (double r : {10.0, 60.0, 103.0, 140.0, 166.0}) {
            for (double a = 3.0; a < 360.0; a += 17.0) {
                const cv::Point2f mm = polarMm(a, r);
                worst = std::max(worst, distance(plane.toBoard(pixel(mm)), mm));
                EXPECT_LT(distance(plane.toImage(plane.toBoard(pixel(mm))), pixel(mm)), 0.01);
            }
        }
        EXPECT_LT(worst, kRenderedMm);
        std::printf("camera %d: worst board error %.2f mm\n", cam, worst);

        // Scored through the plane or on the pixel, a tip clear of every edge and wire by more
        // than the plane's tolerance gets its true score.
        int compared = 0;
        for (double r = 2.0; r < 185.0; r += 2.9) {
            for (double a = 0.7; a < 360.0; a += 3.7) {
                double clear = 1e9;
                for (double edge : board_geometry::kRingEdgesMm) clear = std::min(clear, std::abs(r - edge));
                const double fromWire = std::fmod(std::abs(a - 9.0), board_geometry::kSectorDeg);
                if (r > board_geometry::kOuterBullMm) {
                    clear = std::min(clear, r * std::min(fromWire, board_geometry::kSectorDeg - fromWire) * CV_PI / 180.0);
                }
                if (clear <= kRenderedMm) continue;
                const cv::Point2f mm = polarMm(a, r);
                const std::string truth = board_sim::scoreAt(cv::Point2d(mm.x, mm.y));
                EXPECT_EQ(board_geometry::scoreAt(plane.toBoard(pixel(mm))), truth) << r << " mm at " << a;
                EXPECT_EQ(board_geometry::scoreAtPixel(pixel(mm), record), truth) << r << " mm at " << a;
                ++compared;
            }
        }
        EXPECT_GT(compared, 2000);
    }
}

// The camera behind each rendered view, from its calibrated plane alone: a point standing out of
// the board (where a dart's flight is) lands where the simulator's camera puts it. The board's
// turn does not matter for that, so a camera that could not find segment 20 is tried with a
// guessed one.
TEST(BoardCamera, PointsOutOfTheBoardLandWhereTheCameraSeesThem) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        DartboardCalibration record = geometry_calibration::calibrateSingleCamera(renderer.render(cam, {}), cam, false);
        if (!orientation_processing::isOriented(record.orientation)) {
            record.orientation.isStarCamera = true;
            record.orientation.wedge20WireIndex = 0;
        }
        const BoardPlane plane(record);
        ASSERT_TRUE(plane.valid());
        const board_geometry::BoardCamera camera = board_geometry::estimateCamera(plane, cv::Size(1280, 720));
        ASSERT_TRUE(camera.valid);
        EXPECT_GT(camera.centre.z, 100.0);  // in front of the board, by a camera's distance
        double worstDeg = 0.0, worstLength = 0.0;
        for (double r : {20.0, 80.0, 140.0}) {
            for (double a = 10.0; a < 360.0; a += 40.0) {
                const cv::Point2f mm = polarMm(a, r);
                const cv::Point2d base = renderer.project(cam, cv::Point3d(mm.x, mm.y, 0.0));
                const cv::Point2d out = renderer.project(cam, cv::Point3d(mm.x, mm.y, 60.0));
                const cv::Point2f seen = plane.toBoard(cv::Point2f(static_cast<float>(base.x), static_cast<float>(base.y)));
                const cv::Vec3d q = camera.projection * cv::Vec4d(seen.x, seen.y, 60.0, 1.0);
                const cv::Point2d estimated(q[0] / q[2], q[1] / q[2]);
                const cv::Point2d truth = out - base, guess = estimated - base;
                const double deg = std::abs(std::remainder(
                    std::atan2(guess.y, guess.x) - std::atan2(truth.y, truth.x), 2 * CV_PI)) * 180.0 / CV_PI;
                worstDeg = std::max(worstDeg, deg);
                worstLength = std::max(worstLength, std::abs(cv::norm(guess) / cv::norm(truth) - 1.0));
            }
        }
        std::printf("camera %d: focal %.0f px, centre (%.0f, %.0f, %.0f) mm, worst direction %.2f deg, length %.1f %%\n",
                    cam, camera.focal_px, camera.centre.x, camera.centre.y, camera.centre.z, worstDeg,
                    100.0 * worstLength);
        // A dart's picture runs along this direction; 3 degrees is 5 px across over a 100 px dart.
        EXPECT_LT(worstDeg, 3.0);
        EXPECT_LT(worstLength, 0.15);
    }
}

}  // namespace
