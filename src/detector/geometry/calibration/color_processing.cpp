#include "color_processing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace color_processing {

namespace {

cv::Mat ellipseKernel(int k) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
}

void closeInPlace(cv::Mat& mask, int k) {
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, ellipseKernel(k));
}

}  // namespace

cv::Vec3i redRowShift(int y, int rows, const ColorParams& params) {
    float verticalFactor = static_cast<float>(rows - y) / static_cast<float>(rows);
    if (verticalFactor > 0.5f) {
        // Continuous at 0.5, flatter towards the top row (about 0.787 there).
        verticalFactor = static_cast<float>(
            0.5 + 0.5 * std::pow(static_cast<double>(verticalFactor) - 0.5, 0.8));
    }
    // Round half to even, as the default floating-point rounding mode does.
    return cv::Vec3i(static_cast<int>(std::nearbyint(params.topRedHueShift * verticalFactor)),
                     static_cast<int>(std::nearbyint(params.topRedSatShift * verticalFactor)),
                     static_cast<int>(std::nearbyint(params.topRedValShift * verticalFactor)));
}

void buildColorMasks(const cv::Mat& roiFrame, cv::Mat& redMask, cv::Mat& greenMask,
                     const ColorParams& params) {
    const int cols = roiFrame.cols;
    const int rows = roiFrame.rows;

    cv::Mat smoothed;
    cv::bilateralFilter(roiFrame, smoothed, params.bilateralD, params.bilateralSigmaColor,
                        params.bilateralSigmaSpace);
    cv::Mat hsv;
    cv::cvtColor(smoothed, hsv, cv::COLOR_BGR2HSV);

    // Light falls off towards the top of the board, so red there is accepted duller.
    cv::Mat adaptiveRedMask = cv::Mat::zeros(hsv.size(), CV_8UC1);
    cv::Mat rowMask1, rowMask2;
    for (int y = 0; y < rows; ++y) {
        const cv::Vec3i shift = redRowShift(y, rows, params);
        const cv::Mat row = hsv.row(y);
        cv::inRange(row,
                    cv::Scalar(params.redLowHue1 + shift[0], std::max(0, params.redLowSat1 - shift[1]),
                               std::max(0, params.redLowVal1 - shift[2])),
                    cv::Scalar(params.redHighHue1 + shift[0], params.redHighSat1, params.redHighVal1),
                    rowMask1);
        cv::inRange(row,
                    cv::Scalar(params.redLowHue2, params.redLowSat2 - shift[1],
                               params.redLowVal2 - shift[2]),
                    cv::Scalar(params.redHighHue2, params.redHighSat2, params.redHighVal2), rowMask2);
        cv::Mat target = adaptiveRedMask.row(y);
        cv::bitwise_or(rowMask1, rowMask2, target);
    }

    cv::Mat plain1, plain2;
    cv::inRange(hsv, cv::Scalar(params.redLowHue1, params.redLowSat1, params.redLowVal1),
                cv::Scalar(params.redHighHue1, params.redHighSat1, params.redHighVal1), plain1);
    cv::inRange(hsv, cv::Scalar(params.redLowHue2, params.redLowSat2, params.redLowVal2),
                cv::Scalar(params.redHighHue2, params.redHighSat2, params.redHighVal2), plain2);
    redMask = plain1 | plain2 | adaptiveRedMask;

    cv::inRange(hsv, cv::Scalar(params.greenLowHue, params.greenLowSat, params.greenLowVal),
                cv::Scalar(params.greenHighHue, params.greenHighSat, params.greenHighVal), greenMask);

    closeInPlace(redMask, params.basicCloseKernelSize);
    closeInPlace(greenMask, params.basicCloseKernelSize);

    // The bull's-eye is small and easily broken up; widen the red found near the middle.
    cv::Mat centerMask = cv::Mat::zeros(redMask.size(), CV_8UC1);
    const cv::Rect center(cols / 2 - cols / params.bullsEyeRegionSize,
                          rows / 2 - rows / params.bullsEyeRegionSize,
                          cols / (params.bullsEyeRegionSize / 2), rows / (params.bullsEyeRegionSize / 2));
    cv::rectangle(centerMask, center, cv::Scalar(255), cv::FILLED);
    cv::Mat bullsEyeMask = redMask.clone();
    cv::bitwise_and(bullsEyeMask, centerMask, bullsEyeMask);
    cv::dilate(bullsEyeMask, bullsEyeMask, ellipseKernel(params.bullsEyeDilateKernel));
    cv::bitwise_or(redMask, bullsEyeMask, redMask);
}

std::vector<bool> filterComponents(const std::vector<ComponentInfo>& components, const cv::Size& size,
                                   const ColorParams& params) {
    const int cols = size.width;
    const int rows = size.height;
    const int n = static_cast<int>(components.size());
    std::vector<bool> keep(static_cast<size_t>(std::max(n, 0)), false);

    int largestIdx = 0;
    int largestArea = 0;
    for (int i = 1; i < n; ++i) {
        if (components[i].area > largestArea) {
            largestArea = components[i].area;
            largestIdx = i;
        }
    }

    const cv::Point2f imageCenter(cols * 0.5f, rows * 0.5f);
    for (int i = 1; i < n; ++i) {
        const ComponentInfo& comp = components[i];
        const int area = comp.area;
        const int left = comp.box.x;
        const int top = comp.box.y;
        const int width = comp.box.width;
        const int height = comp.box.height;
        const cv::Point2f c = comp.centroid;

        const double distToCenter = cv::norm(c - imageCenter);
        const bool isSizeOK =
            area > std::max(largestArea / params.largestAreaDivisor, params.minLargeComponentSize);
        const bool isCentral = distToCenter < params.centralityThreshold * cols;
        const bool isBullsEyeArea = distToCenter < params.bullsEyeThreshold * cols;
        const double aspect = static_cast<double>(width) / height;
        const bool isLikelyText =
            (aspect > params.textAspectRatioMax || aspect < params.textAspectRatioMin) &&
            area < params.textMaxArea;
        const int edgeDistance =
            std::min({left, top, cols - (left + width), rows - (top + height)});
        const bool isEdgeText =
            edgeDistance < params.edgeTextThreshold * cols && area < params.edgeTextMaxArea;
        const bool isPositionalText =
            area < params.positionalTextMaxArea &&
            ((left < params.bottomLeftTextX * cols && top + height > params.bottomLeftTextY * rows) ||
             (left + width > params.topRightTextX * cols && top < params.topRightTextY * rows));
        const bool isTooSmall = area < params.minBlobArea;
        const bool isTooFarFromCenter = distToCenter > params.maxDistanceFromCenter * cols * 0.5;

        bool isConnected = false;
        if (area > params.minConnectedArea) {
            for (int j = 1; j < n; ++j) {
                if (j == i || components[j].area <= params.minConnectedNeighborArea) continue;
                if (cv::norm(components[j].centroid - c) < params.connectivityThreshold * cols) {
                    isConnected = true;
                    break;
                }
            }
        }

        if (isEdgeText || isPositionalText) continue;
        const bool isLargest = i == largestIdx;
        const bool bigCentral = area > largestArea / params.largestAreaRatio && isCentral &&
                                !isTooSmall && !isLikelyText;
        const bool connected = isSizeOK && isConnected && !isTooFarFromCenter;
        keep[i] = isLargest || bigCentral || connected || isBullsEyeArea;
    }
    return keep;
}

cv::Mat processColors(const cv::Mat& roiFrame, int camera_idx, bool debug_mode,
                      const ColorParams& params) {
    const int cols = roiFrame.cols;
    const int rows = roiFrame.rows;

    cv::Mat redMask, greenMask;
    buildColorMasks(roiFrame, redMask, greenMask, params);

    cv::Mat redGreenMask = redMask | greenMask;
    cv::Mat cleanMask;
    cv::morphologyEx(redGreenMask, cleanMask, cv::MORPH_OPEN, ellipseKernel(params.cleanOpenKernelSize));
    closeInPlace(cleanMask, params.cleanCloseKernelSize);

    cv::Mat enhancedMask = cleanMask.clone();
    for (int k = 3; k <= params.maxMorphologyKernelSize; k += 2) closeInPlace(enhancedMask, k);

    // Close the top half on its own copy so the closing does not see the lower half.
    const cv::Rect topHalf(0, 0, cols, rows / 2);
    cv::Mat top = enhancedMask(topHalf).clone();
    closeInPlace(top, params.topRegionCloseKernel);
    top.copyTo(enhancedMask(topHalf));

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(enhancedMask, labels, stats, centroids, 8, CV_32S);
    std::vector<ComponentInfo> components(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        components[i].area = stats.at<int>(i, cv::CC_STAT_AREA);
        components[i].box = cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        components[i].centroid = cv::Point2f(static_cast<float>(centroids.at<double>(i, 0)),
                                             static_cast<float>(centroids.at<double>(i, 1)));
    }
    const std::vector<bool> keep = filterComponents(components, roiFrame.size(), params);

    cv::Mat filteredMask = cv::Mat::zeros(roiFrame.size(), CV_8UC1);
    for (int i = 1; i < n; ++i) {
        if (!keep[i]) continue;
        const cv::Rect& box = components[i].box;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const int* labelRow = labels.ptr<int>(y);
            uchar* outRow = filteredMask.ptr<uchar>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (labelRow[x] == i) outRow[x] = 255;
            }
        }
    }

    // Red or green within the clipped square around a pixel: a rectangular dilation,
    // whose default border adds nothing outside the picture.
    cv::Mat nearColor = redMask | greenMask;
    const int reach = std::max(0, params.nearbyColorCheckDistance);
    cv::dilate(nearColor, nearColor,
               cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)));

    cv::Mat redGreenFrame = cv::Mat::zeros(roiFrame.size(), CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        const uchar* f = filteredMask.ptr<uchar>(y);
        const uchar* r = redMask.ptr<uchar>(y);
        const uchar* g = greenMask.ptr<uchar>(y);
        const uchar* near = nearColor.ptr<uchar>(y);
        cv::Vec3b* out = redGreenFrame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < cols; ++x) {
            if (!f[x]) continue;
            if (r[x]) out[x] = kRed;
            else if (g[x]) out[x] = kGreen;
            else if (near[x]) out[x] = kGrey;
        }
    }

    if (debug_mode) {
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/color_processing", ec);
        try {
            cv::imwrite("debug_frames/color_processing/red_green_frame_" + std::to_string(camera_idx) +
                            ".jpg",
                        redGreenFrame);
        } catch (const cv::Exception&) {
        }
    }
    return redGreenFrame;
}

}  // namespace color_processing
