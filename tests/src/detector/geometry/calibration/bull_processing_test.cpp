#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "bull_processing.h"
#include "board_sim.h"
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

// Where the sector edges meet, on pictures whose truth is known: the simulator's default views
// and varied scenes whose rings the colours miss (pale, dark, a ring lamp), and pictures with
// straight edges but no board.
TEST(BullBySectorLines, FindsTheBullWhereverTheWiresPointAndNothingElsewhere) {
    const struct {
        const char* what;
        int seed;  // 0: the default scene
        int cam;
    } boards[] = {
        {"default scene, camera 0", 0, 0},
        {"default scene, camera 1", 0, 1},
        {"default scene, camera 2", 0, 2},
        {"pale rings, 64 degrees above the face", 11, 2},
        {"dark rings, ring lamp, 70 degrees", 16, 1},
        {"pale rings in a cabinet, 42 degrees", 30, 1},
        {"ring lamp, 36 degrees, board 47 % of the height", 15, 0},
    };
    for (const auto& k : boards) {
        SCOPED_TRACE(k.what);
        board_sim::SceneConfig config;
        board_sim::SequenceOptions options;
        if (k.seed != 0) board_sim::makeVariedScene(static_cast<std::uint64_t>(k.seed), config, options);
        board_sim::Renderer renderer(config);
        const cv::Mat frame = renderer.render(k.cam, {}, {}, config.seed);
        cv::Point2d centre;
        int support = 0;
        ASSERT_TRUE(bull_processing::findBullBySectorLines(frame, centre, &support));
        // Within 5 px: the visible edges run beside the raised wires, off the wires' own lines
        // towards the camera, so the point is a few pixels off (up to 3.7 px on these views).
        // It is a place to start from; the rings fitted from there place the bull exactly.
        EXPECT_LE(cv::norm(centre - renderer.project(k.cam, {0, 0, 0})), 5.0);
        EXPECT_GE(support, 12);
    }

    // No board: a cabinet's edges meet in corners, a few at a time; a grid never meets at all.
    cv::Mat cabinet(720, 1280, CV_8UC3, cv::Scalar(60, 70, 80));
    cv::rectangle(cabinet, {300, 100}, {980, 620}, cv::Scalar(20, 20, 20), cv::FILLED);
    cv::line(cabinet, {0, 0}, {300, 100}, cv::Scalar(200, 200, 200), 3);
    cv::line(cabinet, {1280, 0}, {980, 100}, cv::Scalar(200, 200, 200), 3);
    cv::line(cabinet, {0, 720}, {300, 620}, cv::Scalar(200, 200, 200), 3);
    cv::Mat grid(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    for (int x = 40; x < 1280; x += 80) cv::line(grid, {x, 0}, {x, 719}, cv::Scalar(30, 30, 30), 4);
    for (int y = 40; y < 720; y += 80) cv::line(grid, {0, y}, {1279, y}, cv::Scalar(30, 30, 30), 4);
    for (const cv::Mat& picture : {cabinet, grid, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128))}) {
        cv::Point2d centre(-1, -1);
        EXPECT_FALSE(bull_processing::findBullBySectorLines(picture, centre));
        EXPECT_EQ(centre, cv::Point2d(-1, -1));
    }
}
