// calib_measure: runs the ring calibration stages on pictures with known points and prints how
// far the found bull and the outer double ellipse lie from them.
//
//   calib_measure --real DIR [--overlay OUTDIR]   photos: DIR/<snapshot>/camN_last.jpg + src_pts.json
//   calib_measure --sim [--overlay OUTDIR]        the simulator's three default views
//   --hand (with --real)                          calibration by hand from the four clicked crossings alone
//   --debug                                       the stages also write their debug pictures
//   --pictures                                    the calibration driver's pictures of the simulator's views
//   --seeds N                                     default scene plus varied simulator scenes
//   --varied N [--first S]                        fully varied scenes S..S+N-1 (board, room, light, cameras);
//                                                 CM_STILLS=DIR keeps their rendered stills for later runs,
//                                                 CM_RAYCHROMA=DIR writes the pictures the rings' colour
//                                                 against their sides gives (_find, _flanks)
//   CM_SEED=N (with --seeds) one scene only; CM_OFF=lines,band,ways,relax,join,profile,drawn,bend,hue
//   switches those corrections off (also check,retry: the geometry check and the colour retry); CM_MENDED=1 (with --real --wires) every correction on.
//
// Each picture is scaled to the processing size as the capture does at zoom 1 (the whole frame,
// bilinear), and the clicked points with it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bull_processing.h"
#include "color_processing.h"
#include "concurrent.h"
#include "detection_engine.h"
#include "geometry_calibration.h"
#include "hand_figures.h"
#include "ellipse_processing.h"
#include "mask_processing.h"
#include "record_check.h"
#include "ring_search.h"
#include "roi_processing.h"
#include "wire_figures.h"

#ifdef TAVIK_HAVE_BOARD_SIM
#include "board_sim.h"
#endif

namespace fs = std::filesystem;

namespace {

// Pixel figures in the printouts refer to this frame, so errors from photos of different sizes can
// be compared. Width and height are scaled separately: a 4:3 photo is stretched, and its clicked
// points must be scaled by the same two factors.
const int kWidth = 1280;
const int kHeight = 720;

// --wires: also the wire, clip-wire and orientation figures of the full calibration.
bool wireFigures = false;
// Tested before wireFigures in runReal, and the photo loop moves on right after the hand figures.
// With both flags given, real photos therefore get neither the stage report, the wire figures nor
// an overlay.
bool handFigures = false;  // --hand: only the figures of calibration by hand

// One view together with its truth, both in processing-frame pixels. The centre means something
// only while hasCentre is true. The crossings are measured against the outer double ellipse alone,
// so a point on another ring must not be put among them.
struct Picture {
    std::string name;
    cv::Mat frame;                     // already at the processing size
    bool hasCentre = false;
    bool centreDerived = false;        // from the two diagonals through opposite crossings
    cv::Point2d centre;
    std::vector<std::pair<std::string, cv::Point2d>> crossings;  // on the outer double ring
};

// What the ring stages handed on, not the finished calibration record: runStages fills it from the
// driver's intermediates. The bull is a whole pixel, while the truth it is compared with has
// fractions.
struct Result {
    cv::Mat redGreen;
    mask_processing::MaskBundle masks;
    cv::Point bull;
    ellipse_processing::EllipseBoundaryData ellipses;
    double millis = 0;
};

// Like the flags beside it, set while main reads the arguments and only read afterwards, which is
// why the concurrent calibrations in runVaried can read it without a lock. runSeeds and runVideos
// pass false to the driver instead of this flag.
bool debugStages = false;  // --debug: the stages write their pictures below debug_frames
// Selects the StageParams::asWritten() record in runStages, runSeeds, runVaried and runVideos.
// runPictures hands the driver no parameter record, so the flag does not reach it.
bool asWritten = false;    // --as-written: every mend switched off
// Read in runStages alone, so it changes --real and --sim but has no effect on --seeds, --varied
// or --videos.
bool undilatedRings = false;  // --undilated-rings: ring masks without the final dilation
// Read in runStages and runSeeds. It acts only where the parameters ask for Refined edges.
bool coarseRings = false;     // --coarse-rings: ring edges as the masks give them, not refitted

// The product's driver with its own parameter records (--as-written: the stages as first
// written); the figures are the ring stages' as its first pass handed them on.
Result runStages(const cv::Mat& frame, int camera) {
    // The clock covers the whole driver call, including the writing of debug pictures, so times
    // taken with --debug are not comparable with those taken without.
    const auto start = std::chrono::steady_clock::now();
    geometry_calibration::StageParams params =
        asWritten ? geometry_calibration::StageParams::asWritten() : geometry_calibration::StageParams();
    params.mask.keepRingEdges = undilatedRings;
    // Steps down from Refined alone. A parameter record that already names another edge method, as
    // a different preset may, keeps it.
    if (coarseRings && params.ellipse.edges == ellipse_processing::EllipseParams::Edges::Refined) {
        params.ellipse.edges = ellipse_processing::EllipseParams::Edges::OuterFromInner;
    }
    geometry_calibration::StageIntermediates seen;
    // The returned record is dropped on purpose: the figures come from what the driver leaves in
    // seen, so they describe the ring stages and not what later steps made of them.
    geometry_calibration::calibrateSingleCamera(frame, camera, debugStages, params, &seen);
    Result r;
    r.redGreen = seen.redGreen;
    r.masks = seen.masks;
    r.bull = seen.rings.bull;
    r.ellipses = seen.rings.ellipses;
    r.millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Turns the point by minus the ellipse's angle into the ellipse's own axes and applies the ellipse
// equation there. For centre (100,100), size 40x20 and angle 90, the point (100,115) gives u = 15,
// v = 0 and 225/400 = 0.56, which is inside. A point on the outline counts as inside; an ellipse
// without size contains nothing.
bool inside(const cv::Point2d& p, const cv::RotatedRect& e) {
    const double a = e.size.width * 0.5, b = e.size.height * 0.5;
    if (a <= 0 || b <= 0) return false;
    const double t = -e.angle * CV_PI / 180.0;
    const double dx = p.x - e.center.x, dy = p.y - e.center.y;
    const double u = dx * std::cos(t) - dy * std::sin(t), v = dx * std::sin(t) + dy * std::cos(t);
    return u * u / (a * a) + v * v / (b * b) <= 1.0;
}

// Distance from a point to the ellipse outline (negative inside), by dense sampling.
double ellipseDistance(const cv::Point2d& p, const cv::RotatedRect& e) {
    const double a = e.size.width * 0.5, b = e.size.height * 0.5;
    // NaN marks a ring that has no ellipse. It spreads through sums and makes comparisons false,
    // so callers that count or take a maximum have to test for it first.
    if (a <= 0 || b <= 0) return NAN;
    const double th = e.angle * CV_PI / 180.0;
    double best = 1e18;
    // 7200 steps are 0.05 degrees of the ellipse parameter each. With a half axis of 400 px,
    // neighbouring samples lie at most 0.35 px apart, so a point exactly on the outline can read
    // up to about 0.17 px. Fewer steps would blur the 1 px limits used further down.
    for (int i = 0; i < 7200; ++i) {
        const double t = 2 * CV_PI * i / 7200.0;
        const double x = e.center.x + a * std::cos(t) * std::cos(th) - b * std::sin(t) * std::sin(th);
        const double y = e.center.y + a * std::cos(t) * std::sin(th) + b * std::sin(t) * std::cos(th);
        best = std::min(best, std::hypot(p.x - x, p.y - y));
    }
    // The search yields a plain distance, and the sign is added afterwards from the ellipse
    // equation. Callers that want the size of the error take the absolute value; those that look
    // for a systematic shift average the signed one.
    return inside(p, e) ? -best : best;
}

// Treats both pairs as endless lines, not segments. For (0,0)-(4,4) and (0,4)-(4,0), den = -32 and
// t = -16/-32 = 0.5, which gives (2,2). Parallel lines, or a pair of identical points, return
// false and leave out untouched.
bool lineIntersection(cv::Point2d a1, cv::Point2d a2, cv::Point2d b1, cv::Point2d b2, cv::Point2d& out) {
    const cv::Point2d r = a2 - a1, s = b2 - b1;
    const double den = r.x * s.y - r.y * s.x;
    if (std::abs(den) < 1e-9) return false;
    const cv::Point2d q = b1 - a1;
    const double t = (q.x * s.y - q.y * s.x) / den;
    out = a1 + r * t;
    return true;
}

void drawOverlay(const Picture& pic, const Result& r, const std::string& dir) {
    cv::Mat out = pic.frame.clone();
    const auto& e = r.ellipses;
    // Rings that were not found have ellipses without size, and these are skipped. Colours are
    // BGR: magenta for the outer edge of a ring, cyan for the inner edge.
    auto draw = [&out](const cv::RotatedRect& el, const cv::Scalar& c) {
        if (el.size.width > 0 && el.size.height > 0) cv::ellipse(out, el, c, 1, cv::LINE_AA);
    };
    draw(e.outerDoubleEllipse, {255, 0, 255});
    draw(e.innerDoubleEllipse, {255, 255, 0});
    draw(e.outerTripleEllipse, {255, 0, 255});
    draw(e.innerTripleEllipse, {255, 255, 0});
    draw(e.outerBullEllipse, {255, 0, 255});
    draw(e.innerBullEllipse, {255, 255, 0});
    cv::drawMarker(out, r.bull, {0, 255, 255}, cv::MARKER_CROSS, 14, 2);
    if (pic.hasCentre) cv::drawMarker(out, pic.centre, {255, 255, 255}, cv::MARKER_TILTED_CROSS, 14, 2);
    for (const auto& c : pic.crossings) cv::circle(out, c.second, 4, {255, 255, 255}, 2);
    fs::create_directories(dir);
    std::string file = pic.name;
    // Picture names hold a slash, as in "snapshot/cam0". Left in place it would point into a
    // subfolder that create_directories(dir) has not made, and imwrite would not create it.
    std::replace(file.begin(), file.end(), '/', '_');
    cv::imwrite(dir + "/" + file + ".png", out);
    // The intermediate pictures beside it, for looking at what a stage saw.
    cv::Mat grid(r.redGreen.rows, r.redGreen.cols * 2, CV_8UC3, cv::Scalar(0, 0, 0));
    // The left half is the colour stage's picture and the right half the masks. copyTo writes into
    // a view of grid, so the source must have the size of that view and its type, CV_8UC3.
    r.redGreen.copyTo(grid(cv::Rect(0, 0, r.redGreen.cols, r.redGreen.rows)));
    cv::Mat masks(r.redGreen.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    // The order decides what is seen where masks overlap, since each setTo paints over the earlier
    // ones. The full mask goes first as grey background, and the inner bull last so that the outer
    // bull's mask cannot cover it.
    masks.setTo(cv::Scalar(80, 80, 80), r.masks.fullMask);
    masks.setTo(cv::Scalar(255, 0, 255), r.masks.doublesMask);
    masks.setTo(cv::Scalar(255, 255, 0), r.masks.triplesMask);
    masks.setTo(cv::Scalar(0, 255, 255), r.masks.outerBullMask);
    masks.setTo(cv::Scalar(0, 0, 255), r.masks.bullMask);
    masks.copyTo(grid(cv::Rect(r.redGreen.cols, 0, r.redGreen.cols, r.redGreen.rows)));
    cv::resize(grid, grid, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::imwrite(dir + "/" + file + "_stages.png", grid);
}

void report(const Picture& pic, const Result& r) {
    const auto& e = r.ellipses;
    std::printf("%-28s", pic.name.c_str());
    if (pic.hasCentre) {
        // The star warns that the truth itself was computed from crossings and not clicked. As the
        // found bull is a whole pixel, even the nearest possible one can read up to about 0.7 px
        // here.
        std::printf(" bull %6.1f%s", cv::norm(cv::Point2d(r.bull) - pic.centre), pic.centreDerived ? "*" : " ");
        cv::Point2d lines;
        // A second bull estimate made from the frame alone, independent of the ring stages'
        // result. Printed beside the first, it shows whether a bad bull comes from the picture or
        // from the rings.
        if (bull_processing::findBullBySectorLines(pic.frame, lines)) {
            std::printf(" lines %5.1f", cv::norm(lines - pic.centre));
        } else {
            std::printf(" lines  none");
        }
    } else {
        std::printf(" bull    n/a ");
    }
    std::printf(" D%d T%d B%d pts %3d |", e.hasValidDoubles, e.hasValidTriples, e.hasValidBulls,
                e.validOuterPoints);
    double sumAbs = 0;
    int n = 0;
    for (const auto& c : pic.crossings) {
        const double d = ellipseDistance(c.second, e.outerDoubleEllipse);
        std::printf(" %s %6.1f", c.first.c_str(), d);
        // Without an outer double ellipse each distance is NaN. It is still printed for its
        // crossing but kept out of the mean, and with no valid distance at all the mean is left
        // out rather than divided by zero.
        if (!std::isnan(d)) {
            sumAbs += std::abs(d);
            ++n;
        }
    }
    if (n > 0) std::printf(" | mean|d| %5.1f", sumAbs / n);
    std::printf(" | %4.0f ms\n", r.millis);
}

cv::Mat toProcessingSize(const cv::Mat& image) {
    cv::Mat out;
    // The aspect ratio is not kept: the whole image is fitted to the frame without cropping or
    // borders. The point mapping in runReal relies on that, as it needs no offset for a border.
    cv::resize(image, out, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    return out;
}

int runReal(const std::string& root, const std::string& overlay) {
    std::vector<fs::path> snapshots;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory() && fs::exists(entry.path() / "src_pts.json")) snapshots.push_back(entry.path());
    }
    // directory_iterator gives no fixed order. Sorting makes two runs print their lines in the
    // same order, so that their outputs can be compared line by line.
    std::sort(snapshots.begin(), snapshots.end());
    if (snapshots.empty()) {
        std::cerr << "Inga bilder med src_pts.json under " << root << "\n";
        return 1;
    }
    std::printf("bull: distance found bull - clicked centre (* = centre from the diagonals 20|1-3|19 and "
                "6|10-11|14); crossings: signed distance to the outer double ellipse (negative inside), px of "
                "the 1280x720 frame\n");
    hand_figures::Worst handWorst;
    if (handFigures) hand_figures::printRealHeader();
    else if (wireFigures) wire_figures::printRealHeader();
    for (const fs::path& dir : snapshots) {
        std::ifstream in(dir / "src_pts.json");
        nlohmann::json pts;
        // A file that is not valid JSON costs its own snapshot only: the error is printed and the
        // loop goes on with the next folder.
        try {
            in >> pts;
        } catch (const std::exception& ex) {
            std::cerr << dir << ": " << ex.what() << "\n";
            continue;
        }
        // The photo files number the cameras 0, 2 and 4, while the driver counts 0, 1 and 2, hence
        // cam / 2 in the calls below. The file number stays in the printed name.
        for (const int cam : {0, 2, 4}) {
            const std::string key = "src_" + std::to_string(cam);
            const fs::path imagePath = dir / ("cam" + std::to_string(cam) + "_last.jpg");
            // A snapshot may lack a camera's points or its photo. Such a camera is passed over
            // silently and the others are still measured.
            if (!pts.contains(key) || !fs::exists(imagePath)) continue;
            const cv::Mat raw = cv::imread(imagePath.string());
            if (raw.empty()) continue;
            Picture pic;
            pic.name = dir.filename().string() + "/cam" + std::to_string(cam);
            pic.frame = toProcessingSize(raw);
            const double sx = static_cast<double>(kWidth) / raw.cols, sy = static_cast<double>(kHeight) / raw.rows;
            std::map<std::string, cv::Point2d> named;
            // Points are shifted by half a pixel before and after scaling, because resize aligns
            // pixel areas and not pixel indices. For a photo 2560 wide, sx is 0.5 and x = 101
            // becomes 101.5 * 0.5 - 0.5 = 50.25. Plain scaling would give 50.5, a constant shift
            // in all figures.
            for (const auto& item : pts[key].items()) {
                // Pixel centres map as in the bilinear resize.
                const cv::Point2d p((item.value()["x"].get<double>() + 0.5) * sx - 0.5,
                                    (item.value()["y"].get<double>() + 0.5) * sy - 0.5);
                std::string name = item.key();
                // Drops the prefix so that "out_20_1" becomes "20_1", the form the diagonal lookup
                // below uses. Names without the prefix pass unchanged.
                if (name.rfind("out_", 0) == 0) name = name.substr(4);
                named[name] = p;
                // The centre is kept apart from the crossings: measured against the outer double
                // ellipse, it would add a distance of a whole board radius to the mean.
                if (name == "center") {
                    pic.hasCentre = true;
                    pic.centre = p;
                } else {
                    pic.crossings.emplace_back(name, p);
                }
            }
            // A clicked centre takes precedence. Otherwise all four named crossings are needed,
            // since each diagonal takes two; with one missing, the bull error is printed as n/a.
            // Perspective keeps straight lines straight, but a lens's bend does not, so a derived
            // centre is a weaker truth.
            if (!pic.hasCentre && named.count("20_1") && named.count("3_19") && named.count("6_10") &&
                named.count("11_14")) {
                // Opposite crossings: the projected bull lies on both lines.
                pic.hasCentre = lineIntersection(named["20_1"], named["3_19"], named["6_10"], named["11_14"],
                                                 pic.centre);
                pic.centreDerived = pic.hasCentre;
            }
            if (handFigures) {
                hand_figures::reportReal(pic.name, pic.frame, cam / 2, pic.hasCentre, pic.centreDerived, pic.centre,
                                         pic.crossings, handWorst);
                continue;
            }
            const Result r = runStages(pic.frame, cam / 2);
            report(pic, r);
            if (wireFigures) wire_figures::reportReal(pic.name, pic.frame, cam / 2, pic.hasCentre, pic.centre, pic.crossings);
            if (!overlay.empty()) drawOverlay(pic, r, overlay);
        }
    }
    if (handFigures) hand_figures::printSummary(handWorst);
    return 0;
}

#ifdef TAVIK_HAVE_BOARD_SIM
// --pictures: the product's driver in its debug mode on the simulator's three default views;
// every stage writes its pictures below ./debug_frames (for docs/CALIBRATION.md).
int runPictures() {
    // Uses a default scene and the driver's default parameters, so of the command line's stage
    // switches none applies here. The debug argument is fixed to true because the pictures are the
    // purpose of this mode.
    board_sim::Renderer renderer{board_sim::SceneConfig()};
    std::vector<cv::Mat> frames;
    for (int cam = 0; cam < 3; ++cam) frames.push_back(renderer.render(cam, {}));
    const auto records = geometry_calibration::calibrateMultipleCameras(frames, true, kWidth, kHeight);
    // Checks just that there is one record per frame. Whether a record holds a usable calibration
    // is not tested, so a zero exit status says nothing about that.
    return records.size() == frames.size() ? 0 : 1;
}

int runSim(const std::string& overlay) {
    const board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    board_sim::BoardGeometry geometry;
    std::printf("simulator default views: bull distance to the true bull; crossings: signed distance of the "
                "true outer double edge at each wire to the outer double ellipse (negative inside)\n");
    for (int cam = 0; cam < 3; ++cam) {
        Picture pic;
        pic.name = "sim/cam" + std::to_string(cam);
        pic.frame = renderer.render(cam, {});
        pic.hasCentre = true;
        pic.centre = renderer.project(cam, {0, 0, 0});
        // Every fifth wire gives four crossings a quarter turn apart: 9, 99, 189 and 279 degrees.
        // That is enough to show a shifted or tilted ellipse as unequal signed distances.
        for (int k = 0; k < 20; k += 5) {
            const double a = (9.0 + 18.0 * k) * CV_PI / 180.0;  // clockwise from the top
            // Angles run clockwise from the top, so x takes the sine and y the cosine. Wire 5 at
            // 99 degrees gives x = 0.99 and y = -0.16 of the radius, a little below the right-hand
            // side. Exchanging the two would mirror the board.
            const cv::Point3d mm(geometry.doubleOuter * std::sin(a), geometry.doubleOuter * std::cos(a), 0);
            pic.crossings.emplace_back("w" + std::to_string(k), renderer.project(cam, mm));
        }
        const Result r = runStages(pic.frame, cam);
        report(pic, r);
        if (!overlay.empty()) drawOverlay(pic, r, overlay);

        // Every ring edge: mean and worst distance of 40 true edge points to its ellipse.
        const auto& e = r.ellipses;
        // Pairs each ring edge's true radius in millimetres with a pointer to its found ellipse.
        // The pointers lead into r, which must therefore outlive the table.
        const std::pair<const char*, std::pair<double, const cv::RotatedRect*>> rings[] = {
            {"outerDouble", {geometry.doubleOuter, &e.outerDoubleEllipse}},
            {"innerDouble", {geometry.doubleInner, &e.innerDoubleEllipse}},
            {"outerTriple", {geometry.trebleOuter, &e.outerTripleEllipse}},
            {"innerTriple", {geometry.trebleInner, &e.innerTripleEllipse}},
            {"outerBull", {geometry.outerBullRadius, &e.outerBullEllipse}},
            {"innerBull", {geometry.bullRadius, &e.innerBullEllipse}},
        };
        // Any value of the variable turns this on, even an empty one, because only its presence is
        // tested. The report line and the overlay have already been made at this point and show
        // the stages' ellipses.
        if (std::getenv("CM_CONTOUR_DOUBLES")) {
            // Experiment: double ellipses from the doubles mask's outline and hole.
            std::vector<std::vector<cv::Point>> contours;
            std::vector<cv::Vec4i> hierarchy;
            cv::findContours(r.masks.doublesMask.clone(), contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
            // By falling area, a closed ring's outer outline comes first and the hole it encloses
            // second. Small specks in the mask sort behind both.
            std::sort(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
                return cv::contourArea(a) > cv::contourArea(b);
            });
            if (contours.size() >= 2) {
                const_cast<ellipse_processing::EllipseBoundaryData&>(e).outerDoubleEllipse = cv::fitEllipse(contours[0]);
                const_cast<ellipse_processing::EllipseBoundaryData&>(e).innerDoubleEllipse = cv::fitEllipse(contours[1]);
            }
        }
        std::printf("%-28s rings (mean/max px):", "");
        for (const auto& ring : rings) {
            double sum = 0, worst = 0, signedSum = 0;
            for (int k = 0; k < 40; ++k) {
                const double a = k * 9.0 * CV_PI / 180.0;
                const double radius = ring.second.first;
                const double sd = ellipseDistance(
                    renderer.project(cam, {radius * std::sin(a), radius * std::cos(a), 0}), *ring.second.second);
                const double d = std::abs(sd);
                signedSum += sd;
                sum += d;
                // std::max keeps its first argument when the second is NaN. A ring without an
                // ellipse therefore shows as a mean of nan beside a maximum of 0.0, and the mean
                // is the figure that tells it was not found.
                worst = std::max(worst, d);
            }
            // Signed mean: positive when the true edge lies outside the fitted ellipse.
            std::printf(" %s %.1f/%.1f(%+.1f)", ring.first, sum / 40, worst, signedSum / 40);
        }
        std::printf("\n");
    }
    return 0;
}

// Figures of one camera's record against the renderer's truth.
struct CameraFigures {
    // Needs doubles, bull and wires; the triples are not asked for. A valid record can therefore
    // still show 999 px as its worst ring edge, if a triple ellipse is missing.
    bool valid = false;     // rings and wires found (the engine's own test)
    bool oriented = false;  // segment 20 placed
    double bullPx = 0, ringPx = 0, wireDeg = 0;
    bool w20 = false;
    const char* worstRing = "";  // the ring of ringPx
    double worstRingMeanPx = 0;  // that ring's mean signed distance (negative: the fit lies outside the truth)
    // Indexed in the order D-out, D-in, T-out, T-in, B-out, B-in. measureCamera fills the arrays
    // and runVaried prints them with a name table of its own, so a change of order has to be made
    // in both.
    double ringWorstPx[6] = {}, ringMeanPx[6] = {}, ringFloorPx[6] = {};  // per edge; floor: best ellipse to the truth
};

// A camera whose sensor has another size or shape than the processing frame (CM_SENSOR) is rendered
// at its own size and stretched to the processing frame as the capture does; its truth is stretched
// alike (pixel centres map as cv::resize maps them).
cv::Point2d gSensorStretch{1.0, 1.0};
// For a 640x480 sensor the factors are 2 and 1.5, and pixel (0,0) lands on (0.5, 0.25). With
// factors of 1 the point is unchanged, so runSeeds can use the same measuring code. Points from
// the renderer are in sensor pixels and need this step before they are compared with a record.
cv::Point2d stretched(const cv::Point2d& p) {
    return {(p.x + 0.5) * gSensorStretch.x - 0.5, (p.y + 0.5) * gSensorStretch.y - 0.5};
}

// Compares a record with the renderer's projection of known board points, so no picture is read
// here. It also accepts records of failed calibrations: missing ellipses turn into 999 px, and
// runVaried prints such figures for refused cameras too.
CameraFigures measureCamera(const board_sim::Renderer& renderer, int cam, const DartboardCalibration& c) {
    const board_sim::BoardGeometry g;
    CameraFigures f;
    f.valid = c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid;
    f.oriented = orientation_processing::isOriented(c.orientation);
    const cv::Point2d bull = stretched(renderer.project(cam, {0, 0, 0}));
    f.bullPx = cv::norm(cv::Point2d(c.bullCenter) - bull);
    const std::pair<double, const cv::RotatedRect*> rings[] = {
        {g.doubleOuter, &c.ellipses.outerDoubleEllipse}, {g.doubleInner, &c.ellipses.innerDoubleEllipse},
        {g.trebleOuter, &c.ellipses.outerTripleEllipse}, {g.trebleInner, &c.ellipses.innerTripleEllipse},
        {g.outerBullRadius, &c.ellipses.outerBullEllipse}, {g.bullRadius, &c.ellipses.innerBullEllipse}};
    const char* names[] = {"D-out", "D-in", "T-out", "T-in", "B-out", "B-in"};
    for (std::size_t r = 0; r < 6; ++r) {
        const auto& ring = rings[r];
        double sum = 0;
        bool worst = false;
        for (int k = 0; k < 36; ++k) {
            const double a = k * 10.0 * CV_PI / 180.0;
            const double signedPx = ellipseDistance(stretched(renderer.project(cam, {ring.first * std::sin(a), ring.first * std::cos(a), 0})), *ring.second);
            const double d = std::abs(signedPx);
            // A missing ellipse counts as 0 in the signed mean but as 999 in the worst figure
            // below. The worst figure is thus the one that reveals the gap, and the mean has to be
            // read together with it.
            sum += std::isnan(signedPx) ? 0.0 : signedPx;
            const double clipped = std::isnan(d) ? 999.0 : std::min(d, 999.0);
            // ringPx runs across all six rings, so the flag is raised only when this ring beats
            // those before it. The last ring to raise it names the worst, and a tie leaves the
            // earlier name in place.
            if (clipped > f.ringPx) {
                f.ringPx = clipped;
                worst = true;
            }
        }
        {
            double w = 0;
            std::vector<cv::Point2f> truth;
            for (int k = 0; k < 36; ++k) {
                const double a = k * 10.0 * CV_PI / 180.0;
                const cv::Point2d t = renderer.project(cam, {ring.first * std::sin(a), ring.first * std::cos(a), 0});
                truth.emplace_back(static_cast<float>(t.x), static_cast<float>(t.y));
                const double d = std::abs(ellipseDistance(t, *ring.second));
                w = std::max(w, std::isnan(d) ? 999.0 : d);
            }
            const cv::RotatedRect best = cv::fitEllipse(truth);
            double fl = 0;
            for (const auto& t : truth) fl = std::max(fl, std::abs(ellipseDistance(t, best)));
            f.ringWorstPx[r] = w;
            f.ringMeanPx[r] = sum / 36.0;
            f.ringFloorPx[r] = fl;
        }
        if (worst) {
            f.worstRing = names[r];
            f.worstRingMeanPx = sum / 36.0;
        }
    }
    int trueWireOfW20 = -1;
    // Each found wire end is compared by its angle round the true bull with the twenty true wires
    // at 170 mm, and the nearest one counts. wireDeg is the worst of these. The found wires may be
    // numbered from any start, as the index plays no part in the match.
    for (std::size_t k = 0; k < 20; ++k) {
        const cv::Point2f e = c.wires.wireEndpoints[k];
        const double ea = std::atan2(e.y - bull.y, e.x - bull.x) * 180.0 / CV_PI;
        double best = 1e9;
        int bestWire = -1;
        for (int w = 0; w < 20; ++w) {
            const cv::Point2d t = stretched(renderer.wirePoint(cam, w, 170.0));
            // Angles from atan2 jump from 180 to -180 on the left side. A wire found at 179
            // degrees whose truth is -179 first gives 358, and the fold below turns that into the
            // real difference of 2.
            double d = std::fmod(std::abs(ea - std::atan2(t.y - bull.y, t.x - bull.x) * 180.0 / CV_PI), 360.0);
            if (d > 180) d = 360 - d;
            if (d < best) {
                best = d;
                bestWire = w;
            }
        }
        f.wireDeg = std::max(f.wireDeg, best);
        // Remembers which true wire lies nearest the one the record names as the 20's. The
        // comparison goes by position, so it holds whatever number that wire has in the record.
        if (static_cast<int>(k) == c.orientation.wedge20WireIndex) trueWireOfW20 = bestWire;
    }
    // In the numbering runSim uses, wire k stands at 9 + 18k degrees clockwise from the top, which
    // puts wire 19 at 351 degrees, the left edge of the top segment. An orientation one segment
    // off lands on wire 18 or 0 and fails.
    f.w20 = f.oriented && trueWireOfW20 == 19;
    return f;
}

// About the least worst ring edge error a record of ellipses can have on this camera: each true
// ring edge's own fitted ellipse, measured as measureCamera measures a record. A lens's bend keeps
// a wide board's rings from being ellipses; beyond 1 px a record of ellipses is hardly within it.
double bestEllipsesPx(const board_sim::Renderer& renderer, int cam) {
    // Builds a record that holds the six fitted ellipses and nothing else. Its bull, wires and
    // orientation keep their defaults, so ringPx is the one figure of measureCamera's answer that
    // has a meaning here.
    const board_sim::BoardGeometry g;
    DartboardCalibration truth;
    const std::pair<double, cv::RotatedRect*> rings[] = {
        {g.doubleOuter, &truth.ellipses.outerDoubleEllipse}, {g.doubleInner, &truth.ellipses.innerDoubleEllipse},
        {g.trebleOuter, &truth.ellipses.outerTripleEllipse}, {g.trebleInner, &truth.ellipses.innerTripleEllipse},
        {g.outerBullRadius, &truth.ellipses.outerBullEllipse}, {g.bullRadius, &truth.ellipses.innerBullEllipse}};
    for (const auto& ring : rings) {
        std::vector<cv::Point2f> points;
        for (int k = 0; k < 360; ++k) {
            const double a = k * CV_PI / 180.0;
            points.emplace_back(stretched(renderer.project(cam, {ring.first * std::sin(a), ring.first * std::cos(a), 0})));
        }
        *ring.second = cv::fitEllipse(points);
    }
    return measureCamera(renderer, cam, truth).ringPx;
}

// Full calibration of varied rendered scenes, against the simulator's truth.
int runSeeds(int count) {
    const board_sim::BoardGeometry g;
    std::printf("varied scenes (%s): seed jitter rot light | per camera: bull px, worst ring edge px (36 directions), "
                "worst wire deg, w20 right, scored right >=3px / 1-3px | three-camera ms\n",
                asWritten ? "as written" : "mended");
    int scenes = 0, calibrated = 0, cameras = 0, bullOk = 0, ringsOk = 0, wiresOk = 0, w20Ok = 0;
    long far = 0, farRight = 0, nearAll = 0, nearRight = 0;
    for (int seed = 1; seed <= count; ++seed) {
        board_sim::SceneConfig config;
        // The loop still runs from 1 to count, so a CM_SEED above the number given with --seeds
        // matches nothing and the summary counts zero scenes.
        if (const char* only = std::getenv("CM_SEED"); only && std::atoi(only) != seed) continue;
        config.seed = static_cast<std::uint64_t>(seed);
        // Seed 1 keeps the default scene as a fixed reference. The others step through cycles of
        // 5, 13 and 7 values: seed 7 gets jitter 1.0, rotation 0.5 and lighting 0.75. The lengths
        // share no factor, so a combination first returns after 455 seeds.
        if (seed > 1) {
            config.cameraJitter = 0.5 + 0.25 * (seed % 5);
            config.boardRotationDeg = -3.0 + 0.5 * (seed % 13);
            config.lighting = 0.75 + 0.05 * (seed % 7);
        }
        board_sim::Renderer renderer(config);
        std::vector<cv::Mat> frames;
        for (int cam = 0; cam < 3; ++cam) frames.push_back(renderer.render(cam, {}));
        geometry_calibration::StageParams params =
            asWritten ? geometry_calibration::StageParams::asWritten() : geometry_calibration::StageParams();
        if (coarseRings && params.ellipse.edges == ellipse_processing::EllipseParams::Edges::Refined) {
            params.ellipse.edges = ellipse_processing::EllipseParams::Edges::OuterFromInner;
        }
        // Applied last, on top of whichever preset and edge method was chosen, so the CM_OFF
        // switches act on the final parameters and not on a record that is replaced afterwards.
        params = wire_figures::withSwitchesOff(params);
        const auto start = std::chrono::steady_clock::now();
        std::vector<DartboardCalibration> records;
        // The cameras run one after another here, so the time printed is the sum of the three.
        // runVaried calibrates them side by side, and the two modes' times should not be compared.
        for (int cam = 0; cam < 3; ++cam) {
            records.push_back(geometry_calibration::calibrateSingleCamera(frames[static_cast<std::size_t>(cam)], cam,
                                                                          false, params));
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++scenes;
        bool allValid = true, anyOriented = false;
        std::printf("seed %2d %.2f %+.1f %.2f |", seed, config.cameraJitter, config.boardRotationDeg, config.lighting);
        for (int cam = 0; cam < 3; ++cam) {
            const DartboardCalibration& c = records[static_cast<std::size_t>(cam)];
            ++cameras;
            const CameraFigures figures = measureCamera(renderer, cam, c);
            allValid = allValid && figures.valid;
            const bool oriented = figures.oriented;
            anyOriented = anyOriented || oriented;
            const double bullErr = figures.bullPx, ringErr = figures.ringPx, wireErr = figures.wireDeg;
            const bool w20 = figures.w20;
            bullOk += bullErr <= 2.0;
            ringsOk += ringErr <= 1.0;
            wiresOk += wireErr <= 1.0;
            w20Ok += w20;
            // Scoring of random true points, split by pixel distance to the nearest boundary.
            std::mt19937 rng(static_cast<unsigned>(seed * 31 + cam));
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            int f = 0, fr = 0, n = 0, nr = 0;
            const double radii[] = {g.bullRadius, g.outerBullRadius, g.trebleInner, g.trebleOuter, g.doubleInner,
                                    g.doubleOuter};
            for (int i = 0; i < 2500; ++i) {
                // The square root spreads the points evenly over the area: a draw of 0.25 gives 89
                // mm, so a quarter of the points falls within half the radius, as it should.
                // Without it they would crowd round the bull.
                const double radius = 178.0 * std::sqrt(unit(rng));
                const double a = 2.0 * CV_PI * unit(rng);
                const cv::Point2d px = renderer.project(cam, {radius * std::sin(a), radius * std::cos(a), 0});
                // Becomes the smallest pixel distance from the point to a scoring boundary. It is
                // measured in the picture and not in millimetres, because a steep view squeezes
                // the same gap on the board into fewer pixels.
                double margin = 1e9;
                for (const double r : radii) {
                    margin = std::min(margin, cv::norm(px - renderer.project(cam, {r * std::sin(a), r * std::cos(a), 0})));
                }
                // Wires separate scores only between the outer bull and the outer double edge.
                // Elsewhere a nearby wire direction must not lower the margin, or points would be
                // left out that no wire can make doubtful.
                if (radius > g.outerBullRadius && radius < g.doubleOuter) {
                    for (int k = 0; k < 20; ++k) {
                        const double wa = (9.0 + 18.0 * k) * CV_PI / 180.0;
                        // Distance along the wire to the foot of the perpendicular from the point.
                        // At radius 100 and 9 degrees from the wire it is 98.8 mm, and the gap to
                        // that foot is what counts. Zero or less means the wire points away from
                        // the point, on the other side of the bull.
                        const double along = radius * std::cos(a - wa);
                        if (along > 0) {
                            margin = std::min(margin, cv::norm(px - renderer.project(cam, {along * std::sin(wa),
                                                                                             along * std::cos(wa), 0})));
                        }
                    }
                }
                // Points closer than 1 px to a boundary are left out of both groups, since there a
                // rounding error decides the score. The rest are split at 3 px: beyond it a wrong
                // score points to a real error in the map, below it to a small misfit.
                if (margin < 1.0) continue;
                const bool right = DetectionEngine::scoreAtPoint(cv::Point2f(px), c) ==
                                   board_sim::scoreAt({radius * std::sin(a), radius * std::cos(a)});
                if (margin >= 3.0) {
                    ++f;
                    fr += right;
                } else {
                    ++n;
                    nr += right;
                }
            }
            far += f;
            farRight += fr;
            nearAll += n;
            nearRight += nr;
            std::printf(" c%d %5.1f %4.1f %5.2f %s %5.1f%%/%5.1f%% (%s) |", cam, bullErr, std::min(ringErr, 999.0),
                        wireErr, w20 ? "W20" : "---", 100.0 * fr / std::max(f, 1), 100.0 * nr / std::max(n, 1),
                        orientation_processing::orientationSource(c.orientation));
        }
        // One oriented camera is enough for the scene here, as long as all three are valid.
        // runVaried judges each camera by itself and asks for both, so its counts are stricter.
        const bool ok = allValid && anyOriented;
        calibrated += ok;
        std::printf(" %s %4.0f ms\n", ok ? "OK" : "FAIL", ms);
    }
    std::printf("summary: calibrated %d of %d scenes; cameras %d: bull<=2px %d, every ring edge<=1px %d, every wire<=1deg "
                "%d, segment 20 right %d; scored right %.2f%% of %ld points >=3px, %.2f%% of %ld at 1-3px\n",
                calibrated, scenes, cameras, bullOk, ringsOk, wiresOk, w20Ok, 100.0 * farRight / std::max(far, 1L), far,
                100.0 * nearRight / std::max(nearAll, 1L), nearAll);
    return 0;
}

// --varied N [--first S]: the empty-board still of each camera of the fully varied scenes
// (board colours, room, lamps, exposure, white balance, camera placement), through the product's
// calibration driver with its default parameters.
int runVaried(int count, int first) {
    std::printf("fully varied scenes %d..%d (%s): per camera elev(deg) board(%% of height) | calibrated or the "
                "message; bull px, worst ring edge px, worst wire deg, segment 20 right\n",
                first, first + count - 1, asWritten ? "as written" : "defaults");
    int cameras = 0, calibrated = 0, correct = 0, wrong = 0, refused = 0, refusedWithMessage = 0, refusedCut = 0;
    int refusedNoEllipses = 0, wrongNoEllipses = 0;  // views whose true rings' own ellipses are over 1 px off
    int scenesAll = 0, scenesCorrect = 0, scenesWrong = 0;
    double worstMs = 0;
    // By the camera's elevation above the face, the figure that tells the cameras apart most:
    // within the accuracy, wrong map, refused; below 30, 30 to 45, above 45 degrees.
    int byElevation[3][3] = {};
    // The lower bound belongs to the band: 30 degrees falls in the middle one and 45 in the top
    // one. The result is the first index into byElevation.
    const auto elevationBand = [](double deg) { return deg < 30.0 ? 0 : deg < 45.0 ? 1 : 2; };
    for (int seed = first; seed < first + count; ++seed) {
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        board_sim::makeVariedScene(static_cast<std::uint64_t>(seed), config, options);
        // CM_SENSOR=WxH: cameras with that sensor (e.g. 640x480 webcams), whose pictures the capture
        // stretches to the processing frame.
        const cv::Size processing(config.width, config.height);
        // Becomes part of the still's file name, so pictures made for another sensor size or
        // through the video path are not taken for each other when the folder is used again.
        std::string sensorTag;
        if (const char* sensor = std::getenv("CM_SENSOR")) {
            int w = 0, h = 0;
            // A value that does not read as two positive numbers is ignored, and the scene keeps
            // its own size. Setting the size before the renderer is built matters, since the
            // projections used as truth come from that renderer.
            if (std::sscanf(sensor, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
                config.width = w;
                config.height = h;
                gSensorStretch = {static_cast<double>(processing.width) / w, static_cast<double>(processing.height) / h};
                sensorTag = "_" + std::to_string(w) + "x" + std::to_string(h);
            }
        }
        // CM_VIDEO=1: the still as the service gets it, 24 noisy frames through the scene's own
        // video encoding (H.264 at its bit rate: the thin rings lose chroma to 4:2:0) averaged.
        const bool throughVideo = std::getenv("CM_VIDEO") != nullptr;
        if (throughVideo) sensorTag += "_video";
        board_sim::Renderer renderer(config);
        std::vector<cv::Mat> frames;
        // CM_STILLS=DIR keeps the rendered stills there, so repeated runs skip the rendering.
        const char* stills = std::getenv("CM_STILLS");
        for (int cam = 0; cam < 3; ++cam) {
            const std::string file =
                stills ? std::string(stills) + "/varied_" + std::to_string(seed) + "_" + std::to_string(cam) + sensorTag + ".png"
                       : std::string();
            // imread returns an empty picture for a file that does not exist, which leads on to
            // rendering. The name holds the seed, camera and tag alone, so after a change to the
            // scenes or the renderer the folder has to be emptied. Otherwise old pictures are
            // measured against new truth.
            cv::Mat frame = stills ? cv::imread(file) : cv::Mat();
            if (frame.empty() && throughVideo) {
                const cv::Mat clean = renderer.renderClean(cam, {});
                std::vector<cv::Mat> noisy;
                // The offsets 24 * cam + k run from 0 to 71, below the factor 131, so no two
                // frames share a noise seed, neither within a scene nor between scenes. Equal
                // noise in several frames would not average out.
                for (int k = 0; k < 24; ++k) noisy.push_back(renderer.addNoise(clean, config.seed * 131 + 24 * cam + k));
                // The process number in the name keeps runs started side by side from writing over
                // each other's video.
                const std::string tmp = (fs::temp_directory_path() / ("calib_measure_" + std::to_string(::getpid()) + "_" +
                                                                     std::to_string(cam) + ".mp4")).string();
                const std::vector<cv::Mat> decoded = board_sim::throughVideo(noisy, options, tmp);
                if (decoded.empty()) {
                    std::fprintf(stderr, "Fel: kunde inte koda och läsa tillbaka video för seed %d\n", seed);
                    return 1;
                }
                {
                    // Summed in floating point, because 24 frames of up to 255 reach 6120 and do
                    // not fit in eight bits. The division uses the number of frames decoded, which
                    // stays right if the codec gives back another number than it was fed.
                    cv::Mat sum = cv::Mat::zeros(decoded.front().size(), CV_32FC3);
                    for (const cv::Mat& d : decoded) cv::accumulate(d, sum);
                    sum.convertTo(frame, CV_8UC3, 1.0 / static_cast<double>(decoded.size()));
                }
                if (stills && !frame.empty()) {
                    fs::create_directories(stills);
                    cv::imwrite(file, frame);
                }
            }
            if (frame.empty()) {
                frame = renderer.render(cam, {}, {}, config.seed);
                if (stills) {
                    fs::create_directories(stills);
                    cv::imwrite(file, frame);
                }
            }
            // Done after the still is saved, so the folder holds pictures at the sensor's size and
            // a loaded one goes through the same stretching as a fresh one.
            if (frame.size() != processing) cv::resize(frame, frame, processing, 0, 0, cv::INTER_LINEAR);
            frames.push_back(frame);
            // CM_NORMALISED=DIR: the picture as the colour retry sees it, beside the still.
            if (const char* dump = std::getenv("CM_NORMALISED")) {
                fs::create_directories(dump);
                cv::imwrite(std::string(dump) + "/varied_" + std::to_string(seed) + "_" + std::to_string(cam) + ".png",
                            color_processing::normaliseColours(frame));
            }
            // CM_RAYCHROMA=DIR: the pictures the rings' colour against their sides gives, for
            // finding the rings (_find) and for refitting them (_flanks).
            if (const char* dump = std::getenv("CM_RAYCHROMA")) {
                // Both pictures are built round the point where the sector edges meet. If that
                // point is not found, nothing is written for the camera and the calibration goes
                // on as usual.
                cv::Point2d lines;
                if (bull_processing::findBullBySectorLines(frame, lines)) {
                    fs::create_directories(dump);
                    const std::string base = std::string(dump) + "/varied_" + std::to_string(seed) + "_" + std::to_string(cam);
                    cv::imwrite(base + "_find.png", color_processing::rayChromaColours(frame, lines));
                    cv::imwrite(base + "_flanks.png", color_processing::rayChromaColours(frame, lines, {}, false));
                }
            }
        }
        const geometry_calibration::StageParams params = wire_figures::withSwitchesOff(
            asWritten ? geometry_calibration::StageParams::asWritten() : geometry_calibration::StageParams());
        const auto start = std::chrono::steady_clock::now();
        // The three cameras side by side, as the service calibrates them, so the time is the service's.
        std::vector<DartboardCalibration> records(3);
        // Has to come before the concurrent calls, which then run OpenCV from several threads. The
        // records were sized beforehand and each camera writes to its own slot, so the vector
        // never grows while threads use it.
        geometry_calibration::prepareOpenCvForThreads();
        utils::forEachConcurrently(records.size(), [&](std::size_t cam) {
            // As the service calibrates a camera whose picture the capture stretched unevenly.
            const double aspect = gSensorStretch.x / gSensorStretch.y;
            records[cam] = std::abs(aspect - 1.0) < 1e-9
                               ? geometry_calibration::calibrateSingleCamera(frames[cam], static_cast<int>(cam),
                                                                             debugStages, params)
                               : geometry_calibration::calibrateOnSquarePixels(frames[cam], static_cast<int>(cam),
                                                                               aspect, params);
        });
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worstMs = std::max(worstMs, ms);
        ++scenesAll;
        bool sceneCorrect = true, sceneWrong = false;
        for (int cam = 0; cam < 3; ++cam) {
            const DartboardCalibration& c = records[static_cast<std::size_t>(cam)];
            const CameraFigures f = measureCamera(renderer, cam, c);
            const board_sim::CameraPlacement& place = config.placements[static_cast<std::size_t>(cam)];
            ++cameras;
            // Where the sector edges meet, against the true bull (999: not found).
            cv::Point2d linesBull;
            // Run on the frame itself and not read from the record, so the figure is there for
            // refused cameras as well. 999 stands for not found and also keeps the separate ring
            // search below from starting at a meaningless point.
            const double linesPx = bull_processing::findBullBySectorLines(frames[static_cast<std::size_t>(cam)], linesBull)
                                       ? cv::norm(linesBull - stretched(renderer.project(cam, {0, 0, 0})))
                                       : 999.0;
            // Share of the true outer double edge inside the picture: a user frames the whole board,
            // but the varied rigs also give views where the double ring runs out at the sides.
            const cv::Rect2d picture(0, 0, frames[static_cast<std::size_t>(cam)].cols,
                                     frames[static_cast<std::size_t>(cam)].rows);
            int inside = 0;
            for (int k = 0; k < 360; ++k) {
                const double a = k * CV_PI / 180.0;
                inside += picture.contains(stretched(renderer.project(cam, {170.0 * std::cos(a), 170.0 * std::sin(a), 0})));
            }
            // A single direction outside the picture is enough to count as cut. The printed share
            // is inside / 3.6, so 342 of 360 directions reads as 95%.
            const bool doubleInView = inside == 360;
            const double ellipsesPx = bestEllipsesPx(renderer, cam);
            std::printf("seed %3d c%d elev %2.0f board %2.0f%% k1 %5.2f fov %2.0f lines %5.1f dbl %3.0f%% ell %4.2f | ", seed,
                        cam, place.elevationDeg, 100.0 * place.boardHeightFraction, place.k1, place.hfovDeg, linesPx,
                        inside / 3.6, ellipsesPx);
            // CM_RINGSEARCH=1: the ring search alone, from where the sector edges meet, against the truth.
            if (std::getenv("CM_RINGSEARCH") && linesPx < 999.0) {
                // A copy of the record in which just the rings and the bull are replaced. Wires
                // and orientation still come from the full calibration, which is why the line
                // prints bull and ring figures and no others.
                DartboardCalibration alone = c;
                cv::Point2d centre;
                ellipse_processing::EllipseBoundaryData rings;
                if (ring_search::findRingsByEdges(frames[static_cast<std::size_t>(cam)], linesBull, rings, centre)) {
                    alone.ellipses = rings;
                    alone.bullCenter = cv::Point(cvRound(centre.x), cvRound(centre.y));
                    const CameraFigures a = measureCamera(renderer, cam, alone);
                    std::printf("[search bull %5.1f ring %5.1f %-5s] ", a.bullPx, a.ringPx, a.worstRing);
                } else {
                    std::printf("[search none] ");
                }
            }
            // Both tests use the record alone and not the truth, so this is what a user would be
            // given as a calibration. The truth then decides whether an accepted map is right or
            // wrong.
            const bool accepted = f.valid && f.oriented;
            // CM_OVERLAY=DIR: the record's rings (magenta) over the true ones (green).
            if (const char* dir = std::getenv("CM_OVERLAY")) {
                cv::Mat out = frames[static_cast<std::size_t>(cam)].clone();
                for (double mm : board_geometry::kRingEdgesMm) {
                    std::vector<cv::Point> ring;
                    for (int i = 0; i < 360; ++i) {
                        const cv::Point2d p = stretched(renderer.project(cam, {mm * std::cos(i * CV_PI / 180), mm * std::sin(i * CV_PI / 180), 0}));
                        ring.emplace_back(cvRound(p.x), cvRound(p.y));
                    }
                    cv::polylines(out, ring, true, cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
                }
                const auto& e = c.ellipses;
                for (const cv::RotatedRect& el : {e.innerBullEllipse, e.outerBullEllipse, e.innerTripleEllipse,
                                                  e.outerTripleEllipse, e.innerDoubleEllipse, e.outerDoubleEllipse}) {
                    if (el.size.width > 0 && el.size.height > 0) cv::ellipse(out, el, cv::Scalar(255, 0, 255), 1, cv::LINE_AA);
                }
                fs::create_directories(dir);
                cv::imwrite(std::string(dir) + "/varied_" + std::to_string(seed) + "_" + std::to_string(cam) + ".png", out);
            }
            if (!accepted) {
                ++refused;
                ++byElevation[elevationBand(place.elevationDeg)][2];
                // A refusal spoils the scene's result but is not a wrong map, so sceneWrong stays
                // as it was. The two flags keep apart a camera that says it failed and one that
                // gives wrong scores without saying so.
                sceneCorrect = false;
                const std::string why = c.failure ? c.failure : "(inget meddelande)";
                refusedWithMessage += c.failure != nullptr;
                refusedCut += !doubleInView;
                refusedNoEllipses += ellipsesPx > 1.0;
                // Takes the record as its sole input. Its figures stand beside those measured
                // against the truth, so one can see whether such a check would have told this
                // record from a good one.
                const record_check::Figures rc = record_check::measure(c);
                std::printf("REFUSED %s | truth: bull %5.1f ring %5.1f wire %5.2f %s | check %4.1f/%4.1f mm %4.1f deg\n",
                            why.c_str(), f.bullPx, f.ringPx, f.wireDeg, f.w20 ? "W20" : "---", rc.worstRingMm,
                            rc.worstRingPointMm, rc.worstWireDeg);
                continue;
            }
            ++calibrated;
            // All four limits must hold at once. A map with perfect rings but the 20 one segment
            // off counts as wrong, since it would give the wrong score nearly everywhere on the
            // board.
            const bool ok = f.bullPx <= 2.0 && f.ringPx <= 1.0 && f.wireDeg <= 1.0 && f.w20;
            correct += ok;
            wrong += !ok;
            wrongNoEllipses += !ok && ellipsesPx > 1.0;
            ++byElevation[elevationBand(place.elevationDeg)][ok ? 0 : 1];
            sceneCorrect = sceneCorrect && ok;
            sceneWrong = sceneWrong || !ok;
            const record_check::Figures rc = record_check::measure(c);
            std::printf("%s bull %5.1f ring %5.1f %-5s %+5.1f wire %5.2f %s (%s) | check %4.1f/%4.1f mm %4.1f deg\n", ok ? "OK   " : "WRONG",
                        f.bullPx, f.ringPx, f.worstRing, f.worstRingMeanPx, f.wireDeg, f.w20 ? "W20" : "---",
                        orientation_processing::orientationSource(c.orientation), rc.worstRingMm, rc.worstRingPointMm,
                        rc.worstWireDeg);
            if (std::getenv("CM_RINGS")) {
                const char* names[] = {"D-out", "D-in", "T-out", "T-in", "B-out", "B-in"};
                std::printf("    rings worst/mean(floor):");
                for (int e = 0; e < 6; ++e)
                    std::printf(" %s %.2f/%+.2f(%.2f)", names[e], f.ringWorstPx[e], f.ringMeanPx[e], f.ringFloorPx[e]);
                std::printf("\n");
            }
        }
        scenesCorrect += sceneCorrect;
        scenesWrong += sceneWrong;
        // Gives brightness and saturation as in HSV: (40, 60, 200) has a maximum of 200 and a
        // minimum of 40, hence 200 and 0.8. Black gives saturation 0 and not a division by zero.
        // The order of the channels does not matter.
        const auto shade = [](const cv::Vec3d& c) {
            const double v = std::max({c[0], c[1], c[2]}), m = std::min({c[0], c[1], c[2]});
            return cv::Vec2d(v, v > 0 ? (v - m) / v : 0);
        };
        const cv::Vec2d red = shade(config.board.red), green = shade(config.board.green);
        // The first camera stands for the rig in this line. makeVariedScene draws one exposure and
        // white balance for the scene and lets each camera differ from it by a few percent. Index
        // 2 over index 0 is red over blue, so above 1 means a warm picture.
        const board_sim::CameraPlacement& p0 = config.placements.front();
        std::printf("seed %3d: red v%3.0f s%.2f green v%3.0f s%.2f exposure %.2f wb r/b %.2f lamp %d letters %d prints %zu | ", seed,
                    red[0], red[1], green[0], green[1], p0.exposure, p0.whiteBalance[2] / p0.whiteBalance[0],
                    static_cast<int>(config.room.emitter), config.board.lettering, config.board.prints.size());
        // A wrong map outranks a refusal: a scene with one of each is printed as WRONG MAP, and
        // "refused" means that no accepted camera was wrong.
        std::printf("%s %4.0f ms\n", sceneCorrect ? "all three right" : sceneWrong ? "WRONG MAP" : "refused",
                    ms);
    }
    std::printf("summary: cameras %d: calibrated %d (%.1f%%), within bull 2px/rings 1px/wires 1deg/segment 20: %d "
                "(%.1f%%), wrong maps %d, refused %d (%d with a message, %d with the double ring running out of the "
                "picture); scenes %d: all three right %d, with a wrong map %d; slowest three cameras %.0f ms\n",
                cameras, calibrated, 100.0 * calibrated / std::max(cameras, 1), correct,
                100.0 * correct / std::max(cameras, 1), wrong, refused, refusedWithMessage, refusedCut, scenesAll, scenesCorrect,
                scenesWrong, worstMs);
    std::printf("views whose true rings' own ellipses lie over 1 px from them (ell, the lens's bend): %d of the wrong "
                "maps, %d of the refused\n", wrongNoEllipses, refusedNoEllipses);
    const char* bands[3] = {"below 30", "30 to 45", "above 45"};
    std::printf("by elevation (within / wrong map / refused):");
    for (int b = 0; b < 3; ++b) {
        std::printf(" %s deg %d/%d/%d%s", bands[b], byElevation[b][0], byElevation[b][1], byElevation[b][2], b < 2 ? ";" : "\n");
    }
    return 0;
}
#endif

// First frames of DIR/cam_1.mp4 .. cam_3.mp4, averaged (as the capture does), through the full
// calibration; prints how each camera was oriented.
int runVideos(const std::string& dir) {
    std::vector<cv::Mat> frames;
    for (int cam = 1; cam <= 3; ++cam) {
        cv::VideoCapture capture(dir + "/cam_" + std::to_string(cam) + ".mp4");
        cv::Mat sum, frame;
        int n = 0;
        // Takes at most 24 frames. A shorter video is averaged over those it has, and one that
        // yields no frame at all ends the run with status 1. The sum gets its size from the first
        // frame.
        while (n < 24 && capture.read(frame)) {
            if (sum.empty()) sum = cv::Mat::zeros(frame.size(), CV_32FC3);
            cv::accumulate(frame, sum);
            ++n;
        }
        if (n == 0) return 1;
        cv::Mat mean;
        sum.convertTo(mean, CV_8UC3, 1.0 / n);
        frames.push_back(toProcessingSize(mean));
    }
    for (int cam = 0; cam < 3; ++cam) {
        const DartboardCalibration c = geometry_calibration::calibrateSingleCamera(
            frames[static_cast<std::size_t>(cam)], cam, false,
            asWritten ? geometry_calibration::StageParams::asWritten() : geometry_calibration::StageParams());
        std::vector<float> scores;
        // Runs the number profile once more by itself on the finished record's rings and wires.
        // Its answer is printed beside the orientation the calibration settled on, so a
        // disagreement between the two can be seen.
        const int numbers = orientation_processing::findWedge20ByNumberProfile(
            frames[static_cast<std::size_t>(cam)], geometry_calibration::ringFitOf(c), c.wires, {}, &scores);
        std::vector<float> sorted = scores;
        std::sort(sorted.rbegin(), sorted.rend());
        std::printf("cam%d bull (%d,%d) D%d W%d star %d w20 %d source %s | numbers %d best %.2f second %.2f\n", cam,
                    c.bullCenter.x, c.bullCenter.y, c.ellipses.hasValidDoubles, c.wires.isValid,
                    c.orientation.isStarCamera, c.orientation.wedge20WireIndex,
                    orientation_processing::orientationSource(c.orientation), numbers, sorted[0], sorted[1]);
        // The pixel is given in the 1280x720 frame and not in the video's own size. The same
        // coordinates are scored in each camera, where they lie on different parts of the board.
        if (const char* probe = std::getenv("CM_PROBE")) {  // "x,y": score of that pixel
            float x = 0, y = 0;
            if (std::sscanf(probe, "%f,%f", &x, &y) == 2) {
                std::printf("  (%g,%g) scores %s\n", x, y, DetectionEngine::scoreAtPoint({x, y}, c).c_str());
            }
        }
    }
    return 0;
}

}  // namespace

// The modes for videos, pictures, varied scenes and seeds each end the program, in that order, so
// with several given the first one wins. --real and --sim can run together, and a failure in
// either shows in the exit status. Status 2 means wrong arguments, 1 a run that failed.
int main(int argc, char** argv) {
    std::string real, overlay;
    bool sim = false;
    bool pictures = false;
    int seeds = 0;
    int varied = 0, first = 1;
    std::string videos;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The test for a following argument comes with the name, so an option given last without
        // its value falls through the chain to the usage text instead of reading past the end of
        // argv.
        if (arg == "--real" && i + 1 < argc) real = argv[++i];
        else if (arg == "--overlay" && i + 1 < argc) overlay = argv[++i];
        else if (arg == "--sim") sim = true;
        else if (arg == "--pictures") pictures = true;
        else if (arg == "--debug") debugStages = true;
        else if (arg == "--wires") wireFigures = true;
        else if (arg == "--hand") handFigures = true;
        else if (arg == "--as-written") asWritten = true;
        else if (arg == "--undilated-rings") undilatedRings = true;
        else if (arg == "--coarse-rings") coarseRings = true;
        else if (arg == "--seeds" && i + 1 < argc) seeds = std::atoi(argv[++i]);
        else if (arg == "--varied" && i + 1 < argc) varied = std::atoi(argv[++i]);
        else if (arg == "--first" && i + 1 < argc) first = std::atoi(argv[++i]);
        else if (arg == "--videos" && i + 1 < argc) videos = argv[++i];
        else {
            std::cerr << "Användning: calib_measure [--real KATALOG] [--sim] [--pictures] [--wires] [--hand] [--as-written] [--undilated-rings] [--coarse-rings] [--seeds N] [--varied N [--first S]] [--videos KATALOG] [--overlay UTKATALOG] [--debug]\n";
            return 2;
        }
    }
    if (!videos.empty()) return runVideos(videos);
    if (pictures) {
#ifdef TAVIK_HAVE_BOARD_SIM
        return runPictures();
#else
        std::cerr << "Simulatorn saknas i det här bygget\n";
        return 1;
#endif
    }
    // atoi gives 0 for text that is not a number, so a mistyped count leaves this mode off. If
    // nothing else was asked for, the usage text appears further down.
    if (varied > 0) {
#ifdef TAVIK_HAVE_BOARD_SIM
        return runVaried(varied, first);
#else
        std::cerr << "Simulatorn saknas i det här bygget\n";
        return 1;
#endif
    }
    if (seeds > 0) {
#ifdef TAVIK_HAVE_BOARD_SIM
        return runSeeds(seeds);
#else
        std::cerr << "Simulatorn saknas i det här bygget\n";
        return 1;
#endif
    }
    // Reached when no earlier mode has returned. Flags such as --wires or --debug only change how
    // a mode works, so on their own they end here as well.
    if (real.empty() && !sim) {
        std::cerr << "Användning: calib_measure [--real KATALOG] [--sim] [--pictures] [--wires] [--hand] [--as-written] [--undilated-rings] [--coarse-rings] [--seeds N] [--varied N [--first S]] [--videos KATALOG] [--overlay UTKATALOG] [--debug]\n";
        return 2;
    }
    int status = 0;
    if (!real.empty()) status |= runReal(real, overlay);
    if (sim) {
#ifdef TAVIK_HAVE_BOARD_SIM
        status |= runSim(overlay);
        if (wireFigures) status |= wire_figures::runSim();
#else
        std::cerr << "Simulatorn saknas i det här bygget\n";
        status |= 1;
#endif
    }
    return status;
}
