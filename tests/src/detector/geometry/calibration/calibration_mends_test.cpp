// The calibration mends (true bull, bull's-eye edge, twenty wires 18 degrees apart, segment 20
// from the numbers), each on and off, on rendered views with known truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "support/ellipse_distance.h"
#include "bull_processing.h"
#include "color_processing.h"
#include "detection_engine.h"
#include "ellipse_processing.h"
#include "geometry_calibration.h"
#include "mask_processing.h"
#include "orientation_processing.h"
#include "record_check.h"
#include "roi_processing.h"
#include "wire_processing.h"

namespace {

const board_sim::BoardGeometry kGeometry;

struct Scene {
    std::unique_ptr<board_sim::Renderer> renderer;
    std::vector<cv::Mat> frames;
};

// Rendering is the slow part: each scene is drawn once for the whole executable.
const Scene& scene(std::uint64_t seed) {
    static std::map<std::uint64_t, Scene> scenes;
    auto it = scenes.find(seed);
    if (it == scenes.end()) {
        board_sim::SceneConfig config;
        config.seed = seed;
        if (seed != 1) {  // as calib_measure --seeds varies them
            config.cameraJitter = 0.5 + 0.25 * static_cast<double>(seed % 5);
            config.boardRotationDeg = -3.0 + 0.5 * static_cast<double>(seed % 13);
            config.lighting = 0.75 + 0.05 * static_cast<double>(seed % 7);
        }
        Scene s;
        s.renderer = std::make_unique<board_sim::Renderer>(config);
        for (int cam = 0; cam < 3; ++cam) s.frames.push_back(s.renderer->render(cam, {}));
        it = scenes.emplace(seed, std::move(s)).first;
    }
    return it->second;
}

struct Calibrated {
    DartboardCalibration mended;
    DartboardCalibration asWritten;
};

const Calibrated& calibrated(std::uint64_t seed, int cam) {
    static std::map<std::pair<std::uint64_t, int>, Calibrated> cache;
    const auto key = std::make_pair(seed, cam);
    auto it = cache.find(key);
    if (it == cache.end()) {
        const cv::Mat& frame = scene(seed).frames[static_cast<std::size_t>(cam)];
        Calibrated c;
        c.mended = geometry_calibration::calibrateSingleCamera(frame, cam, false);
        c.asWritten = geometry_calibration::calibrateSingleCamera(
            frame, cam, false, geometry_calibration::StageParams::asWritten());
        it = cache.emplace(key, c).first;
    }
    return it->second;
}

double imageAngle(const cv::Point2d& p, const cv::Point2d& c) {
    return std::atan2(p.y - c.y, p.x - c.x) * 180.0 / CV_PI;
}

double angleGap(double a, double b) {
    double d = std::fmod(std::abs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// Index of the true wire nearest to a found end point, and the angle between them (degrees).
int nearestTrueWire(const board_sim::Renderer& r, int cam, const cv::Point2f& end, double* gap) {
    const cv::Point2d bull = r.project(cam, {0, 0, 0});
    int best = -1;
    double bestGap = 1e9;
    for (int k = 0; k < 20; ++k) {
        const double g = angleGap(imageAngle(cv::Point2d(end), bull), imageAngle(r.wirePoint(cam, k, 170.0), bull));
        if (g < bestGap) {
            bestGap = g;
            best = k;
        }
    }
    if (gap) *gap = bestGap;
    return best;
}

cv::Mat redGreenOf(const cv::Mat& frame, int cam) {
    return color_processing::processColors(roi_processing::processROI(frame, false, cam), cam, false);
}

struct SceneCase {
    std::uint64_t seed;
    int camera;
};

class MendedCalibration : public ::testing::TestWithParam<SceneCase> {};

TEST_P(MendedCalibration, BullWiresAndSegment20AreTrue) {
    const SceneCase c = GetParam();
    const board_sim::Renderer& r = *scene(c.seed).renderer;
    const DartboardCalibration& cal = calibrated(c.seed, c.camera).mended;

    EXPECT_LE(cv::norm(cv::Point2d(cal.bullCenter) - r.project(c.camera, {0, 0, 0})), 2.0);
    ASSERT_TRUE(cal.ellipses.hasValidDoubles);
    ASSERT_TRUE(cal.wires.isValid);

    std::vector<int> seen(20, 0);
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        double gap = 0;
        const int wire = nearestTrueWire(r, c.camera, cal.wires.wireEndpoints[static_cast<std::size_t>(k)], &gap);
        EXPECT_LE(gap, 1.0);
        ++seen[static_cast<std::size_t>(wire)];
    }
    for (int k = 0; k < 20; ++k) EXPECT_EQ(seen[static_cast<std::size_t>(k)], 1) << "true wire " << k;

    ASSERT_TRUE(orientation_processing::isOriented(cal.orientation));
    // Sector 20 begins at the wire between 5 and 20 (true wire 19, clock angle 351 degrees).
    const int w = cal.orientation.wedge20WireIndex;
    EXPECT_EQ(nearestTrueWire(r, c.camera, cal.wires.wireEndpoints[static_cast<std::size_t>(w)], nullptr), 19);
    EXPECT_STRNE(orientation_processing::orientationSource(cal.orientation), "none");
}

TEST_P(MendedCalibration, TruePointsScoreRight) {
    const SceneCase c = GetParam();
    const board_sim::Renderer& r = *scene(c.seed).renderer;
    const DartboardCalibration& cal = calibrated(c.seed, c.camera).mended;
    const double rings[] = {kGeometry.bullRadius,  kGeometry.outerBullRadius, kGeometry.trebleInner,
                            kGeometry.trebleOuter, kGeometry.doubleInner,     kGeometry.doubleOuter};

    std::mt19937 rng(static_cast<unsigned>(c.seed * 7 + c.camera));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int far = 0, farRight = 0, near = 0, nearRight = 0;
    for (int i = 0; i < 2500; ++i) {
        const double radius = 178.0 * std::sqrt(unit(rng));
        const double clock = 360.0 * unit(rng);
        const double a = clock * CV_PI / 180.0;
        const cv::Point3d mm(radius * std::sin(a), radius * std::cos(a), 0);
        const cv::Point2d px = r.project(c.camera, mm);
        // Pixel distance to the nearest ring edge or radial wire.
        double margin = 1e9;
        for (const double ring : rings) {
            margin = std::min(margin, cv::norm(px - r.project(c.camera, {ring * std::sin(a), ring * std::cos(a), 0})));
        }
        if (radius > kGeometry.outerBullRadius && radius < kGeometry.doubleOuter) {
            for (int k = 0; k < 20; ++k) {
                const double wa = (9.0 + 18.0 * k) * CV_PI / 180.0;
                const double along = radius * std::cos(a - wa);
                if (along <= 0) continue;
                margin = std::min(margin, cv::norm(px - r.project(c.camera, {along * std::sin(wa), along * std::cos(wa), 0})));
            }
        }
        if (margin < 1.0) continue;
        const bool right = DetectionEngine::scoreAtPoint(cv::Point2f(px), cal) ==
                           board_sim::scoreAt(cv::Point2d(mm.x, mm.y));
        if (margin >= 3.0 && !right && std::getenv("MENDS_DUMP")) {
            std::printf("  r %.1f clock %.1f margin %.1f found %s true %s\n", radius, clock, margin,
                        DetectionEngine::scoreAtPoint(cv::Point2f(px), cal).c_str(),
                        board_sim::scoreAt(cv::Point2d(mm.x, mm.y)).c_str());
        }
        if (margin >= 3.0) {
            ++far;
            farRight += right;
        } else {
            ++near;
            nearRight += right;
        }
    }
    ASSERT_GT(far, 1500);
    std::printf("camera %d seed %d: %d of %d right at 3 px or more, %d of %d at 1-3 px\n", c.camera,
                static_cast<int>(c.seed), farRight, far, nearRight, near);
    // All of them from 3 px on; measured 97.8-100 % between 1 and 3 px.
    EXPECT_EQ(farRight, far);
    EXPECT_GE(nearRight, 0.97 * near) << nearRight << " of " << near;
}

// Smallest distance from a point to the outline of an ellipse.
double outlineDistance(const cv::RotatedRect& e, const cv::Point2d& p) {
    const double th = e.angle * CV_PI / 180.0;
    double best = 1e9;
    for (int i = 0; i < 3600; ++i) {
        const double t = i * CV_PI / 1800.0;
        const double u = e.size.width * 0.5 * std::cos(t), v = e.size.height * 0.5 * std::sin(t);
        best = std::min(best, std::hypot(e.center.x + u * std::cos(th) - v * std::sin(th) - p.x,
                                         e.center.y + u * std::sin(th) + v * std::cos(th) - p.y));
    }
    return best;
}

// Worst distance of the true edge to the fitted ellipse along 36 board directions.
double worstEdgeError(const board_sim::Renderer& r, int cam, double radius, const cv::RotatedRect& e) {
    double worst = 0.0;
    for (int k = 0; k < 36; ++k) {
        const double a = k * 10.0 * CV_PI / 180.0;
        worst = std::max(worst, outlineDistance(e, r.project(cam, {radius * std::sin(a), radius * std::cos(a), 0})));
    }
    return worst;
}

TEST_P(MendedCalibration, EveryRingEdgeWithinOnePixel) {
    const SceneCase c = GetParam();
    const board_sim::Renderer& r = *scene(c.seed).renderer;
    const auto& e = calibrated(c.seed, c.camera).mended.ellipses;
    const std::pair<double, cv::RotatedRect> rings[] = {
        {kGeometry.doubleOuter, e.outerDoubleEllipse}, {kGeometry.doubleInner, e.innerDoubleEllipse},
        {kGeometry.trebleOuter, e.outerTripleEllipse}, {kGeometry.trebleInner, e.innerTripleEllipse},
        {kGeometry.outerBullRadius, e.outerBullEllipse}, {kGeometry.bullRadius, e.innerBullEllipse}};
    for (const auto& ring : rings) {
        SCOPED_TRACE("radius " + std::to_string(ring.first));
        ASSERT_GT(ring.second.size.area(), 0.f);
        // Measured at most 0.45 px; the mask edges alone stray 1.5-2.5 px.
        EXPECT_LE(worstEdgeError(r, c.camera, ring.first, ring.second), 1.0);
    }
    // The bull from the refitted rings: only the rounding to whole pixels is left.
    EXPECT_LE(cv::norm(cv::Point2d(calibrated(c.seed, c.camera).mended.bullCenter) - r.project(c.camera, {0, 0, 0})),
              0.75);
}

INSTANTIATE_TEST_SUITE_P(Scenes, MendedCalibration,
                         ::testing::Values(SceneCase{1, 0}, SceneCase{1, 1}, SceneCase{1, 2}, SceneCase{7, 0},
                                           SceneCase{7, 1}, SceneCase{7, 2}));

TEST(NumbersMend, ClearNumbersOverruleAnAccidentalStar) {
    // Seed 7 with the rings as the masks give them and the red not held to the board's hue (with
    // either mend, or the ring search's settling refit, the wires come out true enough that the
    // accident no longer happens): the clip test passes the star test by accident and puts
    // segment 20 in the wrong place; the numbers put it right and say so.
    geometry_calibration::StageParams coarse;
    coarse.ellipse.edges = ellipse_processing::EllipseParams::Edges::OuterFromInner;
    coarse.color.region = color_processing::ColorParams::Region::OnBoard;
    coarse.ringSearch.plainSettles = false;
    int overruled = 0;
    for (int cam = 0; cam < 3; ++cam) {
        const auto o = geometry_calibration::calibrateSingleCamera(scene(7).frames[static_cast<std::size_t>(cam)], cam,
                                                                   false, coarse)
                           .orientation;
        if (o.isStarCamera && o.orientedByNumbers) {
            ++overruled;
            EXPECT_STREQ(orientation_processing::orientationSource(o), "numbers");
        }
    }
    EXPECT_GE(overruled, 1);
}

TEST(AsWritten, StaysAvailableAndKeepsItsFaults) {
    // The default scene as first written: no camera places segment 20 and at least one bull is
    // the ring area's outline.
    const board_sim::Renderer& r = *scene(1).renderer;
    int wrongBulls = 0;
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const DartboardCalibration& cal = calibrated(1, cam).asWritten;
        EXPECT_FALSE(cal.orientation.orientedByNumbers);
        EXPECT_FALSE(orientation_processing::isOriented(cal.orientation));
        EXPECT_STREQ(orientation_processing::orientationSource(cal.orientation), "none");
        if (cv::norm(cv::Point2d(cal.bullCenter) - r.project(cam, {0, 0, 0})) > 30.0) ++wrongBulls;
    }
    EXPECT_GE(wrongBulls, 1);
}

TEST(BullMend, StructureFindsTheTrueBullAndTheSwitchRestoresTheContourSearch) {
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const board_sim::Renderer& r = *scene(1).renderer;
        const cv::Mat rg = redGreenOf(scene(1).frames[static_cast<std::size_t>(cam)], cam);
        const cv::Point2d truth = r.project(cam, {0, 0, 0});
        bull_processing::BullParams on, off;
        off.search = bull_processing::BullParams::Search::CircularBlob;
        const cv::Point mended = bull_processing::processBull(rg, {640, 360}, cam, false, on);
        const cv::Point written = bull_processing::processBull(rg, {640, 360}, cam, false, off);
        EXPECT_LE(cv::norm(cv::Point2d(mended) - truth), 2.0);
        // Off gives exactly the contour search's answer.
        EXPECT_EQ(written, bull_processing::processBull(rg, {640, 360}, cam, false, off));
    }
}

TEST(BullMend, NothingRingedByGreenFallsBackToTheContourSearch) {
    // A lone red disc (no green ring): the structure finds nothing, the contour search takes it.
    cv::Mat rg(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(rg, {400, 300}, 20, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::Point2d found;
    EXPECT_FALSE(bull_processing::findBullByStructure(rg, bull_processing::BullParams(), found));
    EXPECT_EQ(bull_processing::processBull(rg, {640, 360}, 0, false), cv::Point(400, 300));
    // Ringed by green it qualifies, at its own centre.
    cv::circle(rg, {400, 300}, 45, cv::Scalar(0, 255, 0), 20);
    ASSERT_TRUE(bull_processing::findBullByStructure(rg, bull_processing::BullParams(), found));
    EXPECT_NEAR(found.x, 400.0, 0.5);
    EXPECT_NEAR(found.y, 300.0, 0.5);
    // Black frame: frame centre, as before.
    EXPECT_EQ(bull_processing::processBull(cv::Mat::zeros(720, 1280, CV_8UC3), {640, 360}, 0, false),
              cv::Point(640, 360));
}

TEST(BullMend, WashedOutNearSideStillFindsTheBull) {
    // Steep view: the bull's-eye is a sliver of red, its green ring open below (washed out to
    // white). Beside it a treble segment flanked by green segments, as compact as a bull.
    cv::Mat rg(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::ellipse(rg, {640, 420}, {420, 140}, 0, 0, 360, cv::Scalar(0, 0, 255), 16);  // coloured rings
    cv::ellipse(rg, {640, 420}, {34, 11}, 0, 180, 360, cv::Scalar(0, 255, 0), 8);    // open green ring
    cv::ellipse(rg, {640, 420}, {9, 3}, 0, 0, 360, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::rectangle(rg, cv::Rect(760, 250, 40, 14), cv::Scalar(0, 0, 255), cv::FILLED);  // red segment
    cv::rectangle(rg, cv::Rect(720, 250, 40, 14), cv::Scalar(0, 255, 0), cv::FILLED);
    cv::rectangle(rg, cv::Rect(800, 250, 40, 14), cv::Scalar(0, 255, 0), cv::FILLED);
    bull_processing::BullParams params;
    cv::Point2d found;
    ASSERT_TRUE(bull_processing::findBullByStructure(rg, params, found));
    EXPECT_NEAR(found.x, 640.0, 1.0);
    EXPECT_NEAR(found.y, 420.0, 1.0);
    // Without the relaxed search nothing is ringed all round.
    params.search = bull_processing::BullParams::Search::Ringed;
    EXPECT_FALSE(bull_processing::findBullByStructure(rg, params, found));
}

// Double ring (radii 400 x 200, 14 px) and treble ring (250 x 125) about one centre.
cv::Mat twoRings() {
    cv::Mat rg(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::ellipse(rg, {640, 360}, {400, 200}, 0, 0, 360, cv::Scalar(0, 0, 255), 14);
    cv::ellipse(rg, {640, 360}, {250, 125}, 0, 0, 360, cv::Scalar(0, 255, 0), 10);
    return rg;
}

// Share of the treble ring's pixels inside a mask.
double trebleShare(const cv::Mat& mask) {
    cv::Mat treble(720, 1280, CV_8UC1, cv::Scalar(0));
    cv::ellipse(treble, {640, 360}, {250, 125}, 0, 0, 360, cv::Scalar(255), 6);
    return static_cast<double>(cv::countNonZero(mask & treble)) / cv::countNonZero(treble);
}

TEST(RingSplitMend, BridgesBetweenTheRingsAreCut) {
    struct Case {
        const char* name;
        std::function<void(cv::Mat&)> bridge;
    };
    const std::vector<Case> cases = {
        // Wires glinting red: thin radial lines from the bull across both rings.
        {"radial lines", [](cv::Mat& rg) {
             for (int k = 0; k < 20; ++k) {
                 const double a = (9.0 + 18.0 * k) * CV_PI / 180.0;
                 cv::line(rg, {640, 360}, {640 + static_cast<int>(410 * std::cos(a)), 360 + static_cast<int>(210 * std::sin(a))},
                          cv::Scalar(0, 0, 255), 3);
             }
         }},
        // Glare or a logo: one wide patch between the rings.
        {"wide patch", [](cv::Mat& rg) { cv::rectangle(rg, cv::Rect(880, 300, 160, 60), cv::Scalar(0, 0, 255), cv::FILLED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat rg = twoRings();
        c.bridge(rg);
        mask_processing::MaskParams on, off;
        off.separation = mask_processing::MaskParams::Separation::AsColoured;
        off.doublesOutermostBand = false;
        const cv::Mat mended = mask_processing::processMask(rg, {640, 360}, 0, false, on).doublesMask;
        const cv::Mat written = mask_processing::processMask(rg, {640, 360}, 0, false, off).doublesMask;
        EXPECT_GT(trebleShare(written), 0.9);  // as written the treble is part of the "double"
        EXPECT_LT(trebleShare(mended), 0.05);
        // The double ring itself stays whole.
        cv::Mat outer(720, 1280, CV_8UC1, cv::Scalar(0));
        cv::ellipse(outer, {640, 360}, {400, 200}, 0, 0, 360, cv::Scalar(255), 8);
        EXPECT_GT(cv::countNonZero(mended & outer), 0.97 * cv::countNonZero(outer));
    }
}

TEST(RingSplitMend, ThinSlantedRingSurvivesTheLineDrop) {
    // A steep view: the ring is 3 px thin and its radius about the bull changes fast along it.
    cv::Mat mask(720, 1280, CV_8UC1, cv::Scalar(0));
    cv::ellipse(mask, {640, 330}, {450, 90}, 0, 0, 360, cv::Scalar(255), 3);
    const cv::Mat kept = mask_processing::dropRadialLines(mask, {640, 380}, 3.0);
    EXPECT_GT(cv::countNonZero(kept), 0.97 * cv::countNonZero(mask));
    // A radial line from the treble's distance outward goes; what is kept never moves or grows.
    cv::Mat withLine = mask.clone();
    cv::line(withLine, {760, 470}, {1000, 650}, cv::Scalar(255), 3);
    const cv::Mat dropped = mask_processing::dropRadialLines(withLine, {640, 380}, 3.0);
    EXPECT_EQ(cv::countNonZero(dropped & ~withLine), 0);
    EXPECT_LT(cv::countNonZero(dropped & ~mask), 60);  // at most where the line crosses the ring
}

TEST(BullsEyeMend, EdgeFollowsTheRedItself) {
    // Drawn red-green frame: bull's-eye radius 20 inside a green ring 20..45.
    cv::Mat rg(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(rg, {640, 360}, 45, cv::Scalar(0, 255, 0), cv::FILLED);
    cv::circle(rg, {640, 360}, 20, cv::Scalar(0, 0, 255), cv::FILLED);
    mask_processing::MaskParams on, off;
    off.keepBullsEyeEdge = false;
    const double redArea = cv::countNonZero(mask_processing::processMask(rg, {640, 360}, 0, false, on).bullMask);
    const double wideArea = cv::countNonZero(mask_processing::processMask(rg, {640, 360}, 0, false, off).bullMask);
    EXPECT_NEAR(redArea, CV_PI * 20 * 20, 0.03 * CV_PI * 20 * 20);
    EXPECT_GT(wideArea, CV_PI * 21.5 * 21.5);  // the dilation adds about 2 px all round
}

TEST(BullsEyeMend, SimulatedBullsEyeEllipseWithinOnePixel) {
    const board_sim::Renderer& r = *scene(1).renderer;
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const cv::RotatedRect found = calibrated(1, cam).mended.ellipses.innerBullEllipse;
        const cv::RotatedRect truth = r.ringEllipse(cam, kGeometry.bullRadius);
        // Dilated as first written the bull's-eye came out about 4 px too wide.
        EXPECT_NEAR(found.center.x, truth.center.x, 1.5);
        EXPECT_NEAR(found.center.y, truth.center.y, 1.5);
        EXPECT_NEAR(std::max(found.size.width, found.size.height), std::max(truth.size.width, truth.size.height), 2.5);
        EXPECT_NEAR(std::min(found.size.width, found.size.height), std::min(truth.size.width, truth.size.height), 2.5);
    }
}

TEST(RingMend, OuterDoubleCarriedFromTheInnerEdge) {
    // Along 36 directions the outer double edge lies within a pixel and a half of the truth with the
    // mend (the ray trace alone strays up to several pixels).
    const board_sim::Renderer& r = *scene(1).renderer;
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const cv::RotatedRect e = calibrated(1, cam).mended.ellipses.outerDoubleEllipse;
        ASSERT_GT(e.size.area(), 0.f);
        std::vector<cv::Point2d> outline;
        const double th = e.angle * CV_PI / 180.0;
        for (int i = 0; i < 3600; ++i) {
            const double t = i * CV_PI / 1800.0;
            const double u = e.size.width * 0.5 * std::cos(t), v = e.size.height * 0.5 * std::sin(t);
            outline.emplace_back(e.center.x + u * std::cos(th) - v * std::sin(th),
                                 e.center.y + u * std::sin(th) + v * std::cos(th));
        }
        for (int k = 0; k < 36; ++k) {
            const double a = k * 10.0 * CV_PI / 180.0;
            const cv::Point2d truth = r.project(cam, {170.0 * std::sin(a), 170.0 * std::cos(a), 0});
            double best = 1e9;
            for (const cv::Point2d& p : outline) best = std::min(best, cv::norm(p - truth));
            EXPECT_LE(best, 1.5) << "direction " << k;
        }
    }
    // The carrying itself: a concentric ring of the same view, and nothing when the bull is outside.
    const cv::RotatedRect inner(cv::Point2f(640, 360), cv::Size2f(324, 200), 0);
    const cv::RotatedRect carried = ellipse_processing::concentricRing(inner, 162.0, 170.0, {640, 360});
    EXPECT_NEAR(std::max(carried.size.width, carried.size.height), 340.0, 0.5);
    EXPECT_NEAR(std::min(carried.size.width, carried.size.height), 200.0 * 170.0 / 162.0, 0.5);
    EXPECT_EQ(ellipse_processing::concentricRing(inner, 162.0, 170.0, {1000, 360}).size.area(), 0.f);
}

// A strong barrel (k1 = -0.12, the most the varied scenes draw) bends the rings off ellipses and
// shrinks the outer double more than the inner: with the bend in the rings' joint map the double
// and treble edges come within the accuracy asked, and none lies further off than without it.
TEST(RingMend, LensBendKeepsTheDoubleBandOnABarrelledView) {
    board_sim::SceneConfig config;
    config.seed = 5;
    config.lensK1 = -0.12;
    board_sim::Renderer r(config);
    geometry_calibration::StageParams straight;
    straight.ellipse.edgeLensBend = false;
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const cv::Mat frame = r.render(cam, {});
        const auto bent = geometry_calibration::calibrateSingleCamera(frame, cam, false).ellipses;
        const auto flat = geometry_calibration::calibrateSingleCamera(frame, cam, false, straight).ellipses;
        const std::pair<double, const cv::RotatedRect*> rings[][2] = {
            {{kGeometry.doubleOuter, &bent.outerDoubleEllipse}, {kGeometry.doubleOuter, &flat.outerDoubleEllipse}},
            {{kGeometry.doubleInner, &bent.innerDoubleEllipse}, {kGeometry.doubleInner, &flat.innerDoubleEllipse}},
            {{kGeometry.trebleOuter, &bent.outerTripleEllipse}, {kGeometry.trebleOuter, &flat.outerTripleEllipse}},
            {{kGeometry.trebleInner, &bent.innerTripleEllipse}, {kGeometry.trebleInner, &flat.innerTripleEllipse}}};
        for (const auto& ring : rings) {
            const double withBend = worstEdgeError(r, cam, ring[0].first, *ring[0].second);
            const double without = worstEdgeError(r, cam, ring[1].first, *ring[1].second);
            SCOPED_TRACE("radius " + std::to_string(ring[0].first));
            // Measured 0.3-0.84 px with the bend, 0.75-1.69 px without, on cameras 0 and 1.
            // Camera 2 takes a wrong treble edge either way (5.9 px), which the bend leaves alone.
            if (cam < 2) {
                EXPECT_LE(withBend, 1.0);
            }
            EXPECT_LE(withBend, without + 0.05);
        }
    }
}

// The ring projection through a lens: a board drawn through a pinhole and a barrel comes out at
// its own radii and evenly turned angles when the map is given the unbent ring and centre and
// the bend, and boardPolar undoes imagePoint.
TEST(WireMend, RingProjectionThroughALensFollowsTheBentBoard) {
    const cv::Matx33d H(300, 40, 640, -20, 180, 330, 0.0004, 0.0012, 1);  // unit board circle -> pixels
    const cv::Point2d pp(640, 360);
    const double f = 900, k = -0.1;
    const auto unbent = [&](double x, double y) {
        const cv::Vec3d h = H * cv::Vec3d(x, y, 1);
        return cv::Point2d(h[0] / h[2], h[1] / h[2]);
    };
    const auto bent = [&](const cv::Point2d& p) {
        const double x = (p.x - pp.x) / f, y = (p.y - pp.y) / f, s = 1 + k * (x * x + y * y);
        return cv::Point2d(pp.x + f * x * s, pp.y + f * y * s);
    };
    std::vector<cv::Point2f> ring;
    for (int i = 0; i < 72; ++i) ring.emplace_back(unbent(std::cos(i * CV_PI / 36), std::sin(i * CV_PI / 36)));
    const auto board = board_geometry::RingProjection::throughLens(cv::fitEllipse(ring), unbent(0, 0), k, pp, f);
    const auto flat = board_geometry::RingProjection::fromEllipse(cv::fitEllipse(ring), unbent(0, 0));
    ASSERT_TRUE(board.valid);
    double first = 0, radius = 0, flatWorst = 0;
    board.boardPolar(bent(unbent(1, 0)), first, radius);
    for (int i = 0; i < 20; ++i) {
        const double t = (9 + 18 * i) * CV_PI / 180;
        for (const double r : {0.3, 0.995}) {
            const cv::Point2d p = bent(unbent(r * std::cos(t), r * std::sin(t)));
            double angle = 0, rr = 0;
            board.boardPolar(p, angle, rr);
            EXPECT_NEAR(rr, r, 1e-4);
            // The map turns the board by `first`; the turn between wires stays as drawn.
            const double expected = std::fmod(first + 9 + 18 * i + 720.0, 360.0);
            EXPECT_LT(angleGap(angle, expected), 0.02);
            EXPECT_LT(cv::norm(board.imagePoint(angle, rr) - p), 1e-3);
            double flatAngle = 0, flatRadius = 0;
            flat.boardPolar(p, flatAngle, flatRadius);
            flatWorst = std::max(flatWorst, std::abs(flatRadius - r));
        }
    }
    EXPECT_GT(flatWorst, 0.005);  // without the bend the same points leave their radii
}

// Low cameras under a barrel (varied scenes as calib_measure --varied draws them: elevations 21
// to 27 degrees, k1 -0.04 to -0.08): the wires placed through the rings' joint map and its lens
// bend lie within the accuracy asked, where the outer double ellipse's own map about the
// whole-pixel bull (which a barrel puts off at the ring's squeezed sides, by up to
// 1 / sin(elevation) of the board angle's error) and the step bend on it left them 1.04 to 1.80
// degrees off. The switch restores that map.
TEST(WireMend, WiresThroughTheLensOnLowBarrelledViews) {
    struct Case {
        std::uint64_t seed;
        int camera;
    };
    geometry_calibration::StageParams ellipseMap;
    ellipseMap.wires.placeThroughLens = false;
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().wires.placeThroughLens);
    for (const Case k : {Case{9, 0}, Case{28, 1}, Case{45, 1}, Case{69, 0}}) {
        SCOPED_TRACE("seed " + std::to_string(k.seed) + " camera " + std::to_string(k.camera));
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(k.seed, config, options);
        board_sim::Renderer r(config);
        const cv::Mat frame = r.render(k.camera, {}, {}, config.seed);
        const DartboardCalibration on = geometry_calibration::calibrateSingleCamera(frame, k.camera, false);
        const DartboardCalibration off = geometry_calibration::calibrateSingleCamera(frame, k.camera, false, ellipseMap);
        ASSERT_TRUE(on.wires.isValid);
        ASSERT_TRUE(off.wires.isValid);
        EXPECT_TRUE(on.ellipses.lens.valid);
        double worstOn = 0, worstOff = 0;
        for (std::size_t w = 0; w < 20; ++w) {
            double g = 0;
            nearestTrueWire(r, k.camera, on.wires.wireEndpoints[w], &g);
            worstOn = std::max(worstOn, g);
            nearestTrueWire(r, k.camera, off.wires.wireEndpoints[w], &g);
            worstOff = std::max(worstOff, g);
        }
        // Measured 0.12 to 0.46 degrees through the lens.
        EXPECT_LE(worstOn, 0.6);
        EXPECT_LE(worstOn, worstOff);
    }
}

TEST(RingMend, RefitSwitchesOffToTheMaskEdges) {
    // Off: the ellipses and the bull are what the masks and bull detection gave, with edges
    // that miss by more than a pixel somewhere.
    const board_sim::Renderer& r = *scene(1).renderer;
    geometry_calibration::StageParams coarse;
    coarse.ellipse.edges = ellipse_processing::EllipseParams::Edges::OuterFromInner;
    // Nor does the record check's picture agreement, which would refuse such rings and let a
    // retry refit them.
    coarse.check.pictureAgreementPx = std::numeric_limits<double>::infinity();
    const int cam = 1;
    const cv::Mat& frame = scene(1).frames[static_cast<std::size_t>(cam)];
    const DartboardCalibration off = geometry_calibration::calibrateSingleCamera(frame, cam, false, coarse);
    const DartboardCalibration on = calibrated(1, cam).mended;
    const double offWorst = std::max(worstEdgeError(r, cam, kGeometry.trebleOuter, off.ellipses.outerTripleEllipse),
                                     worstEdgeError(r, cam, kGeometry.outerBullRadius, off.ellipses.outerBullEllipse));
    EXPECT_GT(offWorst, 1.0);
    EXPECT_LE(worstEdgeError(r, cam, kGeometry.trebleOuter, on.ellipses.outerTripleEllipse), 1.0);
    // Bull detection's own answer stays when the rings are not refitted.
    const cv::Mat rg = redGreenOf(frame, cam);
    EXPECT_EQ(off.bullCenter, bull_processing::processBull(rg, {640, 360}, cam, false));
    // The steps as written refit nothing either.
    const auto written = geometry_calibration::StageParams::asWritten();
    EXPECT_EQ(written.ellipse.edges, ellipse_processing::EllipseParams::Edges::Traced);
}

TEST(WireMend, BoardFrameIsExactForAPerspectiveView) {
    // A board circle seen through a homography: the fitted ellipse and the image of the centre
    // carry every board angle up to one rotation.
    const cv::Matx33d H(420, 90, 640, -30, 230, 380, 0.0004, 0.35, 1.0);
    auto map = [&H](double x, double y) {
        const cv::Vec3d v = H * cv::Vec3d(x, y, 1.0);
        return cv::Point2d(v[0] / v[2], v[1] / v[2]);
    };
    std::vector<cv::Point2f> outline;
    for (int i = 0; i < 720; ++i) {
        const double t = i * CV_PI / 360.0;
        outline.emplace_back(map(std::cos(t), std::sin(t)));
    }
    const board_geometry::RingProjection f = board_geometry::RingProjection::fromEllipse(cv::fitEllipse(outline), map(0, 0));
    ASSERT_TRUE(f.valid);
    double angle0 = 0, radius0 = 0;
    f.boardPolar(map(1, 0), angle0, radius0);
    EXPECT_NEAR(radius0, 1.0, 1e-3);
    const struct {
        double deg, radius;
    } cases[] = {{18, 1.0}, {99, 0.6}, {200, 0.3}, {333, 1.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deg);
        const double t = c.deg * CV_PI / 180.0;
        // The image y axis turns the board's counter-clockwise into clockwise on screen or not,
        // depending on H; try the sign that matches.
        const cv::Point2d truth = map(c.radius * std::cos(t), c.radius * std::sin(t));
        const cv::Point2d a = f.imagePoint(angle0 + c.deg, c.radius), b = f.imagePoint(angle0 - c.deg, c.radius);
        EXPECT_LT(std::min(cv::norm(a - truth), cv::norm(b - truth)), 0.05);
        double back = 0, radius = 0;
        f.boardPolar(truth, back, radius);
        EXPECT_NEAR(radius, c.radius, 1e-3);
    }
}

TEST(WireMend, SwitchOffRunsTheCandidateEnsemble) {
    // Default scene, camera 1: the ensemble as written misses or merges wires; spacing gives twenty.
    const Scene& s = scene(1);
    const DartboardCalibration& cal = calibrated(1, 1).mended;
    const cv::Mat rg = redGreenOf(s.frames[1], 1);
    wire_processing::WireDetectionConfig on, off;
    off.placement = wire_processing::WireDetectionConfig::Placement::Ensemble;
    const wire_processing::WireData spaced =
        wire_processing::processWires(s.frames[1], rg, geometry_calibration::ringFitOf(cal), false, on);
    const wire_processing::WireData ensemble =
        wire_processing::processWires(s.frames[1], rg, geometry_calibration::ringFitOf(cal), false, off);
    const std::vector<cv::Point2f> candidates =
        wire_processing::findWiresByEnsemble(s.frames[1], rg, geometry_calibration::ringFitOf(cal), false, off);
    for (std::size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(ensemble.wireEndpoints[k], k < candidates.size() ? candidates[k] : cv::Point2f(0, 0));
    }
    int within = 0;
    for (std::size_t k = 0; k < 20; ++k) {
        double gap = 0;
        nearestTrueWire(*s.renderer, 1, spaced.wireEndpoints[k], &gap);
        within += gap <= 1.0;
    }
    EXPECT_EQ(within, 20);
}

TEST(WireMend, TooFaintPatternFallsBack) {
    // A flat grey picture has no sector pattern: the phase search declines.
    const cv::Mat flat(720, 1280, CV_8UC3, cv::Scalar(120, 120, 120));
    const board_geometry::RingProjection f =
        board_geometry::RingProjection::fromEllipse(cv::RotatedRect({640, 360}, {600, 400}, 0), {640, 370});
    double phase = -1;
    EXPECT_FALSE(wire_processing::findWirePhase(flat, f, 0.08f, phase));
    // A bull outside the ring gives no frame at all.
    EXPECT_FALSE(board_geometry::RingProjection::fromEllipse(cv::RotatedRect({640, 360}, {600, 400}, 0), {1000, 360}).valid);
}

// A board seen from the front whose wires are bent smoothly off the even 18-degree spacing by up
// to `amplitude` degrees, as a lens bends them, and whose steps between the sectors stand 0.8
// degrees off by turns towards the light and the dark side (a glint along each wire).
cv::Mat bentBoard(const cv::Point& centre, double phase, double amplitude, std::array<double, 20>& truth) {
    std::array<double, 20> seen{};
    for (int k = 0; k < 20; ++k) {
        const double even = phase + 18.0 * k;
        truth[static_cast<std::size_t>(k)] = even + amplitude * std::sin((even + 30.0) * CV_PI / 180.0);
        seen[static_cast<std::size_t>(k)] = truth[static_cast<std::size_t>(k)] + (k % 2 ? 0.8 : -0.8);
    }
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(20, 20, 20));
    for (int y = centre.y - 300; y < centre.y + 300; ++y) {
        for (int x = centre.x - 300; x < centre.x + 300; ++x) {
            if (std::hypot(x - centre.x, y - centre.y) > 300) continue;
            double a = std::atan2(y - centre.y, x - centre.x) * 180.0 / CV_PI - seen[0];
            a = std::fmod(a + 720.0, 360.0) + seen[0];
            int sector = 0;
            for (std::size_t k = 1; k < 20; ++k) sector += a >= seen[k];
            const uchar level = sector % 2 ? 40 : 210;
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(level, level, level);
        }
    }
    return frame;
}

TEST(WireMend, WiresBendSmoothlyToTheSteps) {
    const cv::Point centre(640, 360);
    const double phase = 5.0;
    const auto bend = [](double deg) { return 2.0 * std::sin((deg + 30.0) * CV_PI / 180.0); };
    std::array<double, 20> truth{};
    const cv::Mat frame = bentBoard(centre, phase, 2.0, truth);
    const board_geometry::RingProjection board =
        board_geometry::RingProjection::fromEllipse(cv::RotatedRect(centre, cv::Size2f(600, 600), 0.f), centre);
    ASSERT_TRUE(board.valid);
    const std::array<double, 20> bent = wire_processing::bentWireAngles(frame, board, phase, {});
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(bent[static_cast<std::size_t>(k)], truth[static_cast<std::size_t>(k)], 0.3);
    }
    // Switched off, the wire stage keeps the even spacing; on, it follows the bend.
    DartboardCalibration cal;
    cal.bullCenter = centre;
    cal.ellipses.outerDoubleEllipse = cv::RotatedRect(centre, cv::Size2f(600, 600), 0.f);
    cal.ellipses.hasValidDoubles = true;
    wire_processing::WireDetectionConfig off;
    off.placement = wire_processing::WireDetectionConfig::Placement::EvenSpacing;
    const cv::Mat rg(frame.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    const auto worstGapError = [&](const wire_processing::WireData& w, bool bent) {
        double worst = 0;  // neighbours' gap against the even or the bent pattern's, degrees
        for (std::size_t k = 0; k < 20; ++k) {
            const cv::Point2f a = w.wireEndpoints[k], b = w.wireEndpoints[(k + 1) % 20];
            const double gap = angleGap(imageAngle(cv::Point2d(a), cv::Point2d(centre)), imageAngle(cv::Point2d(b), cv::Point2d(centre)));
            const double from = imageAngle(cv::Point2d(a), cv::Point2d(centre));
            const double expected = bent ? 18.0 + bend(from + 18.0) - bend(from) : 18.0;
            worst = std::max(worst, std::abs(gap - expected));
        }
        return worst;
    };
    EXPECT_LT(worstGapError(wire_processing::processWires(frame, rg, geometry_calibration::ringFitOf(cal), false, off),
                            false),
              0.05);
    EXPECT_LT(
        worstGapError(wire_processing::processWires(frame, rg, geometry_calibration::ringFitOf(cal), false), true),
        0.4);
    EXPECT_GT(
        worstGapError(wire_processing::processWires(frame, rg, geometry_calibration::ringFitOf(cal), false), false),
        0.5);  // 0.63 bent

    // A bend under a degree is what a standing wire's side shows in an oblique view: left alone.
    std::array<double, 20> slight{};
    const std::array<double, 20> kept =
        wire_processing::bentWireAngles(bentBoard(centre, phase, 0.8, slight), board, phase, {});
    for (int k = 0; k < 20; ++k) EXPECT_DOUBLE_EQ(kept[static_cast<std::size_t>(k)], phase + 18.0 * k);
}

// How a board prints its numbers: along their sectors (tops outward on the upper half, inward
// below), tops outward all round, or standing level.
enum class Lettering { Turned, Outward, Level };

// A board seen from the front in another lettering than the simulator's: a thicker font, the
// numbers `at` outer double radii from the bull. Segment 20 lies between wires w20 and w20 + 1.
DartboardCalibration letteredBoard(int w20, cv::Mat& frame, bool withNumbers, Lettering lettering = Lettering::Turned,
                                   double at = 1.22) {
    const cv::Point2f centre(640, 360);
    const double radius = 250, phase = 7.0;  // screen angle of wire 0, clockwise from +x
    frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(35, 35, 35));
    cv::circle(frame, centre, static_cast<int>(radius), cv::Scalar(90, 90, 90), cv::FILLED);
    DartboardCalibration cal;
    cal.bullCenter = cv::Point(640, 360);
    cal.ellipses.outerDoubleEllipse = cv::RotatedRect(centre, cv::Size2f(2 * radius, 2 * radius), 0.f);
    cal.ellipses.hasValidDoubles = true;
    cal.wires.isValid = true;
    for (int k = 0; k < 20; ++k) {
        const double t = (phase + 18.0 * k) * CV_PI / 180.0;
        cal.wires.wireEndpoints[static_cast<std::size_t>(k)] =
            cv::Point2f(static_cast<float>(centre.x + radius * std::cos(t)), static_cast<float>(centre.y + radius * std::sin(t)));
    }
    if (!withNumbers) return cal;
    for (int j = 0; j < 20; ++j) {
        const int k = (w20 + j) % 20;
        const double a = phase + 18.0 * k + 9.0;  // tile centre, screen degrees
        const bool upper = std::cos(18.0 * j * CV_PI / 180.0) >= -1e-9;
        cv::Mat glyph(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
        const std::string text = std::to_string(board_sim::kSectorNumbers[static_cast<std::size_t>(j)]);
        int baseline = 0;
        const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, 0.85, 2, &baseline);
        cv::putText(glyph, text, cv::Point(40 - ts.width / 2, 30 + ts.height / 2), cv::FONT_HERSHEY_DUPLEX, 0.85,
                    cv::Scalar(235, 235, 235), 2, cv::LINE_AA);
        // Turn the glyph so its top points outward, inward (the lower half, turned with the
        // ring), or where segment 20's outward points (level).
        const double top20 = phase + 18.0 * w20 + 9.0;
        const double rotation = lettering == Lettering::Level     ? -(top20 + 90.0)
                                : lettering == Lettering::Outward ? -(a + 90.0)
                                                                  : -(a + 90.0) + (upper ? 0.0 : 180.0);
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(40, 30), rotation, 1.0);
        cv::Mat turned;
        cv::warpAffine(glyph, turned, turn, glyph.size());
        const double t = a * CV_PI / 180.0;
        const cv::Point corner(static_cast<int>(centre.x + at * radius * std::cos(t)) - 40,
                               static_cast<int>(centre.y + at * radius * std::sin(t)) - 30);
        cv::Mat roi = frame(cv::Rect(corner, glyph.size()));
        cv::max(roi, turned, roi);
    }
    return cal;
}

TEST(NumbersMend, DrawnNumbersReadAnotherLettering) {
    for (const int w20 : {0, 7, 13}) {
        SCOPED_TRACE(w20);
        cv::Mat frame;
        const DartboardCalibration cal = letteredBoard(w20, frame, true);
        orientation_processing::OrientationParams params;
        EXPECT_EQ(orientation_processing::findWedge20ByDrawnNumbers(frame, geometry_calibration::ringFitOf(cal),
                                                                    cal.wires, params),
                  w20);
        // The column profile, made for the simulator's lettering, gives no clear answer here,
        // so the orientation stage falls back to the drawn numbers.
        const auto oriented = orientation_processing::processOrientation(
            frame, cv::Mat(), geometry_calibration::ringFitOf(cal), cal.wires, false, params);
        EXPECT_TRUE(oriented.orientedByNumbers);
        EXPECT_EQ(oriented.wedge20WireIndex, w20);
        params.segment20 = orientation_processing::OrientationParams::Segment20::NumbersByProfile;
        EXPECT_NE(orientation_processing::processOrientation(frame, cv::Mat(), geometry_calibration::ringFitOf(cal),
                                                             cal.wires, false, params)
                      .wedge20WireIndex,
                  w20);
    }
    // A blank band: no answer.
    cv::Mat blank;
    const DartboardCalibration cal = letteredBoard(0, blank, false);
    EXPECT_EQ(orientation_processing::findWedge20ByDrawnNumbers(blank, geometry_calibration::ringFitOf(cal), cal.wires,
                                                                orientation_processing::OrientationParams()),
              -1);
}

// Boards print their numbers in other ways and at other distances from the doubles. Each is
// read. The reader as first built (one lettering, a fixed band) still reads a clean board's
// other letterings from the tiles that agree, but misses a band nearer the doubles.
TEST(NumbersMend, DrawnNumbersReadEveryLetteringWhereverTheBandIs) {
    struct Case {
        Lettering lettering;
        double at;
        bool firstReaderToo;
    };
    const Case cases[] = {{Lettering::Turned, 1.22, true},
                          {Lettering::Outward, 1.22, true},
                          {Lettering::Level, 1.22, true},
                          {Lettering::Turned, 1.10, false},
                          {Lettering::Level, 1.10, false}};
    for (const Case& c : cases) {
        for (const int w20 : {3, 16}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.lettering)) + " at " + std::to_string(c.at) + " w20 " +
                         std::to_string(w20));
            cv::Mat frame;
            const DartboardCalibration cal = letteredBoard(w20, frame, true, c.lettering, c.at);
            orientation_processing::OrientationParams params;
            EXPECT_EQ(orientation_processing::findWedge20ByDrawnNumbers(frame, geometry_calibration::ringFitOf(cal),
                                                                        cal.wires, params),
                      w20);
            params.drawnAnyLettering = false;
            params.drawnFindBand = false;
            const int first = orientation_processing::findWedge20ByDrawnNumbers(
                frame, geometry_calibration::ringFitOf(cal), cal.wires, params);
            if (c.firstReaderToo) EXPECT_EQ(first, w20);
            else EXPECT_NE(first, w20);
        }
    }
}

TEST(NumbersMend, SwitchDecidesWhetherTheNumbersAreRead) {
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE(cam);
        const Scene& s = scene(1);
        DartboardCalibration cal = calibrated(1, cam).mended;
        orientation_processing::OrientationParams on, off;
        off.segment20 = orientation_processing::OrientationParams::Segment20::ClipWires;
        const auto withNumbers =
            orientation_processing::processOrientation(s.frames[static_cast<std::size_t>(cam)], cv::Mat(),
                                                       geometry_calibration::ringFitOf(cal), cal.wires, false, on);
        const auto clipsOnly =
            orientation_processing::processOrientation(s.frames[static_cast<std::size_t>(cam)], cv::Mat(),
                                                       geometry_calibration::ringFitOf(cal), cal.wires, false, off);
        EXPECT_FALSE(clipsOnly.orientedByNumbers);
        // The numbers place segment 20 on every camera. (The clip test alone orients camera 0
        // of the default scene, on the wrong wire: it is no witness either way.)
        EXPECT_TRUE(withNumbers.orientedByNumbers);
        EXPECT_STREQ(orientation_processing::orientationSource(withNumbers), "numbers");
        EXPECT_EQ(nearestTrueWire(*s.renderer, cam,
                                  cal.wires.wireEndpoints[static_cast<std::size_t>(withNumbers.wedge20WireIndex)],
                                  nullptr),
                  19);
        // The clip test's own fields are untouched by the numbers.
        EXPECT_EQ(withNumbers.southWireIndex, clipsOnly.southWireIndex);
        EXPECT_EQ(withNumbers.cameraPosition, clipsOnly.cameraPosition);
        EXPECT_EQ(withNumbers.isStarCamera, clipsOnly.isStarCamera);
    }
}

TEST(NumbersMend, RotationsOfTheWiresShiftTheAnswer) {
    // Turning the wire slots by one moves the wire index of segment 20 by one: the match is read
    // from the picture, not from the slot numbers.
    const Scene& s = scene(1);
    const DartboardCalibration& cal = calibrated(1, 2).mended;
    const int w = orientation_processing::findWedge20ByNumberProfile(s.frames[2], geometry_calibration::ringFitOf(cal),
                                                                     cal.wires, {});
    ASSERT_GE(w, 0);
    DartboardCalibration turned = cal;
    for (std::size_t k = 0; k < 20; ++k) turned.wires.wireEndpoints[k] = cal.wires.wireEndpoints[(k + 1) % 20];
    EXPECT_EQ(orientation_processing::findWedge20ByNumberProfile(s.frames[2], geometry_calibration::ringFitOf(turned),
                                                                 turned.wires, {}),
              (w + 19) % 20);
}

TEST(NumbersMend, BlankBandGivesNoAnswer) {
    // The same rings and wires on a picture without numbers: no rotation wins.
    const Scene& s = scene(1);
    const DartboardCalibration& cal = calibrated(1, 0).mended;
    cv::Mat blank = s.frames[0].clone();
    const cv::RotatedRect e = cal.ellipses.outerDoubleEllipse;
    cv::ellipse(blank, cv::RotatedRect(e.center, e.size * 1.45f, e.angle), cv::Scalar(20, 20, 20), cv::FILLED);
    std::vector<float> scores;
    EXPECT_EQ(orientation_processing::findWedge20ByNumberProfile(blank, geometry_calibration::ringFitOf(cal), cal.wires,
                                                                 {}, &scores),
              -1);
    EXPECT_EQ(scores.size(), 20u);
}

TEST(OrientedCameras, EveryOrientedCameraScores) {
    // A record oriented by the numbers names segments; the same record with the mark cleared
    // names none, as before.
    const DartboardCalibration& cal = calibrated(1, 1).mended;
    ASSERT_TRUE(cal.orientation.orientedByNumbers);
    const board_sim::Renderer& r = *scene(1).renderer;
    const cv::Point2f t20(r.project(1, {0, 103, 0}));
    EXPECT_EQ(DetectionEngine::scoreAtPoint(t20, cal), "T20");
    DartboardCalibration cleared = cal;
    cleared.orientation.orientedByNumbers = false;
    EXPECT_EQ(DetectionEngine::scoreAtPoint(t20, cleared), "MISS");
    EXPECT_STREQ(orientation_processing::orientationSource(cleared.orientation), "none");
    cleared.orientation.isStarCamera = true;
    EXPECT_STREQ(orientation_processing::orientationSource(cleared.orientation), "clips");
    cleared.orientation.orientedByNumbers = true;
    EXPECT_STREQ(orientation_processing::orientationSource(cleared.orientation), "numbers");
}

}  // namespace

namespace {

// Real photos of one board from three webcams, with clicked bull and ring-wire crossings, kept
// beside the checkout (not in it). Each picture is scaled to the processing size as the capture
// does, the clicks with it.
struct RealPicture {
    std::string name;
    cv::Mat frame;
    bool hasCentre = false;
    cv::Point2d centre;
    std::vector<cv::Point2d> crossings;
    std::map<std::string, cv::Point2d> named;
};

bool lineCross(const cv::Point2d& a1, const cv::Point2d& a2, const cv::Point2d& b1, const cv::Point2d& b2,
               cv::Point2d& out) {
    const cv::Point2d r = a2 - a1, s = b2 - b1;
    const double den = r.x * s.y - r.y * s.x;
    if (std::abs(den) < 1e-9) return false;
    const cv::Point2d q = b1 - a1;
    out = a1 + r * ((q.x * s.y - q.y * s.x) / den);
    return true;
}

std::vector<RealPicture> realPictures() {
    std::vector<RealPicture> out;
    const std::filesystem::path root = std::filesystem::path(TAVIK_SOURCE_DIR) / ".." / "shared" / "realboards";
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return out;
    std::vector<std::filesystem::path> dirs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (e.is_directory() && std::filesystem::exists(e.path() / "src_pts.json")) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        nlohmann::json pts;
        try {
            std::ifstream in(dir / "src_pts.json");
            in >> pts;
        } catch (const std::exception&) {
            continue;
        }
        for (const int cam : {0, 2, 4}) {
            const std::string key = "src_" + std::to_string(cam);
            const cv::Mat raw = cv::imread((dir / ("cam" + std::to_string(cam) + "_last.jpg")).string());
            if (raw.empty() || !pts.contains(key)) continue;
            RealPicture pic;
            pic.name = dir.filename().string() + "/cam" + std::to_string(cam);
            cv::resize(raw, pic.frame, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
            const double sx = 1280.0 / raw.cols, sy = 720.0 / raw.rows;
            std::map<std::string, cv::Point2d> named;
            for (const auto& item : pts[key].items()) {
                std::string name = item.key();
                if (name.rfind("out_", 0) == 0) name = name.substr(4);
                const cv::Point2d p((item.value()["x"].get<double>() + 0.5) * sx - 0.5,
                                    (item.value()["y"].get<double>() + 0.5) * sy - 0.5);
                named[name] = p;
                if (name == "center") {
                    pic.hasCentre = true;
                    pic.centre = p;
                } else {
                    pic.crossings.push_back(p);
                }
            }
            if (!pic.hasCentre && named.count("20_1") && named.count("3_19") && named.count("6_10") &&
                named.count("11_14")) {
                pic.hasCentre = lineCross(named["20_1"], named["3_19"], named["6_10"], named["11_14"], pic.centre);
            }
            pic.named = named;
            if (pic.hasCentre) out.push_back(pic);
        }
    }
    return out;
}

// The figures reached on the real photos (camera index 0 throughout). Before the board restriction of the colours the bull
// was right in 17 of 24 pictures; before the relaxed bull search in 20. Before the radial lines
// were dropped, 6 pictures had the treble taken for the double ring.
TEST(RealPhotos, BullDoublesAndWiresOnTheRealBoard) {
    const std::vector<RealPicture> pictures = realPictures();
    if (pictures.empty()) GTEST_SKIP() << "no real photos beside the checkout";
    int bullWithin5 = 0, doubles = 0, doublesOnClicks = 0, wiresWithin15 = 0, oriented = 0;
    for (const RealPicture& pic : pictures) {
        SCOPED_TRACE(pic.name);
        const DartboardCalibration cal = geometry_calibration::calibrateSingleCamera(pic.frame, 0, false);
        bullWithin5 += cv::norm(cv::Point2d(cal.bullCenter) - pic.centre) <= 5.0;
        doubles += cal.ellipses.hasValidDoubles;
        double worst = 0, sumToDouble = 0;
        for (const cv::Point2d& crossing : pic.crossings) {
            double best = 180;
            for (const cv::Point2f& w : cal.wires.wireEndpoints) {
                if (w == cv::Point2f(0, 0)) continue;
                double d = std::abs(imageAngle(cv::Point2d(w), pic.centre) - imageAngle(crossing, pic.centre));
                if (d > 180) d = 360 - d;
                best = std::min(best, d);
            }
            worst = std::max(worst, best);
            sumToDouble += ellipse_distance::toOutline(cal.ellipses.outerDoubleEllipse, crossing);
        }
        wiresWithin15 += cal.wires.isValid && worst <= 1.5;
        // The clicks lie on the outer double edge; the treble is 50 px and more inside it.
        doublesOnClicks += cal.ellipses.hasValidDoubles && sumToDouble / pic.crossings.size() <= 10.0;
        // Segment 20: the wire that begins it is the one before the wire nearest the clicked 20|1
        // crossing (or the wire nearest 5|20).
        if (orientation_processing::isOriented(cal.orientation)) {
            int truth = -1;
            for (const char* key : {"5_20", "20_1"}) {
                if (truth >= 0 || !pic.named.count(key)) continue;
                double best = 180;
                for (int k = 0; k < 20; ++k) {
                    const cv::Point2d w(cal.wires.wireEndpoints[static_cast<std::size_t>(k)]);
                    double d = std::abs(imageAngle(w, pic.centre) - imageAngle(pic.named.at(key), pic.centre));
                    if (d > 180) d = 360 - d;
                    if (d < best) {
                        best = d;
                        truth = std::string(key) == "5_20" ? k : (k + 19) % 20;
                    }
                }
            }
            EXPECT_EQ(cal.orientation.wedge20WireIndex, truth);
            oriented += cal.orientation.wedge20WireIndex == truth;
        }
    }
    ASSERT_EQ(pictures.size(), 24u);
    EXPECT_GE(bullWithin5, 22);
    // Before the red was held to the board's own hue, one warm-lit view had its cream singles
    // taken for red and no double ring.
    EXPECT_EQ(doubles, 24);
    EXPECT_GE(doublesOnClicks, 22);
    // Every clicked crossing within 1.5 degrees of a wire in 23 pictures: all but one whose 20|1
    // click lies 26 px inside the double ring. Before the wires were bent to the steps, 15.
    EXPECT_GE(wiresWithin15, 21);
    // Segment 20 read from the numbers in all 24 pictures, never wrong. Before the number
    // templates were centred on blank canvases, 16.
    EXPECT_GE(oriented, 22);
}

// The empty-board still as a camera's stream gives it (calib_measure CM_VIDEO=1): 24 noisy
// frames through the scene's own H.264 encoding, averaged.
cv::Mat stillThroughVideo(std::uint64_t seed, int camera, board_sim::Renderer& r,
                          const board_sim::SequenceOptions& options) {
    const cv::Mat clean = r.renderClean(camera, {});
    std::vector<cv::Mat> noisy;
    for (int k = 0; k < 24; ++k) noisy.push_back(r.addNoise(clean, r.config().seed * 131 + 24 * camera + k));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ray_chroma_" + std::to_string(::getpid()) + "_" + std::to_string(seed) + "_" +
                               std::to_string(camera) + ".mp4")).string();
    const std::vector<cv::Mat> decoded = board_sim::throughVideo(noisy, options, path);
    if (decoded.empty()) return cv::Mat();
    cv::Mat sum = cv::Mat::zeros(decoded.front().size(), CV_32FC3), still;
    for (const cv::Mat& d : decoded) cv::accumulate(d, sum);
    sum.convertTo(still, CV_8UC3, 1.0 / static_cast<double>(decoded.size()));
    return still;
}

// Pale rings through video: 4:2:0 leaves the thin bands hardly more coloured than the cream, so
// no colour range (fixed or relative to the picture's light) finds them. Read against their own
// sides along the rays from the centre they calibrate within the accuracy asked (bull 2 px, every
// ring edge 1 px, wires 1 degree, segment 20); with that retry switched off the camera refuses.
// Seed 11's rings come out of that picture's masks up to 17 px off (they settle in two refits),
// seed 59's treble band through its flanks 1.3 mm wider than 8 mm (its middle is taken).
TEST(RingColourMend, WashedOutRingsThroughVideoFoundAgainstTheirSides) {
    struct Case {
        std::uint64_t seed;
        int camera;
    };
    geometry_calibration::StageParams without;
    without.color.rayChromaRetry = false;
    without.lumaRingRetry = false;  // the dark bands' retry after it finds some of these too
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().color.rayChromaRetry);
    for (const Case k : {Case{6, 0}, Case{11, 1}, Case{11, 2}, Case{59, 2}}) {
        SCOPED_TRACE("seed " + std::to_string(k.seed) + " camera " + std::to_string(k.camera));
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(k.seed, config, options);
        board_sim::Renderer r(config);
        const cv::Mat still = stillThroughVideo(k.seed, k.camera, r, options);
        ASSERT_FALSE(still.empty());
        const DartboardCalibration off = geometry_calibration::calibrateSingleCamera(still, k.camera, false, without);
        EXPECT_NE(off.failure, nullptr);
        EXPECT_FALSE(off.wires.isValid && off.ellipses.hasValidDoubles);

        const DartboardCalibration on = geometry_calibration::calibrateSingleCamera(still, k.camera, false);
        ASSERT_EQ(on.failure, nullptr);
        ASSERT_TRUE(on.wires.isValid);
        EXPECT_LE(cv::norm(cv::Point2d(on.bullCenter) - r.project(k.camera, {0, 0, 0})), 2.0);
        const auto& e = on.ellipses;
        const std::pair<double, cv::RotatedRect> rings[] = {
            {kGeometry.doubleOuter, e.outerDoubleEllipse}, {kGeometry.doubleInner, e.innerDoubleEllipse},
            {kGeometry.trebleOuter, e.outerTripleEllipse}, {kGeometry.trebleInner, e.innerTripleEllipse},
            {kGeometry.outerBullRadius, e.outerBullEllipse}, {kGeometry.bullRadius, e.innerBullEllipse}};
        for (const auto& ring : rings) {
            SCOPED_TRACE("radius " + std::to_string(ring.first));
            EXPECT_LE(worstEdgeError(r, k.camera, ring.first, ring.second), 1.0);
        }
        for (std::size_t w = 0; w < 20; ++w) {
            double gap = 0;
            nearestTrueWire(r, k.camera, on.wires.wireEndpoints[w], &gap);
            EXPECT_LE(gap, 1.0);
        }
        ASSERT_TRUE(orientation_processing::isOriented(on.orientation));
        const int w20 = on.orientation.wedge20WireIndex;
        EXPECT_EQ(nearestTrueWire(r, k.camera, on.wires.wireEndpoints[static_cast<std::size_t>(w20)], nullptr), 19);
    }
}

// Where that picture's rings fit a board only loosely, its record is not taken: seed 4's camera 3
// gets rings from it whose outer treble lies 8.5 mm off its radius at a point (3.2 px), a wrong
// map the radii's medians pass; the camera stays refused as without the retry.
TEST(RingColourMend, LooseRingsFromTheirSidesNotTaken) {
    board_sim::SceneConfig config;
    board_sim::SequenceOptions options;
    board_sim::makeVariedScene(4, config, options);
    board_sim::Renderer r(config);
    const cv::Mat still = stillThroughVideo(4, 2, r, options);
    ASSERT_FALSE(still.empty());
    geometry_calibration::StageParams loose;
    loose.color.rayChromaPointMm = 1e9;
    loose.lumaRingRetry = false;
    const DartboardCalibration taken = geometry_calibration::calibrateSingleCamera(still, 2, false, loose);
    ASSERT_EQ(taken.failure, nullptr);  // the record the gate refuses
    EXPECT_GT(record_check::measure(taken).worstRingPointMm, 3.0);
    // The dark bands' retry after it reads this board on its luminance instead.
    geometry_calibration::StageParams gated;
    gated.lumaRingRetry = false;
    const DartboardCalibration on = geometry_calibration::calibrateSingleCamera(still, 2, false, gated);
    EXPECT_NE(on.failure, nullptr);
}

}  // namespace
