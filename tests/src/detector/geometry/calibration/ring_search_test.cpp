#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "board_sim.h"
#include "bull_processing.h"
#include "geometry_calibration.h"
#include "orientation_processing.h"
#include "ring_search.h"

namespace {

// Largest distance from the true ring's points to the ellipse, measured along rays from the
// ellipse's centre.
double worstOff(const board_sim::Renderer& renderer, int cam, double mm, const cv::RotatedRect& e) {
    ellipse_processing::EllipseBoundaryData truth, found;
    std::vector<cv::Point2f> points;
    for (int a = 0; a < 360; a += 5) {
        const double t = a * CV_PI / 180.0;
        const cv::Point2d p = renderer.project(cam, {mm * std::cos(t), mm * std::sin(t), 0});
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    truth.outerDoubleEllipse = cv::fitEllipse(points);
    found.outerDoubleEllipse = e;
    return ring_search::largestRingMove(truth, found);
}

struct VariedView {
    board_sim::SceneConfig config;
    cv::Mat frame;
    explicit VariedView(int seed, int cam) {
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(static_cast<std::uint64_t>(seed), config, options);
        frame = board_sim::Renderer(config).render(cam, {}, {}, config.seed);
    }
};

const struct {
    const char* what;
    int seed, cam;
} kColourless[] = {
    {"dark rings under a ring lamp, 70 degrees", 16, 1},
    {"a board 36 % of the height in a cabinet, 69 degrees", 12, 0},
    {"dark rings, 57 degrees, board 39 % of the height", 24, 2},
};

}  // namespace

// Boards on which neither the fixed nor the relative colour ranges find the double ring: the
// rings come out where the chroma changes at the board's ring radii, from where the sector
// edges meet, a few pixels off, or from further off.
TEST(RingSearch, FindsTheRingsWhereNoColourRangeDoesAndNothingElsewhere) {
    for (const auto& k : kColourless) {
        SCOPED_TRACE(k.what);
        const VariedView view(k.seed, k.cam);
        const board_sim::Renderer renderer(view.config);
        const cv::Point2d truth = renderer.project(k.cam, {0, 0, 0});
        cv::Point2d lines;
        ASSERT_TRUE(bull_processing::findBullBySectorLines(view.frame, lines));
        for (const cv::Point2d& start : {lines, truth + cv::Point2d(6, -5)}) {
            ellipse_processing::EllipseBoundaryData rings;
            cv::Point2d bull;
            ASSERT_TRUE(ring_search::findRingsByEdges(view.frame, start, rings, bull));
            EXPECT_LE(cv::norm(bull - truth), 2.0);
            // Within the 2 px the refit may move them: a wrong ring is a band (8 mm) or more off.
            EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kDoubleOuterMm, rings.outerDoubleEllipse), 2.0);
            EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kDoubleInnerMm, rings.innerDoubleEllipse), 2.0);
            EXPECT_LE(worstOff(renderer, k.cam, board_geometry::kTrebleOuterMm, rings.outerTripleEllipse), 2.0);
        }
    }

    // Concentric rings of one colour (no red-green alternation), and a blank picture: no board.
    cv::Mat target(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    for (double mm : board_geometry::kRingEdgesMm) {
        cv::ellipse(target, cv::RotatedRect({640, 360}, cv::Size2f(2.0f * mm, 1.6f * mm), 0), cv::Scalar(30, 30, 200), 5);
    }
    for (const cv::Mat& picture : {target, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128))}) {
        ellipse_processing::EllipseBoundaryData rings;
        cv::Point2d bull;
        EXPECT_FALSE(ring_search::findRingsByEdges(picture, {640, 360}, rings, bull));
    }
}

// The calibration takes those rings as its last retry; as first written it refuses those boards.
TEST(RingSearch, TheLastRetryCalibratesBoardsTheColoursMiss) {
    const VariedView view(kColourless[0].seed, kColourless[0].cam);
    const auto accepted = [](const DartboardCalibration& c) {
        return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
               orientation_processing::isOriented(c.orientation) && c.failure == nullptr;
    };
    EXPECT_TRUE(accepted(geometry_calibration::calibrateSingleCamera(view.frame, kColourless[0].cam, false)));
    geometry_calibration::StageParams without;
    without.ringSearchRetry = false;
    without.lumaRingRetry = false;  // which finds these dark rings too, on their luminance
    const DartboardCalibration refused = geometry_calibration::calibrateSingleCamera(view.frame, kColourless[0].cam, false, without);
    EXPECT_FALSE(accepted(refused));
    EXPECT_NE(refused.failure, nullptr);
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().ringSearchRetry);
}

// The record check's red-green test: the doubles where they are alternate in step; doubles
// that mix the double and treble bands, or the treble taken for the double, do not.
TEST(RingSearch, OnlyTheRightDoublesAlternateRedAndGreenInStep) {
    const VariedView view(30, 2);  // pale rings, the board 94 % of the height
    const board_sim::Renderer renderer(view.config);
    std::vector<cv::Point2f> points;
    for (int a = 0; a < 360; a += 5) {
        const double t = a * CV_PI / 180.0;
        const cv::Point2d p = renderer.project(2, {170.0 * std::cos(t), 170.0 * std::sin(t), 0});
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    const cv::RotatedRect doubles = cv::fitEllipse(points);
    const cv::Point2d bull = renderer.project(2, {0, 0, 0});
    // The band gap at the top of the picture: where the treble lies above the bull.
    const cv::Point2d trebleTop = renderer.project(2, {0, 103.0, 0}), doubleTop = renderer.project(2, {0, 166.0, 0});
    const cv::Point2f down(0.f, static_cast<float>(std::abs(doubleTop.y - trebleTop.y)));
    const float scale = static_cast<float>(board_geometry::kTrebleOuterMm / board_geometry::kDoubleOuterMm);
    const struct {
        const char* what;
        cv::RotatedRect ellipse;
        bool alternates;
    } cases[] = {
        {"the true doubles", doubles, true},
        {"doubles at the treble on one side", cv::RotatedRect(doubles.center + down * 0.5f, doubles.size - cv::Size2f(0.f, down.y), doubles.angle), false},
        {"the treble taken for the double", cv::RotatedRect(doubles.center, doubles.size * scale, doubles.angle), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ring_search::bandsAlternate(view.frame, k.ellipse, bull, ring_search::RingSearchParams()), k.alternates);
    }
}

// Dark rings (value 41) under a cold light, where cream looks about as coloured as the rings:
// the search finds them, but its refit finds their edges only with the light's cast taken out
// of the colours.
TEST(RingSearch, RingsUnderATintedLightCalibrateWithTheCastTakenOut) {
    const int cam = 0;
    const VariedView view(29, cam);
    const board_sim::Renderer renderer(view.config);
    const auto accepted = [](const DartboardCalibration& c) {
        return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
               orientation_processing::isOriented(c.orientation) && c.failure == nullptr;
    };
    const DartboardCalibration found = geometry_calibration::calibrateSingleCamera(view.frame, cam, false);
    ASSERT_TRUE(accepted(found));
    EXPECT_LE(cv::norm(cv::Point2d(found.bullCenter) - renderer.project(cam, {0, 0, 0})), 1.0);
    EXPECT_LE(worstOff(renderer, cam, board_geometry::kDoubleOuterMm, found.ellipses.outerDoubleEllipse), 1.0);
    EXPECT_LE(worstOff(renderer, cam, board_geometry::kDoubleInnerMm, found.ellipses.innerDoubleEllipse), 1.0);
    EXPECT_LE(worstOff(renderer, cam, board_geometry::kTrebleOuterMm, found.ellipses.outerTripleEllipse), 1.0);

    geometry_calibration::StageParams without;
    without.ringSearch.castOut = false;
    // The later retry on the rings' colour against their sides finds them another way.
    without.color.rayChromaRetry = false;
    const DartboardCalibration refused = geometry_calibration::calibrateSingleCamera(view.frame, cam, false, without);
    EXPECT_FALSE(accepted(refused));
    EXPECT_NE(refused.failure, nullptr);
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().ringSearch.castOut);
}

// A record's ring edges stand on the picture when a refit there leaves them within the accuracy
// asked of a ring edge (1 px): the true rings do, rings a few pixels off do not, and a picture
// without edges cannot refuse them.
TEST(RingSearch, RingsStandOnThePictureOnlyWhereItsEdgesPutThem) {
    const board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    const int cam = 1;
    const cv::Mat frame = renderer.render(cam, {}, {}, config.seed);
    const cv::Mat blank(frame.size(), frame.type(), cv::Scalar(128, 128, 128));
    ellipse_processing::EllipseBoundaryData truth;
    truth.outerDoubleEllipse = renderer.ringEllipse(cam, board_geometry::kDoubleOuterMm);
    truth.innerDoubleEllipse = renderer.ringEllipse(cam, board_geometry::kDoubleInnerMm);
    truth.outerTripleEllipse = renderer.ringEllipse(cam, board_geometry::kTrebleOuterMm);
    truth.innerTripleEllipse = renderer.ringEllipse(cam, board_geometry::kTrebleInnerMm);
    truth.outerBullEllipse = renderer.ringEllipse(cam, board_geometry::kOuterBullMm);
    truth.innerBullEllipse = renderer.ringEllipse(cam, board_geometry::kInnerBullMm);
    truth.hasValidDoubles = truth.hasValidTriples = truth.hasValidBulls = true;
    const cv::Point2d b = renderer.project(cam, {0, 0, 0});
    const cv::Point bull(cvRound(b.x), cvRound(b.y));
    const auto grown = [&](double px) {
        ellipse_processing::EllipseBoundaryData d = truth;
        for (cv::RotatedRect* e : {&d.outerDoubleEllipse, &d.innerDoubleEllipse}) {
            e->size.width += static_cast<float>(2 * px);
            e->size.height += static_cast<float>(2 * px);
        }
        return d;
    };
    const struct {
        const char* what;
        ellipse_processing::EllipseBoundaryData rings;
        const cv::Mat* picture;
        bool stand;
    } cases[] = {
        {"the true rings", truth, &frame, true},
        {"the doubles 0.3 px out", grown(0.3), &frame, true},
        {"the doubles 2.5 px out", grown(2.5), &frame, false},
        {"the doubles 2.5 px out on a picture without edges", grown(2.5), &blank, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ring_search::ringsStandOn(*k.picture, k.rings, bull, ellipse_processing::EllipseParams(), 1.0), k.stand);
    }
    EXPECT_FALSE(std::isfinite(geometry_calibration::StageParams::asWritten().check.pictureAgreementPx));
}

namespace {

// The empty board as the service gets it from a camera's stream: 24 noisy frames through the
// scene's own H.264 encoding, averaged (as calib_measure's CM_VIDEO=1 makes it).
cv::Mat throughTheStream(board_sim::Renderer& renderer, const board_sim::SceneConfig& config,
                         const board_sim::SequenceOptions& options, int cam) {
    const cv::Mat clean = renderer.renderClean(cam, {});
    std::vector<cv::Mat> noisy;
    for (int k = 0; k < 24; ++k) noisy.push_back(renderer.addNoise(clean, config.seed * 131 + 24 * cam + k));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ring_search_test_" + std::to_string(::getpid()) + "_" + std::to_string(cam) + ".mp4"))
                                 .string();
    const std::vector<cv::Mat> decoded = board_sim::throughVideo(noisy, options, path);
    if (decoded.empty()) return cv::Mat();
    cv::Mat sum = cv::Mat::zeros(decoded.front().size(), CV_32FC3);
    for (const cv::Mat& d : decoded) cv::accumulate(d, sum);
    cv::Mat still;
    sum.convertTo(still, CV_8UC3, 1.0 / static_cast<double>(decoded.size()));
    return still;
}

}  // namespace

// Low cameras through the stream (20 to 30 degrees above the board): the search's rings lie a
// few pixels off, and the bull is drawn a few pixels high with H.264 smearing its colours. Each
// view calibrates within the accuracy with every correction on and is refused (never a wrong map)
// with any correction it needs switched off: a plain refit that settles after a move of several
// pixels (plainSettles), the refit on the four band edges alone as the last try for a bull that
// no refit bears out (bandsVouchLast), the rays' runner-ups in the search (otherGuesses).
TEST(RingSearch, LowViewsThroughTheStreamCalibrate) {
    using Off = void (*)(geometry_calibration::StageParams&);
    const Off settleOff = [](geometry_calibration::StageParams& p) { p.ringSearch.plainSettles = false; };
    const Off guessesOff = [](geometry_calibration::StageParams& p) { p.ringSearch.otherGuesses = false; };
    const Off vouchOff = [](geometry_calibration::StageParams& p) {
        p.ringSearch.plainSettles = false;
        p.ringSearch.bandsVouchLast = false;
    };
    const struct {
        const char* what;
        int seed, cam;
        std::vector<Off> offs;  // each alone refuses the view
    } cases[] = {
        {"22 degrees, board 41 % of the height, k1 -0.08: the bull's edges fail", 28, 1, {vouchOff}},
        {"27 degrees, dark bands, board 54 % of the height: the refit moves 5 px", 30, 0, {settleOff, guessesOff}},
        {"27 degrees, board 61 % of the height: the refit moves 6 px", 69, 0, {settleOff}},
    };
    const auto accepted = [](const DartboardCalibration& c) {
        return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
               orientation_processing::isOriented(c.orientation) && c.failure == nullptr;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(static_cast<std::uint64_t>(k.seed), config, options);
        board_sim::Renderer renderer(config);
        const cv::Mat still = throughTheStream(renderer, config, options, k.cam);
        ASSERT_FALSE(still.empty());
        const DartboardCalibration found = geometry_calibration::calibrateSingleCamera(still, k.cam, false);
        ASSERT_TRUE(accepted(found));
        // The accuracy calib_measure asks: bull 2 px, every ring edge 1 px.
        EXPECT_LE(cv::norm(cv::Point2d(found.bullCenter) - renderer.project(k.cam, {0, 0, 0})), 2.0);
        const auto& e = found.ellipses;
        const std::pair<double, const cv::RotatedRect*> rings[] = {
            {board_geometry::kDoubleOuterMm, &e.outerDoubleEllipse}, {board_geometry::kDoubleInnerMm, &e.innerDoubleEllipse},
            {board_geometry::kTrebleOuterMm, &e.outerTripleEllipse}, {board_geometry::kTrebleInnerMm, &e.innerTripleEllipse},
            {board_geometry::kOuterBullMm, &e.outerBullEllipse},     {board_geometry::kInnerBullMm, &e.innerBullEllipse}};
        for (const auto& r : rings) {
            SCOPED_TRACE(r.first);
            EXPECT_LE(worstOff(renderer, k.cam, r.first, *r.second), 1.0);
        }
        for (const Off off : k.offs) {
            geometry_calibration::StageParams without;
            off(without);
            const DartboardCalibration refused = geometry_calibration::calibrateSingleCamera(still, k.cam, false, without);
            EXPECT_FALSE(accepted(refused));
            EXPECT_NE(refused.failure, nullptr);
        }
    }
    const geometry_calibration::StageParams asWritten = geometry_calibration::StageParams::asWritten();
    EXPECT_FALSE(asWritten.ringSearch.plainSettles);
    EXPECT_FALSE(asWritten.ringSearch.bandsVouchLast);
    EXPECT_FALSE(asWritten.ringSearch.otherGuesses);
}

// A 640x480 webcam, 38 degrees up, with a strong barrel (k1 -0.10): the plain refit of the
// searched rings settles, but 2 px off, where the refit's own lens map bends the rings over 1 px
// off any ellipse. It is refused; counted regardless of the bend it would be a wrong map.
TEST(RingSearch, ASettledRefitOfRingsBentOffEllipsesIsRefused) {
    const int seed = 56, cam = 0;
    board_sim::SceneConfig config;
    board_sim::SequenceOptions options;
    board_sim::makeVariedScene(static_cast<std::uint64_t>(seed), config, options);
    config.width = 640;
    config.height = 480;
    board_sim::Renderer renderer(config);
    cv::Mat still = throughTheStream(renderer, config, options, cam);
    ASSERT_FALSE(still.empty());
    // As the capture hands the service a 640x480 camera's picture: stretched to the processing frame.
    const cv::Size processing(1280, 720);
    cv::resize(still, still, processing, 0, 0, cv::INTER_LINEAR);
    const double sx = 1280.0 / 640.0, sy = 720.0 / 480.0;
    const auto accepted = [](const DartboardCalibration& c) {
        return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
               orientation_processing::isOriented(c.orientation) && c.failure == nullptr;
    };
    const DartboardCalibration refused = geometry_calibration::calibrateOnSquarePixels(still, cam, sx / sy);
    EXPECT_FALSE(accepted(refused));
    geometry_calibration::StageParams anyBend;
    anyBend.ringSearch.plainSettleMaxBendPx = 1e9;
    const DartboardCalibration wrong = geometry_calibration::calibrateOnSquarePixels(still, cam, sx / sy, anyBend);
    ASSERT_TRUE(accepted(wrong));
    // Its worst ring edge against the true ring, both in the stretched frame.
    std::vector<cv::Point2f> truth;
    for (int a = 0; a < 360; a += 5) {
        const double t = a * CV_PI / 180.0;
        const cv::Point2d p = renderer.project(cam, {board_geometry::kTrebleOuterMm * std::cos(t),
                                                     board_geometry::kTrebleOuterMm * std::sin(t), 0});
        truth.emplace_back(static_cast<float>((p.x + 0.5) * sx - 0.5), static_cast<float>((p.y + 0.5) * sy - 0.5));
    }
    ellipse_processing::EllipseBoundaryData t, f;
    t.outerDoubleEllipse = cv::fitEllipse(truth);
    f.outerDoubleEllipse = wrong.ellipses.outerTripleEllipse;
    EXPECT_GT(ring_search::largestRingMove(t, f), 1.0);
}
