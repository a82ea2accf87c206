/*
 * Builds two kinds of composite picture: camera frames held in memory laid side by side, and a
 * grid of calibration stage pictures read back from disk. The two functions share no state and do
 * not call each other. Both take the tile size from one picture, the first frame or camera 0's
 * first stage, and fit the others to it. A missing picture leaves a placeholder, so the columns
 * keep their places.
 */
#include "debug.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "logging.h"

namespace debug {

cv::Mat createCombinedFrame(const std::vector<cv::Mat>& pictures, const std::string& label) {
    if (pictures.empty()) return cv::Mat();
    const cv::Mat& first = pictures.front();
    const int n = static_cast<int>(std::min<std::size_t>(pictures.size(), 3));
    const int width = first.cols;
    const int height = first.rows;
    // Zero-filled, so an empty picture leaves its tile black. An empty first picture gives an
    // empty canvas, returned as it is even when later pictures hold data.
    cv::Mat canvas = cv::Mat::zeros(height, width * n, first.type());
    if (canvas.empty()) return canvas;

    for (int i = 0; i < n; ++i) {
        // A view into the canvas, not a copy: copyTo paints the canvas as long as size and type
        // match. On a mismatch it would give the tile its own buffer and leave the canvas
        // untouched.
        cv::Mat tile = canvas(cv::Rect(i * width, 0, width, height));
        const cv::Mat& picture = pictures[static_cast<std::size_t>(i)];
        if (!picture.empty()) {
            // Mixed sizes or channel counts would otherwise throw in the debug path.
            cv::Mat fitted = picture;
            // Each conversion that changes something allocates a new buffer for fitted, so the
            // caller's picture, whose pixels fitted shares at first, is not altered.
            if (fitted.channels() != canvas.channels()) {
                if (canvas.channels() == 1 && fitted.channels() == 3) cv::cvtColor(fitted, fitted, cv::COLOR_BGR2GRAY);
                else if (canvas.channels() == 3 && fitted.channels() == 1) cv::cvtColor(fitted, fitted, cv::COLOR_GRAY2BGR);
            }
            if (fitted.depth() != canvas.depth()) fitted.convertTo(fitted, canvas.depth());
            if (fitted.size() != tile.size()) cv::resize(fitted, fitted, tile.size());
            // Channel pairs not converted above, such as 4 against 3, still differ here and leave
            // the tile black under its captions.
            if (fitted.type() == canvas.type()) fitted.copyTo(tile);
        }
        const int x = i * width;
        cv::putText(canvas, "Camera " + std::to_string(i), cv::Point(x + 10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 255, 0), 2);
        cv::putText(canvas, label, cv::Point(x + 10, 60), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255),
                    2);
    }
    return canvas;
}

cv::Mat createCombinedCalibrationVisualization(int numCameras, const std::string& baseDir) {
    // Row labels skip 5 on purpose; the picture names are those the stages write.
    static const struct {
        const char* label;
        const char* prefix;
    } kRows[8] = {
        {"1. ROI Processing", "roi_processing/roi_frame_"},
        {"2. Color Processing", "color_processing/red_green_frame_"},
        {"3. Bull Processing", "bull_processing/bull_detection_"},
        {"4. Mask Processing", "mask_processing/mask_grid_"},
        {"6. Ellipse Processing", "ellipse_processing/ellipse_result_"},
        {"7. Wire Processing", "wire_processing/ensemble_average_result_"},
        {"8. Orientation Processing", "orientation_processing/orientation_result_"},
        {"9. Final Calibration", "geometry_calibration/calibration_camera_"},
    };
    const int kLabelBand = 50;
    const int kGap = 10;
    const cv::Scalar white(255, 255, 255);
    const cv::Scalar yellow(0, 255, 255);

    // Sets the tile size for the whole grid, so without this one picture no grid is built,
    // whatever other stage pictures exist.
    const cv::Mat reference = cv::imread(baseDir + "/" + "roi_processing/roi_frame_" + "0.jpg", cv::IMREAD_COLOR);
    if (reference.empty()) {
        LOG_ERROR("Could not load debug images for combined visualization");
        return cv::Mat::zeros(480, 640, CV_8UC3);
    }
    const int w = reference.cols;
    const int h = reference.rows;
    const int columns = std::max(numCameras, 0);
    // With 640 x 480 pictures and three cameras this is 3 * 650 + 10 = 1960 wide and 8 * 530 + 50
    // = 4290 high. The last row starts at 90 + 7 * 530 = 3800 and ends at 4280, inside the canvas.
    cv::Mat canvas(8 * (h + kLabelBand) + kLabelBand, columns * (w + kGap) + kGap, CV_8UC3, cv::Scalar(50, 50, 50));
    const cv::Rect canvasRect(0, 0, canvas.cols, canvas.rows);

    cv::putText(canvas, "Tavik Calibration Pipeline - All Cameras", cv::Point(20, 30), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                white, 2, cv::LINE_8);
    for (int c = 0; c < columns; ++c) {
        cv::putText(canvas, "Camera " + std::to_string(c), cv::Point(w / 2 - 40 + c * (w + kGap), 60),
                    cv::FONT_HERSHEY_SIMPLEX, 0.8, white, 2, cv::LINE_8);
    }

    for (int row = 0; row < 8; ++row) {
        // The 90 leaves room for the title at 30, the camera captions at 60 and the first row
        // label at 85.
        const int top = 90 + row * (h + kLabelBand);
        cv::putText(canvas, kRows[row].label, cv::Point(20, top - 5), cv::FONT_HERSHEY_SIMPLEX, 0.7, yellow, 2,
                    cv::LINE_8);
        for (int c = 0; c < columns; ++c) {
            const std::string path = baseDir + "/" + kRows[row].prefix + std::to_string(c) + ".jpg";
            const int x = kGap + c * (w + kGap);
            const cv::Rect tile(x, top, w, h);
            cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
            if (!picture.empty()) {
                if (picture.size() != cv::Size(w, h)) cv::resize(picture, picture, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
                if ((tile & canvasRect) == tile) picture.copyTo(canvas(tile));
            } else {
                cv::rectangle(canvas, tile & canvasRect, cv::Scalar(100, 100, 100), cv::FILLED);
                cv::putText(canvas, "Missing Image", cv::Point(x + 20, top + h / 2), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                            white, 1, cv::LINE_8);
                LOG_WARN("Missing image: " + path);
            }
        }
    }
    return canvas;
}

}  // namespace debug
