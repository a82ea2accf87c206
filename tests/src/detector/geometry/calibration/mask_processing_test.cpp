/*
 * Checks how a frame is split into masks for the doubles, trebles, outer bull and bull's-eye, and
 * how one mask is reduced to its largest connected region. Most tests build a synthetic frame, run
 * processMask around a known bull centre and probe single pixels. The others call preprocessMask
 * directly on drawn squares, where the areas and edges are known exactly. Pure red close to the
 * centre goes to the bull mask and is left out of the full mask, a rule several tests rely on.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "drawn_rings.h"
#include "mask_processing.h"

namespace {

const cv::Size kSize(1280, 720);
const cv::Point kCentre(640, 360);

// Reads the mask at polar coordinates around the centre. With y pointing down, degrees run
// clockwise from the right. There is no bounds check, so the radius must keep the point inside the
// picture; the largest one used, 230, stays within the 360 lines available.
bool set(const cv::Mat& mask, double radius, double degrees, cv::Point2d centre = {640, 360}) {
    const double t = degrees * CV_PI / 180.0;
    return mask.at<uchar>(cvRound(centre.y + radius * std::sin(t)), cvRound(centre.x + radius * std::cos(t))) != 0;
}

TEST(MaskProcessing, BlackFrameGivesEmptyMasks) {
    const cv::Mat black = cv::Mat::zeros(kSize, CV_8UC3);
    const mask_processing::MaskBundle b = mask_processing::processMask(black, kCentre, 0, false);
    EXPECT_TRUE(b.isValid);
    // The masks have full size and type even when nothing was found, so callers may index them
    // without testing for an empty matrix.
    for (const cv::Mat* m : {&b.fullMask, &b.doublesMask, &b.triplesMask, &b.outerBullMask, &b.bullMask}) {
        ASSERT_EQ(m->size(), kSize);
        ASSERT_EQ(m->type(), CV_8UC1);
        EXPECT_EQ(cv::countNonZero(*m), 0);
    }
}

// Largest area first: doubles, then trebles, then the outer bull; the bull's-eye is the pure red
// next to the bull centre.
TEST(MaskProcessing, SplitsRingsInOrder) {
    drawn_rings::Rings rings;
    const cv::Mat frame = drawn_rings::redGreenBoard(kSize, rings);
    const mask_processing::MaskBundle b = mask_processing::processMask(frame, kCentre, 0, false);

    struct Probe { const char* name; double radius; bool full, doubles, triples, outerBull, bull; };
    // On these rows the full mask is set exactly where one of the three ring masks is. The bull
    // centre is the exception, being set in its own mask only.
    const Probe probes[] = {
        {"Double", 188, true, true, false, false, false},
        {"Treble", 116, true, false, true, false, false},
        {"OuterBull", 14, true, false, false, true, false},
        {"BullCentre", 0, false, false, false, false, true},
        {"Single", 150, false, false, false, false, false},
        {"Surround", 230, false, false, false, false, false},
    };
    for (const Probe& p : probes) {
        // Several directions are probed so that a ring broken or cut off on one side shows up. At
        // radius 0 they all read the same pixel.
        for (double deg : {0.0, 45.0, 100.0, 200.0, 300.0}) {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(deg));
            EXPECT_EQ(set(b.fullMask, p.radius, deg), p.full);
            EXPECT_EQ(set(b.doublesMask, p.radius, deg), p.doubles);
            EXPECT_EQ(set(b.triplesMask, p.radius, deg), p.triples);
            EXPECT_EQ(set(b.outerBullMask, p.radius, deg), p.outerBull);
            EXPECT_EQ(set(b.bullMask, p.radius, deg), p.bull);
        }
    }
}

TEST(MaskProcessing, BullSearchRadius) {
    // min(720, 1280) / 15 = 48: pure red at 47 pixels enters the bull mask, at 49 it does not.
    struct Case { const char* name; cv::Point at; bool inBull; };
    // The point 48 pixels above is accepted, so the distance limit includes 48. The one 48 pixels
    // below is equally far away but lies on row 408, the excluded end of the searched rows.
    const Case cases[] = {
        {"Inside", {640 + 47, 360}, true},
        {"OnRadiusAbove", {640, 360 - 48}, true},
        {"OnRadiusBelowIsPastTheRowRange", {640, 360 + 48}, false},
        {"Beyond", {640 + 49, 360}, false},
        {"BeyondDiagonal", {640 + 35, 360 + 35}, false},  // 49.5 pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
        frame.at<cv::Vec3b>(c.at) = cv::Vec3b(0, 0, 255);
        const mask_processing::MaskBundle b = mask_processing::processMask(frame, kCentre, 0, false);
        EXPECT_EQ(b.bullMask.at<uchar>(c.at) != 0, c.inBull);
        // The lone pixel must land in exactly one of the two masks, so red refused by the bull
        // search still counts as coloured.
        EXPECT_EQ(b.fullMask.at<uchar>(c.at) != 0, !c.inBull);
    }
}

TEST(MaskProcessing, GreyCountsAsColouredButNotAsBull) {
    cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
    cv::circle(frame, kCentre, 10, cv::Scalar(80, 80, 80), cv::FILLED);
    // At 30 pixels from the centre this lies well within the search radius of 48, so only its
    // colour, one step short of pure red, can keep it out of the bull mask.
    cv::circle(frame, {670, 360}, 5, cv::Scalar(0, 0, 254), cv::FILLED);  // almost pure red
    const mask_processing::MaskBundle b = mask_processing::processMask(frame, kCentre, 0, false);
    EXPECT_EQ(cv::countNonZero(b.bullMask), 0);
    EXPECT_NE(b.fullMask.at<uchar>(kCentre), 0);
    EXPECT_NE(b.fullMask.at<uchar>(360, 670), 0);
}

TEST(MaskProcessing, PreprocessKeepsLowerLabelOnTie) {
    cv::Mat mask = cv::Mat::zeros(200, 300, CV_8UC1);
    cv::rectangle(mask, {200, 20, 40, 40}, cv::Scalar(255), cv::FILLED);   // scanned first (top row)
    cv::rectangle(mask, {20, 120, 40, 40}, cv::Scalar(255), cv::FILLED);
    const cv::Mat out = mask_processing::preprocessMask(mask);
    EXPECT_NE(out.at<uchar>(40, 220), 0);
    EXPECT_EQ(out.at<uchar>(140, 40), 0);
    // Dilated by the clean-up: a 5 x 5 ellipse grows the square by 2 pixels.
    EXPECT_NE(out.at<uchar>(40, 241), 0);
    // The square covers columns 200 to 239, so growing by 2 reaches 241 and leaves 242 clear.
    EXPECT_EQ(out.at<uchar>(40, 242), 0);
}

// The larger square is now scanned second (1600 pixels against 900), which shows that area decides
// and scan order only breaks ties.
TEST(MaskProcessing, PreprocessKeepsLargest) {
    cv::Mat mask = cv::Mat::zeros(200, 300, CV_8UC1);
    cv::rectangle(mask, {200, 20, 30, 30}, cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, {20, 120, 40, 40}, cv::Scalar(255), cv::FILLED);
    const cv::Mat out = mask_processing::preprocessMask(mask);
    EXPECT_EQ(out.at<uchar>(35, 215), 0);
    EXPECT_NE(out.at<uchar>(140, 40), 0);
}

}  // namespace
