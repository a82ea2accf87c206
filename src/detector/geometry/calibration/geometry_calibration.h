#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bull_processing.h"
#include "color_processing.h"
#include "ellipse_processing.h"
#include "mask_processing.h"
#include "orientation_processing.h"
#include "perspective_processing.h"
#include "record_check.h"
#include "luma_rings.h"
#include "ring_search.h"
#include "roi_processing.h"
#include "wire_processing.h"

// Result of calibrating one camera; a plain copyable value.
struct DartboardCalibration {
    cv::Point bullCenter{0, 0};
    cv::Point frameCenter{0, 0};
    int camera_index = -1;
    int capture_width = -1;
    int capture_height = -1;
    std::uint64_t timestamp = 0;  // seconds, not milliseconds
    ellipse_processing::EllipseBoundaryData ellipses;
    wire_processing::WireData wires;
    orientation_processing::OrientationData orientation;
    // Why the picture gave no usable record, for the user (a fixed Swedish message); null when it
    // did. A pointer to a literal keeps the record a plain value that copies byte for byte.
    const char* failure = nullptr;
};

namespace geometry_calibration {

// A record with nothing found yet: the camera, the picture's size and centre, and the time.
DartboardCalibration emptyRecord(int cameraIdx, const cv::Size& picture);

// Runs every calibration stage on one processing frame; an empty frame gives the default record.
DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode);

// OpenCV builds some of its globals on first use without locking them for other threads: the
// singleton behind its matrix expressions (cv::Mat::zeros and the like) and the colour tables of
// cvtColor's Lab conversion, which three threads building at once left 9 MB of tables leaked.
// Called before the cameras' threads start, so that none of them builds them.
void prepareOpenCvForThreads();

// One record per non-empty frame, in camera order; targetWidth and targetHeight are not used.
std::vector<DartboardCalibration> calibrateMultipleCameras(const std::vector<cv::Mat>& frames, bool debugMode,
                                                           int targetWidth, int targetHeight);
// The same with each camera's pixel aspect (see pixelAspect; missing entries count as 1).
std::vector<DartboardCalibration> calibrateMultipleCameras(const std::vector<cv::Mat>& frames,
                                                           const std::vector<double>& pixelAspects);

// Every stage's parameter record, for running the pipeline with other than the defaults.
struct StageParams {
    roi_processing::ROIParams roi;
    color_processing::ColorParams color;
    bull_processing::BullParams bull;
    mask_processing::MaskParams mask;
    ellipse_processing::EllipseParams ellipse;
    wire_processing::WireDetectionConfig wires;
    perspective_processing::DartboardSpec spec;
    orientation_processing::OrientationParams orientation;
    record_check::CheckParams check;
    // The last retry: the rings found from the chroma's edges at the board's ring radii round
    // where the sector edges meet, when no colour try found a record.
    ring_search::RingSearchParams ringSearch;
    bool ringSearchRetry = true;
    // After it, for rings too dark and too little coloured for any chroma: the rings as the dark
    // bands that cross the bright sectors, in the luminance alone (luma_rings), round where the
    // sector edges meet, handed to the wire and orientation stages as found.
    luma_rings::LumaRingParams lumaRings;
    bool lumaRingRetry = true;
    // A colour retry's record counts only as onCameraPicture takes it again on the camera's own
    // picture. False: the retry's record as its remapped picture gave it.
    bool retryRingsOnCamera = true;
    // Where the camera's own picture shows no ring edges round them, the retry's own picture must
    // hold its rings to this (pixels): see onCameraPicture.
    double retryOwnPictureMovePx = 0.5;
    // A picture whose pixels the capture stretched unevenly (a 4:3 webcam in a 16:9 frame) is
    // calibrated on square pixels and its record stretched back (calibrateOnSquarePixels).
    bool squarePixels = true;

    // The stages exactly as first written, without the later mends.
    static StageParams asWritten();
};

// What the first pass's ring stages produced, for tools that measure them: the red-green frame,
// the ring masks, the bull as the bull stage found it and the ring fit as the later stages got it
// (before the record check replaced any ring). A retry on normalised colours does not change it.
struct StageIntermediates {
    cv::Mat redGreen;
    mask_processing::MaskBundle masks;
    cv::Point foundBull{0, 0};
    ellipse_processing::RingFit rings;
};

// The same pipeline with the given parameter records; `seen`, when given, receives the ring
// stages' intermediates.
DartboardCalibration calibrateSingleCamera(const cv::Mat& frame, int cameraIdx, bool debugMode,
                                           const StageParams& params, StageIntermediates* seen = nullptr);

// A colour retry's record `retried` taken again on the camera's own picture: its rings refined
// there as the ring search's are (ring_search::refitFoundRings), then the later stages and the
// record check run on that picture (StageParams::retryRingsOnCamera). Unusable, with a reason,
// when the picture does not bear the rings out. `doubtful` gets whether its bull disagrees with
// its doubles (record_check::bullDisagrees).
DartboardCalibration onCameraPicture(const cv::Mat& camera, const DartboardCalibration& retried,
                                     const StageParams& params, bool* doubtful = nullptr,
                                     const cv::Mat& retryPicture = cv::Mat());

// How much more the capture stretched a camera's picture across than down to make the processing
// frame: (frame width / source width) / (frame height / source height) of the source window the
// digital view cut. 1 for square pixels; 4/3 for a 640 x 480 webcam in a 1280 x 720 frame.
double pixelAspect(const cv::Size& source, const cv::Size& frame);

// calibrateSingleCamera on a picture with square pixels: a frame stretched by `pixelAspect` is
// first shrunk along the stretched axis (which adds no pixels the camera did not have), calibrated,
// and the record stretched back to the frame's pixels. The stages' pixel sizes and round-shape
// tests hold for square pixels only. Near 1 (or with params.squarePixels off) it is
// calibrateSingleCamera itself.
DartboardCalibration calibrateOnSquarePixels(const cv::Mat& frame, int cameraIdx, double pixelAspect,
                                             const StageParams& params = StageParams());

// The record of a picture scaled by (sx, sy) about its pixel centres, as cv::resize scales it:
// bull, rings, wires and the picture's size and centre.
DartboardCalibration scaledRecord(const DartboardCalibration& record, double sx, double sy, const cv::Size& picture);

// The ring fit a finished record holds, as the later stages take it.
ellipse_processing::RingFit ringFitOf(const DartboardCalibration& record);

}  // namespace geometry_calibration
