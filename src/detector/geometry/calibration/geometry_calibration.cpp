#include "geometry_calibration.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "bull_processing.h"
#include "color_processing.h"
#include "concurrent.h"
#include "dartboard_visualization.h"
#include "debug.h"
#include "ellipse_processing.h"
#include "logging.h"
#include "mask_processing.h"
#include "orientation_processing.h"
#include "perspective_processing.h"
#include "record_check.h"
#include "roi_processing.h"
#include "wire_processing.h"

namespace geometry_calibration {

namespace {

std::string cyan(int value) { return "\033[36m" + std::to_string(value) + "\033[0m"; }

void makeDirectory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// Fills the record's failure text. A record the stages finished but that does not fit the
// board's geometry is a wrong map: it is refused (its wires marked invalid, so nothing scores
// with it) rather than handed on.
// `camera`: the picture as the camera gave it (a retry's `frame` has its colours remapped).
void explainFailure(DartboardCalibration& calib, const cv::Mat& frame, const cv::Mat& camera, const cv::Mat& redGreen,
                    const record_check::CheckParams& check, const ring_search::RingSearchParams& rings,
                    const ellipse_processing::EllipseParams& ellipse, const luma_rings::LumaRingParams* darkBands,
                    bool& doubtful) {
    doubtful = false;
    if (!check.enabled) return;
    const auto& e = calib.ellipses;
    if (!e.hasValidDoubles) {
        cv::Mat grey;
        cv::cvtColor(redGreen, grey, cv::COLOR_BGR2GRAY);
        const double coloured = static_cast<double>(cv::countNonZero(grey)) / std::max(1, grey.cols * grey.rows);
        calib.failure = record_check::whyNoRings(frame, coloured);
        return;
    }
    if (!e.hasValidBulls) {
        calib.failure = "Bullen hittades inte: se till att tavlans mitt syns och inget skymmer den";
        return;
    }
    if (!calib.wires.isValid) {
        calib.failure = "Trådarna mellan sektorerna hittades inte: tavlan syns för otydligt";
        return;
    }
    // The trebles the stage vouched for witness the doubles first; only a record that passes has
    // its stray inner rings replaced from the doubles.
    calib.failure = record_check::implausible(calib, check);
    if (calib.failure) {
        calib.wires.isValid = false;
        return;
    }
    // Rings found as dark bands may be too little coloured to alternate: they must then be dark
    // right across the bright sectors instead.
    const cv::Point2d bull(calib.bullCenter);
    if (check.bandsAlternate && !ring_search::bandsAlternate(camera, e.outerDoubleEllipse, bull, rings) &&
        !(darkBands && luma_rings::bandsDarkAcrossBrightSectors(camera, e.outerDoubleEllipse, bull, *darkBands))) {
        calib.failure = "Ringarna växlar inte mellan rött och grönt som på en dartavla: kalibreringen stämmer inte";
        calib.wires.isValid = false;
        return;
    }
    doubtful = record_check::bullDisagrees(calib, check);
    if (const int replaced = record_check::repairInnerRings(calib, check)) {
        LOG_INFO(std::to_string(replaced) + " ring(s) taken from the doubles' projection");
    }
    // Rings found as dark bands have hardly any colour edges for a refit to stand on.
    if (std::isfinite(check.pictureAgreementPx) && !darkBands &&
        !ring_search::ringsStandOn(camera, calib.ellipses, calib.bullCenter, ellipse, check.pictureAgreementPx)) {
        calib.failure = "Ringarna passar inte ihop med bilden: kalibreringen stämmer inte";
        calib.wires.isValid = false;
        doubtful = false;
        return;
    }
    if (!orientation_processing::isOriented(calib.orientation)) {
        calib.failure = "Segment 20 kunde inte bestämmas: siffrorna runt tavlan syns inte tydligt";
    }
}

}  // namespace

DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode) {
    return calibrateSingleCamera(frame, cameraIdx, debugMode, StageParams());
}

double pixelAspect(const cv::Size& source, const cv::Size& frame) {
    if (source.width <= 0 || source.height <= 0 || frame.width <= 0 || frame.height <= 0) return 1.0;
    return (static_cast<double>(frame.width) / source.width) / (static_cast<double>(frame.height) / source.height);
}

DartboardCalibration scaledRecord(const DartboardCalibration& record, double sx, double sy, const cv::Size& picture) {
    DartboardCalibration out = record;
    const auto map = [sx, sy](cv::Point2d p) { return cv::Point2d((p.x + 0.5) * sx - 0.5, (p.y + 0.5) * sy - 0.5); };
    // An ellipse stays an ellipse under an axis scaling; fitting it to its own mapped points is exact.
    const auto mapEllipse = [&map](cv::RotatedRect& e) {
        if (e.size.width <= 0 || e.size.height <= 0) return;
        std::vector<cv::Point2f> points;
        const double t = e.angle * CV_PI / 180.0;
        for (int k = 0; k < 72; ++k) {
            const double a = k * CV_PI / 36.0;
            const double u = 0.5 * e.size.width * std::cos(a), v = 0.5 * e.size.height * std::sin(a);
            const cv::Point2d p(e.center.x + u * std::cos(t) - v * std::sin(t), e.center.y + u * std::sin(t) + v * std::cos(t));
            points.emplace_back(map(p));
        }
        e = cv::fitEllipse(points);
    };
    auto& el = out.ellipses;
    for (cv::RotatedRect* e : {&el.outerDoubleEllipse, &el.innerDoubleEllipse, &el.outerTripleEllipse,
                               &el.innerTripleEllipse, &el.outerBullEllipse, &el.innerBullEllipse}) {
        mapEllipse(*e);
    }
    // A radial bend stays radial only under an even scaling: the map the ring fit handed the wire
    // stage belongs to the picture it was fitted on.
    if (sx != sy) el.lens = ellipse_processing::LensMap{};
    el.offsetX *= sx;
    el.offsetY *= sy;
    el.offsetMagnitude = std::hypot(el.offsetX, el.offsetY);
    el.offsetAngle = std::atan2(el.offsetY, el.offsetX) * 180.0 / CV_PI;
    const cv::Point2d bull = map(cv::Point2d(record.bullCenter));
    out.bullCenter = cv::Point(cvRound(bull.x), cvRound(bull.y));
    // The scaling keeps every wire on its side of the bull and their order of angle about it.
    for (cv::Point2f& w : out.wires.wireEndpoints) w = map(cv::Point2d(w));
    out.capture_width = picture.width;
    out.capture_height = picture.height;
    out.frameCenter = cv::Point(picture.width / 2, picture.height / 2);
    return out;
}

DartboardCalibration calibrateOnSquarePixels(const cv::Mat& frame, int cameraIdx, double pixelAspect,
                                             const StageParams& params) {
    // Within 1 % the stretch moves the far edge of a 1280 px frame by a few pixels at most, less
    // than resampling would cost the edges' sharpness.
    if (!params.squarePixels || frame.empty() || !std::isfinite(pixelAspect) || pixelAspect <= 0 ||
        std::abs(pixelAspect - 1.0) < 0.01) {
        return calibrateSingleCamera(frame, cameraIdx, false, params);
    }
    // Shrink the axis the capture stretched more, so no pixel is made up.
    const cv::Size square = pixelAspect > 1.0
                                ? cv::Size(std::max(2, cvRound(frame.cols / pixelAspect)), frame.rows)
                                : cv::Size(frame.cols, std::max(2, cvRound(frame.rows * pixelAspect)));
    cv::Mat resampled;
    cv::resize(frame, resampled, square, 0, 0, cv::INTER_AREA);
    LOG_INFO("Camera " + cyan(cameraIdx + 1) + ": calibrating on square pixels, " + std::to_string(square.width) +
             " x " + std::to_string(square.height));
    const DartboardCalibration record = calibrateSingleCamera(resampled, cameraIdx, false, params);
    return scaledRecord(record, static_cast<double>(frame.cols) / square.width,
                        static_cast<double>(frame.rows) / square.height, frame.size());
}

void prepareOpenCvForThreads() {
    const cv::Mat pixel = cv::Mat::zeros(1, 1, CV_8UC3);
    cv::Mat scaled, converted;
    pixel.convertTo(scaled, CV_32F, 1.0 / 255.0);
    for (const cv::Mat& m : {pixel, scaled}) {
        cv::cvtColor(m, converted, cv::COLOR_BGR2Lab);
        cv::cvtColor(m, converted, cv::COLOR_BGR2HSV);
    }
}

std::vector<DartboardCalibration> calibrateMultipleCameras(const std::vector<cv::Mat>& frames,
                                                           const std::vector<double>& pixelAspects) {
    std::vector<std::optional<DartboardCalibration>> found(frames.size());
    prepareOpenCvForThreads();
    utils::forEachConcurrently(frames.size(), [&](std::size_t i) {
        if (frames[i].empty()) return;
        const double aspect = i < pixelAspects.size() ? pixelAspects[i] : 1.0;
        found[i] = calibrateOnSquarePixels(frames[i], static_cast<int>(i), aspect);
    });
    std::vector<DartboardCalibration> records;
    for (auto& record : found) {
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<DartboardCalibration> calibrateMultipleCameras(const std::vector<cv::Mat>& frames, bool debugMode,
                                                           int targetWidth, int targetHeight) {
    (void)targetWidth;
    (void)targetHeight;
    LOG_DEBUG("DARTBOARD CALIBRATION STARTED");
    std::vector<DartboardCalibration> records;
    if (frames.empty()) {
        LOG_ERROR("No frames provided for calibration");
        return records;
    }

    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int index = static_cast<int>(i);
        if (frames[i].empty()) {
            LOG_WARN("Empty frame from camera " + cyan(index + 1));
            continue;
        }
        records.push_back(calibrateSingleCamera(frames[i], index, debugMode));
        if (debugMode) {
            const cv::Mat overlay = dartboard_visualization::drawCalibrationOverlay(frames[i], records.back(), true);
            makeDirectory("debug_frames/geometry_calibration");
            cv::imwrite("debug_frames/geometry_calibration/calibration_camera_" + std::to_string(index) + ".jpg",
                        overlay);
        }
    }

    if (debugMode && !records.empty()) {
        LOG_DEBUG("Creating combined calibration visualization");
        const cv::Mat combined =
            debug::createCombinedCalibrationVisualization(static_cast<int>(frames.size()), "debug_frames");
        if (!combined.empty()) {
            makeDirectory("debug_frames");
            const std::string path = "debug_frames/calibration_summary_all_cameras.jpg";
            cv::imwrite(path, combined);
            LOG_DEBUG("Saved combined calibration visualization: " + path);
        }
    }

    LOG_DEBUG("DARTBOARD CALIBRATION COMPLETED");
    return records;
}

StageParams StageParams::asWritten() {
    StageParams p;
    p.bull.search = bull_processing::BullParams::Search::CircularBlob;
    p.mask.keepBullsEyeEdge = false;
    p.mask.keepRingEdges = false;
    p.mask.separation = mask_processing::MaskParams::Separation::AsColoured;
    p.mask.doublesOutermostBand = false;
    p.wires.placement = wire_processing::WireDetectionConfig::Placement::Ensemble;
    p.wires.placeThroughLens = false;
    p.orientation.segment20 = orientation_processing::OrientationParams::Segment20::ClipWires;
    p.color.region = color_processing::ColorParams::Region::Filtered;
    p.ellipse.edges = ellipse_processing::EllipseParams::Edges::Traced;
    p.ellipse.widthCheckBothWays = false;
    p.ellipse.edgeMinCoverage = 0.0;
    p.ellipse.edgeCarryPartner = false;
    p.ellipse.edgeJointFit = false;
    p.ellipse.edgeJointRescue = false;
    p.ellipse.edgeNarrowingByBand = false;
    p.ellipse.edgeLensBend = false;
    p.check.enabled = false;
    p.check.trebleBandFromEdges = false;
    p.check.bullRingsSubPixel = false;
    p.check.bullThroughLens = false;
    p.check.pictureAgreementPx = std::numeric_limits<double>::infinity();
    p.color.adaptiveRetry = false;
    p.color.darkAnchorRetry = false;
    p.color.aroundBullRetry = false;
    p.color.rayChromaRetry = false;
    p.bull.sectorLinesRetry = false;
    p.ringSearchRetry = false;
    p.lumaRingRetry = false;
    p.retryRingsOnCamera = false;
    p.ringSearch.castOut = false;
    p.ringSearch.plainSettles = false;
    p.ringSearch.bandsVouchLast = false;
    p.ringSearch.otherGuesses = false;
    p.squarePixels = false;
    return p;
}

namespace {

// Every stage once over `frame` (the caller's copy), filling `calib` from the bull on. Each stage
// takes the results it needs and gives its own; only here do they become one record.
// `doubtful`: the record passed, but its bull disagrees with its doubles (bullDisagrees).
// `givenBull`: the bull to start from instead of the bull stage's. `givenRings`: rings found
// otherwise, to be refined on the frame instead of fitted to the colour masks. `camera`: the
// picture as the camera gave it, when `originalFrame` is a retry's remapped copy. `darkBands`:
// the given rings are the luminance's dark bands (luma_rings), taken as found (already
// sub-pixel, and with no colour edges to refit them on) and checked as dark bands.
void runStages(const cv::Mat& originalFrame, int cameraIdx, bool debugMode, const StageParams& params,
               DartboardCalibration& calib, StageIntermediates* seen, bool& doubtful,
               const cv::Point* givenBull = nullptr, const ellipse_processing::EllipseBoundaryData* givenRings = nullptr,
               const cv::Mat* camera = nullptr, bool darkBands = false) {
    const cv::Point frameCenter = calib.frameCenter;
    const cv::Mat roiFrame = roi_processing::processROI(originalFrame, debugMode, cameraIdx, params.roi);
    const cv::Mat redGreenFrame = color_processing::processColors(roiFrame, cameraIdx, debugMode, params.color);
    const cv::Point foundBull =
        givenBull ? *givenBull : bull_processing::processBull(redGreenFrame, frameCenter, cameraIdx, debugMode, params.bull);
    mask_processing::MaskBundle masks;
    ellipse_processing::RingFit fit;
    fit.cameraIndex = cameraIdx;
    if (givenRings) {
        // Found on no colour range, the rings count only where the colour edges of five of the
        // six ring edges bear them out, close to where they were found.
        fit.ellipses = *givenRings;
        if (!darkBands && !ring_search::refitFoundRings(originalFrame, foundBull, params.ellipse, params.ringSearch, fit.ellipses)) {
            fit.ellipses = ellipse_processing::EllipseBoundaryData();
        }
        ellipse_processing::fillSummary(fit.ellipses, foundBull);
    } else {
        masks = mask_processing::processMask(redGreenFrame, foundBull, cameraIdx, debugMode, params.mask);
        fit.ellipses = ellipse_processing::processEllipse(originalFrame, masks, foundBull, frameCenter, cameraIdx,
                                                          debugMode, params.ellipse);
    }
    // The refitted rings place the bull to a fraction of a pixel; the later stages start there.
    fit.bull = ellipse_processing::refinedBull(fit.ellipses, foundBull, params.ellipse);
    if (fit.bull != foundBull) ellipse_processing::fillSummary(fit.ellipses, fit.bull);
    if (seen) {
        seen->redGreen = redGreenFrame;
        seen->masks = masks;
        seen->foundBull = foundBull;
        seen->rings = fit;
    }

    const wire_processing::WireData wires =
        wire_processing::processWires(originalFrame, redGreenFrame, fit, debugMode, params.wires);
    // The pose and the rectified picture feed nothing: they are made for the debug pictures only.
    // Without them the stage is its check of the correspondences, which logs its own error.
    if (debugMode) {
        perspective_processing::processPerspective(originalFrame, fit, wires, debugMode, params.spec);
    } else {
        perspective_processing::findAllRingWireIntersections(fit, wires, params.spec);
    }
    const orientation_processing::OrientationData orientation = orientation_processing::processOrientation(
        originalFrame, redGreenFrame, fit, wires, debugMode, params.orientation);

    calib.bullCenter = fit.bull;
    calib.ellipses = fit.ellipses;
    calib.wires = wires;
    calib.orientation = orientation;
    explainFailure(calib, originalFrame, camera ? *camera : originalFrame, redGreenFrame, params.check, params.ringSearch,
                   params.ellipse, darkBands ? &params.lumaRings : nullptr, doubtful);
}

bool usable(const DartboardCalibration& c) {
    return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid;
}

}  // namespace

ellipse_processing::RingFit ringFitOf(const DartboardCalibration& record) {
    ellipse_processing::RingFit fit;
    fit.cameraIndex = record.camera_index;
    fit.bull = record.bullCenter;
    fit.ellipses = record.ellipses;
    return fit;
}

DartboardCalibration emptyRecord(int cameraIdx, const cv::Size& picture) {
    DartboardCalibration calib;
    calib.camera_index = cameraIdx;
    calib.capture_width = picture.width;
    calib.capture_height = picture.height;
    calib.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
    calib.frameCenter = cv::Point(picture.width / 2, picture.height / 2);
    return calib;
}

DartboardCalibration onCameraPicture(const cv::Mat& camera, const DartboardCalibration& retried,
                                     const StageParams& params, bool* doubtful, const cv::Mat& retryPicture) {
    DartboardCalibration again = emptyRecord(retried.camera_index, camera.size());
    again.timestamp = retried.timestamp;
    bool againDoubtful = false;
    // A retry's rings were fitted on remapped colours, whose steps the remapping and the video's
    // chroma blur can move off the rings (calib_measure --varied 40 through H.264: 10 of 11 wrong
    // maps came from retries, up to 24 px off). They count only where the camera's own picture
    // bears them out, as the ring search's rings do (refitFoundRings: one projective board must
    // explain every edge), and the later stages run on that picture from the rings refitted there.
    // A picture that shows no ring edges at all round them (washed out under a ring lamp) cannot
    // contradict them: the retry's record stands as it was.
    const auto showsEdges = [&](bool castOut) {
        ellipse_processing::EllipseParams p = params.ellipse;
        p.edgeCastOut = p.edgeCastOut || castOut;
        ellipse_processing::EllipseBoundaryData rings = retried.ellipses;
        return ellipse_processing::refineRingEdges(camera, retried.bullCenter, p, rings);
    };
    if (camera.empty() || (!showsEdges(false) && !(params.ringSearch.castOut && showsEdges(true)))) {
        // Then the retry's own picture must hold them to half the accuracy asked of a ring edge,
        // not merely within the ring search's reach: through H.264 (calib_measure --varied 30
        // --first 41) the three such records it took were 1.5 to 1.9 px off and moved 0.9 to 5 px
        // there, the right one (record_check_test, seed 11 camera 2) 0.3 px.
        ring_search::RingSearchParams tight = params.ringSearch;
        tight.maxRefitMovePx = params.retryOwnPictureMovePx;
        tight.castOut = false;
        ellipse_processing::EllipseBoundaryData rings = retried.ellipses;
        if (retryPicture.empty() ||
            !ring_search::refitFoundRings(retryPicture, retried.bullCenter, params.ellipse, tight, rings)) {
            DartboardCalibration refused = retried;
            refused.wires.isValid = false;
            refused.failure = "Ringarna passar inte ihop med bilden: kalibreringen stämmer inte";
            if (doubtful) *doubtful = false;
            return refused;
        }
        if (doubtful) *doubtful = false;
        return retried;
    }
    {
        const cv::Point from = retried.bullCenter;
        const ellipse_processing::EllipseBoundaryData found = retried.ellipses;
        runStages(camera, retried.camera_index, false, params, again, nullptr, againDoubtful, &from, &found, &camera);
    }
    if (doubtful) *doubtful = againDoubtful;
    return again;
}

DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode,
                                           const StageParams& params, StageIntermediates* seen) {
    LOG_INFO("Calibrating camera " + cyan(cameraIdx + 1));
    if (frame.empty()) {
        LOG_ERROR("Empty frame from camera " + cyan(cameraIdx + 1));
        return DartboardCalibration();
    }
    DartboardCalibration calib = emptyRecord(cameraIdx, frame.size());
    // Stages see a private copy, never the caller's frame.
    const cv::Mat originalFrame = frame.clone();
    bool doubtful = false;
    StageIntermediates first;
    runStages(originalFrame, cameraIdx, debugMode, params, calib, &first, doubtful);
    if (seen) *seen = first;
    const auto failed = [](const DartboardCalibration& c) {
        return c.failure && !(usable(c) && orientation_processing::isOriented(c.orientation));
    };
    // Rings the fixed colour ranges miss (dark, pale, tinted) may show once the colours are taken
    // relative to the picture's own light, and a black that the light tints stops passing for a
    // ring once the dark sectors are made grey too. A retry's record counts only when it passes
    // the geometry check, which the retries need, so never without it. A record that passed but
    // whose bull disagrees with its doubles is kept unless a retry gives one that agrees; a retry's
    // record whose bull disagrees is never taken.
    const auto retry = [&](const cv::Mat& picture, const char* how, const cv::Point* bull = nullptr,
                           const ellipse_processing::EllipseBoundaryData* rings = nullptr,
                           const cv::Mat* judgedOn = nullptr, const StageParams* with = nullptr, bool darkBands = false) {
        DartboardCalibration other = calib;
        bool otherDoubtful = false;
        runStages(picture, cameraIdx, debugMode, with ? *with : params, other, nullptr, otherDoubtful, bull, rings,
                  judgedOn ? judgedOn : &originalFrame, darkBands);
        if (params.retryRingsOnCamera && !rings && usable(other) && !otherDoubtful && !other.failure) {
            other = onCameraPicture(originalFrame, other, with ? *with : params, &otherDoubtful, picture);
        }
        const bool better = usable(other) && !otherDoubtful && (!usable(calib) || !other.failure);
        if (!better) return false;
        LOG_INFO("Camera " + cyan(cameraIdx + 1) + " calibrated " + how);
        calib = other;
        doubtful = false;
        return true;
    };
    cv::Point2d lines;
    bool linesFound = false, linesTried = false;
    // Where the sector edges meet, looked for once, when a try first needs it.
    const auto sectorLinesBull = [&]() {
        if (!linesTried) linesFound = bull_processing::findBullBySectorLines(originalFrame, lines);
        linesTried = true;
        return linesFound;
    };
    if (params.color.adaptiveRetry && params.check.enabled && (failed(calib) || doubtful)) {
        retry(color_processing::normaliseColours(originalFrame), "on its colours relative to the picture's light");
        if (params.color.darkAnchorRetry && (failed(calib) || doubtful)) {
            retry(color_processing::normaliseColours(originalFrame, true), "with the black sectors' tint taken out");
        }
        // Last, the colours read round the bull, and the stages started there: where the sector
        // edges meet, which holds where the colours fail, else the first try's bull. (Given to
        // the earlier tries too, it cost more records than it gained: its few pixels of error
        // stay where the colour bull would have been exact.)
        if (params.color.aroundBullRetry && (failed(calib) || doubtful)) {
            const bool byLines = params.bull.sectorLinesRetry && sectorLinesBull();
            const cv::Point bull = byLines ? cv::Point(cvRound(lines.x), cvRound(lines.y)) : first.foundBull;
            const cv::Rect picture(0, 0, originalFrame.cols, originalFrame.rows);
            const int half = static_cast<int>(params.color.aroundBullHalfSide * std::min(picture.width, picture.height));
            const cv::Rect around = cv::Rect(bull.x - half, bull.y - half, 2 * half, 2 * half) & picture;
            if (around.area() > 0) {
                retry(color_processing::normaliseColours(originalFrame, true, around), "on its colours round the bull",
                      byLines ? &bull : nullptr);
            }
        }
    }
    // Then no colour range at all: the rings where the chroma changes at the board's ring radii
    // along rays from where the sector edges meet.
    if (params.ringSearchRetry && params.check.enabled && (failed(calib) || doubtful) && sectorLinesBull()) {
        ellipse_processing::EllipseBoundaryData rings;
        cv::Point2d centre;
        if (ring_search::findRingsByEdges(originalFrame, lines, rings, centre, params.ringSearch)) {
            const cv::Point bull(cvRound(centre.x), cvRound(centre.y));
            retry(originalFrame, "on the chroma's edges at the rings' radii", &bull, &rings);
        }
    }
    // Last, the rings' colour against what lies either side of them along the rays from where the
    // sector edges meet (after the search on the chroma's edges, whose records it would otherwise
    // replace: on a clean still of dark rings under a cold light it drew them 2 px off): through video a pale ring keeps little more colour than the cream, but
    // stays redder (or less red) than both its sides. The rings are found on that picture with
    // the noise dropped, then refitted on it with their flanks kept and counted only where five
    // of their six edges bear them out (ring_search::refitFoundRings). Their bands' alternation
    // is judged on that picture too: on the camera's own, a washed-out ring's red and green
    // alternate hardly more than the black and cream singles beside it.
    if (params.color.rayChromaRetry && params.check.enabled && (failed(calib) || doubtful) && sectorLinesBull()) {
        const cv::Mat rays = color_processing::rayChromaColours(originalFrame, lines, params.color);
        DartboardCalibration found = calib;
        bool foundDoubtful = false;
        // The stages start where the sector edges meet: the rays were cast from there, and the
        // bull's few pixels of chroma ridge are the least certain part of that picture.
        const cv::Point start(cvRound(lines.x), cvRound(lines.y));
        runStages(rays, cameraIdx, false, params, found, nullptr, foundDoubtful, &start);
        if (found.ellipses.hasValidDoubles && found.ellipses.hasValidBulls) {
            const cv::Mat flanks = color_processing::rayChromaColours(originalFrame, lines, params.color, false);
            const cv::Point bull = found.bullCenter;
            // The bull's edges start where the doubles put them, so the refit's move measures the rings.
            auto& e = found.ellipses;
            const cv::Point2d centre = ellipse_processing::boardCentre(e, bull);
            e.outerBullEllipse = ellipse_processing::concentricRing(e.outerDoubleEllipse, board_geometry::kDoubleOuterMm,
                                                                    board_geometry::kOuterBullMm, centre);
            e.innerBullEllipse = ellipse_processing::concentricRing(e.outerDoubleEllipse, board_geometry::kDoubleOuterMm,
                                                                    board_geometry::kInnerBullMm, centre);
            // That picture's masks are the response's plateaus, pixels off the bands' edges where
            // a ring's response fades: refitted on the flanks until a refit leaves them in place,
            // they start the retry where its own refit holds them. Rings that do not settle
            // within a few refits are walking along weak edges, not held by them.
            bool settled = false;
            for (int k = 0; k < params.color.rayChromaRefits && !settled; ++k) {
                ellipse_processing::EllipseBoundaryData next = e;
                if (!ellipse_processing::refineRingEdges(flanks, bull, params.ellipse, next)) break;
                settled = ring_search::largestRingMove(e, next) <= params.ringSearch.refitSettlePx;
                e = next;
            }
            // The flanks' fall-off draws both edges of a band in or out alike: the treble band's
            // middle holds where its width does not.
            StageParams onFlanks = params;
            onFlanks.check.trebleBandToleranceMm = params.color.rayChromaBandToleranceMm;
            const DartboardCalibration before = calib;
            const bool beforeDoubtful = doubtful;
            if (settled && retry(flanks, "on the rings' colour against their sides along the rays from the centre", &bull,
                                 &e, &flanks, &onFlanks)) {
                // No colour range vouches for these rings: every point of their double and treble
                // edges must lie near its radius.
                const record_check::Figures f = record_check::measure(calib);
                if (!f.measured || f.worstRingPointMm > params.color.rayChromaPointMm) {
                    LOG_INFO("Camera " + cyan(cameraIdx + 1) + ": the rings' colour against their sides gave ring edges " +
                             std::to_string(f.worstRingPointMm) + " mm off their radii; not taken");
                    calib = before;
                    doubtful = beforeDoubtful;
                }
            }
        }
    }
    // Rings too dark for any chroma: the dark bands across the bright sectors, in the luminance.
    if (params.lumaRingRetry && params.check.enabled && (failed(calib) || doubtful) && sectorLinesBull()) {
        ellipse_processing::EllipseBoundaryData rings;
        cv::Point2d centre;
        bool darkBoard = false;
        if (luma_rings::findDarkRings(originalFrame, lines, rings, centre, params.lumaRings, &darkBoard)) {
            const cv::Point bull(cvRound(centre.x), cvRound(centre.y));
            retry(originalFrame, "on the dark bands across the bright sectors", &bull, &rings, nullptr, nullptr, true);
        }
        // No try read the rings of a board whose luminance shows them dark: say so, not that
        // the board is out of sight.
        if (darkBoard && failed(calib) && !calib.ellipses.hasValidDoubles) calib.failure = luma_rings::kDarkRingsRefusal;
    }
    if (calib.failure) LOG_WARN("Camera " + cyan(cameraIdx + 1) + ": " + calib.failure);
    return calib;
}

}  // namespace geometry_calibration
