#include "mask_processing.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mask_processing {

namespace {

cv::Mat ellipseKernel(int k) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
}

void writeDebug(const std::string& name, int camera_idx, const cv::Mat& image) {
    try {
        cv::imwrite("debug_frames/mask_processing/" + name + std::to_string(camera_idx) + ".jpg", image);
    } catch (const cv::Exception&) {
    }
}

}  // namespace

cv::Mat preprocessMask(const cv::Mat& inputMask, const MaskParams& params) {
    cv::Mat mask = inputMask.clone();
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, ellipseKernel(params.maskCloseKernelSize));
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, ellipseKernel(params.maskOpenKernelSize));
    cv::Mat undilated;
    if (params.keepRingEdges) undilated = mask.clone();
    cv::dilate(mask, mask, ellipseKernel(params.maskDilateKernelSize));

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    if (n <= 1) return params.keepRingEdges ? undilated : mask;

    int largest = 1;
    for (int i = 2; i < n; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) largest = i;
    }
    cv::Mat result = cv::Mat::zeros(mask.size(), CV_8UC1);
    result.setTo(255, labels == largest);
    if (params.keepRingEdges) result &= undilated;
    return result;
}

MaskBundle processMask(const cv::Mat& redGreenFrame, const cv::Point& bullCenter, int camera_idx,
                       bool debug_mode, const MaskParams& params) {
    const int rows = redGreenFrame.rows;
    const int cols = redGreenFrame.cols;

    cv::Mat grey, basicMask;
    cv::cvtColor(redGreenFrame, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, basicMask, params.binaryThreshold, 255, cv::THRESH_BINARY);

    // The bull's-eye is the pure red close to the bull centre.
    cv::Mat bullRedMask = cv::Mat::zeros(redGreenFrame.size(), CV_8UC1);
    const int searchRadius = std::min(rows, cols) / 15;
    const long long radiusSq = static_cast<long long>(searchRadius) * searchRadius;
    for (int y = std::max(0, bullCenter.y - searchRadius);
         y < std::min(rows, bullCenter.y + searchRadius); ++y) {
        const cv::Vec3b* px = redGreenFrame.ptr<cv::Vec3b>(y);
        uchar* out = bullRedMask.ptr<uchar>(y);
        for (int x = std::max(0, bullCenter.x - searchRadius);
             x < std::min(cols, bullCenter.x + searchRadius); ++x) {
            const long long dx = x - bullCenter.x;
            const long long dy = y - bullCenter.y;
            if (dx * dx + dy * dy > radiusSq) continue;
            if (px[x][0] == 0 && px[x][1] == 0 && px[x][2] == 255) out[x] = 255;
        }
    }
    const cv::Mat bullRedUndilated = params.keepBullsEyeEdge ? bullRedMask.clone() : cv::Mat();
    cv::dilate(bullRedMask, bullRedMask, ellipseKernel(5));

    MaskBundle bundle;
    bundle.bullMask = params.keepBullsEyeEdge ? bullRedUndilated : bullRedMask.clone();
    bundle.fullMask = basicMask.clone();
    bundle.fullMask.setTo(0, bullRedMask);

    bundle.doublesMask = preprocessMask(bundle.fullMask, params);

    // With true-edge masks the cut still takes the dilated band, so no fringe of a ring survives
    // into the next one.
    auto cutOf = [&params](const cv::Mat& ring) {
        if (!params.keepRingEdges) return ring;
        cv::Mat grown;
        cv::dilate(ring, grown, ellipseKernel(params.maskDilateKernelSize));
        return grown;
    };
    const cv::Mat doublesCut = cutOf(bundle.doublesMask);
    cv::Mat withoutDoubles = bundle.fullMask.clone();
    withoutDoubles.setTo(0, doublesCut);
    bundle.triplesMask = preprocessMask(withoutDoubles, params);

    cv::Mat withoutRings = bundle.fullMask.clone();
    withoutRings.setTo(0, doublesCut | cutOf(bundle.triplesMask));
    bundle.outerBullMask = preprocessMask(withoutRings, params);
    bundle.isValid = true;

    if (debug_mode) {
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/mask_processing", ec);
        writeDebug("full_mask_", camera_idx, bundle.fullMask);
        writeDebug("doubles_mask_", camera_idx, bundle.doublesMask);
        writeDebug("triples_mask_", camera_idx, bundle.triplesMask);
        writeDebug("outer_bull_mask_", camera_idx, bundle.outerBullMask);
        writeDebug("bull_mask_", camera_idx, bundle.bullMask);

        cv::Mat grid = cv::Mat::zeros(rows * 2, cols * 2, CV_8UC1);
        bundle.fullMask.copyTo(grid(cv::Rect(0, 0, cols, rows)));
        bundle.doublesMask.copyTo(grid(cv::Rect(cols, 0, cols, rows)));
        bundle.triplesMask.copyTo(grid(cv::Rect(0, rows, cols, rows)));
        bundle.outerBullMask.copyTo(grid(cv::Rect(cols, rows, cols, rows)));
        writeDebug("mask_grid_", camera_idx, grid);
    }
    return bundle;
}

}  // namespace mask_processing
