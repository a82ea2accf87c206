// The geometry check of a finished record, the reasons given for a picture without rings, the
// colours taken relative to the picture's light, and the calibration of fully varied rendered
// boards: each camera calibrates within the accuracy asked, or refuses with a reason; none hands
// on a wrong map.
#include "record_check.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "color_processing.h"
#include "ellipse_processing.h"
#include "geometry_calibration.h"

namespace {

// The record a perfect calibration would give: every ring and wire from the renderer's truth.
DartboardCalibration exactRecord(const board_sim::Renderer& renderer, int cam) {
    DartboardCalibration c;
    const cv::Point2d bull = renderer.project(cam, {0, 0, 0});
    // The record holds the bull in whole pixels, so even this exact record is up to half a pixel
    // off along each axis.
    c.bullCenter = cv::Point(static_cast<int>(std::lround(bull.x)), static_cast<int>(std::lround(bull.y)));
    auto& e = c.ellipses;
    e.outerDoubleEllipse = renderer.ringEllipse(cam, board_geometry::kDoubleOuterMm);
    e.innerDoubleEllipse = renderer.ringEllipse(cam, board_geometry::kDoubleInnerMm);
    e.outerTripleEllipse = renderer.ringEllipse(cam, board_geometry::kTrebleOuterMm);
    e.innerTripleEllipse = renderer.ringEllipse(cam, board_geometry::kTrebleInnerMm);
    e.outerBullEllipse = renderer.ringEllipse(cam, board_geometry::kOuterBullMm);
    e.innerBullEllipse = renderer.ringEllipse(cam, board_geometry::kInnerBullMm);
    // With the three flags set, each ring group counts as vouched for; a case that wants a group
    // left out has to clear its flag itself.
    e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = true;
    for (int w = 0; w < 20; ++w) {
        const cv::Point2d p = renderer.wirePoint(cam, w, board_geometry::kDoubleOuterMm);
        c.wires.wireEndpoints[static_cast<std::size_t>(w)] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    c.wires.isValid = true;
    return c;
}

// Scales about the ellipse's own centre and keeps its angle. The parameter is a copy, so the
// caller's ellipse is untouched. A factor of 154/162 moves an edge at 162 mm in to about 154 mm.
cv::RotatedRect scaled(cv::RotatedRect e, double s) {
    e.size.width *= static_cast<float>(s);
    e.size.height *= static_cast<float>(s);
    return e;
}

// Each case spoils a fresh exact record, for three cameras, so that one fault at a time decides
// the answer. The exact record comes first and shows that the check does not refuse a good one.
TEST(CalibrationCheck, RefusesRecordsThatDoNotFitTheBoard) {
    const board_sim::SceneConfig config;
    const board_sim::Renderer renderer(config);
    const struct {
        const char* what;
        void (*spoil)(DartboardCalibration&);
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"exact", [](DartboardCalibration&) {}, nullptr},
        {"treble taken for the inner double",
         [](DartboardCalibration& c) { c.ellipses.innerDoubleEllipse = c.ellipses.outerTripleEllipse; }, "Ringarna"},
        {"inner double a band-width in",
         [](DartboardCalibration& c) { c.ellipses.innerDoubleEllipse = scaled(c.ellipses.innerDoubleEllipse, 154.0 / 162.0); },
         "Ringarna"},
        {"doubles taken for the trebles",
         [](DartboardCalibration& c) {
             // The factors, about 1.51 and 1.56, carry the 107 and 99 mm treble edges out to 162
             // and 154 mm, so the treble keeps a plausible band width but sits at the wrong
             // radius.
             c.ellipses.outerTripleEllipse = scaled(c.ellipses.outerTripleEllipse, 162.0 / 107.0);
             c.ellipses.innerTripleEllipse = scaled(c.ellipses.innerTripleEllipse, 154.0 / 99.0);
         },
         "Ringarna"},
        {"trebles not vouched for are not judged",
         [](DartboardCalibration& c) {
             // Half the right size would be a gross misfit; the record passes because the flag
             // cleared below takes the trebles out of the judgement.
             c.ellipses.outerTripleEllipse = scaled(c.ellipses.outerTripleEllipse, 0.5);
             c.ellipses.hasValidTriples = false;
         },
         nullptr},
        {"a wire half a sector off",
         [](DartboardCalibration& c) {
             // The midpoint of two neighbouring ends puts wire 3 about 9 degrees off, half of an
             // 18 degree sector, while the other 19 wires stay right.
             const cv::Point2f a = c.wires.wireEndpoints[3], b = c.wires.wireEndpoints[4];
             c.wires.wireEndpoints[3] = (a + b) * 0.5f;
         },
         "Trådarna"},
        {"an outer double only the bull's edges go with",
         [](DartboardCalibration& c) {
             // An empty ellipse stands for an inner double that was not found. With the trebles
             // not vouched for either, the bull's edges are all that is left to support the outer
             // double, and they are not enough.
             c.ellipses.innerDoubleEllipse = cv::RotatedRect();
             c.ellipses.hasValidTriples = false;
         },
         "bekräftas"},
        {"the inner double alone confirms it",
         [](DartboardCalibration& c) {
             // The counterpart of the case before: the bull's ellipses are emptied and the inner
             // double stays, and that one ring is enough for the record to pass.
             c.ellipses.hasValidTriples = false;
             c.ellipses.outerBullEllipse = c.ellipses.innerBullEllipse = cv::RotatedRect();
         },
         nullptr},
        {"bull outside the doubles",
         [](DartboardCalibration& c) {
             // size.width is a full axis, not a half one, so the bull lands about twice as far out
             // as the ring's edge in that direction.
             c.bullCenter = cv::Point(static_cast<int>(c.ellipses.outerDoubleEllipse.center.x +
                                                       c.ellipses.outerDoubleEllipse.size.width),
                                      c.bullCenter.y);
         },
         "mitt"},
    };
    for (int cam = 0; cam < 3; ++cam) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", camera " + std::to_string(cam));
            DartboardCalibration record = exactRecord(renderer, cam);
            k.spoil(record);
            const char* found = record_check::implausible(record);
            // A null result means the record is accepted. It becomes an empty string because
            // building a std::string from a null pointer is undefined.
            const std::string why = found ? found : "";
            if (!k.reason) {
                EXPECT_EQ(why, "");
            } else {
                // Matches one key word of the Swedish reason, so the rest of the sentence can be
                // reworded without touching the test. Changing the key word itself means changing
                // the table as well.
                EXPECT_NE(why.find(k.reason), std::string::npos) << why;
            }
        }
    }
    // As first written, nothing is refused.
    DartboardCalibration spoilt = exactRecord(renderer, 0);
    // The same fault as the second case above, which the default parameters refuse. With the check
    // parameters of asWritten it must pass.
    spoilt.ellipses.innerDoubleEllipse = spoilt.ellipses.outerTripleEllipse;
    EXPECT_EQ(record_check::implausible(spoilt, geometry_calibration::StageParams::asWritten().check), nullptr);
}

// The bull's own edges against the doubles' scale: a double ring found at the treble, or at a
// lamp round the board, puts the bull far off its size; small misfits of a few pixels do not.
TEST(CalibrationCheck, ABullThatDisagreesWithTheDoublesMakesTheRecordDoubtful) {
    const board_sim::SceneConfig config;
    const board_sim::Renderer renderer(config);
    const struct {
        const char* what;
        void (*spoil)(DartboardCalibration&);
        bool doubtful;
    } cases[] = {
        {"exact", [](DartboardCalibration&) {}, false},
        {"bull a tenth too large", [](DartboardCalibration& c) { c.ellipses.outerBullEllipse = scaled(c.ellipses.outerBullEllipse, 1.1); }, false},
        {"doubles found at the treble",
         [](DartboardCalibration& c) {
             // With the 107 mm treble edge in place of the 170 mm double, the scale shrinks and
             // the bull looks about 1.6 times too large. The 1.1 of the case above is still
             // tolerated, so the limit lies between the two.
             c.ellipses.outerDoubleEllipse = c.ellipses.outerTripleEllipse;
             c.ellipses.innerDoubleEllipse = c.ellipses.innerTripleEllipse;
         },
         true},
        {"doubles found at a lamp round the board",
         [](DartboardCalibration& c) { c.ellipses.outerDoubleEllipse = scaled(c.ellipses.outerDoubleEllipse, 1.5); }, true},
        {"bull's-eye three times its size",
         [](DartboardCalibration& c) { c.ellipses.innerBullEllipse = scaled(c.ellipses.innerBullEllipse, 3.0); }, true},
        {"bulls not vouched for are not judged",
         [](DartboardCalibration& c) {
             // The same factor of 3 makes the record doubtful for the inner bull in the case
             // above; here the cleared flag keeps the bull from being judged.
             c.ellipses.outerBullEllipse = scaled(c.ellipses.outerBullEllipse, 3.0);
             c.ellipses.hasValidBulls = false;
         },
         false},
    };
    for (int cam = 0; cam < 3; ++cam) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", camera " + std::to_string(cam));
            DartboardCalibration record = exactRecord(renderer, cam);
            k.spoil(record);
            // The braces give the default check parameters, under which the test is active.
            EXPECT_EQ(record_check::bullDisagrees(record, {}), k.doubtful);
        }
    }
    DartboardCalibration spoilt = exactRecord(renderer, 0);
    // Three times the size is doubtful under the defaults, as the table shows, so a false answer
    // here comes from the asWritten parameters and not from a mild fault.
    spoilt.ellipses.innerBullEllipse = scaled(spoilt.ellipses.innerBullEllipse, 3.0);
    EXPECT_FALSE(record_check::bullDisagrees(spoilt, geometry_calibration::StageParams::asWritten().check));
}

// A record that passed takes its bull's edges from the doubles, however near its blobs were.
TEST(CalibrationCheck, TheBullsEdgesComeFromTheDoubles) {
    const board_sim::SceneConfig config;
    const board_sim::Renderer renderer(config);
    for (int cam = 0; cam < 3; ++cam) {
        SCOPED_TRACE("camera " + std::to_string(cam));
        const DartboardCalibration exact = exactRecord(renderer, cam);
        DartboardCalibration record = exact;
        // The two edges are spoilt in opposite directions, 15 % too small and 5 % too large, so a
        // repair that merely scaled both by one factor could not mend them.
        record.ellipses.innerBullEllipse = scaled(record.ellipses.innerBullEllipse, 0.85);
        record.ellipses.outerBullEllipse = scaled(record.ellipses.outerBullEllipse, 1.05);
        // The repair changes the record in place and returns a count; with both bull edges
        // replaced it must be at least 2.
        EXPECT_GE(record_check::repairInnerRings(record, {}), 2);
        for (const auto& [found, truth] : {std::pair{record.ellipses.innerBullEllipse, exact.ellipses.innerBullEllipse},
                                           std::pair{record.ellipses.outerBullEllipse, exact.ellipses.outerBullEllipse}}) {
            // Diameters within 1 px: each edge within half a pixel.
            EXPECT_NEAR(found.size.width, truth.size.width, 1.0);
            EXPECT_NEAR(found.size.height, truth.size.height, 1.0);
            EXPECT_LE(cv::norm(found.center - truth.center), 0.5);
        }
        // The stages as written keep what they found.
        DartboardCalibration kept = record;
        // The record is already repaired at this point, so the inner bull is spoilt once more from
        // the exact ellipse. If the next call repaired it, the width compared below would no
        // longer be 0.85 of the true one.
        kept.ellipses.innerBullEllipse = scaled(exact.ellipses.innerBullEllipse, 0.85);
        record_check::repairInnerRings(kept, geometry_calibration::StageParams::asWritten().check);
        EXPECT_FLOAT_EQ(kept.ellipses.innerBullEllipse.size.width, scaled(exact.ellipses.innerBullEllipse, 0.85).size.width);
    }
}

// Trebles refitted on their own colour steps keep their band where the picture put it (a lens
// draws it out from the doubles' map), at its regulation 8 mm about the middle of the two edges;
// a band more than a wire's thickness off 8 mm, or trebles the refit did not bear out, are taken
// from the doubles.
TEST(CalibrationCheck, RefittedTreblesKeepTheirBand) {
    const board_sim::SceneConfig config;
    const board_sim::Renderer renderer(config);
    const struct {
        const char* what;
        bool refitted;
        double outerMm, innerMm;          // where the fitted edges lie
        double wantOuterMm, wantInnerMm;  // where the record's edges must end up
        bool outerFromDoubles, innerFromDoubles;  // at those radii through the doubles' map
    } cases[] = {
        {"drawn out by a lens", true, 108.6, 100.6, 108.6, 100.6, false, false},
        {"outer edge astray by 0.8 mm", true, 107.8, 99.0, 107.4, 99.4, false, false},
        // Each edge on its own again: the inner one lies within the repair's tolerance.
        {"band 2 mm too wide", true, 109.0, 99.0, 107.0, 99.0, true, false},
        {"not refitted", false, 108.6, 100.6, 107.0, 99.0, true, true},
    };
    for (int cam = 0; cam < 3; ++cam) {
        const DartboardCalibration exact = exactRecord(renderer, cam);
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", camera " + std::to_string(cam));
            DartboardCalibration record = exact;
            record.ellipses.outerTripleEllipse = renderer.ringEllipse(cam, k.outerMm);
            record.ellipses.innerTripleEllipse = renderer.ringEllipse(cam, k.innerMm);
            record.ellipses.triplesRefitted = k.refitted;
            record_check::repairInnerRings(record, {});
            for (const auto& [found, mm, fromDoubles] :
                 {std::tuple{record.ellipses.outerTripleEllipse, k.wantOuterMm, k.outerFromDoubles},
                  std::tuple{record.ellipses.innerTripleEllipse, k.wantInnerMm, k.innerFromDoubles}}) {
                const cv::RotatedRect truth =
                    fromDoubles ? ellipse_processing::concentricRing(exact.ellipses.outerDoubleEllipse,
                                                                       board_geometry::kDoubleOuterMm, mm, exact.bullCenter)
                                  : renderer.ringEllipse(cam, mm);
                // Diameters within 0.6 px: each edge within a third of a pixel, a tenth of a millimetre.
                EXPECT_NEAR(found.size.width, truth.size.width, 0.6) << mm;
                EXPECT_NEAR(found.size.height, truth.size.height, 0.6) << mm;
                EXPECT_LE(cv::norm(found.center - truth.center), 0.5) << mm;
            }
        }
    }
    // As first written, the record keeps what it found.
    DartboardCalibration kept = exactRecord(renderer, 0);
    kept.ellipses.outerTripleEllipse = renderer.ringEllipse(0, 109.0);
    kept.ellipses.triplesRefitted = true;
    record_check::repairInnerRings(kept, geometry_calibration::StageParams::asWritten().check);
    EXPECT_FLOAT_EQ(kept.ellipses.outerTripleEllipse.size.width, renderer.ringEllipse(0, 109.0).size.width);
}

// The bull's edges taken from the doubles lie about the board centre's sub-pixel image, not about
// the record's whole-pixel bull: on the default views and varied rigs (lens bend included) each
// edge's centre lands within a fifth of a pixel of the truth, where the whole-pixel bull leaves
// it as far off as the rounding.
TEST(CalibrationCheck, TheBullsEdgesLieAboutTheSubPixelCentre) {
    for (const int seed : {0, 3, 19, 36}) {
        board_sim::SceneConfig config;
        if (seed > 0) {
            board_sim::SequenceOptions options;
            board_sim::makeVariedScene(static_cast<std::uint64_t>(seed), config, options);
        }
        const board_sim::Renderer renderer(config);
        for (int cam = 0; cam < 3; ++cam) {
            SCOPED_TRACE("scene " + std::to_string(seed) + ", camera " + std::to_string(cam));
            const DartboardCalibration exact = exactRecord(renderer, cam);
            const auto centreError = [&](const record_check::CheckParams& params) {
                DartboardCalibration record = exact;
                record.ellipses.innerBullEllipse = scaled(record.ellipses.innerBullEllipse, 0.85);
                record_check::repairInnerRings(record, params);
                return std::max(cv::norm(record.ellipses.innerBullEllipse.center - exact.ellipses.innerBullEllipse.center),
                                cv::norm(record.ellipses.outerBullEllipse.center - exact.ellipses.outerBullEllipse.center));
            };
            record_check::CheckParams wholePixel;
            wholePixel.bullRingsSubPixel = false;
            const double subPixel = centreError({}), rounded = centreError(wholePixel);
            EXPECT_LE(subPixel, 0.2);
            EXPECT_LE(subPixel, rounded + 0.05);
        }
    }
}

TEST(CalibrationCheck, SaysWhyAPictureHasNoRings) {
    // Mid grey is neither too dark nor too bright, so for this picture the coloured share alone
    // picks the reason: 0.0 says that red and green are missing, 0.05 that the double ring was not
    // found.
    const cv::Mat mid(360, 640, CV_8UC3, cv::Scalar(120, 120, 120));
    const struct {
        cv::Mat frame;
        double coloured;
        const char* reason;
    } cases[] = {
        {cv::Mat(360, 640, CV_8UC3, cv::Scalar(20, 22, 25)), 0.0, "för mörk"},
        {cv::Mat(360, 640, CV_8UC3, cv::Scalar(255, 255, 255)), 0.0, "för ljus"},
        {mid, 0.0, "inga röda och gröna"},
        {mid, 0.05, "Dubbelringen hittades inte"},
        {cv::Mat(), 0.0, "Ingen bild"},
    };
    for (const auto& k : cases) {
        const std::string why = record_check::whyNoRings(k.frame, k.coloured);  // never null
        EXPECT_NE(why.find(k.reason), std::string::npos) << why;
    }
}

// Ring patches on a board's black and cream, under the light's cast: after the colours are taken
// relative to the picture's light, the fixed ranges find each patch in its colour and neither
// sector.
TEST(ColorNormalise, RingsOfAnyShadeFallInTheFixedRanges) {
    const struct {
        const char* what;
        cv::Scalar ring;   // BGR
        bool red;
        cv::Vec3d cast;    // BGR gains of the light
    } cases[] = {
        {"dark red, value 40", {12, 14, 40}, true, {1, 1, 1}},
        {"dark green, value 30", {14, 30, 8}, false, {1, 1, 1}},
        {"pale red", {120, 120, 175}, true, {1, 1, 1}},
        {"dark red under warm light", {12, 14, 40}, true, {0.8, 1.0, 1.2}},
        {"ordinary green under cold light", {40, 150, 20}, false, {1.2, 1.0, 0.8}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(170, 205, 220));       // cream
        frame(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(30, 32, 36));  // black
        // Both patches keep 60 px from the border between cream and black at x = 320, so each has
        // a single background around it.
        const cv::Rect onCream(200, 200, 60, 60), onBlack(380, 200, 60, 60);
        frame(onCream).setTo(k.ring);
        frame(onBlack).setTo(k.ring);
        std::vector<cv::Mat> channels;
        cv::split(frame, channels);
        // Depth -1 keeps 8 bits, and convertTo clips instead of wrapping: under the warm light the
        // cream's red becomes 220 * 1.2 = 264, stored as 255. The cast is put on after the patches
        // are drawn, so rings and sectors share it.
        for (int c = 0; c < 3; ++c) channels[static_cast<std::size_t>(c)].convertTo(channels[static_cast<std::size_t>(c)], -1, k.cast[c]);
        cv::merge(channels, frame);

        const cv::Mat normalised = color_processing::normaliseColours(frame);
        ASSERT_EQ(normalised.size(), frame.size());
        cv::Mat red, green;
        color_processing::buildColorMasks(normalised, red, green);
        const cv::Mat& ring = k.red ? red : green;
        const cv::Mat& other = k.red ? green : red;
        for (const cv::Rect& patch : {onCream, onBlack}) {
            // Leaves out an 8 px rim so that the patch's edges cannot decide the result. The 44 by
            // 44 core has 1936 pixels, and more than 1742 of them must be in the ring's own mask.
            const cv::Rect core(patch.x + 8, patch.y + 8, patch.width - 16, patch.height - 16);
            EXPECT_GT(cv::countNonZero(ring(core)), core.area() * 9 / 10);
            EXPECT_EQ(cv::countNonZero(other(core)), 0);
        }
        // The sectors away from the patches stay uncoloured.
        cv::Mat away = (red | green);
        // The blanked squares reach 20 px beyond each patch, which allows for masks that spread a
        // little. Of the 307200 pixels in the picture, fewer than 1536 may then be coloured.
        away(cv::Rect(180, 180, 100, 100)).setTo(0);
        away(cv::Rect(360, 180, 100, 100)).setTo(0);
        EXPECT_LT(cv::countNonZero(away), frame.total() / 200);
    }
}

// A tinted black is as coloured as a ring once divided by its luminance; with the dark anchor
// it is grey again and the rings stay coloured.
TEST(ColorNormalise, TheDarkAnchorTakesTheTintOutOfTheBlackSectors) {
    // Warm light: the cream takes its cast, the black (its own olive tint) much less of it, so
    // the cast taken out of the cream turns the black teal (BGR as in a varied simulator scene).
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(125, 159, 201));       // cream
    // Divided by the cream, the black becomes 0.40, 0.39 and 0.28 in blue, green and red: red
    // falls behind, which is the teal tint.
    frame(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar(50, 62, 57));  // black
    // Rings are a small share of a board's picture, so the chroma stretch is set by the black.
    const cv::Rect redRing(200, 200, 30, 30), greenRing(380, 200, 30, 30);
    frame(redRing).setTo(cv::Scalar(40, 40, 150));
    frame(greenRing).setTo(cv::Scalar(50, 120, 30));
    const cv::Rect black(480, 40, 120, 120);
    for (const bool anchor : {false, true}) {
        SCOPED_TRACE(anchor ? "dark anchor" : "bright anchor only");
        const cv::Mat normalised = color_processing::normaliseColours(frame, anchor);
        cv::Mat hsv;
        cv::cvtColor(normalised(black), hsv, cv::COLOR_BGR2HSV);
        // In 8-bit HSV the saturation runs from 0 to 255, so the limits of 25 and 100 below are
        // about a tenth and two fifths of full colour.
        const double saturation = cv::mean(hsv)[1];
        if (anchor) {
            EXPECT_LT(saturation, 25.0);
        } else {
            // Proves that the scene still shows the tint without the dark anchor; otherwise the
            // limit of 25 could be met without the anchor doing anything.
            EXPECT_GT(saturation, 100.0);  // what the anchor mends
        }
        cv::Mat red, green;
        color_processing::buildColorMasks(normalised, red, green);
        const cv::Rect redCore(redRing.x + 6, redRing.y + 6, 18, 18), greenCore(greenRing.x + 6, greenRing.y + 6, 18, 18);
        // Checked with and without the anchor, since taking out the tint must not cost the rings
        // their colour. The cores are 18 by 18, so more than 291 of 324 pixels must be found.
        EXPECT_GT(cv::countNonZero(red(redCore)), redCore.area() * 9 / 10);
        EXPECT_GT(cv::countNonZero(green(greenCore)), greenCore.area() * 9 / 10);
    }
}

// Accuracy asked of an automatic calibration.
constexpr double kBullPx = 2.0, kRingPx = 1.0, kWireDeg = 1.0;

// Takes the nearest of 1440 points on the ellipse, so the result is never below the true distance.
// With half axes of 200 px the points are about 0.87 px apart, and a point exactly on the curve
// can read up to about 0.44 px.
double ellipseDistance(const cv::Point2d& p, const cv::RotatedRect& e) {
    const double a = e.size.width * 0.5, b = e.size.height * 0.5, th = e.angle * CV_PI / 180.0;
    // An ellipse that was never filled in gets a huge distance and so fails the tolerance. Written
    // as a negation, the test also catches NaN, which a plain a <= 0 would let through.
    if (!(a > 0) || !(b > 0)) return 1e9;
    double best = 1e18;
    for (int i = 0; i < 1440; ++i) {
        const double t = 2 * CV_PI * i / 1440.0;
        best = std::min(best, std::hypot(p.x - (e.center.x + a * std::cos(t) * std::cos(th) - b * std::sin(t) * std::sin(th)),
                                         p.y - (e.center.y + a * std::cos(t) * std::sin(th) + b * std::sin(t) * std::cos(th))));
    }
    return best;
}

// One camera of a fully varied scene per row; `calibrates` marks the rows that must calibrate
// (the others may also refuse, with a reason).
TEST(CalibrationVariedBoards, CalibrateWithinTheAccuracyOrRefuseWithAReason) {
    const struct {
        int seed, cam;
        const char* what;
        bool calibrates;
    } cases[] = {
        {24, 0, "dark rings (value 47), board 88 % of the height", true},
        {20, 1, "pale rings, cold white balance", true},
        {23, 0, "lamp in the picture, warm white balance", true},
        {22, 2, "pale rings, over-exposed (1.9 times), board 45 % of the height", false},
        {16, 0, "20 degrees above the face, dark rings", false},
        {28, 0, "black sectors tinted teal, pale rings", true},
        {21, 2, "a ring lamp round the board, dark rings", true},
        {11, 2, "washed-out rings under a ring lamp, the colour bull lost", true},
        {26, 1, "under-exposed under a lamp, warm light, board 40 % of the height", true},
        {36, 1, "under-exposed, pale rings, 64 degrees; the bull's-eye blob 2 px small", true},
        {16, 1, "dark rings under a ring lamp, 70 degrees: no colour range finds them", true},
        {12, 0, "a board 36 % of the height in a cabinet, 69 degrees", true},
        {8, 0, "dark rings in a cabinet, 53 degrees, board 41 % of the height", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("seed " + std::to_string(k.seed) + " camera " + std::to_string(k.cam) + ": " + k.what);
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        // Fills config from the seed, so it has to run before the renderer is built from that
        // config. The true positions below come from this same renderer.
        board_sim::makeVariedScene(static_cast<std::uint64_t>(k.seed), config, options);
        board_sim::Renderer renderer(config);
        const cv::Mat frame = renderer.render(k.cam, {}, {}, config.seed);
        const DartboardCalibration c = geometry_calibration::calibrateSingleCamera(frame, k.cam, false);
        // The doubles, bulls, wires and orientation must all hold; a record with just some of them
        // counts as a refusal and then needs a reason.
        const bool accepted = c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid &&
                              orientation_processing::isOriented(c.orientation);
        if (k.calibrates) {
            EXPECT_TRUE(accepted) << (c.failure ? c.failure : "");
        }
        if (!accepted) {
            EXPECT_NE(c.failure, nullptr);
            // A refused record has no map to measure. A row that may refuse but was accepted goes
            // on, and is held to the same accuracy as the others.
            continue;
        }
        EXPECT_EQ(c.failure, nullptr);
        const cv::Point2d bull = renderer.project(k.cam, {0, 0, 0});
        // Part of the 2 px is used up by rounding, since bullCenter is in whole pixels: up to
        // about 0.7 px when both axes are half a pixel off.
        EXPECT_LE(cv::norm(cv::Point2d(c.bullCenter) - bull), kBullPx);
        const std::pair<double, cv::RotatedRect> rings[] = {
            {board_geometry::kDoubleOuterMm, c.ellipses.outerDoubleEllipse},
            {board_geometry::kDoubleInnerMm, c.ellipses.innerDoubleEllipse},
            {board_geometry::kTrebleOuterMm, c.ellipses.outerTripleEllipse},
            {board_geometry::kTrebleInnerMm, c.ellipses.innerTripleEllipse},
            {board_geometry::kOuterBullMm, c.ellipses.outerBullEllipse},
            {board_geometry::kInnerBullMm, c.ellipses.innerBullEllipse}};
        for (const auto& ring : rings) {
            double worst = 0;
            for (int a = 0; a < 360; a += 15) {
                const double t = a * CV_PI / 180.0;
                // Projects 24 points of the true ring, 15 degrees apart, and keeps the worst, so
                // an ellipse that fits on one side and drifts on the other still fails.
                worst = std::max(worst, ellipseDistance(renderer.project(k.cam, {ring.first * std::sin(t), ring.first * std::cos(t), 0}),
                                                        ring.second));
            }
            EXPECT_LE(worst, kRingPx) << "ring of " << ring.first << " mm";
        }
        // Each found wire near a true one; the wire where 20 begins is the true wire 19 (between 5 and 20).
        int trueOfW20 = -1;
        for (int k2 = 0; k2 < 20; ++k2) {
            const cv::Point2f e = c.wires.wireEndpoints[static_cast<std::size_t>(k2)];
            // The angle is taken about the true bull, as for the true wires below, so an error in
            // the found bull does not shift the comparison.
            const double ea = std::atan2(e.y - bull.y, e.x - bull.x) * 180.0 / CV_PI;
            double best = 1e9;
            int bestWire = -1;
            for (int w = 0; w < 20; ++w) {
                const cv::Point2d t = renderer.wirePoint(k.cam, w, 170.0);
                double d = std::fmod(std::abs(ea - std::atan2(t.y - bull.y, t.x - bull.x) * 180.0 / CV_PI), 360.0);
                // Takes the shorter way round the circle: 179 and -179 degrees differ by 358 at
                // first, which becomes 2.
                d = std::min(d, 360.0 - d);
                if (d < best) {
                    best = d;
                    bestWire = w;
                }
            }
            // Sectors are 18 degrees wide on the board, so 1 degree leaves little doubt about
            // which true wire is meant.
            EXPECT_LE(best, kWireDeg) << "wire " << k2;
            if (k2 == c.orientation.wedge20WireIndex) trueOfW20 = bestWire;
        }
        // Wires can all be accurate and the numbering still be turned by a sector; this catches
        // that. It also fails if wedge20WireIndex is outside 0 to 19, because trueOfW20 then stays
        // at -1.
        EXPECT_EQ(trueOfW20, 19);
    }
}

}  // namespace

// Where the joint ring fit's lens map holds for the record, the bull's edges are drawn through it:
// on varied rendered views with the lens's bend they stand no further off the true edges than
// those drawn from the outer double ellipse alone, and within a third of a pixel.
TEST(CalibrationCheck, TheBullsEdgesThroughTheLensMap) {
    const struct {
        int seed, cam;
    } cases[] = {{3, 0}, {19, 1}, {24, 0}, {28, 0}, {36, 0}};
    int throughLens = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE("seed " + std::to_string(k.seed) + " camera " + std::to_string(k.cam));
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(static_cast<std::uint64_t>(k.seed), config, options);
        board_sim::Renderer renderer(config);
        const cv::Mat frame = renderer.render(k.cam, {}, {}, config.seed);
        const DartboardCalibration c = geometry_calibration::calibrateSingleCamera(frame, k.cam, false);
        if (c.failure || !c.ellipses.lens.holdsFor(c.ellipses.outerDoubleEllipse)) continue;
        ++throughLens;
        const auto worstBullEdge = [&](const DartboardCalibration& record) {
            double worst = 0;
            for (const auto& [mm, e] : {std::pair{board_geometry::kOuterBullMm, record.ellipses.outerBullEllipse},
                                        std::pair{board_geometry::kInnerBullMm, record.ellipses.innerBullEllipse}}) {
                for (int a = 0; a < 360; a += 15) {
                    const double t = a * CV_PI / 180.0;
                    worst = std::max(worst, ellipseDistance(renderer.project(k.cam, {mm * std::sin(t), mm * std::cos(t), 0}), e));
                }
            }
            return worst;
        };
        DartboardCalibration plain = c;
        record_check::CheckParams off;
        off.bullThroughLens = false;
        record_check::repairInnerRings(plain, off);
        const double on = worstBullEdge(c);
        // Measured 0.04 to 0.24 px through the map, 0.04 to 0.39 px from the outer double alone.
        EXPECT_LE(on, 0.3);
        EXPECT_LE(on, worstBullEdge(plain) + 0.05);
    }
    EXPECT_GE(throughLens, 2);
    EXPECT_FALSE(geometry_calibration::StageParams::asWritten().check.bullThroughLens);
}
