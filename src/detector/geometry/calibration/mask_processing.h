#pragma once

#include <opencv2/core.hpp>

namespace mask_processing {

// Clean-up of each ring mask; kernel sizes are elliptical k x k elements.
struct MaskParams {
    int binaryThreshold = 1;       // grey level above which a red-green pixel counts as coloured
    int maskCloseKernelSize = 7;   // closing
    int maskOpenKernelSize = 3;    // opening
    int maskDilateKernelSize = 5;  // dilation
    // The bull's-eye mask is the red itself (off: dilated 5 x 5, 40-60 % too large).
    bool keepBullsEyeEdge = true;
    // Ring masks without the final dilation (the dilation then only joins a ring's pieces when
    // its largest component is chosen). Off by default: the round ring wires lying on the band
    // edges hide about 2 px of colour on each side, which the dilation gives back.
    bool keepRingEdges = false;
    // What the rings are split from, one algorithm in variants:
    // - AsColoured: every coloured pixel, as first written;
    // - RadialLinesDropped: thin radial lines (wires glinting red or green under warm light) join
    //   the treble and double rings into one area, and the double ring's ellipse is then fitted
    //   to the treble. Before the rings are split, coloured pieces narrower than
    //   radialLineMaxDegrees seen from the bull are dropped; the ring bands run all round and
    //   stay, however thin the view makes them;
    // - FragmentsRejoined: as RadialLinesDropped, and pieces of a ring cut off that way join it
    //   again when they lie on its ellipse.
    enum class Separation { AsColoured, RadialLinesDropped, FragmentsRejoined };
    Separation separation = Separation::FragmentsRejoined;
    double radialLineMaxDegrees = 3.0;
    double ringFragmentTolerance = 0.06;  // mean |radius / ring radius - 1|
    int ringFragmentMinArea = 20;
    // Along every direction from the bull only the outermost band of the double-ring mask is
    // kept: a band further in, behind a gap of at least bandGapShare of its radius, is the treble.
    bool doublesOutermostBand = true;
    double bandGapShare = 0.12;
};

// Per direction from `centre`, only the outermost run of `mask` and what lies within a gap of
// `minGapShare` x radius inside it.
cv::Mat keepOutermostBand(const cv::Mat& mask, const cv::Point2f& centre, double minGapShare);

// `mask` without the pieces that span less than `maxDegrees` around `centre` (an opening along
// the circles about it); pixels that stay keep their place exactly.
cv::Mat dropRadialLines(const cv::Mat& mask, const cv::Point2f& centre, double maxDegrees);

// One mask per ring, 8-bit single channel of the frame's size holding 0 and 255.
struct MaskBundle {
    cv::Mat fullMask;       // every coloured pixel except the bull's-eye area
    cv::Mat doublesMask;    // double ring
    cv::Mat triplesMask;    // treble ring
    cv::Mat outerBullMask;  // outer bull (25)
    cv::Mat bullMask;       // bull's-eye (50)
    bool isValid = false;   // all masks were made
};

// Closed, opened, dilated; only the largest component (lowest label on ties) is kept.
cv::Mat preprocessMask(const cv::Mat& inputMask, const MaskParams& params = MaskParams());

// Splits the red-green frame into rings: the double ring is the largest coloured area, the
// treble ring the largest once that is removed, the outer bull the largest after both.
MaskBundle processMask(const cv::Mat& redGreenFrame, const cv::Point& bullCenter, int camera_idx,
                       bool debug_mode, const MaskParams& params = MaskParams());

}  // namespace mask_processing
