#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace color_processing {

// Colour ranges and clean-up of the red-green segmentation. Hue is OpenCV's 0..180,
// saturation and value 0..255; kernel sizes are elliptical k x k elements. whiteLowVal and
// whiteHighSat belong to the record as designed; nothing reads them.
struct ColorParams {
    // Red range 1 (low hues).
    int redLowHue1 = 0;
    int redLowSat1 = 60;
    int redLowVal1 = 60;
    int redHighHue1 = 20;
    int redHighSat1 = 255;
    int redHighVal1 = 255;
    // Red range 2 (hues wrapping around 180).
    int redLowHue2 = 160;
    int redLowSat2 = 60;
    int redLowVal2 = 60;
    int redHighHue2 = 180;
    int redHighSat2 = 255;
    int redHighVal2 = 255;
    // Largest per-row adjustment of the red ranges, reached near the top row.
    int topRedHueShift = 5;
    int topRedSatShift = 30;
    int topRedValShift = 20;
    // Green range.
    int greenLowHue = 38;
    int greenLowSat = 60;
    int greenLowVal = 60;
    int greenHighHue = 88;
    int greenHighSat = 255;
    int greenHighVal = 255;
    int whiteLowVal = 210;
    int whiteHighSat = 15;
    // Bilateral smoothing.
    int bilateralD = 9;
    int bilateralSigmaColor = 75;
    int bilateralSigmaSpace = 75;
    // Morphology.
    int basicCloseKernelSize = 3;     // closing of the red and green masks
    int cleanOpenKernelSize = 3;      // opening of the combined mask
    int cleanCloseKernelSize = 5;     // closing of the combined mask
    int maxMorphologyKernelSize = 7;  // largest kernel of the progressive closing
    int bullsEyeRegionSize = 8;       // divisor sizing the central window
    int bullsEyeDilateKernel = 5;     // dilation of the red found in the central window
    int topRegionCloseKernel = 9;     // extra closing of the top half
    // Component filter.
    int minLargeComponentSize = 100;
    int minBlobArea = 80;
    double maxDistanceFromCenter = 0.6;   // share of half the width
    double textAspectRatioMin = 0.4;
    double textAspectRatioMax = 2.5;
    int textMaxArea = 500;
    double centralityThreshold = 0.25;    // share of the width
    double bullsEyeThreshold = 0.1;       // share of the width
    double connectivityThreshold = 0.075; // share of the width
    int minConnectedArea = 80;
    int minConnectedNeighborArea = 100;
    int largestAreaDivisor = 10;
    int largestAreaRatio = 3;
    double edgeTextThreshold = 0.1;       // share of the width, for all four sides
    int edgeTextMaxArea = 2000;
    double bottomLeftTextX = 0.3;
    double bottomLeftTextY = 0.7;
    double topRightTextX = 0.7;
    double topRightTextY = 0.3;
    int positionalTextMaxArea = 3000;
    int nearbyColorCheckDistance = 2;     // half-size of the grey neighbourhood, pixels
    // Which colour counts, one algorithm in variants:
    // - Filtered: what the fixed ranges and the component filter keep, as first written;
    // - OnBoard: only colour on the board: an ellipse through the green ring segments bounds the
    //   doubles, so reddish furniture and red logos around the board cannot outweigh the rings
    //   (the fields named board... below; the component filter alone where no such ellipse is
    //   found);
    // - OnBoardRedHue: as OnBoard, and under warm light the cream sectors turn peach, inside the
    //   low red hues: the board's own red is found as the commonest hue of its strongly coloured,
    //   bright red pixels, and red is kept only near that hue (circular distance, OpenCV hue units).
    enum class Region { Filtered, OnBoard, OnBoardRedHue };
    Region region = Region::OnBoardRedHue;
    int boardMinGreenArea = 12;           // smallest green piece that counts as a ring segment
    int boardMinGreenPieces = 6;          // pieces needed to trust the ellipse
    double boardMargin = 1.06;            // kept region, x the ellipse through the green
    int boardMinBlobArea = 12;            // smallest coloured piece kept inside the region
    // Inside the region, pale (washed-out) red and bluish green still count: what else is
    // there is cream, black and wire.
    int boardRedMinSat = 22;
    int boardRedMinVal = 90;
    int boardRedLowHue = 150;             // red hues: >= this or <= boardRedHighHue
    int boardRedHighHue = 15;
    int boardGreenHighHue = 96;
    int boardGreenMinSat = 50;
    int boardGreenMinVal = 50;
    // Under warm light the black sectors turn dark brown, inside the red hues; on the board red
    // is far brighter than black, so red must reach this share of the dark/bright split (Otsu)
    // of the region's brightness.
    double boardRedDarkShare = 0.9;
    int redHueMinSat = 100;               // pixels that name the board's red hue
    int redHueMinPixels = 200;            // fewer: no hue is named and nothing is dropped
    int redHueReach = 12;
    // When the fixed ranges find no board (dark, pale or tinted rings), the driver tries again on
    // the picture with its colours taken relative to the board's own light: see normaliseColours.
    bool adaptiveRetry = true;
    // When that retry fails too, once more with the black sectors' tint taken out as well
    // (normaliseColours with its dark anchor): a tinted black reads as a ring colour otherwise.
    bool darkAnchorRetry = true;
    // And last, with both anchors read round the bull the first try found, when it found one
    // (normaliseColours' `around`): the square of this share of the picture's shorter side on
    // either side of it. A board filling 35 % of the height has its double ring at 0.13 of the
    // height from the bull, so the square holds the whole board and some of its surround.
    bool aroundBullRetry = true;
    double aroundBullHalfSide = 0.3;
    // And then on rayChromaColours: the rings' colour read against their own neighbours along the
    // rays from where the sector edges meet, for rings whose colour the camera's video encoding
    // washed out to about the cream's own tint (see rayChromaColours).
    bool rayChromaRetry = true;
    // Reaches along the ray, shares of the picture's height: a ring pixel must differ from both
    // sides at one of them. The largest is the width of the widest double band (a board filling
    // 95 % of the height: 8 of 170 mm on 0.475 of it, 0.022) and some; the smallest keeps the
    // far, foreshortened bands of a flat view.
    std::array<double, 3> rayChromaReaches{{0.006, 0.013, 0.024}};
    double rayChromaNoiseLevels = 4.0;  // a ring must stand out of the chroma's noise by this
    // The rings found there are refitted on its flanks up to this many times, until a refit
    // leaves them within ring_search::RingSearchParams::refitSettlePx. On the varied stills
    // through video (calib_measure --varied 40, and 30 from 41) every right record settled after
    // one or two refits; rings that took five or more had walked along weak edges, one of them
    // to a wrong map 20 px off.
    int rayChromaRefits = 3;
    // A record so found is kept only when every point of its double and treble edges lies within
    // this of its radius (board mm, record_check::Figures::worstRingPointMm): the right records
    // of that retry on those stills stay within 1.3 mm, the records of the first tries within
    // 2.2 mm; a wrong one of the retry lay 8.5 mm off.
    double rayChromaPointMm = 3.0;
    // The treble band is placed about the middle of its two refitted edges while its width lies
    // within this of 8 mm (record_check::CheckParams::trebleBandToleranceMm, 1.1 mm on colour
    // masks): the flanks widen or narrow a band as a whole, up to 1.4 mm on those stills, and an
    // edge taken for its band's neighbour is 8 mm or more off; half of that.
    double rayChromaBandToleranceMm = 4.0;
};

// The picture with its colours made relative to its own light, for boards whose rings the fixed
// colour ranges miss: the white balance that makes the middle of the picture grey on the median,
// each pixel's chroma as a share of its luminance (so a ring of value 40 is as coloured as one of
// 200), that chroma stretched until the most coloured few per cent of the middle (the rings) are
// well saturated, and the luminance lifted so the brightest part of the middle is well exposed.
// Smooth per-pixel maps: edges stay where they were.
// With `darkAnchor` the white balance is affine per channel: the dark part of the middle (the
// black sectors and surround) is made grey as well as the bright part, so a black that the light
// or the sisal tints (teal, brown) no longer counts as coloured once divided by its luminance.
// `around`, when it has an area, replaces the middle of the picture as the part whose statistics
// set the maps: a small board in a cabinet or under mixed light has its own white balance, which
// the middle of the picture (mostly cabinet or wall) does not show.
cv::Mat normaliseColours(const cv::Mat& frame, bool darkAnchor = false, const cv::Rect& around = cv::Rect());

// The picture with its colour taken from the rings alone: along the ray from `centre` (the board
// centre's image: a ray from it stays in one sector, since the view maps the board's radii to
// lines through it) a pixel is red where its chroma (red minus luminance) stands above the
// chroma on both sides at one of the reaches, green where it lies below both; everything else
// is grey at its own luminance. What a band of the board is made of differs by the board and the
// light, and through H.264 (4:2:0) a thin ring keeps only part of its chroma, but a red ring is
// still redder than what lies on either side of it and a green one less red; a cream-black step
// stands above one side only. The chroma is read at half resolution, as the encoding keeps it.
// Coloured pixels are lifted towards mid-brightness, so a dark ring reads as well as a lit one;
// the luminance of the rest (numbers, wires) stays for the later stages. `noiseDropped`: what
// stands less than rayChromaNoiseLevels above the chroma's noise stays grey (for finding the
// rings); without it a band keeps its flanks, half-way up which its edges lie (for refitting them).
cv::Mat rayChromaColours(const cv::Mat& frame, const cv::Point2d& centre, const ColorParams& params = ColorParams(),
                         bool noiseDropped = true);

// The red-green frame, what this stage hands the bull and mask stages: every pixel exactly one
// of these values or black. Those stages find the colours by these values alone, so they are
// defined here once and read through pixelsOf.
const cv::Vec3b kRed(0, 0, 255);
const cv::Vec3b kGreen(0, 255, 0);
const cv::Vec3b kGrey(80, 80, 80);  // board pixels beside red or green that are neither

// 255 where a red-green frame holds exactly `value`, else 0.
cv::Mat pixelsOf(const cv::Mat& redGreenFrame, const cv::Vec3b& value);

// Statistics of one labelled component, as the component filter sees it.
struct ComponentInfo {
    int area = 0;
    cv::Rect box;
    cv::Point2f centroid;
};

// The component filter: which labels (1..n-1) survive, in the picture size `size`.
// Index 0 (background) is always false.
std::vector<bool> filterComponents(const std::vector<ComponentInfo>& components, const cv::Size& size,
                                   const ColorParams& params = ColorParams());

// Per-row shift (hue, saturation, value) of the red ranges for row y of `rows`.
cv::Vec3i redRowShift(int y, int rows, const ColorParams& params = ColorParams());

// Red and green masks after the per-row red test, closing and the bull's-eye rescue.
void buildColorMasks(const cv::Mat& roiFrame, cv::Mat& redMask, cv::Mat& greenMask,
                     const ColorParams& params = ColorParams());
// The same, also handing back the smoothed HSV picture.
void buildColorMasks(const cv::Mat& roiFrame, cv::Mat& redMask, cv::Mat& greenMask, cv::Mat& hsv,
                     const ColorParams& params);

// Ellipse through the board's green ring segments (the outer edge of the doubles), found with
// outliers dropped; false when the green does not look like a board.
bool findBoardEllipse(const cv::Mat& greenMask, const ColorParams& params, cv::RotatedRect& board);

// Red-green frame: every pixel red, green, grey or black.
cv::Mat processColors(const cv::Mat& roiFrame, int camera_idx, bool debug_mode,
                      const ColorParams& params = ColorParams());

}  // namespace color_processing
