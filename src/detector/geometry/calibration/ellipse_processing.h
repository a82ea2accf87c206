#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "mask_processing.h"

namespace ellipse_processing {

// Ring ellipse fitting and the double-ring ray trace. Colours are (blue, green, red, 0). The
// contour limits (minContourArea .. minCircularity) and the drawing fields but ellipseThickness
// belong to the record as designed; nothing reads them.
struct EllipseParams {
    int minWhitePixelsThreshold = 1000;     // smallest double-ring mask area, pixels
    double angleStepDegrees = 3.0;          // angle between rays
    int maxRayDistance = 800;               // rays stop before this many pixels
    int minValidRays = 50;                  // fewest accepted outer points for the doubles
    int innerRayStartDistance = 10;         // first distance probed for the inner point
    double maxRingWidthJump = 10.0;         // largest difference from the rolling baseline, pixels
    double ringWidthOutlierThreshold = 2.0; // largest distance from the median, standard deviations
    int minValidRingMeasurements = 20;      // fewer valid rays skip the width validation
    // The rolling width check also run the other way round; a ray passes when either accepts it.
    bool widthCheckBothWays = true;
    double minContourArea = 100.0;
    double minAspectRatio = 0.3;
    double maxAspectRatio = 3.0;
    double minCircularity = 0.2;
    cv::Scalar rayColor{0, 255, 255, 0};
    cv::Scalar boundaryPointColor{0, 255, 0, 0};
    cv::Scalar innerPointColor{255, 0, 0, 0};
    cv::Scalar bullCenterColor{0, 0, 0, 0};
    cv::Scalar ellipseCenterColor{128, 0, 128, 0};
    int rayThickness = 1;
    int boundaryPointRadius = 4;
    int centerPointRadius = 4;
    cv::Scalar ellipseColor{255, 0, 255, 0};
    int ellipseThickness = 2;
    // Where the ring edges end up, one algorithm in variants:
    // - Traced: the ellipses fitted to the masks, the outer double to the ray trace, as first
    //   written;
    // - OuterFromInner: the outer double edge carried out from the inner one through the board's
    //   projection (170 / 162 of its radius): the ray trace's outer points stray where numbers,
    //   blades and the far side's thin band meet. Kept only when it agrees roughly with the
    //   traced ellipse (outerDoubleMaxShift);
    // - Refined: that, then every ring edge refitted on sub-pixel colour edges of the frame. The
    //   masks lose up to two pixels of colour under the round ring wires, more on the side away
    //   from the camera, so each edge point is corrected by the wire's projected half-width and
    //   its height above the face, from the view that the fitted rings imply (the edge... fields
    //   below); the bull then moves to the refitted rings' centre (refinedBull).
    enum class Edges { Traced, OuterFromInner, Refined };
    Edges edges = Edges::Refined;
    double outerDoubleMaxShift = 12.0;  // largest disagreement with the traced ellipse: centre and half-axes, px
    double ringWireRadiusMm = 0.55;    // round ring wire lying on the band edges
    int edgeDirections = 360;          // edge points per ring edge
    double edgeSearchPx = 6.0;         // half-length of each edge profile
    double edgeMinContrast = 0.2;      // weakest colour step taken as an edge (saturation units)
    // Take the light's colour cast out before the colour steps are read, with gains that make
    // the board's cream singles grey: under a tinted light cream looks as coloured as dark rings.
    // Only the refit of rings found by their edges alone takes it (RingSearchParams::castOut):
    // taken on every record it mended some and lost more (105 to 102 of 180 cameras within the
    // accuracy, calib_measure --varied 60).
    bool edgeCastOut = false;
    double edgeOutlierPx = 0.6;        // points further from the refitted edge are dropped
    double edgeMaxMovePx = 4.0;        // largest move of a refitted edge from where the view puts it
    // Share of the ring's twelve equal turns that must hold edge points for the edge to be
    // refitted: an ellipse through a quarter of a ring is free to bend away elsewhere. On the
    // varied scenes (calib_measure --varied 60) half the ring still let an 8 px wrong edge
    // through; three quarters stopped it and changed no other camera.
    double edgeMinCoverage = 0.75;
    // An edge not borne out all round is carried from its band's other edge, refitted in the
    // same pass, through the board's projection (the band's edges lie a fixed ratio apart).
    bool edgeCarryPartner = true;
    // Then every refitted edge taken again as one of the concentric circles that one projective
    // map of the board images (jointRingFit, the double band held to its regulation 8 mm), so an
    // edge seen over part of its turn follows the others' view instead of bending away where it
    // has no points.
    bool edgeJointFit = true;
    // That map takes the lens's radial bend as well (jointRingFit): a barrel bends the rings off
    // ellipses and shrinks the outer double more than the inner, so the double band held to its
    // regulation radii puts both of its edges off without it.
    bool edgeLensBend = true;
    // An edge over edgeMinCoverage of its turn but further than edgeMaxMovePx from where the view
    // puts it counts when its fit lies within edgeMaxMovePx of where the joint fit of all the
    // edges' points (jointRingFit: the double band held to 8 mm, the other radii free) puts it.
    bool edgeJointRescue = true;
    // The bands' own widths tell how much colour the wires really hide (their size, shading and
    // blur), beyond what the wire radius alone says; at most this much.
    double edgeMaxNarrowingPx = 1.5;
    // Instead, at most a quarter of the double band's width as the view draws it (2 of its 8 mm):
    // a correction that large would put an edge nearer its band's middle than the band's edge. Pale,
    // weakly coloured bands bleed into the wires and look wider than the wire model says by more
    // than 1.5 px on a board that fills the picture, which left every edge that much off.
    bool edgeNarrowingByBand = true;
    // The first look counts as being from the right ring when the four band edges (both of the
    // double and both of the treble) are all borne out, even with both bull edges missing: their
    // radii (170, 162, 107, 99 mm) are a pattern no other ring set of the board repeats. From
    // about 30 degrees above the board down, the bull is drawn a few pixels high, its two edges
    // closer than the edge profile is long, and H.264 smears its colours; five of six edges then
    // fail a view whose bands are all there. The bull's edges are then drawn from the outer double
    // about the centre that it and the inner treble edge share. Off here: the ring search's refit
    // takes it as its last try (RingSearchParams::bandsVouchLast).
    bool edgeBandsVouch = false;
    // The bull's pixel taken from the refitted rings (the image of their common centre), when two
    // ring pairs agree on it and it lies within bullFromRingsMaxShift of the found bull.
    double bullFromRingsMaxShift = 4.0;
    double bullFromRingsAgreement = 0.5;  // px between the two ring pairs' centres
};

// The board map behind the refitted rings (jointRingFit): the outer double ring and the board
// centre as a pinhole without the lens would image them, and the lens's radial bend that carries
// such a pixel into the picture (a point at normalised radius r from `bendCentre` goes to
// r (1 + k r^2), normalised by `focal`). Valid only when the joint fit gave the outer double
// ellipse of the record; `outerDoubleAsFitted` is that ellipse, so a later stage can tell whether
// the ring it reads is still the one this map belongs to.
struct LensMap {
    bool valid = false;
    double k = 0.0;
    cv::Point2d bendCentre{0, 0};
    double focal = 1.0;
    cv::RotatedRect outerDoubleUnbent{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::Point2d centreUnbent{0, 0};
    cv::RotatedRect outerDoubleAsFitted{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};

    // Whether this map belongs to `outerDouble`: valid and made with that very ellipse.
    bool holdsFor(const cv::RotatedRect& outerDouble) const {
        return valid && outerDoubleAsFitted.center == outerDouble.center &&
               outerDoubleAsFitted.size == outerDouble.size && outerDoubleAsFitted.angle == outerDouble.angle;
    }
};

// Ring edges of one camera as fitted ellipses; all zero / false by default.
struct EllipseBoundaryData {
    cv::RotatedRect outerDoubleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerDoubleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    bool hasValidDoubles = false;
    int validOuterPoints = 0;
    int validInnerPoints = 0;
    cv::RotatedRect outerTripleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerTripleEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect outerBullEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    cv::RotatedRect innerBullEllipse{cv::Point2f(0, 0), cv::Size2f(0, 0), 0.f};
    bool hasValidTriples = false;
    bool hasValidBulls = false;
    double offsetX = 0.0;
    double offsetY = 0.0;
    double offsetMagnitude = 0.0;
    double offsetAngle = 0.0;
    bool hasDetectedEllipses = false;
    // Both treble edges were refitted on the picture's own colour steps (refineRingEdges), neither
    // carried from the other.
    bool triplesRefitted = false;
    // The joint ring fit's map and lens bend, where that fit placed the outer double edge.
    LensMap lens;
};

// What the ring fit hands every later stage: whose picture it was, where the bull is (moved to
// the refitted rings' centre where they agree) and the six rings. The wire, perspective and
// orientation stages read only this and the stages' own results, never the record being built.
struct RingFit {
    int cameraIndex = -1;
    cv::Point bull{0, 0};
    EllipseBoundaryData ellipses;

    cv::Point2f bullF() const { return cv::Point2f(static_cast<float>(bull.x), static_cast<float>(bull.y)); }
};

// Rolling ring-width validation of the ray trace: per ray, whether its width (valid rays only)
// lies near the median and near the rolling baseline of the widths accepted before it.
std::vector<bool> validateRingWidths(const std::vector<double>& widths, const std::vector<bool>& validFlags,
                                     const EllipseParams& params = EllipseParams());

// Casts rays from the bull over a ring mask (ray k at k * angleStepDegrees, clockwise on screen
// from +x) and keeps the rays whose ring width agrees with the others. The out-parameters get one
// entry per ray; the result holds the outer points of the finally valid rays.
std::vector<cv::Point> performDoubleRayTrace(const cv::Mat& preprocessedMask, const cv::Point& bullCenter,
                                             const EllipseParams& params,
                                             std::vector<cv::Point>& allInnerPoints,
                                             std::vector<cv::Point>& allOuterPoints,
                                             std::vector<bool>& rayValidFlags);

// hasValidBulls, the offset of the outer double ellipse's centre from the bull and
// hasDetectedEllipses, from the ellipses and flags already in data.
void fillSummary(EllipseBoundaryData& data, const cv::Point& bullCenter);

// The six ring ellipses from the ring masks, and the double ring's offset from the bull.
EllipseBoundaryData processEllipse(const cv::Mat& originalFrame, const mask_processing::MaskBundle& masks,
                                   const cv::Point& bullCenter, const cv::Point& frameCenter, int camera_idx,
                                   bool debug_mode, const EllipseParams& params = EllipseParams());

// Refits the six ring edges of `data` on sub-pixel colour edges of `frame` (BGR), starting from
// the ellipses already there; an edge keeps its ellipse when too few edge points agree. False when
// the fitted rings give no usable view of the board.
bool refineRingEdges(const cv::Mat& frame, const cv::Point& bullCenter, const EllipseParams& params,
                     EllipseBoundaryData& data);

// Image of the board's centre from the ring ellipses (outer double with outer bull), when the
// outer treble with the bull's-eye puts it within maxDisagreement pixels of that; else false.
bool ringCentre(const EllipseBoundaryData& data, double maxDisagreement, cv::Point2d& centre);

// Where the calibration puts the bull once the rings are fitted: the image of the refitted
// rings' common centre, rounded, when the rings were refitted, two ring pairs agree on it and it
// lies within bullFromRingsMaxShift of the found bull; else the found bull.
cv::Point refinedBull(const EllipseBoundaryData& data, const cv::Point& found, const EllipseParams& params);

// Ellipse of the board circle of radius `radius`, given the ellipse of the concentric circle of
// radius `referenceRadius` and the image of the board's centre (the bull's pixel, or finer); size
// zero when the bull lies outside.
cv::RotatedRect concentricRing(const cv::RotatedRect& reference, double referenceRadius, double radius,
                               const cv::Point2d& bull);

// Image of the common centre of two concentric board circles from their ellipses (to a fraction
// of a pixel, where the record's bull is a whole pixel); false when it cannot be told.
bool concentricCentre(const cv::RotatedRect& e1, const cv::RotatedRect& e2, cv::Point2d& centre);

// The board centre's image to a fraction of a pixel: where the outer double and the outer bull
// put their common centre, when that lies inside the outer bull's ring; else the bull's pixel.
cv::Point2d boardCentre(const EllipseBoundaryData& data, const cv::Point& bull);

}  // namespace ellipse_processing
