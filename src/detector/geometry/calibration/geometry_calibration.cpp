#include "geometry_calibration.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "bull_processing.h"
#include "color_processing.h"
#include "dartboard_visualization.h"
#include "debug.h"
#include "ellipse_processing.h"
#include "logging.h"
#include "mask_processing.h"
#include "orientation_processing.h"
#include "perspective_processing.h"
#include "roi_processing.h"
#include "wire_processing.h"

namespace geometry_calibration {

namespace {

std::string cyan(int value) { return "\033[36m" + std::to_string(value) + "\033[0m"; }

void makeDirectory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

}  // namespace

DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode) {
    return calibrateSingleCamera(frame, cameraIdx, debugMode, StageParams());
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
    p.bull.useBoardStructure = false;
    p.mask.keepBullsEyeEdge = false;
    p.mask.keepRingEdges = false;
    p.mask.dropRadialLines = false;
    p.mask.doublesOutermostBand = false;
    p.wires.placement = wire_processing::WireDetectionConfig::Placement::Ensemble;
    p.orientation.useNumbers = false;
    p.color.restrictToBoard = false;
    p.color.redHueFromBoard = false;
    p.ellipse.outerDoubleFromInner = false;
    p.ellipse.refineRingEdges = false;
    p.ellipse.widthCheckBothWays = false;
    return p;
}

DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode,
                                           const StageParams& params) {
    LOG_INFO("Calibrating camera " + cyan(cameraIdx + 1));
    if (frame.empty()) {
        LOG_ERROR("Empty frame from camera " + cyan(cameraIdx + 1));
        return DartboardCalibration();
    }
    DartboardCalibration calib;
    calib.camera_index = cameraIdx;
    calib.capture_width = frame.cols;
    calib.capture_height = frame.rows;
    calib.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
    // Stages see a private copy, never the caller's frame.
    const cv::Mat originalFrame = frame.clone();
    const cv::Point frameCenter(frame.cols / 2, frame.rows / 2);
    calib.frameCenter = frameCenter;

    const cv::Mat roiFrame = roi_processing::processROI(originalFrame, debugMode, cameraIdx, params.roi);
    const cv::Mat redGreenFrame = color_processing::processColors(roiFrame, cameraIdx, debugMode, params.color);
    calib.bullCenter = bull_processing::processBull(redGreenFrame, frameCenter, cameraIdx, debugMode, params.bull);
    const mask_processing::MaskBundle masks =
        mask_processing::processMask(redGreenFrame, calib.bullCenter, cameraIdx, debugMode, params.mask);
    calib.ellipses = ellipse_processing::processEllipse(originalFrame, masks, calib.bullCenter, frameCenter, cameraIdx,
                                                        debugMode, params.ellipse);
    // The refitted rings place the bull to a fraction of a pixel; the later stages start there.
    const cv::Point bull = ellipse_processing::refinedBull(calib.ellipses, calib.bullCenter, params.ellipse);
    if (bull != calib.bullCenter) {
        calib.bullCenter = bull;
        ellipse_processing::fillSummary(calib.ellipses, calib.bullCenter);
    }
    calib.wires = wire_processing::processWires(originalFrame, redGreenFrame, calib, debugMode, params.wires);
    // Only logs and debug pictures come out of this step; the rectified picture is not kept.
    perspective_processing::processPerspective(originalFrame, calib, debugMode, params.spec);
    calib.orientation =
        orientation_processing::processOrientation(originalFrame, redGreenFrame, calib, debugMode, params.orientation);
    return calib;
}

}  // namespace geometry_calibration
