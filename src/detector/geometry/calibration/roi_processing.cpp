/*
 * Blacks out a camera frame outside an upright elliptical window. processROI takes the window's
 * centre from roiCenter and its half-axes from roiHalfAxes, fills that ellipse into a mask and
 * copies the frame through it; debug mode also saves the result as a JPEG, and an OpenCV exception
 * from that write does not stop the caller.
 */
#include "roi_processing.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace roi_processing {

cv::Point roiCenter(const cv::Size& frameSize, const ROIParams& params) {
    if (params.customCenter.x >= 0) return params.customCenter;
    return cv::Point(frameSize.width / 2, frameSize.height / 2);
}

cv::Size roiHalfAxes(const cv::Size& frameSize, const ROIParams& params) {
    // Single precision and truncation at each step: 720 rows give 316, not 317.
    int w = static_cast<int>(static_cast<float>(frameSize.width) * params.roiSizePercent *
                             params.horizontalScale);
    int h = static_cast<int>(static_cast<float>(frameSize.height) * params.roiSizePercent *
                             params.verticalScale);
    w = static_cast<int>(static_cast<float>(w) * params.perspectiveMargin);
    h = static_cast<int>(static_cast<float>(h) * params.perspectiveMargin);
    return cv::Size(w / 2, h / 2);
}

cv::Mat processROI(const cv::Mat& frame, bool debug_mode, int camera_idx, const ROIParams& params) {
    const cv::Size size = frame.size();
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::ellipse(mask, roiCenter(size, params), roiHalfAxes(size, params), 0.0, 0.0, 360.0,
                cv::Scalar(255), -1, cv::LINE_8);

    // The result starts empty, so copyTo allocates it in the frame's type and clears it before the
    // masked copy; that clearing is what makes the pixels outside the window zero.
    cv::Mat result;
    frame.copyTo(result, mask);

    if (debug_mode) {
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/roi_processing", ec);
        try {
            cv::imwrite("debug_frames/roi_processing/roi_frame_" + std::to_string(camera_idx) + ".jpg",
                        result);
        } catch (const cv::Exception&) {
        }
    }
    return result;
}

}  // namespace roi_processing
