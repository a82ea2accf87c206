/*
 * Checks the calibration pipeline end to end, from input frames to DartboardCalibration records,
 * and then the canvas that combines its debug pictures. The tests share a temporary working
 * directory fixture, because debug pictures go to the relative path debug_frames and one test
 * checks that nothing is written. Black, drawn and rendered frames go through expectWellFormed,
 * which holds the rules a record keeps whether or not the board was found. The last test writes
 * its own small pictures and calls the combining function directly, so the tile layout is checked
 * apart from the pipeline.
 */
#include "geometry_calibration.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "debug.h"
#include "drawn_wire_board.h"

namespace fs = std::filesystem;

namespace {

// Runs the test body inside a fresh temporary working directory.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tavik_calib_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The working directory is restored first, so the process is not standing in the directory
        // it removes. The error_code overload keeps a failed removal from throwing out of the
        // teardown.
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path previous_;
    fs::path dir_;
};

// Holds for a record without a detected board too, so it tests ranges and agreement between
// fields, not accuracy. The 1280 x 720 size and the centre (640, 360) tie it to callers that use
// frames of that size.
void expectWellFormed(const DartboardCalibration& c, int index) {
    EXPECT_EQ(c.camera_index, index);
    EXPECT_EQ(c.wires.camera_index, index);
    EXPECT_EQ(c.orientation.camera_index, index);
    EXPECT_EQ(c.capture_width, 1280);
    EXPECT_EQ(c.capture_height, 720);
    EXPECT_EQ(c.frameCenter, cv::Point(640, 360));
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // A millisecond count would be about a thousand times larger than now and fail here. The next
    // check rejects a timestamp ten minutes old or more, which also catches one left at zero.
    EXPECT_LE(c.timestamp, now);
    EXPECT_GT(c.timestamp + 600, now);  // seconds, not milliseconds
    EXPECT_EQ(c.ellipses.hasDetectedEllipses,
              c.ellipses.hasValidDoubles && c.ellipses.hasValidTriples && c.ellipses.hasValidBulls);
    const auto& o = c.orientation;
    EXPECT_GE(o.southWireIndex, -1);
    EXPECT_LT(o.southWireIndex, 20);
    // -1 means no wire was found. A known camera position rules it out, since the index of wedge
    // 20 must then have been worked out.
    EXPECT_GE(o.wedge20WireIndex, -1);
    EXPECT_LT(o.wedge20WireIndex, 20);
    if (o.cameraPosition != orientation_processing::CameraPosition::UNKNOWN) {
        EXPECT_GE(o.wedge20WireIndex, 0);
    }
    EXPECT_GE(o.angleOffsetFromSouth, 0.0f);
    EXPECT_LE(o.angleOffsetFromSouth, 360.0f);
}

TEST_F(InTempDir, NoFramesGiveNoRecords) {
    EXPECT_TRUE(geometry_calibration::calibrateMultipleCameras({}, false, 1280, 720).empty());
}

TEST_F(InTempDir, EmptyFramesAreSkippedOrDefault) {
    const cv::Mat black = cv::Mat::zeros(720, 1280, CV_8UC3);
    // The empty frame in the middle gives no record, yet the later one keeps its input position as
    // its index: two records come back, with indices 0 and 2. Callers must therefore match by
    // camera_index, not by place in the vector.
    const auto records = geometry_calibration::calibrateMultipleCameras({black, cv::Mat(), black}, false, 1280, 720);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].camera_index, 0);
    EXPECT_EQ(records[1].camera_index, 2);
    // An all-black frame: bull at the frame centre, no rings, wires not valid, no exception.
    EXPECT_EQ(records[0].bullCenter, cv::Point(640, 360));
    EXPECT_FALSE(records[0].ellipses.hasValidDoubles);
    EXPECT_FALSE(records[0].wires.isValid);
    expectWellFormed(records[1], 2);

    // The single-camera call has to return something, so an empty frame gives a record with index
    // -1 instead of the 1 passed in.
    EXPECT_EQ(geometry_calibration::calibrateSingleCamera(cv::Mat(), 1, false).camera_index, -1);
    EXPECT_TRUE(fs::is_empty(fs::current_path()));  // debug off writes nothing
}

// The whole pipeline on a drawn board: rings found, every wire slot within 1.5 degrees of the true
// wire in the same slot, the caller's frame untouched.
TEST_F(InTempDir, DrawnBoardThroughThePipeline) {
    const auto board = drawn_wire_board::make();
    // Copying a cv::Mat shares its pixels, so only a clone leaves board.frame as an independent
    // reference for the unchanged-input check.
    const cv::Mat input = board.frame.clone();
    const auto c = geometry_calibration::calibrateSingleCamera(input, 0, false);
    EXPECT_EQ(cv::norm(input, board.frame, cv::NORM_INF), 0.0);
    expectWellFormed(c, 0);
    ASSERT_TRUE(c.ellipses.hasValidDoubles);
    ASSERT_TRUE(c.wires.isValid);
    EXPECT_LE(cv::norm(c.bullCenter - board.calib.bullCenter), 2.0);
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        // Both sides use the same slot k, so this checks the wire order as well as the angles: an
        // order shifted by one slot would be about 18 degrees out.
        EXPECT_LT(drawn_wire_board::angleBetweenDeg(c.wires.wireEndpoints[k], board.trueWireEnds[k], c.bullCenter),
                  1.5);
    }
}

TEST_F(InTempDir, DebugRunWritesTheDocumentedPictures) {
    board_sim::SceneConfig config;
    board_sim::Renderer renderer(config);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(renderer.render(i, {}));

    const auto records = geometry_calibration::calibrateMultipleCameras(frames, true, 1280, 720);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectWellFormed(records[i], i);
        EXPECT_EQ(records[i].wires.isValid, records[i].ellipses.hasValidDoubles);
    }

    // Pictures of the stages that draw on every path they can take.
    const char* perCamera[] = {
        "roi_processing/roi_frame_",
        "color_processing/red_green_frame_",
        "mask_processing/mask_grid_",
        "ellipse_processing/ellipse_result_",
        "wire_processing/wire_edges_",
        "wire_processing/wire_result_",
        "perspective_processing/rectified_",
        "perspective_processing/intersections_",
        "orientation_processing/number_region_",
        "orientation_processing/bright_region_",
        "orientation_processing/binary_text_",
        "orientation_processing/clip_wires_",
        "orientation_processing/orientation_result_",
        "geometry_calibration/calibration_camera_",
    };
    for (const char* prefix : perCamera) {
        for (int i = 0; i < 3; ++i) {
            const std::string path = std::string("debug_frames/") + prefix + std::to_string(i) + ".jpg";
            SCOPED_TRACE(path);
            // The wire and perspective stages stop before drawing when the doubles are missing.
            const std::string p(prefix);
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            // "orientation_processing/clip_wires_" is therefore not taken for a wire stage
            // picture.
            const bool needsDoubles = p.rfind("wire_", 0) == 0 || p.rfind("perspective_", 0) == 0;
            // imread returns an empty matrix for a file that does not exist. Comparing for
            // equality checks both directions: the picture must be there when expected and absent
            // when its stage stopped early.
            EXPECT_EQ(cv::imread(path).empty(), needsDoubles && !records[i].ellipses.hasValidDoubles);
        }
    }
    const cv::Mat summary = cv::imread("debug_frames/calibration_summary_all_cameras.jpg");
    // Each of the 3 cameras takes 1280 + 10 columns plus a margin of 10, giving 3880. Each of the
    // 8 rows takes 720 + 50 lines plus 50, giving 6210.
    EXPECT_EQ(summary.size(), cv::Size(3880, 6210));

    for (int i = 0; i < 3; ++i) {
        if (!records[i].ellipses.hasValidDoubles) continue;
        const cv::Mat rectified =
            cv::imread("debug_frames/perspective_processing/rectified_" + std::to_string(i) + ".jpg");
        EXPECT_EQ(rectified.size(), cv::Size(800, 800));
    }
}

TEST_F(InTempDir, CombinedPictureShowsMissingTiles) {
    // No reference picture: a black 640 x 480 picture.
    const cv::Mat none = debug::createCombinedCalibrationVisualization(3, "debug_frames");
    ASSERT_EQ(none.size(), cv::Size(640, 480));
    EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);

    // Every picture of a 200 x 100 camera present except the wire picture of camera 1; the mask
    // grid is twice the size and gets scaled.
    const char* prefixes[] = {"roi_processing/roi_frame_", "color_processing/red_green_frame_",
                              "bull_processing/bull_detection_", "mask_processing/mask_grid_",
                              "ellipse_processing/ellipse_result_", "wire_processing/ensemble_average_result_",
                              "orientation_processing/orientation_result_",
                              "geometry_calibration/calibration_camera_"};
    for (const char* prefix : prefixes) {
        // The prefix ends in the start of a file name, so parent_path gives the stage's directory,
        // which must exist before imwrite can create a file there.
        const fs::path p = fs::path("debug_frames") / prefix;
        fs::create_directories(p.parent_path());
        for (int c = 0; c < 2; ++c) {
            if (std::string(prefix) == "wire_processing/ensemble_average_result_" && c == 1) continue;
            const bool grid = std::string(prefix) == "mask_processing/mask_grid_";
            const cv::Mat picture(grid ? 200 : 100, grid ? 400 : 200, CV_8UC3, cv::Scalar(0, 0, 255));
            cv::imwrite(p.string() + std::to_string(c) + ".jpg", picture);
        }
    }
    const cv::Mat canvas = debug::createCombinedCalibrationVisualization(2, "debug_frames");
    ASSERT_EQ(canvas.size(), cv::Size(2 * 210 + 10, 8 * 150 + 50));
    // Tiles repeat every 210 columns and 150 lines. Row 5 of camera 1, the missing picture, is
    // sampled at x = 10 + 210 + 100 = 320 and y = 90 + 750 + 25 = 865.
    const auto tileCentre = [](int row, int camera) {
        return cv::Point(10 + camera * 210 + 100, 90 + row * 150 + 25);
    };
    for (int row = 0; row < 8; ++row) {
        for (int camera = 0; camera < 2; ++camera) {
            SCOPED_TRACE(row * 10 + camera);
            const cv::Vec3b px = canvas.at<cv::Vec3b>(tileCentre(row, camera));
            if (row == 5 && camera == 1) {
                EXPECT_EQ(px, cv::Vec3b(100, 100, 100));  // grey "Missing Image" tile
            } else {
                // The tiles were read back from JPEG files, which are lossy, so the red is checked
                // with bounds and not for an exact value.
                EXPECT_GT(px[2], 200);  // the red picture
                EXPECT_LT(px[0], 60);
            }
        }
    }
    EXPECT_EQ(canvas.at<cv::Vec3b>(5, canvas.cols - 5), cv::Vec3b(50, 50, 50));  // background

    // No cameras: only the labels on a 10-pixel-wide canvas.
    EXPECT_EQ(debug::createCombinedCalibrationVisualization(0, "debug_frames").cols, 10);
}

}  // namespace
