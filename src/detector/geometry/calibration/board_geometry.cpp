#include "board_geometry.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "ellipse_processing.h"
#include "geometry_calibration.h"
#include "orientation_processing.h"

namespace board_geometry {

namespace {

constexpr double kDeg = CV_PI / 180.0;

// Lorentz boost of the projective disc: moves the centre to `v` (|v| < 1), keeps the unit circle.
cv::Matx33d discBoost(const cv::Point2d& v) {
    const double v2 = v.x * v.x + v.y * v.y;
    if (v2 < 1e-18) return cv::Matx33d::eye();
    const double g = 1.0 / std::sqrt(1.0 - v2);
    const double k = (g - 1.0) / v2;
    return cv::Matx33d(g, g * v.x, g * v.y,
                       g * v.x, 1.0 + k * v.x * v.x, k * v.x * v.y,
                       g * v.y, k * v.x * v.y, 1.0 + k * v.y * v.y);
}

// Distance t > 0 along `dir` from `from` (inside the ellipse) to the ellipse; false when the
// ellipse is absent or does not hold `from`.
bool rayToEllipse(const cv::RotatedRect& e, const cv::Point2d& from, const cv::Point2d& dir, double& t) {
    const double A = e.size.width * 0.5, B = e.size.height * 0.5;
    if (!(A > 0.0) || !(B > 0.0)) return false;
    const double th = e.angle * kDeg, c = std::cos(th), s = std::sin(th);
    const cv::Point2d o = from - cv::Point2d(e.center.x, e.center.y);
    const cv::Point2d p((o.x * c + o.y * s) / A, (-o.x * s + o.y * c) / B);
    const cv::Point2d q((dir.x * c + dir.y * s) / A, (-dir.x * s + dir.y * c) / B);
    const double pp = p.dot(p), pq = p.dot(q), qq = q.dot(q);
    if (pp >= 1.0 || qq <= 0.0) return false;
    t = (-pq + std::sqrt(pq * pq - qq * (pp - 1.0))) / qq;
    return t > 0.0;
}

// Angle in [from, from + 360).
double wrapFrom(double angle, double from) {
    double a = std::fmod(angle - from, 360.0);
    if (a < 0.0) a += 360.0;
    return from + a;
}

}  // namespace

std::string scoreAt(const cv::Point2f& boardMm) {
    const double x = boardMm.x, y = boardMm.y;
    const double r = std::hypot(x, y);
    if (r <= kInnerBullMm) return "BULL";
    if (r <= kOuterBullMm) return "OUTER";
    if (r > kDoubleOuterMm) return "MISS";
    const char* ring = r > kDoubleInnerMm ? "D" : (r > kTrebleInnerMm && r <= kTrebleOuterMm ? "T" : "S");
    // Sector steps clockwise from the wire where 20 begins; a wire belongs to the sector it closes.
    const double steps = std::fmod(std::fmod(wireAngleDeg(0) - std::atan2(y, x) / kDeg, 360.0) + 360.0, 360.0) /
                         kSectorDeg;
    const int sector = steps <= 0.0 ? 0 : std::min(19, static_cast<int>(std::ceil(steps)) - 1);
    return ring + std::to_string(kSectorOrder[static_cast<std::size_t>(sector)]);
}

bool insideEllipse(const cv::Point2f& point, const cv::RotatedRect& ellipse) {
    const float a = ellipse.size.width * 0.5f;
    const float b = ellipse.size.height * 0.5f;
    if (a <= 0.f) return false;
    if (b <= 0.f) return false;
    const float theta = -ellipse.angle * 3.1415927f / 180.f;
    const float dx = point.x - ellipse.center.x;
    const float dy = point.y - ellipse.center.y;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float u = dx * c - dy * s;
    const float v = dx * s + dy * c;
    return (u * u) / (a * a) + (v * v) / (b * b) <= 1.0f;
}

namespace {

const float kTwoPi = 6.2831855f;

float positiveAngle(float dy, float dx) {
    float angle = std::atan2(dy, dx);
    if (angle < 0.f) angle += kTwoPi;
    return angle;
}

}  // namespace

std::string scoreAtPixel(const cv::Point2f& point, const DartboardCalibration& calibration) {
    const auto& ellipses = calibration.ellipses;
    if (!ellipses.hasValidDoubles || !calibration.wires.isValid) return "MISS";
    if (insideEllipse(point, ellipses.innerBullEllipse)) return "BULL";
    if (insideEllipse(point, ellipses.outerBullEllipse)) return "OUTER";

    const bool inOuterDouble = insideEllipse(point, ellipses.outerDoubleEllipse);
    const bool inInnerDouble = insideEllipse(point, ellipses.innerDoubleEllipse);
    const bool inOuterTriple = insideEllipse(point, ellipses.outerTripleEllipse);
    const bool inInnerTriple = insideEllipse(point, ellipses.innerTripleEllipse);
    std::string ring;
    if (inOuterDouble && !inInnerDouble) ring = "D";
    else if (inOuterTriple && !inInnerTriple) ring = "T";
    else if (inOuterDouble) ring = "S";
    else return "MISS";

    const auto& orientation = calibration.orientation;
    if (!orientation_processing::isOriented(orientation)) return "MISS";

    // Sectors clockwise on screen from the wire where 20 begins, angles about the bull.
    const float bullX = static_cast<float>(calibration.bullCenter.x);
    const float bullY = static_cast<float>(calibration.bullCenter.y);
    const float phi = positiveAngle(point.y - bullY, point.x - bullX);
    const auto& wires = calibration.wires.wireEndpoints;
    const int w = orientation.wedge20WireIndex;
    for (int i = 0; i < 20; ++i) {
        const cv::Point2f& A = wires[static_cast<std::size_t>((w + i) % 20)];
        const cv::Point2f& B = wires[static_cast<std::size_t>((w + i + 1) % 20)];
        const float alpha = positiveAngle(A.y - bullY, A.x - bullX);
        float beta = positiveAngle(B.y - bullY, B.x - bullX);
        if (alpha > beta) beta += kTwoPi;  // the sector that contains angle 0
        const float tested = alpha > phi ? phi + kTwoPi : phi;
        // Both bounds inclusive, first match wins: a point on a wire scores the sector it closes.
        if (alpha <= tested && tested <= beta) return ring + std::to_string(kSectorOrder[static_cast<std::size_t>(i)]);
    }
    return "MISS";  // wires not in increasing order round the bull
}

RingProjection RingProjection::fromEllipse(const cv::RotatedRect& ring, const cv::Point2d& boardCentre) {
    RingProjection f;
    if (!(ring.size.width > 0.f) || !(ring.size.height > 0.f)) return f;
    f.centre = cv::Point2d(ring.center.x, ring.center.y);
    const double t = ring.angle * kDeg;
    f.cosT = std::cos(t);
    f.sinT = std::sin(t);
    f.a = ring.size.width * 0.5;
    f.b = ring.size.height * 0.5;
    const double dx = boardCentre.x - f.centre.x, dy = boardCentre.y - f.centre.y;
    const cv::Point2d v((dx * f.cosT + dy * f.sinT) / f.a, (-dx * f.sinT + dy * f.cosT) / f.b);
    // The centre must lie well inside the ring for the map to mean anything.
    if (v.x * v.x + v.y * v.y >= 0.64) return f;
    f.toRectified = discBoost(v);
    f.toBoard = discBoost(-v);
    f.valid = true;
    return f;
}

cv::Point2d RadialBend::bent(const cv::Point2d& p) const {
    if (k == 0.0) return p;
    const double x = (p.x - centre.x) / focal, y = (p.y - centre.y) / focal;
    const double s = 1.0 + k * (x * x + y * y);
    return cv::Point2d(centre.x + focal * x * s, centre.y + focal * y * s);
}

cv::Point2d RadialBend::unbent(const cv::Point2d& p) const {
    if (k == 0.0) return p;
    const double xd = (p.x - centre.x) / focal, yd = (p.y - centre.y) / focal;
    double x = xd, y = yd;
    for (int i = 0; i < 6; ++i) {
        const double s = 1.0 + k * (x * x + y * y);
        x = xd / s;
        y = yd / s;
    }
    return cv::Point2d(centre.x + focal * x, centre.y + focal * y);
}

RingProjection RingProjection::throughLens(const cv::RotatedRect& unbentRing, const cv::Point2d& unbentCentre, double k,
                                           const cv::Point2d& bendCentre, double focal) {
    RingProjection f = fromEllipse(unbentRing, unbentCentre);
    if (!(focal > 0.0) || !std::isfinite(k)) {
        f.valid = false;
        return f;
    }
    f.lens = RadialBend{k, bendCentre, focal};
    return f;
}

cv::Point2d RingProjection::imagePoint(double angleDeg, double radius) const {
    const double t = angleDeg * kDeg;
    const cv::Vec3d h = toRectified * cv::Vec3d(1.0, radius * std::cos(t), radius * std::sin(t));
    const double u = h[1] / h[0], v = h[2] / h[0];
    return lens.bent(cv::Point2d(centre.x + a * u * cosT - b * v * sinT, centre.y + a * u * sinT + b * v * cosT));
}

void RingProjection::boardPolar(const cv::Point2d& bentPoint, double& angleDeg, double& radius) const {
    const cv::Point2d p = lens.unbent(bentPoint);
    const double dx = p.x - centre.x, dy = p.y - centre.y;
    const cv::Vec3d h = toBoard * cv::Vec3d(1.0, (dx * cosT + dy * sinT) / a, (-dx * sinT + dy * cosT) / b);
    const double x = h[1] / h[0], y = h[2] / h[0];
    radius = std::hypot(x, y);
    angleDeg = std::atan2(y, x) * 180.0 / CV_PI;
    if (angleDeg < 0) angleDeg += 360.0;
}

BoardPlane::BoardPlane(const DartboardCalibration& calibration) {
    const auto& e = calibration.ellipses;
    if (!e.hasValidDoubles || !calibration.wires.isValid || !orientation_processing::isOriented(calibration.orientation)) {
        return;
    }
    centre_ = cv::Point2d(calibration.bullCenter.x, calibration.bullCenter.y);
    // The bull of the record is a whole pixel; the refitted rings give its sub-pixel origin.
    cv::Point2d fromRings;
    if (ellipse_processing::ringCentre(e, 0.5, fromRings) && cv::norm(fromRings - centre_) <= 1.0) {
        centre_ = fromRings;
    }
    ring_ = RingProjection::fromEllipse(e.outerDoubleEllipse, centre_);
    if (!ring_.valid) return;
    rings_ = {e.innerBullEllipse, e.outerBullEllipse, e.innerTripleEllipse,
              e.outerTripleEllipse, e.innerDoubleEllipse, e.outerDoubleEllipse};

    // The wires clockwise from the one where 20 begins, unwrapped; each must turn further on.
    const int w = calibration.orientation.wedge20WireIndex;
    for (int k = 0; k < 20; ++k) {
        const cv::Point2f& end = calibration.wires.wireEndpoints[static_cast<std::size_t>((w + k) % 20)];
        double psi = 0.0, radius = 0.0;
        ring_.boardPolar(cv::Point2d(end.x, end.y), psi, radius);
        if (!(radius > 0.0)) return;
        wirePsi_[static_cast<std::size_t>(k)] = k == 0 ? psi : wrapFrom(psi, wirePsi_[0]);
        if (k > 0 && !(wirePsi_[static_cast<std::size_t>(k)] > wirePsi_[static_cast<std::size_t>(k - 1)])) return;
    }
    wirePsi_[20] = wirePsi_[0] + 360.0;
    valid_ = true;
}

int BoardPlane::ringKnots(double psiDeg, std::array<double, 7>& radius, std::array<double, 7>& mm) const {
    radius[0] = 0.0;
    mm[0] = 0.0;
    int n = 1;
    const cv::Point2d dir = ring_.imagePoint(psiDeg, 1.0) - centre_;
    for (std::size_t k = 0; k < rings_.size(); ++k) {
        double t = 0.0;
        if (!rayToEllipse(rings_[k], centre_, dir, t)) continue;
        // The image ray from the centre is a board radius: its ring-projection radius is t.
        double psi = 0.0, r = 0.0;
        ring_.boardPolar(centre_ + t * dir, psi, r);
        if (!(r > radius[static_cast<std::size_t>(n - 1)])) continue;  // a ring out of order is left out
        radius[static_cast<std::size_t>(n)] = r;
        mm[static_cast<std::size_t>(n)] = kRingEdgesMm[k];
        ++n;
    }
    if (n == 1) {  // the ray missed the outer double only by rounding: it is the projection's unit circle
        radius[1] = 1.0;
        mm[1] = kDoubleOuterMm;
        n = 2;
    }
    return n;
}

double BoardPlane::boardAngle(double psiDeg) const {
    const double psi = wrapFrom(psiDeg, wirePsi_[0]);
    std::size_t k = 0;
    while (k < 19 && psi >= wirePsi_[k + 1]) ++k;
    const double share = (psi - wirePsi_[k]) / (wirePsi_[k + 1] - wirePsi_[k]);
    return wireAngleDeg(static_cast<int>(k)) - kSectorDeg * share;
}

double BoardPlane::projectionAngle(double thetaDeg) const {
    const double steps = wrapFrom(wireAngleDeg(0) - thetaDeg, 0.0) / kSectorDeg;
    const std::size_t k = static_cast<std::size_t>(std::min(19.0, std::floor(steps)));
    return wirePsi_[k] + (steps - static_cast<double>(k)) * (wirePsi_[k + 1] - wirePsi_[k]);
}

cv::Point2f BoardPlane::toBoard(const cv::Point2f& px) const {
    if (!valid_) return cv::Point2f(0.f, 0.f);
    double psi = 0.0, r = 0.0;
    ring_.boardPolar(cv::Point2d(px.x, px.y), psi, r);
    std::array<double, 7> radius{}, mm{};
    const int n = ringKnots(psi, radius, mm);
    std::size_t k = 1;
    while (static_cast<int>(k) < n - 1 && r > radius[k]) ++k;
    // Between two ring edges, stretched linearly; beyond the last one, in proportion to it.
    const double rMm = static_cast<int>(k) < n && r <= radius[k]
                           ? mm[k - 1] + (r - radius[k - 1]) / (radius[k] - radius[k - 1]) * (mm[k] - mm[k - 1])
                           : r * mm[static_cast<std::size_t>(n - 1)] / radius[static_cast<std::size_t>(n - 1)];
    const double theta = boardAngle(psi) * kDeg;
    return cv::Point2f(static_cast<float>(rMm * std::cos(theta)), static_cast<float>(rMm * std::sin(theta)));
}

cv::Point2f BoardPlane::toImage(const cv::Point2f& boardMm) const {
    if (!valid_) return cv::Point2f(0.f, 0.f);
    const double rMm = std::hypot(boardMm.x, boardMm.y);
    const double psi = projectionAngle(std::atan2(boardMm.y, boardMm.x) / kDeg);
    std::array<double, 7> radius{}, mm{};
    const int n = ringKnots(psi, radius, mm);
    std::size_t k = 1;
    while (static_cast<int>(k) < n - 1 && rMm > mm[k]) ++k;
    const double r = static_cast<int>(k) < n && rMm <= mm[k]
                         ? radius[k - 1] + (rMm - mm[k - 1]) / (mm[k] - mm[k - 1]) * (radius[k] - radius[k - 1])
                         : rMm * radius[static_cast<std::size_t>(n - 1)] / mm[static_cast<std::size_t>(n - 1)];
    const cv::Point2d p = ring_.imagePoint(psi, r);
    return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
}

BoardCamera estimateCamera(const BoardPlane& plane, const cv::Size& picture) {
    BoardCamera camera;
    if (!plane.valid() || picture.width <= 0 || picture.height <= 0) return camera;
    // The plane's map, bends and all, summed up as one homography over the scoring area.
    std::vector<cv::Point2f> board, image;
    for (double r : {30.0, 60.0, 100.0, 135.0, 170.0}) {
        for (int k = 0; k < 24; ++k) {
            const double a = (15.0 * k + 7.5) * CV_PI / 180.0;
            const cv::Point2f mm(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)));
            board.push_back(mm);
            image.push_back(plane.toImage(mm));
        }
    }
    const cv::Mat found = cv::findHomography(board, image, 0);
    if (found.empty()) return camera;
    const cv::Matx33d h(found);
    const double cx = 0.5 * picture.width, cy = 0.5 * picture.height;
    const cv::Matx33d shift(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
    const cv::Matx33d g = shift * h;
    // The two board axes, seen through K = diag(f, f, 1), are perpendicular and equally long:
    // a / f^2 + b = 0 twice; least squares in 1 / f^2.
    const double a1 = g(0, 0) * g(0, 1) + g(1, 0) * g(1, 1), b1 = g(2, 0) * g(2, 1);
    const double a2 = g(0, 0) * g(0, 0) + g(1, 0) * g(1, 0) - g(0, 1) * g(0, 1) - g(1, 1) * g(1, 1);
    const double b2 = g(2, 0) * g(2, 0) - g(2, 1) * g(2, 1);
    const double inverseSquare = -(a1 * b1 + a2 * b2) / (a1 * a1 + a2 * a2 + 1e-300);
    // A board seen nearly head-on leaves the focal length open; any ordinary lens then serves,
    // as the board's normal points at the middle of the picture whatever it is.
    double f = inverseSquare > 0 ? 1.0 / std::sqrt(inverseSquare) : picture.width;
    if (!std::isfinite(f)) f = picture.width;
    f = std::clamp(f, 0.3 * picture.width, 6.0 * picture.width);
    const cv::Matx33d kInverse(1 / f, 0, 0, 0, 1 / f, 0, 0, 0, 1);
    const cv::Matx33d m = kInverse * g;
    const cv::Vec3d m1(m(0, 0), m(1, 0), m(2, 0)), m2(m(0, 1), m(1, 1), m(2, 1)), m3(m(0, 2), m(1, 2), m(2, 2));
    double lambda = 2.0 / (cv::norm(m1) + cv::norm(m2));
    if (m3[2] * lambda < 0) lambda = -lambda;  // the board lies in front of the camera
    cv::Vec3d r1 = m1 * lambda, r2 = m2 * lambda;
    const cv::Vec3d t = m3 * lambda;
    cv::Vec3d r3 = r1.cross(r2);
    // The nearest rotation to the three columns.
    cv::Matx33d rotation(r1[0], r2[0], r3[0], r1[1], r2[1], r3[1], r1[2], r2[2], r3[2]);
    const cv::SVD svd{cv::Mat(rotation)};
    rotation = cv::Matx33d(cv::Mat(svd.u * svd.vt));
    const cv::Vec3d centre = -(rotation.t() * t);
    // Heights count out of the face towards the cameras, whichever way the axes turned out.
    const double out = centre[2] >= 0 ? 1.0 : -1.0;
    const cv::Matx33d k(f, 0, cx, 0, f, cy, 0, 0, 1);
    cv::Matx34d extrinsic;
    for (int row = 0; row < 3; ++row) {
        extrinsic(row, 0) = rotation(row, 0);
        extrinsic(row, 1) = rotation(row, 1);
        extrinsic(row, 2) = rotation(row, 2) * out;
        extrinsic(row, 3) = t[row];
    }
    camera.projection = k * extrinsic;
    camera.homography = h;
    camera.focal_px = f;
    camera.centre = cv::Point3d(centre[0], centre[1], centre[2] * out);
    camera.valid = std::isfinite(camera.centre.x) && std::isfinite(camera.centre.z);
    return camera;
}

}  // namespace board_geometry
