#pragma once

// The board's rings found from the board's shape alone: where the colour changes along rays from
// the bull, at the radii of the board's ring edges, whatever the rings' shades, the light or the
// white balance. For the pictures whose fixed and relative colour ranges find no double ring.

#include <opencv2/core.hpp>

#include "ellipse_processing.h"

namespace ring_search {

struct RingSearchParams {
    int rays = 180;                // rays from the approximate bull for the first guess
    double blurPx = 1.0;           // smoothing of the chroma before its edges are taken
    // Perspective along one ray: s(r) = S (1 + beta) (r / 170) / (1 + beta r / 170). A board seen
    // from 20 degrees above its plane bends a ray by at most |beta| ~ 0.35 (far side squeezed,
    // near side stretched), so the search spans that and a little more.
    double maxBeta = 0.45;
    int betaSteps = 19;
    // Smallest outer-double radius along a ray that is searched: below it a band of 8 mm is
    // under two pixels and the bull's own edges could pass for the rings.
    double minDoublePx = 30.0;
    // How far the start may lie off the bull along a ray (the sector-lines bull: up to 7.5 px on
    // the varied simulator scenes), and the step of that search.
    double startOffPx = 8.0;
    double startOffStepPx = 4.0;
    double inlierPx = 3.0;         // a ray's outer double point within this of the fitted ellipse
    double minInlierShare = 0.3;   // of the rays, for the first guess to count
    // Each ray's runner-up too, and up to maxGuesses distinct ellipses the rays agree on, tried
    // best first until one's bands alternate red and green as a board's do: on a low view of a
    // large board the number ring and the board's edge outscore the squeezed rings along many
    // rays, and the best-agreed ellipse is theirs.
    bool otherGuesses = true;
    int maxGuesses = 3;
    // The refinement may move the bull this far from where it started (the sector-lines bull is
    // a few pixels off, because the visible edges run beside the raised wires).
    double maxBullMovePx = 12.0;
    // The bands' red-green alternation: its strength (4/pi for a clean square wave) and how far
    // apart the treble's and the double's may be in phase (radians of the tenth harmonic).
    double minAlternation = 0.6;
    double maxPhaseApart = 0.8;
    // How much more the bands' chroma alternates than the singles' (black and cream, near grey).
    double minOverSingles = 2.0;
    // The found rings count only where the edges refitted ring by ring stay this close to them
    // (pixels, anywhere round each ring): one projective board must explain every edge. On the
    // varied simulator scenes (calib_measure --varied 40) the refits of right records moved at
    // most 1.6 px, those of records 1 to 14 px wrong 2.4 to 7.5 px.
    double maxRefitMovePx = 2.0;
    // Dark rings under a tinted light, where cream looks as coloured as the rings: when the refit
    // as it is fails or moves the rings further than that, it runs again with the light's cast
    // taken out of the colours (EllipseParams::edgeCastOut). The search is less exact on such
    // rings (2.5 px off on the dark boards of the varied scenes), so that refit may move up to
    // castOutMaxMovePx, but then only rings that a second refit leaves within refitSettlePx
    // count: edges that are there hold the refit where it went. Measured on calib_measure
    // --varied 60: right refits of dark rings moved 2.5 to 2.7 px and settled within 0.3 to
    // 0.6 px; allowing 6 px let a ring 5.7 px off through.
    bool castOut = true;
    double castOutMaxMovePx = 4.0;
    double refitSettlePx = 1.0;
    // A refit as it is (without the cast taken out) that moves the rings further than
    // maxRefitMovePx, up to plainSettleMaxMovePx, counts on the same terms as the cast-out one:
    // when a second refit leaves them within refitSettlePx. On a low view (20 to 30 degrees above
    // the board) the search's single perspective bend per ray is least exact and its rings lie
    // 4 to 6 px off, on dark bands more. The limit is the reach of the refit's two looks, each
    // moving an edge up to EllipseParams::edgeMaxMovePx (4 px). Measured on the stills through the
    // stream (seeds 1..70): the right refits moved 4.2 to 6.2 px and settled within 0.1 px; one
    // that moved 10.4 px settled 1.6 px off, on a view whose lens bends the rings over 1 px off
    // any ellipse.
    bool plainSettles = true;
    double plainSettleMaxMovePx = 8.0;
    // ... and only where the refit's own lens map bends the outer double no more than this off
    // its nearest ellipse: the ring edges must lie within 1 px, which no ellipse of a ring bent
    // further holds. On the stills the right ones bent 0.7 to 0.85 px (the map overstates a
    // little); two that settled 1.6 and 2.3 px off, on strongly barrelled views, 1.23 px.
    double plainSettleMaxBendPx = 1.0;
    // When every refit fails, all of them once more with the ring fit's first look counting on
    // its four band edges alone (EllipseParams::edgeBandsVouch): the low views' bulls, a few
    // pixels high and their colour smeared by H.264, leave no other refit. Last only: on the
    // rendered stills the views whose bull edges are borne out refit better with them.
    bool bandsVouchLast = true;
};

// The six ring edges round `approxBull` (an estimate within a few pixels), refined on the
// chroma's edges; `bull` gets the image of the board centre they imply. False when no ring
// ellipse is borne out by the picture's edges.
bool findRingsByEdges(const cv::Mat& frame, const cv::Point2d& approxBull, ellipse_processing::EllipseBoundaryData& rings,
                      cv::Point2d& bull, const RingSearchParams& params = RingSearchParams());

// Whether the treble and double bands that the outer double ellipse and the bull map alternate
// red and green in step round the board (minAlternation, maxPhaseApart); `treble` and `dbl` get
// the two alternations' strengths.
bool bandsAlternate(const cv::Mat& frame, const cv::RotatedRect& outerDouble, const cv::Point2d& bull,
                    const RingSearchParams& params, double* treble = nullptr, double* dbl = nullptr);

// `rings` (found by findRingsByEdges round `bull`) refitted ring by ring on the frame's colour
// edges (ellipse_processing::refineRingEdges with `ellipse`). False when the refit fails or moves
// the rings further than the search can be off (maxRefitMovePx; with the cast taken out,
// castOutMaxMovePx and refitSettlePx): one projective board must explain every edge.
bool refitFoundRings(const cv::Mat& frame, const cv::Point& bull, const ellipse_processing::EllipseParams& ellipse,
                     const RingSearchParams& params, ellipse_processing::EllipseBoundaryData& rings);

// Whether `rings`' edges (the bull's excluded: a few pixels, drawn from the doubles) stay within
// `maxMovePx` when refitted on the frame's colour edges from where they put the board's centre
// (ellipse_processing::boardCentre about `bull`). A frame that shows no edges there cannot say
// otherwise: true.
bool ringsStandOn(const cv::Mat& frame, const ellipse_processing::EllipseBoundaryData& rings, const cv::Point& bull,
                  const ellipse_processing::EllipseParams& ellipse, double maxMovePx);

// Largest distance (pixels) between two records' corresponding ring edges, over the rings both
// have, measured along rays from each `found` ring's centre.
double largestRingMove(const ellipse_processing::EllipseBoundaryData& found,
                       const ellipse_processing::EllipseBoundaryData& refitted);

}  // namespace ring_search
