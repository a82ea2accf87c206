/*
 * Checks the elliptical window that blacks out everything away from the board. The centre and half
 * axes are first tested as plain numbers, then processROI runs on noise and single pixels are
 * probed on both sides of the ellipse's ends. The noise holds no zero byte, so a black pixel in
 * the result can only come from the window. The probes repeat the half axes from the number cases,
 * so a changed scale factor means updating both.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "roi_processing.h"

namespace {

// The fixed seed gives the same noise on every run. The upper bound 256 is exclusive, so bytes run
// from 1 to 255.
cv::Mat noisyFrame(const cv::Size& size) {
    cv::Mat frame(size, CV_8UC3);
    cv::RNG rng(42);
    rng.fill(frame, cv::RNG::UNIFORM, 1, 256);  // no zero pixels, so a blacked-out one shows
    return frame;
}

bool isZero(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 0); }

struct WindowCase {
    const char* name;
    cv::Size size;
    cv::Point customCenter;
    cv::Point center;
    cv::Size halfAxes;
};

// The odd size shows rounding down at each step: 641 * 0.8 * 0.95 = 487.16 -> 487 -> 243, and its
// centre 641 / 2 gives 320. A custom centre of (500, -7) is taken as it is, while (-1, -1) means
// the picture's middle.
TEST(RoiProcessing, WindowFollowsTruncationOrder) {
    const WindowCase cases[] = {
        // 1280 * 0.8 * 0.95 = 972.8 -> 972 -> 486; 720 * 0.8 * 1.1 = 633.6 -> 633 -> 316 (not 317).
        {"Hd", {1280, 720}, {-1, -1}, {640, 360}, {486, 316}},
        {"Vga", {640, 480}, {-1, -1}, {320, 240}, {243, 211}},
        {"OddSize", {641, 481}, {-1, -1}, {320, 240}, {243, 211}},
        {"CustomCentreKeepsItsY", {1280, 720}, {500, -7}, {500, -7}, {486, 316}},
        {"CustomCentreAtZero", {1280, 720}, {0, 100}, {0, 100}, {486, 316}},
    };
    for (const WindowCase& wc : cases) {
        SCOPED_TRACE(wc.name);
        roi_processing::ROIParams params;
        params.customCenter = wc.customCenter;
        EXPECT_EQ(roi_processing::roiCenter(wc.size, params), wc.center);
        EXPECT_EQ(roi_processing::roiHalfAxes(wc.size, params), wc.halfAxes);
    }
}

TEST(RoiProcessing, BlacksOutsideKeepsInside) {
    const cv::Mat frame = noisyFrame({1280, 720});
    const cv::Mat out = roi_processing::processROI(frame, false, 0);
    ASSERT_EQ(out.size(), frame.size());
    ASSERT_EQ(out.type(), frame.type());

    struct Probe { const char* name; int x, y; bool kept; };
    // NearCornerOfBox lies inside the bounding box but outside the ellipse: (480/486)^2 +
    // (300/316)^2 is about 1.88, above 1. A rectangular window would fail there.
    const Probe probes[] = {
        {"Centre", 640, 360, true},
        {"RightEnd", 640 + 486, 360, true},
        {"BeyondRightEnd", 640 + 487, 360, false},
        {"LeftEnd", 640 - 486, 360, true},
        {"BottomEnd", 640, 360 + 316, true},
        {"BeyondBottomEnd", 640, 360 + 317, false},
        {"TopEnd", 640, 360 - 316, true},
        {"BeyondTopEnd", 640, 360 - 317, false},
        {"Corner", 0, 0, false},
        {"NearCornerOfBox", 640 + 480, 360 + 300, false},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        if (p.kept) EXPECT_EQ(out.at<cv::Vec3b>(p.y, p.x), frame.at<cv::Vec3b>(p.y, p.x));
        else EXPECT_TRUE(isZero(out, p.x, p.y));
    }
    // Every pixel is either unchanged or fully black.
    cv::Mat diff;
    cv::absdiff(out, frame, diff);
    // Counted and checked once, so a broken window gives one failure instead of one for each of
    // 921600 pixels.
    int changedButNotBlack = 0;
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            if (diff.at<cv::Vec3b>(y, x) != cv::Vec3b(0, 0, 0) && !isZero(out, x, y)) ++changedButNotBlack;
        }
    }
    EXPECT_EQ(changedButNotBlack, 0);
}

// The half width stays 243 when the centre moves, so column 343 is kept and 344 is black.
TEST(RoiProcessing, CustomCentreMovesWindow) {
    const cv::Mat frame = noisyFrame({640, 480});
    roi_processing::ROIParams params;
    params.customCenter = cv::Point(100, 400);
    const cv::Mat out = roi_processing::processROI(frame, false, 0, params);
    EXPECT_FALSE(isZero(out, 100, 400));
    EXPECT_FALSE(isZero(out, 100 + 243, 400));
    EXPECT_TRUE(isZero(out, 100 + 244, 400));
    EXPECT_TRUE(isZero(out, 320, 40));  // frame centre column, far above the moved window
}

}  // namespace
