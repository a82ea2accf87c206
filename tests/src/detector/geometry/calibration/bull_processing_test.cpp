#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "bull_processing.h"
#include "drawn_rings.h"

namespace {

const cv::Size kSize(1280, 720);
const cv::Point kFrameCentre(640, 360);
const cv::Scalar kRed(0, 0, 255);

struct BullRun {
    cv::Point centre;
    std::string out;
};

BullRun runBull(const cv::Mat& frame) {
    testing::internal::CaptureStdout();
    BullRun r;
    r.centre = bull_processing::processBull(frame, kFrameCentre, 0, false);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(BullProcessing, BlackFrameFallsBackToFrameCentre) {
    const BullRun r = runBull(cv::Mat::zeros(kSize, CV_8UC3));
    EXPECT_EQ(r.centre, kFrameCentre);
    EXPECT_NE(r.out.find("No contours found"), std::string::npos);
    // Module name from the cv::Point return type, between the grey and white colour codes.
    EXPECT_NE(r.out.find("\033[90mCV\033[37m]"), std::string::npos);
    EXPECT_EQ(r.out.find("No good contours"), std::string::npos);
}

TEST(BullProcessing, OnlySmallContoursFallBack) {
    cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
    cv::circle(frame, {300, 300}, 4, kRed, cv::FILLED);  // blurred area well under 200
    cv::circle(frame, {900, 500}, 3, kRed, cv::FILLED);
    const BullRun r = runBull(frame);
    EXPECT_EQ(r.centre, kFrameCentre);
    EXPECT_NE(r.out.find("No good contours found, using frame center"), std::string::npos);
}

TEST(BullProcessing, LowCircularityNeverWins) {
    cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
    cv::rectangle(frame, {200, 300, 600, 4}, kRed, cv::FILLED);  // long thin bar
    const BullRun r = runBull(frame);
    EXPECT_EQ(r.centre, kFrameCentre);
    EXPECT_NE(r.out.find("No good contours found"), std::string::npos);
}

TEST(BullProcessing, RoundBeatsSquareAndSmallBeatsLarge) {
    struct Case { const char* name; cv::Point small, large; bool squareSmall; cv::Point expect; };
    const Case cases[] = {
        {"SmallCircleWins", {400, 300}, {900, 400}, false, {400, 300}},
        {"CircleBeatsSmallerSquare", {400, 300}, {900, 400}, true, {900, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
        if (c.squareSmall) cv::rectangle(frame, {c.small.x - 20, c.small.y - 20, 41, 41}, kRed, cv::FILLED);
        else cv::circle(frame, c.small, 20, kRed, cv::FILLED);
        cv::circle(frame, c.large, 60, kRed, cv::FILLED);
        EXPECT_EQ(runBull(frame).centre, c.expect);
    }
}

TEST(BullProcessing, ScoreFormula) {
    EXPECT_DOUBLE_EQ(bull_processing::contourScore(200.0, 1.0), 0.8 + 0.1);
    EXPECT_DOUBLE_EQ(bull_processing::contourScore(600.0, 0.5), 0.4 + 0.05);
}

// Two identical blobs tie on score: the first contour found keeps the lead.
TEST(BullProcessing, TieKeepsFirstContour) {
    cv::Mat frame = cv::Mat::zeros(kSize, CV_8UC3);
    cv::circle(frame, {400, 300}, 20, kRed, cv::FILLED);
    cv::circle(frame, {900, 500}, 20, kRed, cv::FILLED);

    cv::Mat blurred, grey, binary;
    cv::GaussianBlur(frame, blurred, cv::Size(7, 7), 2.0, 0.0);
    cv::cvtColor(blurred, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, binary, 1.0, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 2u);
    ASSERT_DOUBLE_EQ(cv::contourArea(contours[0]), cv::contourArea(contours[1]));
    cv::Point2f c0;
    float r0 = 0;
    cv::minEnclosingCircle(contours[0], c0, r0);

    const cv::Point got = runBull(frame).centre;
    EXPECT_EQ(got, cv::Point(cvRound(c0.x), cvRound(c0.y)));
}

// The bull of a drawn board is the smallest round blob; rings are round too but large.
TEST(BullProcessing, FindsBullOfDrawnBoard) {
    struct Case { const char* name; cv::Point2d centre; double sx, sy; };
    const Case cases[] = {
        {"Centred", {640, 360}, 1.0, 1.0},
        {"Offset", {603, 377}, 1.0, 1.0},
        {"Squeezed", {655, 350}, 0.8, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drawn_rings::Rings rings;
        rings.center = c.centre;
        rings.scaleX = c.sx;
        rings.scaleY = c.sy;
        const cv::Point got = runBull(drawn_rings::redGreenBoard(kSize, rings)).centre;
        EXPECT_LE(cv::norm(cv::Point2d(got) - c.centre), 1.5);
    }
}

}  // namespace
