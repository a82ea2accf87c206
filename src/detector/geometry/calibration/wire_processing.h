#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "board_geometry.h"
#include "ellipse_processing.h"

namespace wire_processing {

// Tuning of the two wire-candidate methods and of the wire placement. useHoughLinesDetection
// (both methods always run) and houghAngleTolerance belong to the record as designed; nothing
// reads them.
struct WireDetectionConfig {
    bool useHoughLinesDetection = false;
    int cannyLow = 50;                    // lower Canny threshold of the Hough method
    int cannyHigh = 150;                  // upper Canny threshold of the Hough method
    int houghThreshold = 30;              // accumulator threshold
    int houghMinLineLength = 50;          // shortest segment, pixels
    int houghMaxLineGap = 10;             // largest gap joined within a segment, pixels
    float houghAngleTolerance = 15.0f;
    float houghDistanceTolerance = 20.0f; // largest distance of a segment's line from the bull, pixels
    // How the twenty wires are placed, one algorithm in three variants:
    // - Ensemble: the candidate methods as first written, whose merged or missing wires shift
    //   every later slot;
    // - EvenSpacing: twenty wires 18 degrees apart through the fitted outer double ring, at the
    //   phase of the alternating sector colours (the ensemble when that pattern is too weak);
    // - Bent: that even spacing bent smoothly round the board to the light/dark steps seen beside
    //   the wires in the outer single area: lens distortion and a slightly off ring fit move real
    //   wires two or three degrees, most near the double ring where it costs most. Only a smooth
    //   bend is taken, so one wire's glint or a dart does not move it.
    enum class Placement { Ensemble, EvenSpacing, Bent };
    Placement placement = Placement::Bent;
    float spacingMinContrast = 0.08f;     // smallest sector-pattern strength (share of the mean level)
    float bendReachDeg = 3.0f;            // largest move of one wire
    float bendMinStep = 0.15f;            // smallest step between two sectors, share of their level
    int bendHarmonics = 2;                // terms of the bend round the board
    float bendMinDeg = 1.2f;              // smaller bends are left alone (a standing wire's side
                                          // moves the steps up to about 1.1 degrees on rendered boards)
    // The even and bent placements take the board through the joint ring fit's map and its lens
    // bend (EllipseBoundaryData::lens) instead of the projective map of the fitted outer double
    // ellipse about the whole-pixel bull. Under a barrel the ellipse's map puts the board's angles
    // off most at the ring's squeezed sides, where an image angle moves up to 1 / sin(elevation)
    // times the board angle; the bend carries the fitted lens past the rings. Only when the map
    // still belongs to the record's outer double ellipse. The Bent placement then keeps the even
    // spacing: its step bend stood in for the lens, and on low cameras a standing wire's side
    // moves the steps further than the lens map is off (calib_measure --varied 40: worst wire
    // of the calibrated cameras 0.30 degrees on average through the ellipse with the step bend,
    // 0.27 evenly through the ellipse, 0.10 evenly through the lens, 0.15 through the lens with
    // the step bend on top, which still left two low cameras past a degree).
    bool placeThroughLens = true;
};

// The twenty radial wires in ascending image angle about the bull. Valid: all twenty placed
// (the Ensemble placement, as first written, also when fewer were found; the rest stay (0, 0)).
struct WireData {
    std::array<cv::Point2f, 20> wireEndpoints{};
    int camera_index = -1;
    bool isValid = false;
};

// Dark and red board areas between the outer bull and the double ring (0 / 255).
cv::Mat detectMetalWires(const cv::Mat& frame, const cv::Mat& colorMask, const ellipse_processing::RingFit& rings);

// Two candidates per dark area of the wire mask, in angular order. `mask` is the frame.
std::vector<cv::Point2f> findWiresByColorTransitions(const cv::Mat& mask, const cv::Mat& colorMask,
                                                     const ellipse_processing::RingFit& rings, bool debug_mode);

// One candidate per radial edge segment of the wire mask, in angular order. `mask` is the frame.
std::vector<cv::Point2f> findWiresByHoughLines(const cv::Mat& mask, const cv::Mat& colorMask,
                                               const ellipse_processing::RingFit& rings, bool debug_mode,
                                               const WireDetectionConfig& config = WireDetectionConfig());

// Greedy grouping by direction about center, seeded in input order; tolerance in degrees, inclusive.
std::vector<std::vector<cv::Point2f>> groupWiresByAngle(const std::vector<cv::Point2f>& wires,
                                                        const cv::Point2f& center, float angleTolerance);

// Mean point of a group ((0, 0) for an empty group); not moved back onto the ellipse.
cv::Point2f selectAverageWireFromGroup(const std::vector<cv::Point2f>& group, const cv::Point2f& center);

// Candidates of both methods, grouped within 9 degrees and averaged, in angular order.
std::vector<cv::Point2f> findWiresByEnsemble(const cv::Mat& mask, const cv::Mat& colorMask,
                                             const ellipse_processing::RingFit& rings, bool debug_mode,
                                             const WireDetectionConfig& config = WireDetectionConfig());

// Angle (degrees, board frame) of the first wire of the 18-degree pattern, from the phase of the
// alternating single areas; false when the pattern is too weak.
bool findWirePhase(const cv::Mat& frame, const board_geometry::RingProjection& board, float minContrast, double& phaseDeg);

// Twenty wire end points on the outer double ellipse, in the angular order of WireData.
std::array<cv::Point2f, 20> wiresFromPhase(const board_geometry::RingProjection& board, double phaseDeg, const cv::Point2f& bull);

// Board angles of the twenty wires, phase + 18 k moved by a smooth bend (harmonics terms round
// the board) fitted to the light/dark step found within reachDeg of each wire in the outer
// single area; the even angles when too few wires show a clear step.
std::array<double, 20> bentWireAngles(const cv::Mat& frame, const board_geometry::RingProjection& board, double phaseDeg,
                                      const WireDetectionConfig& config);

// The same end points for any twenty board angles.
std::array<cv::Point2f, 20> wiresFromAngles(const board_geometry::RingProjection& board, const std::array<double, 20>& anglesDeg,
                                            const cv::Point2f& bull);

// Wire stage of the calibration pipeline.
WireData processWires(const cv::Mat& frame, const cv::Mat& colorMask, const ellipse_processing::RingFit& rings,
                      bool enableDebug, const WireDetectionConfig& config = WireDetectionConfig());

}  // namespace wire_processing
