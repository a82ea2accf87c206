// The ring stages on the simulator's three default views, and their debug output.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "board_sim.h"
#include "bull_processing.h"
#include "color_processing.h"
#include "drawn_rings.h"
#include "ellipse_processing.h"
#include "mask_processing.h"
#include "roi_processing.h"
#include "support/ellipse_distance.h"

namespace fs = std::filesystem;

namespace {

// Gathers what each stage returned in one pass, so a test can check the intermediate pictures as
// well as the final ellipses.
struct StageRun {
    cv::Mat roi, redGreen;
    cv::Point bull;
    mask_processing::MaskBundle masks;
    ellipse_processing::EllipseBoundaryData ellipses;
};

// Chains the five stages in the order their inputs demand: window, colours, bull, masks, ellipses.
// The bull search gets the picture's middle as its centre, while the masks build on the bull it
// found. The ellipse stage reads the untouched frame again, not the windowed one.
StageRun runStages(const cv::Mat& frame, int camera, bool debug) {
    StageRun r;
    const cv::Point centre(frame.cols / 2, frame.rows / 2);
    // This stage takes debug before camera, the four after it take camera first. Bool and int
    // convert silently, so swapped arguments would still compile.
    r.roi = roi_processing::processROI(frame, debug, camera);
    r.redGreen = color_processing::processColors(r.roi, camera, debug);
    r.bull = bull_processing::processBull(r.redGreen, centre, camera, debug);
    r.masks = mask_processing::processMask(r.redGreen, r.bull, camera, debug);
    r.ellipses = ellipse_processing::processEllipse(frame, r.masks, r.bull, centre, camera, debug);
    return r;
}

// Rejects NaN and infinity only. A ring that was not fitted and has zero size still passes, so
// this check needs no valid flag.
bool finite(const cv::RotatedRect& e) {
    return std::isfinite(e.center.x) && std::isfinite(e.center.y) && std::isfinite(e.size.width) &&
           std::isfinite(e.size.height) && std::isfinite(e.angle);
}

// Reads single bytes, so the mask must be CV_8UC1; the caller asserts size and type first. An
// empty mask would return true, which is another reason for the size check.
bool onlyValues(const cv::Mat& mask, std::initializer_list<uchar> values) {
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) {
            bool ok = false;
            for (uchar v : values) ok |= mask.at<uchar>(y, x) == v;
            if (!ok) return false;
        }
    return true;
}

class SimulatorViews : public ::testing::TestWithParam<int> {
protected:
    // Runs once for the whole suite, so the three views are rendered a single time and shared.
    // Tests must treat frames_ as read-only, or one view's run could change another's input.
    static void SetUpTestSuite() {
        renderer_ = new board_sim::Renderer(board_sim::SceneConfig());
        for (int cam = 0; cam < 3; ++cam) frames_[cam] = renderer_->render(cam, {});
    }
    static void TearDownTestSuite() {
        delete renderer_;
        renderer_ = nullptr;
    }
    static board_sim::Renderer* renderer_;
    static cv::Mat frames_[3];
};
board_sim::Renderer* SimulatorViews::renderer_ = nullptr;
cv::Mat SimulatorViews::frames_[3];

// Well-formed results on every view; the accuracy reached is printed, not asserted.
TEST_P(SimulatorViews, StagesGiveWellFormedResults) {
    const int cam = GetParam();
    const cv::Mat& frame = frames_[cam];
    // The bull's bounds check below uses the same fixed size, so a different picture size has to
    // stop the test here.
    ASSERT_EQ(frame.size(), cv::Size(1280, 720));
    const StageRun r = runStages(frame, cam, false);

    EXPECT_EQ(r.roi.size(), frame.size());
    EXPECT_EQ(r.roi.type(), CV_8UC3);
    // These two are assertions because the loop reads three-byte pixels at this type and size;
    // carrying on after a mismatch could read outside the data.
    ASSERT_EQ(r.redGreen.size(), frame.size());
    ASSERT_EQ(r.redGreen.type(), CV_8UC3);
    int coloured = 0;
    for (int y = 0; y < r.redGreen.rows; ++y)
        for (int x = 0; x < r.redGreen.cols; ++x) {
            const cv::Vec3b p = r.redGreen.at<cv::Vec3b>(y, x);
            const bool known = p == cv::Vec3b(0, 0, 0) || p == color_processing::kRed ||
                               p == color_processing::kGreen || p == color_processing::kGrey;
            ASSERT_TRUE(known) << "pixel " << x << "," << y;
            // The comparison adds 0 or 1. An entirely black picture would pass the palette check,
            // so the count proves that some colour was kept.
            coloured += p != cv::Vec3b(0, 0, 0);
        }
    EXPECT_GT(coloured, 0);

    EXPECT_TRUE(cv::Rect(0, 0, 1280, 720).contains(r.bull));
    EXPECT_TRUE(r.masks.isValid);
    for (const cv::Mat* m : {&r.masks.fullMask, &r.masks.doublesMask, &r.masks.triplesMask,
                             &r.masks.outerBullMask, &r.masks.bullMask}) {
        ASSERT_EQ(m->size(), frame.size());
        ASSERT_EQ(m->type(), CV_8UC1);
        EXPECT_TRUE(onlyValues(*m, {0, 255}));
    }

    const auto& e = r.ellipses;
    for (const cv::RotatedRect* el : {&e.outerDoubleEllipse, &e.innerDoubleEllipse, &e.outerTripleEllipse,
                                      &e.innerTripleEllipse, &e.outerBullEllipse, &e.innerBullEllipse}) {
        EXPECT_TRUE(finite(*el));
    }
    EXPECT_EQ(e.hasDetectedEllipses, e.hasValidDoubles && e.hasValidTriples && e.hasValidBulls);
    if (e.hasValidDoubles) {
        // A valid double ring rests on at least 50 outer points. The inner edge may have none, but
        // otherwise needs five, the fewest cv::fitEllipse accepts.
        EXPECT_GE(e.validOuterPoints, 50);
        EXPECT_TRUE(e.validInnerPoints == 0 || e.validInnerPoints >= 5);
    } else {
        EXPECT_EQ(e.offsetMagnitude, 0.0);
    }

    // Accuracy against the simulator's truth, for the record.
    const cv::Point2d trueBull = renderer_->project(cam, {0, 0, 0});
    std::string outer = "not fitted";
    if (e.hasValidDoubles) {
        double worst = 0;
        for (int k = 0; k < 20; ++k) {
            // Gives 9, 27, ... 351 degrees, measured from the board's +y axis because x takes the
            // sine. For k = 0 the point is about (26.6, 167.9) on the circle of radius 170.
            const double a = (9.0 + 18.0 * k) * CV_PI / 180.0;
            const cv::Point2d edge = renderer_->project(cam, {170.0 * std::sin(a), 170.0 * std::cos(a), 0});
            worst = std::max(worst, ellipse_distance::toOutline(e.outerDoubleEllipse, edge));
        }
        outer = "off by at most " + std::to_string(worst) + " px";
    }
    std::printf("camera %d: bull off by %.2f px, outer double edge %s, flags D%d T%d B%d\n", cam,
                cv::norm(cv::Point2d(r.bull) - trueBull), outer.c_str(), e.hasValidDoubles, e.hasValidTriples,
                e.hasValidBulls);
}

// The values are indexes into frames_, so they must stay within its three entries.
INSTANTIATE_TEST_SUITE_P(DefaultScene, SimulatorViews, ::testing::Values(0, 1, 2));

// Runs in a fresh temporary working directory.
class InTempDir : public ::testing::Test {
protected:
    // Remembers the old directory before switching, since TearDown needs it to get back. mkdtemp
    // overwrites the X characters in place, so the pattern has to be a writable array.
    void SetUp() override {
        previous_ = fs::current_path();
        char pattern[] = "/tmp/tavik_rings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leave the directory before deleting it, otherwise later tests would run in a working
        // directory that no longer exists.
        fs::current_path(previous_);
        // With an error code remove_all reports failure instead of throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path previous_;
    fs::path dir_;
};

// Relies on the stages writing relative to the working directory: any stray picture would make the
// fresh directory non-empty.
TEST_F(InTempDir, DebugOffWritesNothing) {
    const cv::Mat photo = drawn_rings::photoBoard({1280, 720}, drawn_rings::Rings());
    runStages(photo, 1, false);
    runStages(cv::Mat::zeros(720, 1280, CV_8UC3), 2, false);  // fallbacks too
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(InTempDir, DebugOnWritesEachStagesPictures) {
    const cv::Mat photo = drawn_rings::photoBoard({1280, 720}, drawn_rings::Rings());
    runStages(photo, 2, true);
    // The suffix 2 is the camera number passed above; change both together.
    const char* files[] = {
        "roi_processing/roi_frame_2.jpg",       "color_processing/red_green_frame_2.jpg",
        "bull_processing/blurred_frame_2.jpg",  "bull_processing/binary_mask_2.jpg",
        "bull_processing/bull_detection_2.jpg", "mask_processing/full_mask_2.jpg",
        "mask_processing/doubles_mask_2.jpg",   "mask_processing/triples_mask_2.jpg",
        "mask_processing/outer_bull_mask_2.jpg", "mask_processing/bull_mask_2.jpg",
        "mask_processing/mask_grid_2.jpg",      "ellipse_processing/ellipse_result_2.jpg",
    };
    for (const char* f : files) {
        SCOPED_TRACE(f);
        // imread returns an empty Mat for a missing or unreadable file, so the next assertion
        // covers both.
        const cv::Mat img = cv::imread(std::string("debug_frames/") + f, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty());
        const std::string name(f);
        // The grid picture is twice the frame in each direction, 2 x 1280 by 2 x 720.
        if (name.find("mask_grid") != std::string::npos) EXPECT_EQ(img.size(), cv::Size(2560, 1440));
        else EXPECT_EQ(img.size(), cv::Size(1280, 720));
    }
    // The red-green frame is written as computed (up to compression).
    const cv::Mat rg = cv::imread("debug_frames/color_processing/red_green_frame_2.jpg");
    // at() takes the row first: row 360, column 828, right of the middle. Channel 2 is red in BGR
    // order, and the bar of 200 leaves room for JPEG loss.
    EXPECT_GT(rg.at<cv::Vec3b>(360, 640 + 188)[2], 200);
}

TEST_F(InTempDir, BlackFrameWritesNoBullPicture) {
    // No contour at all: the stage returns before its detection picture.
    bull_processing::processBull(cv::Mat::zeros(720, 1280, CV_8UC3), {640, 360}, 0, true);
    // Shows that debug output was on and the stage had started, so the absent detection picture
    // comes from the early return.
    EXPECT_TRUE(fs::exists("debug_frames/bull_processing/binary_mask_0.jpg"));
    EXPECT_FALSE(fs::exists("debug_frames/bull_processing/bull_detection_0.jpg"));
}

}  // namespace
