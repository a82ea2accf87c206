/*
 * Measures how well the calibration stages place the wires of a dartboard, and prints the figures
 * as text rows. For a real picture, reportReal calibrates the frame and compares the found wires
 * with crossings clicked by hand. With TAVIK_HAVE_BOARD_SIM defined, runSim does the same on
 * rendered views, where the true geometry is known, and also compares scores. Both go through
 * calibrateAsWritten for the calibration and nearestWire for the angles, and both judge the index
 * stored for the 20 wedge. The state shared between runs is the environment: CM_MENDED picks the
 * parameter set, and withSwitchesOff reads the variables that turn single steps off.
 */
#include "wire_figures.h"

#include <algorithm>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bull_processing.h"
#include "color_processing.h"
#include "detection_engine.h"
#include "ellipse_processing.h"
#include "geometry_calibration.h"
#include "mask_processing.h"
#include "orientation_processing.h"
#include "roi_processing.h"
#include "wire_processing.h"

#ifdef TAVIK_HAVE_BOARD_SIM
#include "board_sim.h"
#endif

namespace wire_figures {

namespace {

const char* positionName(orientation_processing::CameraPosition p) {
    switch (p) {
        case orientation_processing::CameraPosition::TOP: return "TOP";
        case orientation_processing::CameraPosition::MIDDLE: return "MIDDLE";
        case orientation_processing::CameraPosition::BOTTOM: return "BOTTOM";
        default: return "UNKNOWN";
    }
}

// The driver's steps as first written, with every later mend switched off.
// CM_MENDED=1 in the environment: the defaults (every mend on but those in CM_OFF) instead.
DartboardCalibration calibrateAsWritten(const cv::Mat& frame, int camera) {
    // Only the presence of the variable is tested, not its value. The switches in CM_OFF act in
    // this branch alone; the as-written set below is passed on untouched.
    if (std::getenv("CM_MENDED")) {
        return geometry_calibration::calibrateSingleCamera(frame, camera, false,
                                                           withSwitchesOff(geometry_calibration::StageParams()));
    }
    return geometry_calibration::calibrateSingleCamera(frame, camera, false,
                                                       geometry_calibration::StageParams::asWritten());
}

// Direction from c to p in radians, in the range of atan2. Image y grows downwards, so on the
// picture the angle grows clockwise.
double angleOf(const cv::Point2d& p, const cv::Point2d& c) { return std::atan2(p.y - c.y, p.x - c.x); }

// Smallest angle between two directions, taking radians and giving degrees from 0 to 180. Both
// inputs come from atan2, so the raw difference is at most 360 and one fold is enough: 179 and
// -179 degrees differ by 358, which becomes 2.
double angleDiffDeg(double a, double b) {
    double d = std::abs(a - b) * 180.0 / CV_PI;
    return d > 180.0 ? 360.0 - d : d;
}

// Index of the found wire nearest in direction to p (seen from c), and that angle in degrees.
std::pair<int, double> nearestWire(const DartboardCalibration& calib, const cv::Point2d& c, const cv::Point2d& p) {
    // With no filled slot the pair comes back as -1 and 1e9. Callers must test the index before
    // they use it as a subscript or trust the angle.
    int best = -1;
    double bestDeg = 1e9;
    // The loop works on slot numbers, not just angles, because callers compare the returned index
    // with wedge20WireIndex.
    for (int k = 0; k < 20; ++k) {
        const cv::Point2d w(calib.wires.wireEndpoints[k]);
        if (w == cv::Point2d(0, 0)) continue;  // unfilled slot
        const double d = angleDiffDeg(angleOf(w, c), angleOf(p, c));
        if (d < bestDeg) {
            bestDeg = d;
            best = k;
        }
    }
    return {best, bestDeg};
}

// Counts slots that differ from exactly (0, 0), the same mark of an unfilled slot that nearestWire
// skips, so a count of 0 here means nearestWire returns -1.
int filledWires(const DartboardCalibration& calib) {
    int n = 0;
    for (const auto& w : calib.wires.wireEndpoints) n += w != cv::Point2f(0, 0);
    return n;
}

// Clip wires as the orientation stage finds them.
int clipWireCount(const cv::Mat& frame, const DartboardCalibration& calib) {
    // The search is run again on the finished calibration, since only the count is wanted here. It
    // depends on the rings and wires already in calib, so calib must have been through those
    // stages.
    const cv::Mat text =
        orientation_processing::createNumberRegionMask(frame, geometry_calibration::ringFitOf(calib), false);
    return static_cast<int>(
        orientation_processing::findClipWires(frame, text, geometry_calibration::ringFitOf(calib), calib.wires, false)
            .size());
}

}  // namespace

// Works on its own copy of the parameters and returns it, so the caller's set stays as it was.
// Most switches only move a setting away from its default; nothing here turns a step back on.
geometry_calibration::StageParams withSwitchesOff(geometry_calibration::StageParams params) {
    // Read before the early return, so the number of harmonics can be changed without CM_OFF being
    // set. Text that is not a number gives 0 through atoi.
    if (std::getenv("CM_HARMONICS")) params.wires.bendHarmonics = std::atoi(std::getenv("CM_HARMONICS"));
    const char* off = std::getenv("CM_OFF");
    if (!off) return params;
    // Switch names are looked up as substrings, so their order in the variable does not matter and
    // no particular separator is needed.
    const std::string o = off;
    if (o.find("band") != std::string::npos) params.mask.doublesOutermostBand = false;
    if (o.find("ways") != std::string::npos) params.ellipse.widthCheckBothWays = false;
    // Steps back only from the combined search. If the caller chose another search mode, that
    // choice is kept.
    if (o.find("relax") != std::string::npos &&
        params.bull.search == bull_processing::BullParams::Search::RingedOrOpposite) {
        params.bull.search = bull_processing::BullParams::Search::Ringed;
    }
    {
        // The number readers left on pick the orientation variant.
        using Segment20 = orientation_processing::OrientationParams::Segment20;
        auto& s = params.orientation.segment20;
        // Numbers stands for both readers being on, so each flag is true if the current variant
        // includes that reader and its switch is absent. Both flags must be worked out before s is
        // assigned, because s refers to the very setting they read.
        const bool profile =
            (s == Segment20::Numbers || s == Segment20::NumbersByProfile) && o.find("profile") == std::string::npos;
        const bool drawn =
            (s == Segment20::Numbers || s == Segment20::DrawnNumbers) && o.find("drawn") == std::string::npos;
        if (o.find("findband") != std::string::npos) params.orientation.drawnFindBand = false;
        if (o.find("letterings") != std::string::npos) params.orientation.drawnAnyLettering = false;
        // Turns the two flags back into one variant. Starting from Numbers, "drawn" leaves
        // NumbersByProfile, "profile" leaves DrawnNumbers, and both together leave ClipWires,
        // which uses neither reader.
        s = profile && drawn ? Segment20::Numbers
            : profile        ? Segment20::NumbersByProfile
            : drawn          ? Segment20::DrawnNumbers
                             : Segment20::ClipWires;
    }
    {
        using Separation = mask_processing::MaskParams::Separation;
        auto& s = params.mask.separation;
        // "lines" goes the whole way back to AsColoured. The "join" test after it acts only on
        // FragmentsRejoined, so with both given the result stays AsColoured.
        if (o.find("lines") != std::string::npos) s = Separation::AsColoured;
        if (o.find("join") != std::string::npos && s == Separation::FragmentsRejoined)
            s = Separation::RadialLinesDropped;
    }
    // Falls back to even spacing only from the bent placement, so a different placement set by the
    // caller survives.
    if (o.find("bend") != std::string::npos &&
        params.wires.placement == wire_processing::WireDetectionConfig::Placement::Bent) {
        params.wires.placement = wire_processing::WireDetectionConfig::Placement::EvenSpacing;
    }
    if (o.find("hue") != std::string::npos &&
        params.color.region == color_processing::ColorParams::Region::OnBoardRedHue) {
        params.color.region = color_processing::ColorParams::Region::OnBoard;
    }
    if (o.find("check") != std::string::npos) params.check.enabled = false;
    if (o.find("retry") != std::string::npos) params.color.adaptiveRetry = false;
    if (o.find("darkanchor") != std::string::npos) params.color.darkAnchorRetry = false;
    if (o.find("aroundbull") != std::string::npos) params.color.aroundBullRetry = false;
    if (o.find("sectorlines") != std::string::npos) params.bull.sectorLinesRetry = false;
    if (o.find("raychroma") != std::string::npos) params.color.rayChromaRetry = false;
    if (o.find("ringsearch") != std::string::npos) params.ringSearchRetry = false;
    if (o.find("lumarings") != std::string::npos) params.lumaRingRetry = false;
    if (o.find("oncamera") != std::string::npos) params.retryRingsOnCamera = false;
    if (o.find("alternation") != std::string::npos) params.check.bandsAlternate = false;
    if (o.find("castout") != std::string::npos) params.ringSearch.castOut = false;
    if (o.find("settle") != std::string::npos) params.ringSearch.plainSettles = false;
    // One switch clears two settings that go together: the least edge coverage asked for drops to
    // zero, and carrying over from the partner is turned off.
    if (o.find("carry") != std::string::npos) {
        params.ellipse.edgeMinCoverage = 0.0;
        params.ellipse.edgeCarryPartner = false;
    }
    if (o.find("ringmodel") != std::string::npos) params.ellipse.edgeJointFit = false;
    if (o.find("square") != std::string::npos) params.squarePixels = false;
    if (o.find("rescue") != std::string::npos) params.ellipse.edgeJointRescue = false;
    if (o.find("narrowing") != std::string::npos) params.ellipse.edgeNarrowingByBand = false;
    if (o.find("vouch") != std::string::npos) params.ringSearch.bandsVouchLast = false;
    if (o.find("guesses") != std::string::npos) params.ringSearch.otherGuesses = false;
    if (o.find("trebleband") != std::string::npos) params.check.trebleBandFromEdges = false;
    if (o.find("lensbend") != std::string::npos) params.ellipse.edgeLensBend = false;
    if (o.find("wirelens") != std::string::npos) params.wires.placeThroughLens = false;
    if (o.find("bullcentre") != std::string::npos) params.check.bullRingsSubPixel = false;
    if (o.find("bulllens") != std::string::npos) params.check.bullThroughLens = false;
    // The limit is in pixels and has no on/off flag of its own, so it is raised to infinity, which
    // no finite difference can exceed. The bullcheck switch below does the same in millimetres.
    if (o.find("onpicture") != std::string::npos) params.check.pictureAgreementPx = std::numeric_limits<double>::infinity();
    // Comes after the onpicture test, so a number given here replaces the infinity set there.
    if (const char* on = std::getenv("CM_ONPICTURE")) params.check.pictureAgreementPx = std::atof(on);
    if (o.find("bullcheck") != std::string::npos) params.check.bullToleranceMm = std::numeric_limits<double>::infinity();
    return params;
}

void printRealHeader() {
    std::printf("\nwires (stages as written, later mends off): per clicked crossing, degrees between it and the nearest found wire, both seen from the "
                "clicked centre (* = centre from the diagonals); W = filled wire slots, C = clip wires, pos = camera "
                "position, w20 = wedge20WireIndex vs the true index named by the clicked 5|20 or 20|1 crossing\n");
}

// Prints one row for one picture. The row is built up by several printf calls, and the newline
// comes only with the last one, so nothing else should print in between.
void reportReal(const std::string& name, const cv::Mat& frame, int camera, bool hasCentre, const cv::Point2d& centre,
                const NamedPoints& crossings) {
    const DartboardCalibration calib = calibrateAsWritten(frame, camera);
    // Without a clicked centre the found bull stands in. Both angle figures are then seen from the
    // same point, and the line figure equals the largest of the per-crossing figures.
    const cv::Point2d c = hasCentre ? centre : cv::Point2d(calib.bullCenter);
    std::printf("%-28s W%2d C%2d %-7s", name.c_str(), filledWires(calib), clipWireCount(frame, calib),
                positionName(calib.orientation.cameraPosition));
    int trueW20 = -1;
    double worstLine = 0;
    for (const auto& crossing : crossings) {
        const auto nearest = nearestWire(calib, c, crossing.second);
        // Happens when no wire slot is filled. The crossing is still named in the row, but it must
        // not reach the subscript below or the worst-line figure.
        if (nearest.first < 0) {
            std::printf(" %s   n/a", crossing.first.c_str());
            continue;
        }
        std::printf(" %s %5.1f", crossing.first.c_str(), nearest.second);
        // The same wire as a line: its direction from the found bull against the clicked wire's
        // direction from the clicked centre (a bull a pixel or two off moves the first figure).
        const cv::Point2d end(calib.wires.wireEndpoints[static_cast<std::size_t>(nearest.first)]);
        worstLine = std::max(worstLine, angleDiffDeg(angleOf(end, cv::Point2d(calib.bullCenter)), angleOf(crossing.second, c)));
        // A 5_20 crossing names the wanted wire directly and wins whatever the order of the
        // crossings: it overwrites an earlier value, while 20_1 only fills in when none is set.
        // The 20_1 wire is one slot further on, so adding 19 modulo 20 steps back one: slot 7
        // gives 6, and slot 0 wraps to 19.
        if (crossing.first == "5_20") trueW20 = nearest.first;
        if (crossing.first == "20_1" && trueW20 < 0) trueW20 = (nearest.first + 19) % 20;
    }
    const int w20 = calib.orientation.wedge20WireIndex;
    // The negative case is tested first. Otherwise an unplaced index of -1 would equal an unknown
    // true index of -1 and print as RIGHT.
    std::printf(" | line %4.1f | w20 %2d true %2d %s\n", worstLine, w20, trueW20,
                w20 < 0 ? "not placed" : (w20 == trueW20 ? "RIGHT" : "WRONG"));
}

#ifdef TAVIK_HAVE_BOARD_SIM
// Renders three simulated views and calibrates them in three ways, then prints a block of rows for
// each way. Building the records comes first and printing after, so the timing covers no output.
// The result is 0 when the multi-camera call returned three records and 1 otherwise; the accuracy
// figures do not affect it.
int runSim() {
    const board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    const board_sim::BoardGeometry g;
    std::vector<cv::Mat> frames;
    for (int cam = 0; cam < 3; ++cam) frames.push_back(renderer.render(cam, {}));

    // Only the multi-camera call lies between the two clock readings, so rendering and the
    // single-camera runs are left out of the printed time. A steady clock is not moved by changes
    // to the system time.
    const auto start = std::chrono::steady_clock::now();
    const auto defaults = geometry_calibration::calibrateMultipleCameras(frames, false, frames[0].cols, frames[0].rows);
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<DartboardCalibration> asWritten, trueRings;
    for (int cam = 0; cam < 3; ++cam) {
        asWritten.push_back(calibrateAsWritten(frames[cam], cam));
        // The wire and orientation stages alone, as written, on the true bull and ring ellipses.
        DartboardCalibration calib = asWritten.back();
        const cv::Point2d bull = renderer.project(cam, {0, 0, 0});
        calib.bullCenter = cv::Point(cvRound(bull.x), cvRound(bull.y));
        auto& e = calib.ellipses;
        // Clears what the detection left behind before the true ellipses go in, so that no
        // detected value mixes with them.
        e = ellipse_processing::EllipseBoundaryData();
        e.outerDoubleEllipse = renderer.ringEllipse(cam, g.doubleOuter);
        e.innerDoubleEllipse = renderer.ringEllipse(cam, g.doubleInner);
        e.outerTripleEllipse = renderer.ringEllipse(cam, g.trebleOuter);
        e.innerTripleEllipse = renderer.ringEllipse(cam, g.trebleInner);
        e.outerBullEllipse = renderer.ringEllipse(cam, g.outerBullRadius);
        e.innerBullEllipse = renderer.ringEllipse(cam, g.bullRadius);
        // No detection ran on these ellipses, so the flags are set by hand for code that looks at
        // them.
        e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = e.hasDetectedEllipses = true;
        // The offsets run from the rounded bull to the rounded centre of the outer double ellipse,
        // so both must be set already. Offsets of 3 and 4 pixels give a magnitude of 5 and an
        // angle of about 53.1 degrees.
        e.offsetX = std::nearbyint(e.outerDoubleEllipse.center.x) - calib.bullCenter.x;
        e.offsetY = std::nearbyint(e.outerDoubleEllipse.center.y) - calib.bullCenter.y;
        e.offsetMagnitude = std::hypot(e.offsetX, e.offsetY);
        e.offsetAngle = std::atan2(e.offsetY, e.offsetX) * 180.0 / CV_PI;
        const cv::Mat redGreen =
            color_processing::processColors(roi_processing::processROI(frames[cam], false, cam), cam, false);
        // Taken straight from asWritten, so the wire and orientation stages of this pass stay the
        // same whether or not CM_MENDED is set.
        const auto params = geometry_calibration::StageParams::asWritten();
        calib.wires = wire_processing::processWires(frames[cam], redGreen, geometry_calibration::ringFitOf(calib),
                                                    false, params.wires);
        // Must follow the wire stage, because it takes the wires just stored in calib. Both stages
        // get their rings through ringFitOf, which is how the true ellipses reach them.
        calib.orientation = orientation_processing::processOrientation(
            frames[cam], redGreen, geometry_calibration::ringFitOf(calib), calib.wires, false, params.orientation);
        trueRings.push_back(calib);
    }

    std::printf("\nsimulator default views: wire errors are degrees between each true wire and the nearest found "
                "wire, seen from the true bull\n");
    for (int pass = 0; pass < 3; ++pass) {
    const auto& records = pass == 0 ? asWritten : pass == 1 ? trueRings : defaults;
    if (pass == 0) {
        std::printf("stages as written (later mends off):\n");
    } else if (pass == 1) {
        std::printf("wire and orientation stages as written, on the true bull and ring ellipses:\n");
    } else {
        std::printf("calibrateMultipleCameras with its defaults (%.0f ms for three cameras):\n", millis);
    }
    for (const auto& calib : records) {
        // The camera comes from the record, not from its place in the list, so a list with fewer
        // than three records is still compared with the right view.
        const int cam = calib.camera_index;
        const cv::Point2d bull = renderer.project(cam, {0, 0, 0});
        // True wires clockwise from the top; wire k closes sector kSectorNumbers[k], so k = 19 is 5|20.
        std::vector<double> errors;
        std::vector<int> hit(20, 0);
        int trueW20 = -1;
        for (int k = 0; k < 20; ++k) {
            // Sectors are 18 degrees wide and the 20 is centred at the top, so its borders lie 9
            // degrees to either side: k = 0 gives 9 degrees, k = 19 gives 351. Sine goes to x and
            // cosine to y, which puts 0 degrees at the top and turns clockwise.
            const double a = (9.0 + 18.0 * k) * CV_PI / 180.0;
            const cv::Point2d end = renderer.project(cam, {g.doubleOuter * std::sin(a), g.doubleOuter * std::cos(a), 0});
            const auto nearest = nearestWire(calib, bull, end);
            errors.push_back(nearest.second);
            // Counts how many true wires chose a slot. A count above 1 means two or more true
            // wires share one found wire, which is reported as shared.
            if (nearest.first >= 0) ++hit[nearest.first];
            if (k == 19) trueW20 = nearest.first;
        }
        // Without wires the errors all hold the 1e9 placeholder, so the record is reported briefly
        // and skipped before any mean or maximum is taken.
        if (filledWires(calib) == 0) {
            std::printf("sim/cam%d W 0: no wires (doubles %d), position %s\n", cam, calib.ellipses.hasValidDoubles,
                        positionName(calib.orientation.cameraPosition));
            continue;
        }
        const double maxErr = *std::max_element(errors.begin(), errors.end());
        double meanErr = 0;
        for (double e : errors) meanErr += e;
        meanErr /= errors.size();
        const int within15 = static_cast<int>(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 1.5; }));
        const int shared = static_cast<int>(std::count_if(hit.begin(), hit.end(), [](int h) { return h > 1; }));

        // Scoring: sample points in every sector and ring, against the simulator's own score.
        int right = 0, total = 0, rightForcedW20 = 0;
        // A copy whose 20 wedge is set to the true wire. Scoring it beside the original separates
        // mistakes caused by a wrong wedge index from those caused by the wires and rings
        // themselves.
        DartboardCalibration forced = calib;
        forced.orientation.isStarCamera = true;
        forced.orientation.wedge20WireIndex = trueW20;
        for (int s = 0; s < 20; ++s) {
            for (double r : {3.0, 11.0, 60.0, 103.0, 135.0, 166.0, 180.0}) {
                // The side samples sit 5 degrees off the sector's middle, 4 degrees short of its
                // border, so small wire errors do not change the score. For s = 1 the angles are
                // 13, 18 and 23 degrees in a sector from 9 to 27. In all, 20 sectors, 7 radii and
                // 3 offsets make 420 points.
                for (double off : {-5.0, 0.0, 5.0}) {
                    const double a = (18.0 * s + off) * CV_PI / 180.0;  // clockwise from the top
                    const cv::Point2d mm(r * std::sin(a), r * std::cos(a));
                    const cv::Point2d px = renderer.project(cam, {mm.x, mm.y, 0});
                    const std::string truth = board_sim::scoreAt(mm, g);
                    const cv::Point2f p(static_cast<float>(px.x), static_cast<float>(px.y));
                    ++total;
                    // The comparison is between score strings, so a point counts only on an exact
                    // match, and the true or false result is added as 1 or 0.
                    right += DetectionEngine::scoreAtPoint(p, calib) == truth;
                    rightForcedW20 += trueW20 >= 0 && DetectionEngine::scoreAtPoint(p, forced) == truth;
                }
            }
        }
        std::printf("sim/cam%d W%2d C%2d %-7s star %d south %2d w20 %2d true %2d %s | wire err mean %.2f max %.2f, "
                    "%d/20 within 1.5 deg, %d slots nearest to two true wires | scored right %.1f%% (with the true "
                    "w20 forced: %.1f%%)\n",
                    cam, filledWires(calib), clipWireCount(frames[cam], calib),
                    positionName(calib.orientation.cameraPosition), calib.orientation.isStarCamera,
                    calib.orientation.southWireIndex, calib.orientation.wedge20WireIndex, trueW20,
                    calib.orientation.wedge20WireIndex < 0
                        ? "not placed"
                        : (calib.orientation.wedge20WireIndex == trueW20 ? "RIGHT" : "WRONG"),
                    meanErr, maxErr, within15, shared, 100.0 * right / total, 100.0 * rightForcedW20 / total);
    }
    }
    return defaults.size() == 3 ? 0 : 1;
}
#endif

}  // namespace wire_figures
