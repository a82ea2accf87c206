#include "ellipse_processing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "logging.h"
#include "wire_processing.h"

namespace ellipse_processing {

namespace {

const int kRayEndGap = 5;             // mask-free pixels that end the ring on a ray
const double kBaselineKeep = 0.7;     // rolling baseline: weight of the old value
const double kBaselineFollow = 0.3;   // and of an accepted width
const size_t kMinFitPoints = 5;       // fitEllipse needs five points
const float kInnerDoubleFactor = 0.92f;
const double kInnerTripleAreaRatio = 0.9;

std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(long long value) { return cyan(std::to_string(value)); }
std::string cyan6(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return cyan(std::string(buffer));
}

bool hasArea(const cv::RotatedRect& ellipse) {
    return ellipse.size.width * ellipse.size.height > 0.f;
}

std::vector<std::vector<cv::Point>> sortedByArea(std::vector<std::vector<cv::Point>> contours,
                                                 std::vector<double>& areas) {
    std::vector<std::pair<double, size_t>> order;
    order.reserve(contours.size());
    for (size_t i = 0; i < contours.size(); ++i) order.emplace_back(cv::contourArea(contours[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::vector<cv::Point>> sorted;
    sorted.reserve(contours.size());
    areas.clear();
    for (const auto& entry : order) {
        sorted.push_back(std::move(contours[entry.second]));
        areas.push_back(entry.first);
    }
    return sorted;
}

// Largest outermost contour of a bull mask as an ellipse; zero when there is none.
bool fitLargestExternal(const cv::Mat& mask, cv::RotatedRect& ellipse) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty()) return false;
    std::vector<double> areas;
    const auto sorted = sortedByArea(std::move(contours), areas);
    if (sorted[0].size() <= 4) return false;
    ellipse = cv::fitEllipse(sorted[0]);
    return true;
}

}  // namespace

std::vector<bool> validateRingWidths(const std::vector<double>& widths, const std::vector<bool>& validFlags,
                                     const EllipseParams& params) {
    std::vector<bool> finalFlags(widths.size(), false);
    std::vector<double> sorted;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (validFlags[i]) sorted.push_back(widths[i]);
    }
    if (sorted.empty()) return finalFlags;
    std::sort(sorted.begin(), sorted.end());
    const double globalMedian = sorted[sorted.size() / 2];
    double sumSq = 0.0;
    for (double w : sorted) sumSq += (w - globalMedian) * (w - globalMedian);
    const double stdDev = std::sqrt(sumSq / static_cast<double>(sorted.size()));
    LOG_DEBUG("Global ring width stats - median: " + cyan6(globalMedian) + ", stdDev: " + cyan6(stdDev));

    // Wires, numbers and glare touching the ring show up as widths off the neighbours' trend;
    // the baseline follows accepted widths only, so a run of bad rays cannot drag it along.
    double rollingExpected = globalMedian;
    for (size_t i = 0; i < widths.size(); ++i) {
        const double w = widths[i];
        if (!validFlags[i] || w <= 0.0) continue;
        const bool passesOutlierTest = std::abs(w - globalMedian) <= params.ringWidthOutlierThreshold * stdDev;
        const bool passesJumpTest = std::abs(w - rollingExpected) <= params.maxRingWidthJump;
        if (passesOutlierTest && passesJumpTest) {
            finalFlags[i] = true;
            rollingExpected = kBaselineKeep * rollingExpected + kBaselineFollow * w;
        }
    }
    return finalFlags;
}

std::vector<cv::Point> performDoubleRayTrace(const cv::Mat& preprocessedMask, const cv::Point& bullCenter,
                                             const EllipseParams& params,
                                             std::vector<cv::Point>& allInnerPoints,
                                             std::vector<cv::Point>& allOuterPoints,
                                             std::vector<bool>& rayValidFlags) {
    allInnerPoints.clear();
    allOuterPoints.clear();
    rayValidFlags.clear();
    LOG_DEBUG("Starting double ray trace from (" + cyan(bullCenter.x) + "," + cyan(bullCenter.y) + ")");

    const cv::Mat& mask = preprocessedMask;
    const int cols = mask.cols;
    const int rows = mask.rows;
    auto inside = [cols, rows](const cv::Point& p) {
        return p.x >= 0 && p.y >= 0 && p.x < cols && p.y < rows;
    };

    std::vector<double> widths;
    int validCount = 0;
    const double step = params.angleStepDegrees > 0.0 ? params.angleStepDegrees : 360.0;
    for (double angle = 0.0; angle < 360.0; angle += step) {
        const double radians = angle * CV_PI / 180.0;
        const float dirX = static_cast<float>(std::cos(radians));
        const float dirY = static_cast<float>(std::sin(radians));
        auto probe = [&](int d) {
            return cv::Point(bullCenter.x + static_cast<int>(static_cast<float>(d) * dirX),
                             bullCenter.y + static_cast<int>(static_cast<float>(d) * dirY));
        };

        bool foundInner = false;
        cv::Point inner = bullCenter;
        for (int d = params.innerRayStartDistance; d < params.maxRayDistance; ++d) {
            const cv::Point p = probe(d);
            if (!inside(p)) break;
            if (mask.at<uchar>(p) != 0) {
                inner = p;
                foundInner = true;
                break;
            }
        }

        bool valid = false;
        cv::Point outer = bullCenter;
        if (foundInner) {
            // A short gap (wire, speck) inside the ring must not end it.
            cv::Point lastWhitePixel = inner;
            int gap = 0;
            const int start = static_cast<int>(cv::norm(inner - bullCenter));
            for (int d = start; d < params.maxRayDistance; ++d) {
                const cv::Point p = probe(d);
                if (!inside(p)) {
                    if (lastWhitePixel != inner) {
                        valid = true;
                        outer = lastWhitePixel;
                    }
                    break;
                }
                if (mask.at<uchar>(p) != 0) {
                    lastWhitePixel = p;
                    gap = 0;
                } else {
                    ++gap;
                    if (gap >= kRayEndGap && lastWhitePixel != inner) {
                        valid = true;
                        outer = lastWhitePixel;
                        break;
                    }
                }
            }
        }

        allInnerPoints.push_back(inner);
        allOuterPoints.push_back(outer);
        rayValidFlags.push_back(valid);
        widths.push_back(valid ? cv::norm(outer - inner) : -1.0);
        if (valid) ++validCount;
    }
    LOG_DEBUG("Double ray trace completed. Found " + cyan(validCount) + " valid rays");

    if (validCount < params.minValidRingMeasurements) {
        LOG_DEBUG("Insufficient ring width measurements, using all valid rays");
        std::vector<cv::Point> all;
        for (size_t i = 0; i < rayValidFlags.size(); ++i) {
            if (rayValidFlags[i]) all.push_back(allOuterPoints[i]);
        }
        return all;
    }

    std::vector<cv::Point> accepted;
    const std::vector<bool> finalFlags = validateRingWidths(widths, rayValidFlags, params);
    for (size_t i = 0; i < finalFlags.size(); ++i) {
        if (finalFlags[i]) accepted.push_back(allOuterPoints[i]);
    }
    rayValidFlags = finalFlags;
    LOG_DEBUG("Rolling baseline validation result: " + cyan(static_cast<long long>(accepted.size())) +
              " validated rays from " + cyan(static_cast<long long>(widths.size())) + " total rays");
    return accepted;
}

void fillSummary(EllipseBoundaryData& data, const cv::Point& bullCenter) {
    data.hasValidBulls = hasArea(data.outerBullEllipse) || hasArea(data.innerBullEllipse);
    data.offsetX = data.offsetY = data.offsetMagnitude = data.offsetAngle = 0.0;
    if (data.hasValidDoubles) {
        // Rounded half to even, as the default floating-point rounding mode does.
        const int centreX = static_cast<int>(std::nearbyint(data.outerDoubleEllipse.center.x));
        const int centreY = static_cast<int>(std::nearbyint(data.outerDoubleEllipse.center.y));
        data.offsetX = static_cast<double>(centreX - bullCenter.x);
        data.offsetY = static_cast<double>(centreY - bullCenter.y);
        data.offsetMagnitude =
            cv::norm(cv::Point2f(static_cast<float>(data.offsetX), static_cast<float>(data.offsetY)));
        data.offsetAngle = std::atan2(data.offsetY, data.offsetX) * 180.0 / CV_PI;
        LOG_DEBUG("Perspective offset - X=" + cyan6(data.offsetX) + ", Y=" + cyan6(data.offsetY) +
                  ", magnitude=" + cyan6(data.offsetMagnitude) + "px");
        data.hasDetectedEllipses = data.hasValidTriples && data.hasValidBulls;
    } else {
        data.hasDetectedEllipses = false;
    }
}

EllipseBoundaryData processEllipse(const cv::Mat& originalFrame, const mask_processing::MaskBundle& masks,
                                   const cv::Point& bullCenter, const cv::Point& /*frameCenter*/,
                                   int camera_idx, bool debug_mode, const EllipseParams& params) {
    EllipseBoundaryData data;
    LOG_DEBUG("Ellipse processing camera " + cyan(camera_idx) + " starting...");

    if (!masks.doublesMask.empty()) {
        try {
            LOG_DEBUG("Processing doubles ring with ray tracing...");
            const int whitePixels = cv::countNonZero(masks.doublesMask);
            LOG_DEBUG("Doubles mask has " + cyan(whitePixels) + " white pixels");
            if (whitePixels >= params.minWhitePixelsThreshold) {
                std::vector<cv::Point> innerPoints, outerPoints;
                std::vector<bool> flags;
                const std::vector<cv::Point> boundary =
                    performDoubleRayTrace(masks.doublesMask, bullCenter, params, innerPoints, outerPoints, flags);
                if (static_cast<int>(boundary.size()) < params.minValidRays) {
                    LOG_DEBUG("Not enough boundary points for doubles: " +
                              cyan(static_cast<long long>(boundary.size())));
                } else {
                    data.outerDoubleEllipse = cv::fitEllipse(boundary);
                    data.validOuterPoints = static_cast<int>(boundary.size());
                    LOG_DEBUG("SUCCESS - Fitted outer double ellipse from " +
                              cyan(static_cast<long long>(boundary.size())) + " boundary points");

                    std::set<std::pair<int, int>> acceptedOuter;
                    for (const cv::Point& p : boundary) acceptedOuter.emplace(p.x, p.y);
                    std::vector<cv::Point> acceptedInner;
                    for (size_t i = 0; i < outerPoints.size(); ++i) {
                        if (acceptedOuter.count({outerPoints[i].x, outerPoints[i].y}) != 0) {
                            acceptedInner.push_back(innerPoints[i]);
                        }
                    }
                    if (acceptedInner.size() >= kMinFitPoints) {
                        data.innerDoubleEllipse = cv::fitEllipse(acceptedInner);
                        data.validInnerPoints = static_cast<int>(acceptedInner.size());
                        LOG_DEBUG("SUCCESS - Fitted inner double ellipse from " +
                                  cyan(static_cast<long long>(acceptedInner.size())) + " inner points");
                    } else {
                        // Too few inner points to fit: a rough inner edge inside the outer one.
                        data.innerDoubleEllipse = cv::RotatedRect(
                            data.outerDoubleEllipse.center,
                            cv::Size2f(data.outerDoubleEllipse.size.width * kInnerDoubleFactor,
                                       data.outerDoubleEllipse.size.height * kInnerDoubleFactor),
                            data.outerDoubleEllipse.angle);
                        data.validInnerPoints = 0;
                        LOG_DEBUG("FALLBACK - Calculated inner double ellipse from outer");
                    }
                    data.hasValidDoubles = true;
                }
            }
        } catch (const cv::Exception& e) {
            LOG_DEBUG(std::string("Double ellipse fitting failed: ") + e.what());
            data.hasValidDoubles = false;
        }
    }

    if (!masks.triplesMask.empty()) {
        try {
            LOG_DEBUG("Processing triples ring with contour fitting...");
            std::vector<std::vector<cv::Point>> found;
            cv::findContours(masks.triplesMask, found, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
            LOG_DEBUG("Found " + cyan(static_cast<long long>(found.size())) + " total contours");
            std::vector<double> areas;
            const auto contours = sortedByArea(std::move(found), areas);
            for (size_t i = 0; i < contours.size(); ++i) {
                LOG_DEBUG("Contour " + cyan(static_cast<long long>(i)) + " area: " + cyan6(areas[i]));
            }
            if (!contours.empty() && contours[0].size() > 4) {
                data.outerTripleEllipse = cv::fitEllipse(contours[0]);
                LOG_DEBUG("SUCCESS - Fitted outer triple ellipse from largest contour (area: " +
                          cyan6(areas[0]) + ")");
            }
            // The hole of the treble annulus is the first clearly smaller contour.
            bool foundInner = false;
            for (size_t i = 1; i < contours.size(); ++i) {
                if (contours[i].size() <= 4) continue;
                const double areaRatio = areas[i] / areas[0];
                LOG_DEBUG("Checking contour " + cyan(static_cast<long long>(i)) + " - area ratio: " +
                          cyan6(areaRatio));
                if (areaRatio < kInnerTripleAreaRatio) {
                    data.innerTripleEllipse = cv::fitEllipse(contours[i]);
                    LOG_DEBUG("SUCCESS - Fitted inner triple ellipse from contour " +
                              cyan(static_cast<long long>(i)) + " (area: " + cyan6(areas[i]) + ")");
                    foundInner = true;
                    break;
                }
            }
            if (!foundInner) LOG_DEBUG("FAILED - No suitable inner contour found, all contours too similar");
            data.hasValidTriples = hasArea(data.outerTripleEllipse) && hasArea(data.innerTripleEllipse);
        } catch (const cv::Exception& e) {
            LOG_DEBUG(std::string("FAIL - Triple ellipse fitting failed: ") + e.what());
            data.hasValidTriples = false;
        }
    }

    if (!masks.outerBullMask.empty()) {
        try {
            LOG_DEBUG("Processing outer bull (25-point) with contour fitting...");
            if (fitLargestExternal(masks.outerBullMask, data.outerBullEllipse)) {
                LOG_DEBUG("SUCCESS - Fitted outer bull ellipse from contour");
            }
        } catch (const cv::Exception& e) {
            LOG_DEBUG(std::string("Outer bull ellipse fitting failed: ") + e.what());
        }
    }

    if (!masks.bullMask.empty()) {
        try {
            LOG_DEBUG("Processing bullseye (50-point) with contour fitting...");
            if (fitLargestExternal(masks.bullMask, data.innerBullEllipse)) {
                LOG_DEBUG("SUCCESS - Fitted bullseye ellipse from contour");
            }
        } catch (const cv::Exception& e) {
            LOG_DEBUG(std::string("Bullseye ellipse fitting failed: ") + e.what());
        }
    }

    if (params.outerDoubleFromInner && data.hasValidDoubles && data.validInnerPoints > 0) {
        const cv::RotatedRect carried = concentricRing(data.innerDoubleEllipse, 162.0, 170.0, bullCenter);
        const cv::RotatedRect& traced = data.outerDoubleEllipse;
        if (hasArea(carried) &&
            cv::norm(carried.center - traced.center) <= params.outerDoubleMaxShift &&
            std::abs(std::max(carried.size.width, carried.size.height) -
                     std::max(traced.size.width, traced.size.height)) <= 2.0 * params.outerDoubleMaxShift &&
            std::abs(std::min(carried.size.width, carried.size.height) -
                     std::min(traced.size.width, traced.size.height)) <= 2.0 * params.outerDoubleMaxShift) {
            data.outerDoubleEllipse = carried;
            LOG_DEBUG("Outer double ellipse carried out from the inner one");
        }
    }
    fillSummary(data, bullCenter);

    if (debug_mode && !originalFrame.empty()) {
        cv::Mat picture = originalFrame.clone();
        const cv::Scalar outerColour(255, 0, 255);
        const cv::Scalar innerColour(255, 255, 0);
        auto draw = [&picture](const cv::RotatedRect& e, const cv::Scalar& colour, int thickness) {
            if (hasArea(e)) cv::ellipse(picture, e, colour, thickness);
        };
        if (data.hasValidDoubles) {
            draw(data.outerDoubleEllipse, outerColour, params.ellipseThickness);
            draw(data.innerDoubleEllipse, innerColour, params.ellipseThickness);
        }
        if (data.hasValidTriples) {
            draw(data.outerTripleEllipse, outerColour, params.ellipseThickness);
            draw(data.innerTripleEllipse, innerColour, params.ellipseThickness);
        }
        if (data.hasValidBulls) {
            draw(data.outerBullEllipse, outerColour, params.ellipseThickness);
            draw(data.innerBullEllipse, innerColour, params.ellipseThickness);
        }
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/ellipse_processing", ec);
        try {
            cv::imwrite("debug_frames/ellipse_processing/ellipse_result_" + std::to_string(camera_idx) + ".jpg",
                        picture);
        } catch (const cv::Exception&) {
        }
        LOG_DEBUG("Saved ellipse visualization with all ring types");
    }
    return data;
}

cv::RotatedRect concentricRing(const cv::RotatedRect& reference, double referenceRadius, double radius,
                               const cv::Point& bull) {
    const wire_processing::BoardFrame board =
        wire_processing::BoardFrame::fromEllipse(reference, cv::Point2d(bull.x, bull.y));
    if (!board.valid || referenceRadius <= 0.0) return cv::RotatedRect();
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 180; ++i) {
        const cv::Point2d p = board.imagePoint(i * 2.0, radius / referenceRadius);
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return cv::fitEllipse(points);
}

}  // namespace ellipse_processing
