/*
 * Finds where a ray meets a rotated ellipse by moving the ray into the ellipse's own axes, solving
 * a quadratic for the distance along it, and turning the hit point back into image axes. Both
 * ellipse axes must be longer than zero, as their squares are divisors.
 */
#include "math.h"

#include <algorithm>
#include <cmath>

namespace math {

cv::Point2f intersectRayWithEllipse(const cv::Point2f& rayOrigin, float rayAngle,
                                    const cv::RotatedRect& ellipse) {
    // Single precision throughout: the wire angles downstream are compared in float.
    const cv::Point2f d(std::cos(rayAngle), std::sin(rayAngle));
    const float a = ellipse.size.width * 0.5f;
    const float b = ellipse.size.height * 0.5f;
    const float theta = static_cast<float>(static_cast<double>(ellipse.angle) * CV_PI / 180.0);
    const float cosT = std::cos(theta);
    const float sinT = std::sin(theta);

    const cv::Point2f p = rayOrigin - ellipse.center;
    const float x0 = p.x * cosT + p.y * sinT;
    const float y0 = -p.x * sinT + p.y * cosT;
    const float dx = d.x * cosT + d.y * sinT;
    const float dy = -d.x * sinT + d.y * cosT;

    const float a2 = a * a;
    const float b2 = b * b;
    const float A = dx * dx / a2 + dy * dy / b2;
    const float B = 2.0f * (x0 * dx / a2 + y0 * dy / b2);
    const float C = x0 * x0 / a2 + y0 * y0 / b2 - 1.0f;
    // For a 10 x 6 ellipse at angle 0 and a ray from its centre along x: A = 1/25, B = 0, C = -1,
    // so D = 0.16 and t1 = 0.4 / 0.08 = 5, the semi-axis.
    const float D = B * B - 4.0f * A * C;

    const float fallback = 0.9f * std::max(a, b);
    if (D < 0.0f) return rayOrigin + fallback * d;

    const float sqrtD = std::sqrt(D);
    const float t1 = (-B + sqrtD) / (2.0f * A);
    const float t2 = (-B - sqrtD) / (2.0f * A);
    // A is positive, so t1 is the larger root: the way out from inside, the far crossing from
    // outside.
    const float t = t1 > 0.0f ? t1 : t2;
    if (t <= 0.0f) return rayOrigin + fallback * d;

    const float lx = x0 + dx * t;
    const float ly = y0 + dy * t;
    return cv::Point2f(lx * cosT - ly * sinT + ellipse.center.x,
                       lx * sinT + ly * cosT + ellipse.center.y);
}

}  // namespace math
