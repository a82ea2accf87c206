#pragma once

#include <opencv2/core.hpp>

namespace math {

// Point where the ray from rayOrigin at rayAngle (radians, image axes) leaves the ellipse.
// From outside the ellipse the far crossing is taken; when the ray misses it, or the
// crossing lies behind the origin, the point 0.9 x the larger semi-axis along the ray.
cv::Point2f intersectRayWithEllipse(const cv::Point2f& rayOrigin, float rayAngle,
                                    const cv::RotatedRect& ellipse);

}  // namespace math
