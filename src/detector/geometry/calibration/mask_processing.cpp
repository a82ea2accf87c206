#include "mask_processing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "color_processing.h"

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

namespace {

// Closed, opened and dilated; `undilated` (optional) receives the mask before the dilation.
cv::Mat cleanMask(const cv::Mat& inputMask, const MaskParams& params, cv::Mat* undilated) {
    cv::Mat mask = inputMask.clone();
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, ellipseKernel(params.maskCloseKernelSize));
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, ellipseKernel(params.maskOpenKernelSize));
    if (undilated) *undilated = mask.clone();
    cv::dilate(mask, mask, ellipseKernel(params.maskDilateKernelSize));
    return mask;
}

// The ring's pieces that the largest component left out: with the radial lines gone, the thin
// near side of a steep view falls apart from the rest of its ring. A piece joins when it lies on
// the ellipse through the ring's pixels; the other rings lie far inside or outside it.
cv::Mat joinRingFragments(const cv::Mat& ring, const cv::Mat& source, const MaskParams& params) {
    std::vector<cv::Point> points;
    cv::findNonZero(ring, points);
    if (points.size() < 5) return ring;
    const cv::RotatedRect fitted = cv::fitEllipse(points);
    const double a = fitted.size.width * 0.5, b = fitted.size.height * 0.5;
    if (!(a > 1.0 && b > 1.0)) return ring;
    const double t = fitted.angle * CV_PI / 180.0, ct = std::cos(t), st = std::sin(t);

    cv::Mat undilated;
    cv::Mat pieces = cleanMask(source, params, params.keepRingEdges ? &undilated : nullptr);
    pieces.setTo(0, ring);
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(pieces, labels, stats, centroids, 8, CV_32S);
    std::vector<double> sum(n, 0.0);
    for (int y = 0; y < labels.rows; ++y) {
        const int* row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (row[x] == 0) continue;
            const double dx = x - fitted.center.x, dy = y - fitted.center.y;
            const double u = dx * ct + dy * st, v = -dx * st + dy * ct;
            sum[row[x]] += std::sqrt(u * u / (a * a) + v * v / (b * b));
        }
    }
    cv::Mat result = ring.clone();
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < params.ringFragmentMinArea) continue;
        if (std::abs(sum[i] / area - 1.0) > params.ringFragmentTolerance) continue;
        cv::Mat piece = labels == i;
        if (params.keepRingEdges) piece &= undilated;
        result.setTo(255, piece);
    }
    return result;
}

}  // namespace

cv::Mat preprocessMask(const cv::Mat& inputMask, const MaskParams& params) {
    cv::Mat undilated;
    const cv::Mat mask = cleanMask(inputMask, params, params.keepRingEdges ? &undilated : nullptr);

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

namespace {

const int kRadialReachPx = 8;   // radial thickening before the opening along the circles
const int kPolarAngles = 1440;  // rows of the polar pictures: a quarter degree each
const double kMaxStretch = 6.0;  // largest stretch that makes the rings round

double farthestCorner(const cv::Size& size, const cv::Point2f& centre) {
    double r = 1.0;
    for (const cv::Point2f corner : {cv::Point2f(0, 0), cv::Point2f(static_cast<float>(size.width), 0),
                                     cv::Point2f(0, static_cast<float>(size.height)),
                                     cv::Point2f(static_cast<float>(size.width), static_cast<float>(size.height))}) {
        r = std::max(r, static_cast<double>(cv::norm(corner - centre)));
    }
    return r;
}

// The opening along the circles about `centre`, in polar coordinates.
cv::Mat openAlongCircles(const cv::Mat& mask, const cv::Point2f& centre, double maxDegrees) {
    const double maxRadius = farthestCorner(mask.size(), centre);
    // Rows are angles, columns radii in pixels.
    const int angles = kPolarAngles;
    const int flags = cv::INTER_NEAREST | cv::WARP_POLAR_LINEAR | cv::WARP_FILL_OUTLIERS;
    cv::Mat polar;
    cv::warpPolar(mask, polar, cv::Size(static_cast<int>(std::ceil(maxRadius)), angles), centre, maxRadius, flags);
    const int span = std::max(1, static_cast<int>(std::lround(maxDegrees / 360.0 * angles)));
    // The angle wraps round: pad with the other end so a band crossing 0 degrees stays whole.
    cv::Mat padded;
    cv::copyMakeBorder(polar, padded, span, span, 0, 0, cv::BORDER_WRAP);
    // Where a ring still crosses the circles at a slant, its radius changes along it and at one
    // radius it lasts only a few degrees; thickened radially it lasts its full length, while
    // radial lines only grow longer. Then the wire gaps within a ring are closed, so a ring stays
    // whole where a steep view squeezes its segments into a degree or two.
    cv::dilate(padded, padded, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kRadialReachPx + 1, 1)));
    const int gapSpan = std::max(1, span / 2);
    cv::morphologyEx(padded, padded, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, gapSpan)));
    cv::morphologyEx(padded, padded, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, span)));
    polar = padded(cv::Rect(0, span, polar.cols, polar.rows));
    cv::Mat kept;
    cv::warpPolar(polar, kept, mask.size(), centre, maxRadius, flags | cv::WARP_INVERSE_MAP);
    return kept;
}

}  // namespace

cv::Mat dropRadialLines(const cv::Mat& mask, const cv::Point2f& centre, double maxDegrees) {
    if (mask.empty() || maxDegrees <= 0.0) return mask.clone();
    std::vector<cv::Point> points;
    cv::findNonZero(mask, points);
    if (points.size() < 10) return mask.clone();
    // The rings are ellipses, flat in a steep view; stretched along their short axis (taken from
    // the spread of the coloured pixels) they are nearly round about the bull, so they follow the
    // circles. Lines through the bull stay lines through the bull.
    cv::Mat data(static_cast<int>(points.size()), 2, CV_64F);
    for (int i = 0; i < data.rows; ++i) {
        data.at<double>(i, 0) = points[static_cast<std::size_t>(i)].x;
        data.at<double>(i, 1) = points[static_cast<std::size_t>(i)].y;
    }
    cv::Mat covariance, mean, eigenvalues, eigenvectors;
    cv::calcCovarMatrix(data, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
    cv::eigen(covariance, eigenvalues, eigenvectors);
    const double major = eigenvalues.at<double>(0), minor = eigenvalues.at<double>(1);
    const double stretch = minor > 0.0 ? std::min(kMaxStretch, std::sqrt(major / minor)) : 1.0;
    const cv::Vec2d v(eigenvectors.at<double>(1, 0), eigenvectors.at<double>(1, 1));  // short axis
    // A = I + (stretch - 1) v v^T, about the bull, shifted so the whole frame stays in view.
    cv::Matx22d a(1 + (stretch - 1) * v[0] * v[0], (stretch - 1) * v[0] * v[1], (stretch - 1) * v[0] * v[1],
                  1 + (stretch - 1) * v[1] * v[1]);
    double minX = 1e18, minY = 1e18, maxX = -1e18, maxY = -1e18;
    for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(mask.cols, 0), cv::Point2d(0, mask.rows),
                                     cv::Point2d(mask.cols, mask.rows)}) {
        const cv::Vec2d q = a * cv::Vec2d(corner.x - centre.x, corner.y - centre.y);
        minX = std::min(minX, q[0]);
        minY = std::min(minY, q[1]);
        maxX = std::max(maxX, q[0]);
        maxY = std::max(maxY, q[1]);
    }
    const cv::Point2d shift(-minX, -minY);  // the bull's place in the stretched picture
    const cv::Matx23d forward(a(0, 0), a(0, 1), shift.x - a(0, 0) * centre.x - a(0, 1) * centre.y, a(1, 0), a(1, 1),
                              shift.y - a(1, 0) * centre.x - a(1, 1) * centre.y);
    const cv::Size stretchedSize(static_cast<int>(std::ceil(maxX - minX)) + 1, static_cast<int>(std::ceil(maxY - minY)) + 1);
    cv::Mat stretched;
    cv::warpAffine(mask, stretched, forward, stretchedSize, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat keptStretched =
        openAlongCircles(stretched, cv::Point2f(static_cast<float>(shift.x), static_cast<float>(shift.y)), maxDegrees);
    cv::Mat kept;
    cv::warpAffine(keptStretched, kept, forward, mask.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    // A kept cell keeps only the pixels that were set: nothing moves or grows.
    return mask & kept;
}

cv::Mat keepOutermostBand(const cv::Mat& mask, const cv::Point2f& centre, double minGapShare) {
    if (mask.empty()) return mask.clone();
    const double maxRadius = farthestCorner(mask.size(), centre);
    const int angles = kPolarAngles;
    cv::Mat polar;
    cv::warpPolar(mask, polar, cv::Size(static_cast<int>(std::ceil(maxRadius)), angles), centre, maxRadius,
                  cv::INTER_NEAREST | cv::WARP_POLAR_LINEAR | cv::WARP_FILL_OUTLIERS);
    for (int row = 0; row < polar.rows; ++row) {
        uchar* r = polar.ptr<uchar>(row);
        // Walking inward from the outermost set pixel: a gap wider than the share of the radius
        // ends the band, and everything further in belongs to another ring.
        int x = polar.cols - 1;
        while (x >= 0 && r[x] == 0) --x;
        int gap = 0;
        for (; x >= 0; --x) {
            if (r[x] != 0) {
                gap = 0;
                continue;
            }
            if (++gap > minGapShare * x) break;
        }
        for (; x >= 0; --x) r[x] = 0;
    }
    cv::Mat kept;
    cv::warpPolar(polar, kept, mask.size(), centre, maxRadius,
                  cv::INTER_NEAREST | cv::WARP_POLAR_LINEAR | cv::WARP_FILL_OUTLIERS | cv::WARP_INVERSE_MAP);
    return mask & kept;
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
            if (px[x] == color_processing::kRed) out[x] = 255;
        }
    }
    const cv::Mat bullRedUndilated = params.keepBullsEyeEdge ? bullRedMask.clone() : cv::Mat();
    cv::dilate(bullRedMask, bullRedMask, ellipseKernel(5));

    MaskBundle bundle;
    bundle.bullMask = params.keepBullsEyeEdge ? bullRedUndilated : bullRedMask.clone();
    bundle.fullMask = basicMask.clone();
    bundle.fullMask.setTo(0, bullRedMask);

    const cv::Mat ringsMask =
        params.separation != MaskParams::Separation::AsColoured
            ? dropRadialLines(bundle.fullMask,
                              cv::Point2f(static_cast<float>(bullCenter.x), static_cast<float>(bullCenter.y)),
                              params.radialLineMaxDegrees)
            : bundle.fullMask;
    auto ringOf = [&params](const cv::Mat& source) {
        const cv::Mat ring = preprocessMask(source, params);
        return params.separation == MaskParams::Separation::FragmentsRejoined ? joinRingFragments(ring, source, params)
                                                                              : ring;
    };
    bundle.doublesMask = ringOf(ringsMask);
    if (params.doublesOutermostBand) {
        // Wide bridges (glare, a logo between the rings) can still join the treble to the
        // double ring; seen from the bull, the double ring is the outermost band.
        bundle.doublesMask =
            keepOutermostBand(bundle.doublesMask,
                              cv::Point2f(static_cast<float>(bullCenter.x), static_cast<float>(bullCenter.y)),
                              params.bandGapShare);
    }

    // With true-edge masks the cut still takes the dilated band, so no fringe of a ring survives
    // into the next one.
    auto cutOf = [&params](const cv::Mat& ring) {
        if (!params.keepRingEdges) return ring;
        cv::Mat grown;
        cv::dilate(ring, grown, ellipseKernel(params.maskDilateKernelSize));
        return grown;
    };
    const cv::Mat doublesCut = cutOf(bundle.doublesMask);
    cv::Mat withoutDoubles = ringsMask.clone();
    withoutDoubles.setTo(0, doublesCut);
    bundle.triplesMask = ringOf(withoutDoubles);

    cv::Mat withoutRings = ringsMask.clone();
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
