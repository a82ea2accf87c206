#pragma once

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

namespace ellipse_distance {

// Distance from p to the outline of e, by dense sampling (3600 points): slow, exact enough for
// checking fitted rings against known points.
inline double toOutline(const cv::RotatedRect& e, const cv::Point2d& p) {
    const double a = e.size.width * 0.5, b = e.size.height * 0.5, t = e.angle * CV_PI / 180.0;
    double best = 1e18;
    for (int i = 0; i < 3600; ++i) {
        const double u = 2 * CV_PI * i / 3600.0;
        const cv::Point2d q(e.center.x + a * std::cos(u) * std::cos(t) - b * std::sin(u) * std::sin(t),
                            e.center.y + a * std::cos(u) * std::sin(t) + b * std::sin(u) * std::cos(t));
        best = std::min(best, cv::norm(q - p));
    }
    return best;
}

}  // namespace ellipse_distance
