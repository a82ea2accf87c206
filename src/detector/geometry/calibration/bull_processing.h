#pragma once

#include <opencv2/core.hpp>

namespace bull_processing {

// Part of the stage's interface; the contour search below uses fixed values and reads none.
struct BullParams {
    double minBullArea = 20.0;
    double maxBullAreaPercent = 0.0008;
    double minCircularity = 0.5;
    double idealBullAreaPercent = 0.0008;
    double sizeWeight = 0.3;
    double maxSizePenalty = 0.5;
    double lowFeatureDensityThreshold = 0.05;
    double houghDp1 = 1.0;
    double houghDp2 = 1.2;
    int houghMinDistDivisor1 = 10;
    int houghMinDistDivisor2 = 8;
    int houghCannyThreshold1 = 70;
    int houghCannyThreshold2 = 80;
    int houghAccThreshold1 = 20;
    int houghAccThreshold2 = 25;
    int houghMinRadiusDivisor = 12;
    double houghMaxRadiusDivisor = 1.5;
    double densityScoreBase = 0.3;
    double densityScoreDivisor = 20.0;
    double minAcceptableScore = 0.5;
    double circularityWeight = 0.4;
    double centralityWeight = 0.3;
    double centerProximityWeight = 0.4;
    double rednessWeight = 0.6;
    // How the bull is searched, one algorithm in variants:
    // - CircularBlob: the most circular coloured blob, as first written; in oblique views it is
    //   often the whole ring area;
    // - Ringed: the small round red blob ringed by green all round (the board's own structure),
    //   the circular blob when there is none;
    // - RingedOrOpposite: as Ringed, and where no blob is ringed all round, a second search for a
    //   blob with green closing on opposite sides, for steep views whose near side is washed out.
    enum class Search { CircularBlob, Ringed, RingedOrOpposite };
    Search search = Search::RingedOrOpposite;
    int structureRays = 16;             // directions tested around each red blob
    int structureMinGreenRays = 12;     // rays that must cross a closed green ring
    double structureMaxAreaShare = 0.01;  // largest bull's-eye blob, share of the frame
    int structureMinArea = 8;
    // The opposite-sides search.
    int structureRelaxedMinRays = 4;
    int structureRelaxedOppositePairs = 1;
    double structureRelaxedReach = 0.03;        // shortest ray, share of the frame width
    double structureRelaxedMaxWidth = 0.06;     // largest blob, share of the coloured rings' width
    double structureRelaxedMaxOffCentre = 0.25; // farthest from the rings' middle, same share
    // The driver's last colour retry starts from the bull where the sector edges meet
    // (findBullBySectorLines) instead of a colour blob's.
    bool sectorLinesRetry = true;
};

// Score of one contour: circularity dominates; the size term (at most 0.2, halved at 200 px)
// prefers the smaller of equally round blobs.
double contourScore(double area, double circularity);

// Centre of the most circular sizeable coloured blob of the red-green frame, or frameCenter.
cv::Point processBull(const cv::Mat& redGreenFrame, const cv::Point& frameCenter, int camera_idx,
                      bool debug_mode, const BullParams& params = BullParams());

// The red blob ringed by green: the bull's-eye inside the outer bull. False when no red blob
// qualifies; `centre` is then untouched.
bool findBullByStructure(const cv::Mat& redGreenFrame, const BullParams& params, cv::Point2d& centre);

// Where the board's sector edges meet. Every wire runs through the board's centre, and a
// straight line stays straight in any view, so the black/cream edges beside the twenty wires all
// point at the bull's picture whatever the rings' colours, the light or the lettering. Found as
// the point most long straight edges of the grey picture point at, from all round it; false
// (and `centre` untouched) when too few do. `support`: how many edges point there.
bool findBullBySectorLines(const cv::Mat& frame, cv::Point2d& centre, int* support = nullptr);

}  // namespace bull_processing
