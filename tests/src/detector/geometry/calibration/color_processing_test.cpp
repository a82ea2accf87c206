/*
 * Checks how a camera picture is reduced to a frame of pure red, green, grey and black, using
 * frames painted with known colours at known pixels. Some tests call single steps: the per-row
 * shift, the red and green masks, the component filter and the search for the board ellipse.
 * Others run processColors from end to end and probe chosen pixels. Several later ones run one
 * picture with the default parameters and again with another Region value, so a pass shows that
 * the setting makes the difference. The tests share no mutable state, so their order is free.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "color_processing.h"
#include "drawn_rings.h"

namespace {

using color_processing::ComponentInfo;

const cv::Size kSize(1280, 720);

// The patch is painted in HSV and converted afterwards, so a test can state hue, saturation and
// value directly. OpenCV stores 8-bit hue in steps of two degrees, 0 to 179, so red lies at both
// ends of the range.
cv::Mat hsvPatchFrame(const cv::Rect& patch, const cv::Scalar& hsv) {
    cv::Mat h(kSize, CV_8UC3, cv::Scalar(0, 0, 0));
    h(patch).setTo(hsv);
    cv::Mat bgr;
    cv::cvtColor(h, bgr, cv::COLOR_HSV2BGR);
    return bgr;
}

int countColour(const cv::Mat& frame, const cv::Vec3b& colour) {
    int n = 0;
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) n += frame.at<cv::Vec3b>(y, x) == colour;
    return n;
}

TEST(ColorProcessing, RowShiftTable) {
    struct Case { int y; cv::Vec3i shift; };
    // The shift does not fall evenly from its value at row 0. An even ramp would give 12 for the
    // second entry at row 360, half of 24, but 15 is expected there, and 8 rather than 6 at row
    // 540.
    const Case cases[] = {{0, {4, 24, 16}}, {360, {2, 15, 10}}, {719, {0, 0, 0}}, {540, {1, 8, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        EXPECT_EQ(color_processing::redRowShift(c.y, 720), c.shift);
    }
}

TEST(ColorProcessing, NoRedOrGreenGivesBlackFrame) {
    cv::Mat frame(kSize, CV_8UC3, cv::Scalar(200, 205, 210));
    cv::rectangle(frame, {500, 300, 200, 100}, cv::Scalar(30, 30, 30), cv::FILLED);
    const cv::Mat out = color_processing::processColors(frame, 0, false);
    ASSERT_EQ(out.size(), kSize);
    ASSERT_EQ(out.type(), CV_8UC3);
    // countNonZero takes one channel only, so reshape(1) lays the three channels side by side
    // without copying. Zero then means that each channel of each pixel is black.
    EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
}

// Dull red (saturation 45, value 50) passes only where the per-row shift lowers the bounds.
TEST(ColorProcessing, DullRedAcceptedOnlyNearTop) {
    struct Case { const char* name; int hue; int top; bool expectRed; };
    // Hues 10 and 170 sit on either side of the point where red wraps round, so both red ranges
    // are tried at both heights with the same saturation and value.
    const Case cases[] = {
        {"Range1Top", 10, 10, true},
        {"Range2Top", 170, 10, true},
        {"Range1Bottom", 10, 640, false},
        {"Range2Bottom", 170, 640, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lower patches cover rows 640 to 699 and so still fit in the 720-row frame.
        const cv::Rect patch(600, c.top, 60, 60);
        const cv::Mat frame = hsvPatchFrame(patch, cv::Scalar(c.hue, 45, 50));
        cv::Mat red, green;
        color_processing::buildColorMasks(frame, red, green);
        // Column 630 and row top + 30 are the middle of the 60 x 60 patch, well away from its
        // borders.
        EXPECT_EQ(red.at<uchar>(c.top + 30, 630) != 0, c.expectRed);
        EXPECT_EQ(cv::countNonZero(green), 0);
    }
}

// Plain filter tests on hand-made component statistics (label 0 is the background).
struct FilterCase {
    const char* name;
    std::vector<ComponentInfo> components;
    // One entry per component, in label order. The background's entry is expected to be false in
    // each case.
    std::vector<bool> keep;
};

ComponentInfo comp(int area, cv::Rect box, cv::Point2f centroid) { return {area, box, centroid}; }
// The box is derived from the centroid with integer halves, so a width of 15 puts 7 columns to the
// left of the centre. The area is given separately and need not match the box: one case has area 3
// in a 30 x 1 box.
ComponentInfo centred(int area, int w, int h, cv::Point2f c) {
    return {area, cv::Rect(static_cast<int>(c.x) - w / 2, static_cast<int>(c.y) - h / 2, w, h), c};
}

TEST(ColorProcessing, ComponentFilterTable) {
    const ComponentInfo bg = comp(0, {0, 0, 1280, 720}, {640, 360});
    // The usual largest component, centred in the frame. Area ratios are measured against its
    // 50000: a blob of 20000 (0.4) beside it is kept, while one of 16000 (0.32) with the same box
    // and position is dropped.
    const ComponentInfo board = centred(50000, 400, 400, {640, 360});
    // Many cases come in pairs that differ in one property, which brackets a limit. The same box
    // at (300, 500) is dropped with area 2900 and kept with 3100. Two blobs of area 400 at one
    // place differ only in shape: 40 x 8 goes, 20 x 20 stays. A 6000-pixel blob survives when a
    // small neighbour's centroid is 80 pixels away but not at 97, and the neighbour itself is
    // dropped either way. Changing a limit in the filter means moving the numbers on both sides of
    // it.
    const FilterCase cases[] = {
        {"EdgeTextDroppedEvenWhenLargest", {bg, comp(1500, {20, 300, 40, 40}, {40, 320})}, {false, false}},
        {"EdgeTextNeedsSmallArea", {bg, comp(2500, {20, 300, 50, 50}, {45, 325})}, {false, true}},
        {"EdgeDistanceUsesWidthForAllSides", {bg, board, comp(900, {600, 590, 30, 30}, {615, 605})},
         {false, true, false}},
        {"BottomLeftTextDroppedEvenWhenLargest", {bg, comp(2900, {300, 500, 60, 60}, {330, 530})}, {false, false}},
        {"TopRightTextDroppedEvenWhenLargest", {bg, comp(2900, {900, 150, 60, 60}, {930, 180})}, {false, false}},
        {"PositionalTextNeedsSmallArea", {bg, comp(3100, {300, 500, 60, 60}, {330, 530})}, {false, true}},
        {"BullsEyeAreaKeepsTinyAndThin", {bg, board, centred(3, 30, 1, {680, 380})}, {false, true, true}},
        {"LikelyTextDropped", {bg, centred(1000, 40, 40, {390, 360}), centred(400, 40, 8, {840, 360})},
         {false, true, false}},
        {"SameAreaNotTextKept", {bg, centred(1000, 40, 40, {390, 360}), centred(400, 20, 20, {840, 360})},
         {false, true, true}},
        {"SquareCentralLargeEnoughKept", {bg, board, centred(20000, 150, 150, {640 + 200, 360})},
         {false, true, true}},
        {"CentralButTooSmallForRatio", {bg, board, centred(16000, 150, 150, {640 + 200, 360})},
         {false, true, false}},
        {"ConnectedToNeighbourKept", {bg, board, centred(6000, 80, 80, {640 + 300, 360}),
                                      centred(200, 15, 15, {640 + 300 + 80, 360})},
         {false, true, true, false}},
        {"ConnectedButTooFar", {bg, board, centred(6000, 80, 80, {640 + 400, 300}),
                                centred(200, 15, 15, {640 + 400 + 80, 300})},
         {false, true, false, false}},
        {"NotConnectedBeyondThreshold", {bg, board, centred(6000, 80, 80, {640 + 300, 360}),
                                         centred(200, 15, 15, {640 + 300 + 97, 360})},
         {false, true, false, false}},
        {"FirstOfEqualLargestIsLargest", {bg, centred(1000, 30, 30, {1000, 400}), centred(1000, 30, 30, {250, 400})},
         {false, true, false}},
        {"NoComponents", {bg}, {false}},
    };
    for (const FilterCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        // Comparing whole vectors also checks the length, so the filter must return an entry for
        // each label, background included.
        EXPECT_EQ(color_processing::filterComponents(fc.components, kSize), fc.keep);
    }
}

// A drawn board through the whole stage: four colours only, rings red and green.
TEST(ColorProcessing, DrawnBoardGivesRedGreenRings) {
    drawn_rings::Rings rings;
    const cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    const cv::Mat out = color_processing::processColors(photo, 0, false);
    const cv::Vec3b red(0, 0, 255), green(0, 255, 0), grey(80, 80, 80), black(0, 0, 0);
    int other = 0;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Vec3b p = out.at<cv::Vec3b>(y, x);
            // A comparison yields 0 or 1, so this counts the pixels outside the four permitted
            // colours. One total gives a single failure instead of one per pixel.
            other += !(p == red || p == green || p == grey || p == black);
        }
    EXPECT_EQ(other, 0);

    struct Probe { const char* name; double radius; double degrees; };
    // The radii are the middles of the drawn bands: 188 for 182 to 194, 116 for 110 to 122 and 13
    // for 8 to 18. A step of 18 degrees moves one sector on, where the ring colour changes.
    const Probe probes[] = {{"Double", 188, 0}, {"Treble", 116, 0}, {"DoubleNext", 188, 18},
                            {"TrebleNext", 116, 18}, {"Bull", 0, 0}, {"OuterBull", 13, 0}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        const double t = p.degrees * CV_PI / 180.0;
        // at() takes the row first, so the sine term comes before the cosine term.
        const cv::Vec3b got = out.at<cv::Vec3b>(cvRound(360 + p.radius * std::sin(t)),
                                                cvRound(640 + p.radius * std::cos(t)));
        int sector = 0;
        // The expected colour comes from the same function that painted the photo, so the two
        // cannot disagree about sectors. At 0 degrees, (0 + 9) / 18 gives sector 0, which is red;
        // at 18 degrees, 27 / 18 gives sector 1, which is green.
        const auto zone = drawn_rings::zoneAt(rings, 640 + p.radius * std::cos(t), 360 + p.radius * std::sin(t), sector);
        // The bull and outer bull have one colour all the way round; only the double and treble
        // follow the parity of the sector.
        const bool wantGreen = zone == drawn_rings::Zone::OuterBull ||
                               (zone != drawn_rings::Zone::Bull && sector % 2 == 1);
        EXPECT_EQ(got, wantGreen ? green : red);
    }
    EXPECT_EQ(out.at<cv::Vec3b>(360, 640 + 60), black);  // black single
    EXPECT_EQ(out.at<cv::Vec3b>(360, 640 + 230), black);  // surround
    EXPECT_EQ(out.at<cv::Vec3b>(50, 50), black);           // wall
}

// A gap inside a red block that the closings fill but the red and green masks do not:
// its pixels become grey within 2 pixels of red, and stay black further in.
TEST(ColorProcessing, GreyOnlyNextToColour) {
    cv::Mat frame(kSize, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::rectangle(frame, {540, 420, 200, 120}, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::rectangle(frame, {637, 420, 6, 120}, cv::Scalar(0, 0, 0), cv::FILLED);  // columns 637..642
    const cv::Mat out = color_processing::processColors(frame, 0, false);
    const cv::Vec3b red(0, 0, 255), grey(80, 80, 80), black(0, 0, 0);
    // Row 480 is half way down the block and lies in the bottom half of the frame, where the extra
    // closing for the top half plays no part.
    const int y = 480;
    EXPECT_EQ(out.at<cv::Vec3b>(y, 636), red);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 637), grey);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 638), grey);
    // Columns 639 and 640 are each 3 pixels from the nearest red, at 636 and 643, so they are just
    // out of reach of the grey.
    EXPECT_EQ(out.at<cv::Vec3b>(y, 639), black);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 640), black);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 641), grey);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 642), grey);
    EXPECT_EQ(out.at<cv::Vec3b>(y, 643), red);
    EXPECT_GT(countColour(out, grey), 0);
}

// Small red blobs near the picture edge (numbers on the surround) are removed.
TEST(ColorProcessing, EdgeBlobRemovedBoardKept) {
    drawn_rings::Rings rings;
    cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    // This is the same red as the drawn rings, so colour alone cannot get rid of the blob.
    cv::circle(photo, {60, 360}, 15, cv::Scalar(40, 35, 200), cv::FILLED);
    const cv::Mat out = color_processing::processColors(photo, 0, false);
    EXPECT_EQ(out.at<cv::Vec3b>(360, 60), cv::Vec3b(0, 0, 0));
    // Guards against passing by wiping the whole frame: the ring must survive while the blob goes.
    EXPECT_EQ(out.at<cv::Vec3b>(360, 640 + 188), cv::Vec3b(0, 0, 255));
}

}  // namespace

namespace {

// The top half gets an extra 9 x 9 closing: an 8-pixel gap in a red block is bridged there (its
// edge pixels turn grey) but not in the bottom half (they stay black).
TEST(ColorProcessing, TopHalfClosesWiderGaps) {
    struct Case { const char* name; int top; cv::Vec3b edge; };
    const Case cases[] = {{"TopHalf", 100, {80, 80, 80}}, {"BottomHalf", 500, {0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame(kSize, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(frame, {900, c.top, 200, 120}, cv::Scalar(0, 0, 255), cv::FILLED);
        // A closing fills a gap that its element cannot fit into, and a 9-wide element does not
        // fit into 8 columns. Widening the gap to 9 would leave it open in both halves.
        cv::rectangle(frame, {996, c.top, 8, 120}, cv::Scalar(0, 0, 0), cv::FILLED);  // columns 996..1003
        const cv::Mat out = color_processing::processColors(frame, 0, false);
        const int y = c.top + 60;
        EXPECT_EQ(out.at<cv::Vec3b>(y, 996), c.edge);
        EXPECT_EQ(out.at<cv::Vec3b>(y, 1003), c.edge);
        // Black in both cases: column 999 is 4 pixels from the nearest red, at 995, so even a
        // bridged gap is not grey there.
        EXPECT_EQ(out.at<cv::Vec3b>(y, 999), cv::Vec3b(0, 0, 0));
    }
}

}  // namespace

namespace {

// Board restriction: the ellipse through the green ring pieces bounds what colour is kept.
TEST(ColorBoardMend, GreenRingsGiveTheOuterDoubleEllipse) {
    drawn_rings::Rings rings;
    rings.scaleX = 1.0;
    rings.scaleY = 0.6;  // seen from below
    const cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    cv::Mat red, green;
    color_processing::buildColorMasks(photo, red, green);
    cv::RotatedRect board;
    // ASSERT rather than EXPECT, because the checks below read the ellipse that this call fills
    // in.
    ASSERT_TRUE(color_processing::findBoardEllipse(green, color_processing::ColorParams(), board));
    EXPECT_NEAR(board.center.x, 640.0, 3.0);
    EXPECT_NEAR(board.center.y, 360.0, 3.0);
    // A RotatedRect does not say which of its sides is the longer, so the two are sorted first.
    // They are full axes, hence the halving below: about 194 and 194 * 0.6 = 116.4 are expected.
    const double major = std::max(board.size.width, board.size.height);
    const double minor = std::min(board.size.width, board.size.height);
    EXPECT_NEAR(major / 2.0, rings.doubleOut, 5.0);
    EXPECT_NEAR(minor / 2.0, rings.doubleOut * 0.6, 5.0);

    // Too few green pieces: no board.
    cv::Mat few = cv::Mat::zeros(kSize, CV_8UC1);
    cv::circle(few, {100, 100}, 10, cv::Scalar(255), cv::FILLED);
    cv::circle(few, {300, 100}, 10, cv::Scalar(255), cv::FILLED);
    EXPECT_FALSE(color_processing::findBoardEllipse(few, color_processing::ColorParams(), board));
}

// A large reddish cabinet below the board and a red logo beside it: with the mend only the
// board's colour survives; without it the cabinet, being the largest area, is kept.
TEST(ColorBoardMend, FurnitureAndLogosOffTheBoardAreDropped) {
    drawn_rings::Rings rings;
    cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    // It covers 700 x 120 = 84000 pixels, far more than the double ring's area of about 14200. Its
    // top row, 590, is below the ring's lowest point at 360 + 194 = 554, so no ring pixel is
    // painted over.
    cv::rectangle(photo, {300, 590, 700, 120}, cv::Scalar(40, 60, 150), cv::FILLED);  // cabinet
    cv::rectangle(photo, {860, 300, 60, 30}, cv::Scalar(40, 35, 200), cv::FILLED);   // logo at 1.2 radii
    color_processing::ColorParams off;
    // Only the region setting differs from the defaults, so a different result comes from that
    // setting alone.
    off.region = color_processing::ColorParams::Region::Filtered;
    struct Case { const char* name; color_processing::ColorParams params; bool cabinetKept; };
    const Case cases[] = {{"Mended", color_processing::ColorParams(), false}, {"AsWritten", off, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat out = color_processing::processColors(photo, 0, false, c.params);
        EXPECT_EQ(out.at<cv::Vec3b>(650, 650) == cv::Vec3b(0, 0, 255), c.cabinetKept);
        EXPECT_EQ(out.at<cv::Vec3b>(360, 640 + 188), cv::Vec3b(0, 0, 255));  // the double ring
        // Accepts either ring colour on the left side. Grey (80, 80, 80) and black have no channel
        // at 255, so they fail.
        EXPECT_EQ(out.at<cv::Vec3b>(360, 640 - 188).val[1] == 255 || out.at<cv::Vec3b>(360, 640 - 188).val[2] == 255,
                  true);
        // The logo is checked only for the default parameters; the other run makes no claim about
        // it.
        if (!c.cabinetKept) {
            EXPECT_EQ(out.at<cv::Vec3b>(315, 890), cv::Vec3b(0, 0, 0));
        }
    }
}

// On the board, washed-out red counts as red and dark brown (black sectors under warm light)
// does not; off the board nothing changes.
TEST(ColorBoardMend, PaleRedCountsAndWarmBlackDoesNot) {
    drawn_rings::Rings rings;
    cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    // Two pixels are enough to have OpenCV turn both HSV colours into BGR in one call.
    cv::Mat hsvPatch(1, 2, CV_8UC3);
    hsvPatch.at<cv::Vec3b>(0, 0) = cv::Vec3b(172, 40, 215);  // pale pink
    hsvPatch.at<cv::Vec3b>(0, 1) = cv::Vec3b(12, 150, 64);   // dark brown
    cv::Mat bgrPatch;
    cv::cvtColor(hsvPatch, bgrPatch, cv::COLOR_HSV2BGR);
    const cv::Scalar pale(bgrPatch.at<cv::Vec3b>(0, 0)), brown(bgrPatch.at<cv::Vec3b>(0, 1));
    // Warm light: every black single turns dark brown; one red treble piece (right, the
    // 0-degree sector) is washed out to pale pink.
    for (int y = 0; y < photo.rows; ++y) {
        for (int x = 0; x < photo.cols; ++x) {
            cv::Vec3b& px = photo.at<cv::Vec3b>(y, x);
            // The surround is painted in the same black as the singles, so the radius limit is
            // what keeps it unchanged.
            if (px == cv::Vec3b(25, 25, 25) && std::hypot(x - 640.0, y - 360.0) < rings.doubleIn) {
                px = cv::Vec3b(static_cast<uchar>(brown[0]), static_cast<uchar>(brown[1]), static_cast<uchar>(brown[2]));
            }
        }
    }
    // The order matters: a pale wedge is filled out to radius 122, then brown covers it up to 110,
    // leaving the pale colour on the treble band only. The wedge spans 8 degrees each way while
    // the sector spans 9, so thin strips of the old red remain at its sides.
    cv::ellipse(photo, {640, 360}, {122, 122}, 0, -8, 8, pale, cv::FILLED);
    cv::ellipse(photo, {640, 360}, {110, 110}, 0, -8, 8, brown, cv::FILLED);
    color_processing::ColorParams off;
    off.region = color_processing::ColorParams::Region::Filtered;
    const cv::Mat mended = color_processing::processColors(photo, 0, false);
    const cv::Mat written = color_processing::processColors(photo, 0, false, off);
    const cv::Point paleAt(640 + 116, 360), brownAt(640 + 60, 360);
    EXPECT_EQ(mended.at<cv::Vec3b>(paleAt), cv::Vec3b(0, 0, 255));
    // Asks only that the pixel is not red, since it may come out grey or black.
    EXPECT_NE(written.at<cv::Vec3b>(paleAt), cv::Vec3b(0, 0, 255));
    EXPECT_NE(mended.at<cv::Vec3b>(brownAt), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(written.at<cv::Vec3b>(brownAt), cv::Vec3b(0, 0, 255));
}

}  // namespace

namespace {

// Warm light: the cream singles turn peach, inside the low red hues and bright, while the board's
// red is pink. Red is kept near the board's own red hue only; without that the peach singles
// are red and the rings drown in them.
TEST(ColorBoardMend, PeachCreamUnderWarmLightIsNotRed) {
    drawn_rings::Rings rings;
    cv::Mat photo = drawn_rings::photoBoard(kSize, rings);
    cv::Mat hsvPatch(1, 2, CV_8UC3);
    hsvPatch.at<cv::Vec3b>(0, 0) = cv::Vec3b(20, 80, 250);    // peach
    // Counted round the wrap, hue 176 is 4 steps below 180, so the peach at hue 20 is 24 steps
    // away from this pink.
    hsvPatch.at<cv::Vec3b>(0, 1) = cv::Vec3b(176, 160, 245);  // pink
    cv::Mat bgrPatch;
    cv::cvtColor(hsvPatch, bgrPatch, cv::COLOR_HSV2BGR);
    // These must equal the cream and red in photoBoard exactly, as the repainting below finds
    // pixels by exact comparison.
    const cv::Vec3b cream(205, 228, 235), red(40, 35, 200);
    cv::Mat wasCream(photo.size(), CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < photo.rows; ++y) {
        for (int x = 0; x < photo.cols; ++x) {
            cv::Vec3b& px = photo.at<cv::Vec3b>(y, x);
            if (px == cream) {
                px = bgrPatch.at<cv::Vec3b>(0, 0);
                // The position is noted as the pixel is repainted, because afterwards nothing in
                // the photo tells which pixels were cream.
                wasCream.at<uchar>(y, x) = 255;
            } else if (px == red) {
                px = bgrPatch.at<cv::Vec3b>(0, 1);
            }
        }
    }
    const auto creamShareRed = [&](const cv::Mat& out) {
        int red = 0;
        for (int y = 0; y < out.rows; ++y) {
            for (int x = 0; x < out.cols; ++x) red += wasCream.at<uchar>(y, x) && out.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 255);
        }
        // The cast avoids integer division, which would turn a share below one into 0. The divisor
        // is not zero because the drawn board has cream singles.
        return static_cast<double>(red) / cv::countNonZero(wasCream);
    };
    color_processing::ColorParams off;
    off.region = color_processing::ColorParams::Region::OnBoard;
    const cv::Mat mended = color_processing::processColors(photo, 0, false);
    // A small share is tolerated instead of demanding none. The limits 0.02 and 0.5 lie far apart,
    // so the two settings cannot both pass with similar output.
    EXPECT_LT(creamShareRed(mended), 0.02);
    EXPECT_GT(creamShareRed(color_processing::processColors(photo, 0, false, off)), 0.5);
    EXPECT_EQ(mended.at<cv::Vec3b>(360, 640 + 188), cv::Vec3b(0, 0, 255));  // the double ring stays
}

}  // namespace
