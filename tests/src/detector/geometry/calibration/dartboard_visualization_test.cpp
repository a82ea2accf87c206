/*
 * Checks the calibration overlay by comparing its output with the input, or by counting exact
 * colours, inside fixed rectangles where text or tint is expected. Both tests start from a drawn
 * board whose geometry is known and complete its record with calibratedRecord. They then switch
 * single fields off or change them case by case. The rectangles are tied to the overlay's text
 * layout, so moving a text line there means updating them here.
 */
#include "dartboard_visualization.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "drawn_wire_board.h"
#include "geometry_calibration.h"

namespace {

DartboardCalibration calibratedRecord(const drawn_wire_board::Board& board, int wedge20) {
    DartboardCalibration calib = board.calib;
    // The board keeps its true wire ends apart from its record, so they are copied in here. Both
    // use the same order, by angle round the bull in the picture.
    std::copy(board.trueWireEnds.begin(), board.trueWireEnds.end(), calib.wires.wireEndpoints.begin());
    calib.wires.isValid = true;
    calib.orientation.wedge20WireIndex = wedge20;
    return calib;
}

int changedPixels(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
    cv::Mat diff;
    cv::absdiff(a(area), b(area), diff);
    // Grey conversion gives one count per pixel instead of one per channel. It also rounds, so a
    // difference of 1 in blue alone (weight 0.114) becomes 0 and is not counted.
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(diff);
}

TEST(CalibrationOverlay, DrawsOnACopy) {
    const auto board = drawn_wire_board::make();
    // A separate copy is passed in, so board.frame stays as the reference that shows whether the
    // input was written to.
    const cv::Mat input = board.frame.clone();
    struct Case {
        const char* name;
        bool doubles;
        bool wires;
        int wedge20;
        bool panel;
    } cases[] = {
        {"full", true, true, 7, true},
        {"no panel", true, true, 7, false},
        {"no wedge 20", true, true, -1, true},
        {"no wires", true, false, -1, false},
        {"failed", false, true, 7, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DartboardCalibration calib = calibratedRecord(board, tc.wedge20);
        calib.ellipses.hasValidDoubles = tc.doubles;
        calib.wires.isValid = tc.wires;
        const cv::Mat out = dartboard_visualization::drawCalibrationOverlay(input, calib, tc.panel);
        EXPECT_EQ(cv::norm(input, board.frame, cv::NORM_INF), 0.0);  // input untouched
        ASSERT_EQ(out.size(), input.size());
        EXPECT_NE(out.data, input.data);

        // The rectangles for the failure text (rows 10 to 49) and the panel (rows 50 to 109) do
        // not overlap, so each can be judged alone.
        const cv::Rect failedText(20, 10, 330, 40);
        const cv::Rect panelText(20, 50, 200, 60);
        const cv::Rect bottomLeft(20, input.rows - 40, 200, 30);
        const int panel = changedPixels(out, input, panelText);
        // Without valid doubles the failure text replaces the rest: the panel stays off although
        // this case asks for it, and the later checks are skipped.
        if (!tc.doubles) {
            EXPECT_GT(changedPixels(out, input, failedText), 100);
            EXPECT_EQ(panel, 0);
            continue;
        }
        EXPECT_EQ(panel > 0, tc.panel);
        if (!tc.panel) {
            EXPECT_EQ(changedPixels(out, input, bottomLeft) > 0, !tc.wires);  // "NO WIRE DATA"
        }
        // The segment-20 tint changes the middle of the sector between wires w and w + 1.
        if (tc.wires) {
            const cv::Point2f bull(calib.bullCenter);
            // Wires 7 and 8 are fixed on purpose. They bound the tinted sector when wedge20 is 7,
            // and the case with -1 probes the same spot to show that it stays unchanged.
            const cv::Point2f a = calib.wires.wireEndpoints[7], b = calib.wires.wireEndpoints[8];
            // On the flat board the midpoint of the two wire ends is 170 * cos(9 degrees), about
            // 168 mm, from the bull. Taking 0.45 of that gives about 76 mm, between the outer bull
            // at 15.9 and the treble at 99.
            const cv::Point2f inside = bull + ((a + b) * 0.5f - bull) * 0.45f;  // between the bull and the treble ring
            const cv::Rect probe(cvRound(inside.x) - 2, cvRound(inside.y) - 2, 5, 5);
            EXPECT_EQ(changedPixels(out, input, probe) > 0, tc.wedge20 >= 0);
        }
    }
    EXPECT_TRUE(dartboard_visualization::drawCalibrationOverlay(cv::Mat(), board.calib, true).empty());
}

int pixelsOfColour(const cv::Mat& image, const cv::Rect& area, const cv::Scalar& colour) {
    cv::Mat match;
    // Equal lower and upper bounds match one exact colour, so blended pixels at the edges of
    // smoothed text are not counted.
    cv::inRange(image(area), colour, colour, match);
    return cv::countNonZero(match);
}

TEST(CalibrationOverlay, OffsetLine) {
    const auto board = drawn_wire_board::make();
    // A uniform grey picture contains neither yellow nor orange, so a match can only come from the
    // overlay.
    const cv::Mat plain(board.frame.size(), CV_8UC3, cv::Scalar(40, 40, 40));
    const cv::Rect line(20, 140, 400, 26);
    const cv::Scalar yellow(0, 255, 255), orange(0, 165, 255);
    struct Case {
        const char* name;
        double offsetX, offsetY;
        int yellowMin, orangeMin;
        bool longText;  // direction word appended
    } cases[] = {
        {"5 px: no line", 3.0, 4.0, 0, 0, false},
        {"40 px: yellow", 0.0, -40.0, 50, 0, false},
        {"60 px: orange with direction", 60.0, 0.0, 0, 50, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DartboardCalibration calib = calibratedRecord(board, 3);
        calib.ellipses.offsetX = tc.offsetX;
        calib.ellipses.offsetY = tc.offsetY;
        // The magnitude is a field of its own and must be kept in step with the components: 3 and
        // 4 give 5, below the range where a line is drawn.
        calib.ellipses.offsetMagnitude = std::hypot(tc.offsetX, tc.offsetY);
        const cv::Mat out = dartboard_visualization::drawCalibrationOverlay(plain, calib, true);
        const int y = pixelsOfColour(out, line, yellow), o = pixelsOfColour(out, line, orange);
        // A minimum of 0 stands for none at all, which the >= checks below could not enforce.
        if (tc.yellowMin == 0) {
            EXPECT_EQ(y, 0);
        }
        if (tc.orangeMin == 0) {
            EXPECT_EQ(o, 0);
        }
        EXPECT_GE(y, tc.yellowMin);
        EXPECT_GE(o, tc.orangeMin);
        // "Offset: 60px (Camera LEFT)" reaches well past the short form.
        EXPECT_EQ(pixelsOfColour(out, cv::Rect(200, 140, 200, 26), orange) > 0, tc.longText);
    }
}

}  // namespace
