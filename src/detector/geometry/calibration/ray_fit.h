#pragma once

// Small pieces shared by the searches that fit a board's rings along rays from an approximate
// bull (the chroma edges' search and the dark bands' search).

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace ray_fit {

// A float picture's value at a sub-pixel place; 0 outside it.
inline float bilinear(const cv::Mat& img, double x, double y) {
    if (!(x >= 0.0 && y >= 0.0 && x < img.cols - 1 && y < img.rows - 1)) return 0.f;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
    const float* r0 = img.ptr<float>(y0) + x0;
    const float* r1 = img.ptr<float>(y0 + 1) + x0;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
}

// Distance from `c` along unit `u` to the ellipse, or -1 when the ray misses it.
inline double rayToEllipse(const cv::Point2d& c, const cv::Point2d& u, const cv::RotatedRect& e) {
    const double t = e.angle * CV_PI / 180.0, ct = std::cos(t), st = std::sin(t);
    const double A = e.size.width * 0.5, B = e.size.height * 0.5;
    if (!(A > 0.0 && B > 0.0)) return -1.0;
    const double px = c.x - e.center.x, py = c.y - e.center.y;
    const double x0 = (px * ct + py * st) / A, y0 = (-px * st + py * ct) / B;
    const double dx = (u.x * ct + u.y * st) / A, dy = (-u.x * st + u.y * ct) / B;
    const double qa = dx * dx + dy * dy, qb = 2.0 * (x0 * dx + y0 * dy), qc = x0 * x0 + y0 * y0 - 1.0;
    const double disc = qb * qb - 4.0 * qa * qc;
    if (disc < 0.0 || qa <= 0.0) return -1.0;
    return (-qb + std::sqrt(disc)) / (2.0 * qa);
}

// One ray's guess of where the outer double edge lies: unit direction from the approximate bull
// and the distance along it.
struct RayPoint {
    cv::Point2d u;
    double s = 0.0;
};

// The guesses as picture points, seen from `c`.
inline std::vector<cv::Point2f> rayPoints(const std::vector<RayPoint>& rays, const cv::Point2d& c) {
    std::vector<cv::Point2f> pts;
    pts.reserve(rays.size());
    for (const auto& r : rays) pts.emplace_back(static_cast<float>(c.x + r.s * r.u.x), static_cast<float>(c.y + r.s * r.u.y));
    return pts;
}

// How many rays from `c` meet ellipse `e` within inlierPx of their guess; with `keep`, those
// rays' points (`pts`, from rayPoints) are added to it.
inline int raysOnEllipse(const std::vector<RayPoint>& rays, const std::vector<cv::Point2f>& pts, const cv::Point2d& c,
                         const cv::RotatedRect& e, double inlierPx, std::vector<cv::Point2f>* keep = nullptr) {
    int count = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const double t = rayToEllipse(c, rays[i].u, e);
        if (t > 0.0 && std::abs(t - rays[i].s) <= inlierPx) {
            ++count;
            if (keep) keep->push_back(pts[i]);
        }
    }
    return count;
}

using Vec7 = std::array<double, 7>;  // ellipse centre, half-axes, angle; bull

inline cv::RotatedRect ellipseOf(const Vec7& v) {
    return cv::RotatedRect(cv::Point2f(static_cast<float>(v[0]), static_cast<float>(v[1])),
                           cv::Size2f(static_cast<float>(2 * v[2]), static_cast<float>(2 * v[3])), static_cast<float>(v[4]));
}

// Nelder-Mead, maximising `f` from `start` with first steps `step`.
template <typename F>
Vec7 maximise(const F& f, const Vec7& start, const Vec7& step, int iterations) {
    std::array<Vec7, 8> x;
    std::array<double, 8> y;
    for (int i = 0; i < 8; ++i) {
        x[i] = start;
        if (i > 0) x[i][i - 1] += step[i - 1];
        y[i] = f(x[i]);
    }
    for (int it = 0; it < iterations; ++it) {
        std::array<int, 8> order;
        for (int i = 0; i < 8; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](int l, int r) { return y[l] > y[r]; });
        const int worst = order[7], second = order[6], bestI = order[0];
        Vec7 centroid{};
        for (int i = 0; i < 7; ++i)
            for (int d = 0; d < 7; ++d) centroid[d] += x[order[i]][d] / 7.0;
        const auto along = [&](double t) {
            Vec7 v;
            for (int d = 0; d < 7; ++d) v[d] = centroid[d] + t * (x[worst][d] - centroid[d]);
            return v;
        };
        const Vec7 r = along(-1.0);
        const double yr = f(r);
        if (yr > y[bestI]) {
            const Vec7 e = along(-2.0);
            const double ye = f(e);
            if (ye > yr) {
                x[worst] = e;
                y[worst] = ye;
            } else {
                x[worst] = r;
                y[worst] = yr;
            }
        } else if (yr > y[second]) {
            x[worst] = r;
            y[worst] = yr;
        } else {
            const Vec7 k = along(0.5);
            const double yk = f(k);
            if (yk > y[worst]) {
                x[worst] = k;
                y[worst] = yk;
            } else {
                for (int i = 1; i < 8; ++i) {
                    const int j = order[i];
                    for (int d = 0; d < 7; ++d) x[j][d] = x[bestI][d] + 0.5 * (x[j][d] - x[bestI][d]);
                    y[j] = f(x[j]);
                }
            }
        }
    }
    int bestI = 0;
    for (int i = 1; i < 8; ++i)
        if (y[i] > y[bestI]) bestI = i;
    return x[bestI];
}

}  // namespace ray_fit
