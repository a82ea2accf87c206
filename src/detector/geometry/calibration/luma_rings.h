#pragma once

// The board's rings from its luminance alone, for boards whose double and treble rings are so
// dark and so little coloured that no colour range and no chroma edge finds them: the rings are
// then dark bands crossing the bright sectors (and invisible on the black ones). Every board has
// them at the same fixed radii, so the inner treble (99 mm), outer treble (107 mm) and inner
// double (162 mm) edges are where the bright sectors' radial luminance drops, rises and drops
// again; the outer double and the bull follow from the board's radius ratios.

#include <opencv2/core.hpp>

#include "ellipse_processing.h"

namespace luma_rings {

struct LumaRingParams {
    int rays = 360;          // rays from the approximate bull for the first guess
    double blurPx = 1.0;     // smoothing of the luminance before its gradient is taken
    // Perspective along one ray as in ring_search: s(r) = S (1 + beta) q / (1 + beta q), q = r / 170.
    double maxBeta = 0.45;
    int betaSteps = 19;
    double minDoublePx = 30.0;    // smallest outer-double radius searched (a band under two pixels below)
    // How far the start may lie off the bull (the sector-lines bull: up to 8 px on the varied
    // simulator scenes, since the visible edges run beside the raised wires).
    double startOffPx = 8.0;
    double startOffStepPx = 4.0;
    double maxBullMovePx = 12.0;
    double inlierPx = 3.0;        // a ray's inner double point within this of the consensus ellipse
    double minInlierShare = 0.2;  // of the rays: about half cross bright sectors, less their edges
    int refitDirections = 720;    // edge points looked for per ring edge
    double edgeSearchPx = 3.0;    // half-length of each edge's search about the fitted board
    double edgeResidualPx = 1.0;  // an edge point further than this from its ring's ellipse is left out
    // Each of the ten bright sectors must bear out each of the three edges along at least this
    // share of its middle rays: a board everywhere, not a ring lamp or a fold of the surround.
    double sectorShare = 0.5;
    // The singles' luminance round the board, about its local mean, must have the sign of the
    // twentyfold square wave along this share of the directions where that wave is beyond
    // sectorEdgeWave (clear of the sector edges, whose wires and shadows blur them): prints,
    // a dart or a lamp's glint spoil a few directions, not a fifth.
    double minSectorAgreement = 0.8;
    double sectorEdgeWave = 0.5;
    // Of the ten bright sectors, this many may fail to bear out an edge (a dart, a shadow, a
    // print across the band).
    int maxSectorsMissing = 1;
    // The refitted rings' common centre must lie within this of the board fit's (pixels).
    double centreAgreementPx = 1.5;
    // The wires on the ring edges widen (dark wires, shadows) or narrow (bright wires) the dark
    // bands alike on every edge: by as much as the treble band's width shows, within this
    // (millimetres, either way), the edges are moved back before the rings are drawn.
    bool wireWidening = true;
    double maxWideningMm = 2.0;
    // The ring wires as bright lines: looked for this far (pixels) either side of the edge, and
    // standing above the luminance this far either side of them; an edge is taken from its
    // wire where that shows along this share of the directions looked along.
    bool ringWires = true;
    double wireSearchPx = 2.0;
    double wireSidePx = 2.5;
    double wireMinShare = 0.5;
    // The record check for such rings: inside both bands, over the bright sectors, the luminance
    // must lie at most this share of the way from the black singles up to the bright ones (a
    // band a few millimetres off has its samples on the singles).
    double maxBandShare = 0.45;
    // and the singles must alternate bright and dark by at least this much (grey levels).
    double minSinglesContrast = 20.0;
};

// The six ring edges round `approxBull` (an estimate within a few pixels, e.g. where the sector
// edges meet), from the luminance's dark bands across the bright sectors; `bull` gets the image
// of the board's centre the rings imply, to a fraction of a pixel. False unless each of the ten
// bright sectors bears out the three visible edges and the sectors alternate bright and dark
// twenty times round the board. `darkBoard`, if given, is set where the sectors alternate round
// the first board fit and its bands are dark across the bright sectors, whether or not the rings
// are then found: a board with dark rings is in the picture.
bool findDarkRings(const cv::Mat& frame, const cv::Point2d& approxBull, ellipse_processing::EllipseBoundaryData& rings,
                   cv::Point2d& bull, const LumaRingParams& params = LumaRingParams(), bool* darkBoard = nullptr);

// The record check's test for rings found so: over the bright sectors of the board that
// `outerDouble` and `bull` map, the treble and double bands are dark right across, as on every
// board, where the singles beside them are bright. Rings put on the singles, or a band off,
// fail it.
bool bandsDarkAcrossBrightSectors(const cv::Mat& frame, const cv::RotatedRect& outerDouble, const cv::Point2d& bull,
                                  const LumaRingParams& params = LumaRingParams());

// The refusal where such a board's rings could not be read.
constexpr const char* kDarkRingsRefusal = "Ringarna syns inte: för mörka och nästan färglösa ringar, belys tavlan bättre";

}  // namespace luma_rings
