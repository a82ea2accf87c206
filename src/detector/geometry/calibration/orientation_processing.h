#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ellipse_processing.h"
#include "wire_processing.h"

namespace orientation_processing {

// Number band and clip-wire tuning, and how segment 20 is placed. carvingWireThickness belongs
// to the record as designed; nothing reads it.
struct OrientationParams {
    float boundryScaleFactor = 1.37f;      // outer edge of the number band, x outer double ellipse
    float innerBoundryScaleFactor = 1.1f;  // inner edge of the number band, x outer double ellipse
    float carvingWireThickness = 75.0f;
    int brightnessThreshold = 100;         // grey level above which a band pixel is bright
    int wireExtensionDistance = 200;       // length of each wire's outward extension, pixels
    int spiderSampleCount = 50;            // samples along each extension
    // How segment 20 is placed, one algorithm in variants:
    // - ClipWires: the clip wires' star test alone, as first written;
    // - NumbersByProfile: the number band unwrapped through the rings and wires into twenty tiles,
    //   their column profiles matched with the board order (tuned below). A clear reading places
    //   segment 20 where the clip test placed nothing, and overrules a clip test that placed it
    //   elsewhere: on a standard board four clip wires are found only by accident;
    // - DrawnNumbers: the same with drawn numbers matched in the band seen from the front;
    // - Numbers: the column profile, and the drawn numbers where it gives no clear answer (a
    //   board with another lettering).
    enum class Segment20 { ClipWires, NumbersByProfile, DrawnNumbers, Numbers };
    Segment20 segment20 = Segment20::Numbers;
    float numberBandInner = 1.045f;        // inner edge of the digits, x outer double radius
    float numberBandOuter = 1.18f;         // outer edge of the digits
    float numberHeightShare = 0.091f;      // digit height / radius of the digits' centre line
    float numbersMinScore = 0.3f;          // mean tile correlation the winning rotation needs
    float numbersMinMargin = 0.1f;         // lead over the second-best rotation
    int numbersMinTiles = 6;               // tiles inside the picture with ink
    // Drawn numbers: the band is resampled seen from the front, each tile cut out with the
    // board's outward direction up, and drawn numbers are matched in it, read turned round on the
    // lower half as the board prints them. Each rotation scores the tiles by their lead over the
    // tile's average.
    float drawnBandInner = 1.13f;        // band searched for the digits, x outer double radius
    float drawnBandOuter = 1.31f;
    float drawnDigitHeight = 0.1f;       // digit height, x outer double radius
    float drawnPixelsPerUnit = 160.f;    // resolution of the front view
    float drawnMinDigitPx = 10.f;        // smallest digit height (and 6-degree width) in the camera picture
    float drawnMinScore = 0.05f;         // the winner's mean lead of its tiles over their averages
    float drawnMinLead = 0.3f;           // lead over the runner-up, share of the winner's score
    // Of the readings (band places, letterings) that lead clearly, the one leading by the most
    // correlation is taken; false takes the one leading by the largest share of its own score.
    bool drawnRankByLead = true;
    // How far a number may sit off its tile's middle, across and along the band (x outer double
    // radius); each pair is one canvas size of the templates, and their scores are averaged.
    std::vector<std::array<float, 2>> drawnMargins{{0.044f, 0.044f}, {0.056f, 0.069f}};
    // How boards print their numbers: turned with the ring (tops to the bull on the lower half),
    // tops outwards all round, or standing level. The reader tries each and keeps the lettering
    // whose best rotation leads most; false reads the first kind only.
    bool drawnAnyLettering = true;
    // Boards print their numbers at different distances from the doubles: the band is found
    // between these radii (x outer double radius) where the digits vary most along the circle;
    // false keeps the fixed band above. The search spans the boards seen so far with a margin:
    // the real photos print the digits at 1.13 to 1.31 radii, the varied simulator boards at 1.05
    // to 1.15.
    bool drawnFindBand = true;
    float drawnSearchInner = 1.02f;
    float drawnSearchOuter = 1.36f;
};

enum class CameraPosition : std::int32_t { UNKNOWN = 0, TOP = 1, MIDDLE = 2, BOTTOM = 3 };

struct OrientationData {
    int camera_index = -1;
    bool isStarCamera = false;
    cv::Point2f orientation{0.f, 0.f};
    int southWireIndex = -1;
    int wedge20WireIndex = -1;
    float angleOffsetFromSouth = 0.f;
    CameraPosition cameraPosition = CameraPosition::UNKNOWN;
    int wedgeNumber = -1;
    float avgClipWireCrossProduct = 0.f;
    bool orientedByNumbers = false;  // segment 20 read from the numbers (the clip test placed nothing)
    bool orientedByHand = false;     // segment 20 from the four points a person placed
};

// Segment 20 placed: by the clip wires' star test, from the numbers, or by hand.
inline bool isOriented(const OrientationData& o) {
    return (o.isStarCamera || o.orientedByNumbers || o.orientedByHand) && o.wedge20WireIndex >= 0 &&
           o.wedge20WireIndex < 20;
}

// "clips", "numbers", "manual" or "none": how segment 20 was placed.
inline const char* orientationSource(const OrientationData& o) {
    if (!isOriented(o)) return "none";
    if (o.orientedByHand) return "manual";
    return o.orientedByNumbers ? "numbers" : "clips";
}

using ClipWire = std::pair<cv::Point2f, cv::Point2f>;

// Camera position and the wire at which sector 20 begins. `colorMask` is not used.
OrientationData processOrientation(const cv::Mat& frame, const cv::Mat& colorMask,
                                   const ellipse_processing::RingFit& ringFit, const wire_processing::WireData& wires,
                                   bool enableDebug, const OrientationParams& params = OrientationParams());

// Stage internals, exposed for tests and the measuring tool.
cv::Mat createNumberRegionMask(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit, bool enableDebug,
                               const OrientationParams& params = OrientationParams());
std::vector<ClipWire> findClipWires(const cv::Mat& frame, const cv::Mat& mask,
                                    const ellipse_processing::RingFit& ringFit, const wire_processing::WireData& wires,
                                    bool enableDebug, const OrientationParams& params = OrientationParams());
OrientationData determineCameraPosition(const std::vector<ClipWire>& clipWires,
                                        const ellipse_processing::RingFit& ringFit,
                                        const wire_processing::WireData& wires);

// Wire index at which segment 20 begins, read from the numbers' column profiles, or -1 without a
// clear winner. `scores` (optional) receives the mean tile correlation of each of the twenty
// rotations.
int findWedge20ByNumberProfile(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit,
                               const wire_processing::WireData& wires, const OrientationParams& params,
                               std::vector<float>* scores = nullptr);

// The same by matching drawn numbers in the band seen from the front.
int findWedge20ByDrawnNumbers(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit,
                              const wire_processing::WireData& wires, const OrientationParams& params,
                              std::vector<float>* scores = nullptr);

// Angle of p about c measured from straight down, counter-clockwise on screen, degrees in [0, 360).
float angleFromSouth(const cv::Point2f& p, const cv::Point2f& c);

}  // namespace orientation_processing
