#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "board_sim.h"
#include "bull_processing.h"
#include "geometry_calibration.h"
#include "luma_rings.h"
#include "orientation_processing.h"
#include "ring_search.h"

namespace {

struct VariedView {
    board_sim::SceneConfig config;
    cv::Mat frame;
    VariedView(int seed, int cam) {
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(static_cast<std::uint64_t>(seed), config, options);
        frame = board_sim::Renderer(config).render(cam, {}, {}, config.seed);
    }
};

// The true ring's ellipse through its projected points.
cv::RotatedRect trueRing(const board_sim::Renderer& renderer, int cam, double mm) {
    std::vector<cv::Point2f> points;
    for (int a = 0; a < 360; a += 5) {
        const double t = a * CV_PI / 180.0;
        const cv::Point2d p = renderer.project(cam, {mm * std::cos(t), mm * std::sin(t), 0});
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return cv::fitEllipse(points);
}

double worstOff(const board_sim::Renderer& renderer, int cam, double mm, const cv::RotatedRect& e) {
    ellipse_processing::EllipseBoundaryData truth, found;
    truth.outerDoubleEllipse = trueRing(renderer, cam, mm);
    found.outerDoubleEllipse = e;
    return ring_search::largestRingMove(truth, found);
}

bool accepted(const DartboardCalibration& c) {
    return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
           orientation_processing::isOriented(c.orientation) && c.failure == nullptr;
}

// Rings of value about 30 and hardly coloured (the red 0.37, the green 0.34 saturated) in a
// wooden cabinet: no colour try and no chroma edge finds them.
const struct {
    const char* what;
    int seed, cam;
} kDarkRings[] = {
    {"near-black rings in a cabinet, 37 degrees", 41, 0},
    {"near-black rings in a cabinet, 58 degrees", 41, 1},
    {"near-black rings under a dim lamp, 68 degrees", 48, 2},
};

}  // namespace

// The last retry finds such rings as the dark bands across the bright sectors: within the
// accuracy (bull 2 px, ring edges 1 px), where every try before it refuses the board.
TEST(LumaRings, NearBlackRingsCalibrateOnlyWithTheRetry) {
    for (const auto& k : kDarkRings) {
        SCOPED_TRACE(k.what);
        const VariedView view(k.seed, k.cam);
        const board_sim::Renderer renderer(view.config);
        const DartboardCalibration found = geometry_calibration::calibrateSingleCamera(view.frame, k.cam, false);
        ASSERT_TRUE(accepted(found)) << (found.failure ? found.failure : "");
        EXPECT_LE(cv::norm(cv::Point2d(found.bullCenter) - renderer.project(k.cam, {0, 0, 0})), 2.0);
        const auto& e = found.ellipses;
        EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kDoubleOuterMm, e.outerDoubleEllipse), 1.0);
        EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kDoubleInnerMm, e.innerDoubleEllipse), 1.0);
        EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kTrebleOuterMm, e.outerTripleEllipse), 1.0);
        EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kTrebleInnerMm, e.innerTripleEllipse), 1.0);

        geometry_calibration::StageParams without;
        without.lumaRingRetry = false;
        const DartboardCalibration refused = geometry_calibration::calibrateSingleCamera(view.frame, k.cam, false, without);
        EXPECT_FALSE(accepted(refused));
        EXPECT_NE(refused.failure, nullptr);
    }
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().lumaRingRetry);
}

// Pictures without a board: a blank one, dark rings on a bright disc with no sectors, and
// twenty sectors with no rings. None gives rings, and the calibration refuses them with a reason.
TEST(LumaRings, PicturesWithoutABoardStayRefused) {
    const cv::Point centre(640, 360);
    const cv::Mat blank(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat rings(720, 1280, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::circle(rings, centre, 300, cv::Scalar(210, 225, 230), cv::FILLED);
    for (double mm : {board_geometry::kTrebleInnerMm, board_geometry::kDoubleInnerMm}) {
        cv::ellipse(rings, cv::RotatedRect(centre, cv::Size2f(3.4f * static_cast<float>(mm + 4.0), 3.4f * static_cast<float>(mm + 4.0)), 0),
                    cv::Scalar(30, 30, 35), 14);
    }
    cv::Mat sectors(720, 1280, CV_8UC3, cv::Scalar(40, 40, 40));
    for (int s = 0; s < 20; s += 2) {
        cv::ellipse(sectors, centre, cv::Size(300, 300), 0, s * 18.0 - 9.0, s * 18.0 + 9.0, cv::Scalar(210, 225, 230), cv::FILLED);
    }
    const struct {
        const char* what;
        const cv::Mat& picture;
    } cases[] = {{"blank", blank}, {"rings, no sectors", rings}, {"sectors, no rings", sectors}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ellipse_processing::EllipseBoundaryData found;
        cv::Point2d bull;
        EXPECT_FALSE(luma_rings::findDarkRings(k.picture, cv::Point2d(centre), found, bull));
        const DartboardCalibration c = geometry_calibration::calibrateSingleCamera(k.picture, 0, false);
        EXPECT_FALSE(accepted(c));
        ASSERT_NE(c.failure, nullptr);
        // Not a board with dark rings either: no picture here shows one.
        EXPECT_STRNE(c.failure, luma_rings::kDarkRingsRefusal);
    }
}

// The record check's test for rings found so: the true rings' bands are dark across the bright
// sectors; the treble taken for the double, or the doubles half a band in, are not.
TEST(LumaRings, OnlyTheTrueBandsAreDarkAcrossTheBrightSectors) {
    const int cam = 1;
    const VariedView view(41, cam);
    const board_sim::Renderer renderer(view.config);
    const cv::RotatedRect doubles = trueRing(renderer, cam, board_geometry::kDoubleOuterMm);
    const cv::Point2d bull = renderer.project(cam, {0, 0, 0});
    const auto scaled = [&](double mm) {
        return ellipse_processing::concentricRing(doubles, board_geometry::kDoubleOuterMm, mm, bull);
    };
    const struct {
        const char* what;
        cv::RotatedRect ellipse;
        bool dark;
    } cases[] = {
        {"the true doubles", doubles, true},
        {"the treble taken for the double", scaled(board_geometry::kTrebleOuterMm), false},
        {"the doubles half a band in", scaled(board_geometry::kDoubleOuterMm - 4.0), false},
        {"the doubles a band out", scaled(board_geometry::kDoubleOuterMm + 8.0), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(luma_rings::bandsDarkAcrossBrightSectors(view.frame, k.ellipse, bull), k.dark);
    }
}
