#include "ellipse_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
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

using board_geometry::kDoubleInnerMm;
using board_geometry::kInnerBullMm;
using board_geometry::kDoubleOuterMm;
using board_geometry::kOuterBullMm;
using board_geometry::kTrebleInnerMm;
using board_geometry::kTrebleOuterMm;

// The board plane as the fitted rings show it: board millimetres to image, and a pinhole camera
// (principal point at the frame centre) that explains that map, for where the ring wires lie.
struct BoardView {
    cv::Matx33d H;     // board (x, y, 1), mm -> image, homogeneous
    cv::Matx33d Kinv;
    double f = 0.0;
    cv::Point2d pp;
    double scale = 0.0;
    cv::Vec3d normal;  // board normal in camera coordinates, towards the camera
    bool valid = false;

    cv::Point2d image(double x, double y) const {
        const cv::Vec3d h = H * cv::Vec3d(x, y, 1.0);
        return cv::Point2d(h[0] / h[2], h[1] / h[2]);
    }
    cv::Vec3d camera(double x, double y) const { return scale * (Kinv * (H * cv::Vec3d(x, y, 1.0))); }
    cv::Point2d project(const cv::Vec3d& X) const {
        return cv::Point2d(pp.x + f * X[0] / X[2], pp.y + f * X[1] / X[2]);
    }
};

BoardView viewFromRing(const cv::RotatedRect& ring, double ringMm, const cv::Point& bull, const cv::Size& frameSize) {
    BoardView view;
    const board_geometry::RingProjection board =
        board_geometry::RingProjection::fromEllipse(ring, cv::Point2d(bull.x, bull.y));
    if (!board.valid) return view;
    // The ring projection works on (1, x, y) in ring radii; bring it to (x, y, 1) in millimetres.
    const cv::Matx33d toFirst(0, 0, 1, 1, 0, 0, 0, 1, 0);
    const cv::Matx33d toLast(0, 1, 0, 0, 0, 1, 1, 0, 0);
    const cv::Matx33d axes(board.a * board.cosT, -board.b * board.sinT, board.centre.x,
                           board.a * board.sinT, board.b * board.cosT, board.centre.y, 0, 0, 1);
    const cv::Matx33d mm(1.0 / ringMm, 0, 0, 0, 1.0 / ringMm, 0, 0, 0, 1);
    view.H = axes * toLast * board.toRectified * toFirst * mm;
    view.pp = cv::Point2d(frameSize.width * 0.5, frameSize.height * 0.5);

    // Focal length from the two in-plane axes being orthogonal and equally long.
    const cv::Vec3d h1(view.H(0, 0), view.H(1, 0), view.H(2, 0)), h2(view.H(0, 1), view.H(1, 1), view.H(2, 1));
    const double a1 = h1[0] - view.pp.x * h1[2], b1 = h1[1] - view.pp.y * h1[2], c1 = h1[2];
    const double a2 = h2[0] - view.pp.x * h2[2], b2 = h2[1] - view.pp.y * h2[2], c2 = h2[2];
    const double A1 = a1 * a2 + b1 * b2, B1 = c1 * c2;
    const double A2 = a1 * a1 + b1 * b1 - a2 * a2 - b2 * b2, B2 = c1 * c1 - c2 * c2;
    const double den = A1 * A1 + A2 * A2;
    const double omega = den > 0.0 ? -(A1 * B1 + A2 * B2) / den : 0.0;
    double f = omega > 0.0 ? 1.0 / std::sqrt(omega) : 0.0;
    // A nearly frontal view leaves the focal length open; a common webcam's then does.
    if (!(f > 0.3 * frameSize.width && f < 4.0 * frameSize.width)) f = 0.7 * frameSize.width;
    view.f = f;
    view.Kinv = cv::Matx33d(1.0 / f, 0, -view.pp.x / f, 0, 1.0 / f, -view.pp.y / f, 0, 0, 1);

    const cv::Vec3d k1 = view.Kinv * h1, k2 = view.Kinv * h2;
    const cv::Vec3d k3 = view.Kinv * cv::Vec3d(view.H(0, 2), view.H(1, 2), view.H(2, 2));
    const double len = cv::norm(k1) + cv::norm(k2);
    if (!(len > 0.0)) return view;
    view.scale = 2.0 / len;
    if (k3[2] * view.scale < 0.0) view.scale = -view.scale;
    view.normal = cv::normalize(k1.cross(k2));
    if (view.normal.dot(view.camera(0.0, 0.0)) > 0.0) view.normal = -view.normal;
    view.valid = true;
    return view;
}

// How coloured each pixel of a part of the frame is (red or green against black, cream and
// silver wire), and how red; `offset` is the part's top-left corner in the frame.
struct ColourSignals {
    cv::Mat colourful, red;  // 32-bit float
    cv::Point offset;
};

// Per channel gains (B, G, R) that make the board's cream grey: the brighter half of the
// singles, sampled round the board, is cream on every board (the other half is black). Gains of
// one when the view is invalid or the samples are too few or too dark to tell.
cv::Vec3f creamGains(const cv::Mat& frame, const BoardView& view) {
    const cv::Vec3f none(1.f, 1.f, 1.f);
    if (!view.valid) return none;
    std::vector<cv::Vec3f> samples;
    // The middles of the inner and the outer singles, clear of every ring and wire circle.
    for (double mm : {0.5 * (kOuterBullMm + kTrebleInnerMm), 0.5 * (kTrebleOuterMm + kDoubleInnerMm)}) {
        for (int i = 0; i < 720; ++i) {
            const double th = i * CV_PI / 360.0;
            const cv::Point2d p = view.image(mm * std::cos(th), mm * std::sin(th));
            const int x = cvRound(p.x), y = cvRound(p.y);
            if (x < 0 || y < 0 || x >= frame.cols || y >= frame.rows) continue;
            const cv::Vec3b& px = frame.at<cv::Vec3b>(y, x);
            samples.emplace_back(px[0], px[1], px[2]);
        }
    }
    if (samples.size() < 200) return none;
    const auto sum = [](const cv::Vec3f& v) { return v[0] + v[1] + v[2]; };
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end(),
                     [&](const cv::Vec3f& l, const cv::Vec3f& r) { return sum(l) > sum(r); });
    cv::Vec3f cream(0.f, 0.f, 0.f);
    const std::size_t half = samples.size() / 2;
    for (std::size_t i = 0; i < half; ++i) cream += samples[i] / static_cast<float>(half);
    const float grey = sum(cream) / 3.f;
    // Too dark to read a cast from (noise); the gains are bounded as a white balance is.
    if (grey < 20.f) return none;
    cv::Vec3f gains;
    for (int c = 0; c < 3; ++c) gains[c] = std::min(2.f, std::max(0.5f, grey / std::max(1.f, cream[c])));
    return gains;
}

ColourSignals colourSignals(const cv::Mat& frame, const cv::Rect& area, const cv::Vec3f& gains = cv::Vec3f(1.f, 1.f, 1.f)) {
    ColourSignals out;
    const cv::Rect r = area & cv::Rect(0, 0, frame.cols, frame.rows);
    out.offset = r.tl();
    out.colourful.create(r.size(), CV_32F);
    out.red.create(r.size(), CV_32F);
    for (int y = 0; y < r.height; ++y) {
        const cv::Vec3b* px = frame.ptr<cv::Vec3b>(r.y + y) + r.x;
        float* c = out.colourful.ptr<float>(y);
        float* red = out.red.ptr<float>(y);
        for (int x = 0; x < r.width; ++x) {
            const float b = px[x][0] * gains[0], g = px[x][1] * gains[1], rr = px[x][2] * gains[2];
            const float hi = std::max(std::max(b, g), rr), lo = std::min(std::min(b, g), rr);
            // The offset keeps the noise of black sisal from looking coloured.
            c[x] = (hi - lo) / (hi + 10.f);
            red[x] = std::max(rr - std::max(b, g), 0.f) / (rr + 10.f);
        }
    }
    return out;
}

// Bilinear sample of a signal at a frame point; false outside the computed part.
bool sampleAt(const cv::Mat& img, const cv::Point& offset, const cv::Point2d& p, float& value) {
    const double px = p.x - offset.x, py = p.y - offset.y;
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= img.cols || y0 + 1 >= img.rows) return false;
    const float fx = static_cast<float>(px - x0), fy = static_cast<float>(py - y0);
    const float* r0 = img.ptr<float>(y0);
    const float* r1 = img.ptr<float>(y0 + 1);
    value = (r0[x0] * (1 - fx) + r0[x0 + 1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x0 + 1] * fx) * fy;
    return true;
}

// Distance from p to the ellipse along the line from its centre (negative inside).
double radialResidual(const cv::RotatedRect& e, const cv::Point2f& p) {
    const double t = e.angle * CV_PI / 180.0;
    const double dx = p.x - e.center.x, dy = p.y - e.center.y;
    const double u = dx * std::cos(t) + dy * std::sin(t), v = -dx * std::sin(t) + dy * std::cos(t);
    const double a = e.size.width * 0.5, b = e.size.height * 0.5;
    const double k = std::sqrt(u * u / (a * a) + v * v / (b * b));
    if (!(k > 0.0)) return 0.0;
    return std::hypot(dx, dy) * (1.0 - 1.0 / k);
}

struct EdgeSpec {
    double radiusMm;
    bool bandInside;  // the coloured band lies inside this edge
    bool redOnly;     // the band is told by redness (the bull's-eye against the green outer bull)
};

// One measured ring edge point: where the ring's edge lies along the edge normal at the
// predicted point, from the colour step next to the wire.
struct EdgeSample {
    cv::Point2d predicted;  // the edge point as the view predicts it
    cv::Point2d normal;     // unit image normal, outwards
    double shift;           // measured edge minus predicted, along the normal, px
    double towardsWire;     // +1 when the band lies inside the edge, -1 outside
};

// Sub-pixel samples of one ring edge at evenly spaced board angles (NaN shift where no clean
// step was found): the colour step of its band next to the wire, moved by the wire's projected
// half-width and height back to where the band meets the face.
std::vector<EdgeSample> ringEdgeSamples(const BoardView& view, const ColourSignals& signals, const EdgeSpec& edge,
                                        const EllipseParams& params) {
    const cv::Mat& signal = edge.redOnly ? signals.red : signals.colourful;
    const double R = edge.radiusMm, rho = params.ringWireRadiusMm, S = params.edgeSearchPx;
    const double step = 0.25;
    const int samples = static_cast<int>(std::lround(2.0 * S / step)) + 1;
    const double dir = edge.bandInside ? 1.0 : -1.0;
    std::vector<float> g(static_cast<std::size_t>(samples));
    const int n = std::max(8, params.edgeDirections);
    std::vector<EdgeSample> out(static_cast<std::size_t>(n),
                                EdgeSample{cv::Point2d(), cv::Point2d(), std::nan(""), dir});
    for (int j = 0; j < n; ++j) {
        const double th = 2.0 * CV_PI * j / n;
        const double c = std::cos(th), s = std::sin(th);
        const cv::Vec3d X0 = view.camera(R * c, R * s);
        if (!(X0[2] > 0.0)) continue;
        const cv::Point2d p0 = view.project(X0);
        const double eps = 0.5 / R;
        const cv::Point2d t = view.image(R * std::cos(th + eps), R * std::sin(th + eps)) -
                              view.image(R * std::cos(th - eps), R * std::sin(th - eps));
        const double tl = std::hypot(t.x, t.y);
        if (!(tl > 0.0)) continue;
        cv::Point2d nrm(-t.y / tl, t.x / tl);
        if (nrm.dot(view.image((R + 1.0) * c, (R + 1.0) * s) - p0) < 0.0) nrm = -nrm;
        out[static_cast<std::size_t>(j)].predicted = p0;
        out[static_cast<std::size_t>(j)].normal = nrm;

        // The wire's picture is centred on its axis, a wire radius above the face.
        const cv::Vec3d Xw = X0 + rho * view.normal;
        if (!(Xw[2] > 0.0)) continue;
        const double halfWidth = rho * view.f / Xw[2];
        const double expected = nrm.dot(view.project(Xw) - p0) - dir * halfWidth;

        bool inside = true;
        for (int k = 0; k < samples && inside; ++k) {
            const double pos = dir * (-S + k * step);
            inside = sampleAt(signal, signals.offset, p0 + pos * nrm, g[static_cast<std::size_t>(k)]);
        }
        if (!inside) continue;
        // Band level from the band side, wire level from the rest.
        const int bandEnd = static_cast<int>((S - 1.5) / step);
        int kmax = 0;
        float high = -1.f;
        for (int k = 1; k + 1 <= bandEnd; ++k) {
            const float m = (g[k - 1] + g[k] + g[k + 1]) / 3.f;
            if (m > high) {
                high = m;
                kmax = k;
            }
        }
        float low = 1e9f;
        for (int k = static_cast<int>((S - 1.0) / step); k < samples; ++k) low = std::min(low, g[k]);
        if (high - low < params.edgeMinContrast) continue;
        const float level = 0.5f * (high + low);
        int cross = -1;
        for (int k = kmax + 1; k < samples; ++k) {
            if (g[k] < level) {
                cross = k;
                break;
            }
        }
        if (cross <= 0) continue;
        const float g0 = g[static_cast<std::size_t>(cross - 1)], g1 = g[static_cast<std::size_t>(cross)];
        const double frac = g0 > g1 ? (g0 - level) / (g0 - g1) : 0.5;
        const double found = dir * (-S + (cross - 1 + frac) * step);
        out[static_cast<std::size_t>(j)].shift = found - expected;
    }
    return out;
}

// How much narrower both bands look than the wire model says, per edge, px: the difference of
// the two edges of the double and of the treble band along the same board directions.
void bandNarrowing(const std::vector<EdgeSample>& outer, const std::vector<EdgeSample>& inner,
                   std::vector<double>& collected) {
    for (std::size_t j = 0; j < outer.size() && j < inner.size(); ++j) {
        if (std::isnan(outer[j].shift) || std::isnan(inner[j].shift)) continue;
        collected.push_back(0.5 * (inner[j].shift - outer[j].shift));
    }
}

// A quarter of the double band's width as the view draws it, px (the median over the directions
// of the distance between the two edges' predicted points); zero when the view gives none.
double quarterBandPx(const std::vector<EdgeSample>& outer, const std::vector<EdgeSample>& inner) {
    std::vector<double> widths;
    for (std::size_t j = 0; j < outer.size() && j < inner.size(); ++j) {
        const bool both = (outer[j].normal.x != 0.0 || outer[j].normal.y != 0.0) &&
                          (inner[j].normal.x != 0.0 || inner[j].normal.y != 0.0);
        if (both) widths.push_back(cv::norm(outer[j].predicted - inner[j].predicted));
    }
    if (widths.empty()) return 0.0;
    std::nth_element(widths.begin(), widths.begin() + static_cast<long>(widths.size() / 2), widths.end());
    return 0.25 * widths[widths.size() / 2];
}

std::vector<cv::Point2f> edgePoints(const std::vector<EdgeSample>& samples, double narrowing) {
    std::vector<cv::Point2f> points;
    for (const EdgeSample& e : samples) {
        if (std::isnan(e.shift)) continue;
        const cv::Point2d p = e.predicted + (e.shift + e.towardsWire * narrowing) * e.normal;
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return points;
}

// Share of twelve equal turns of the ring that hold at least one measured edge point.
double coverage(const std::vector<EdgeSample>& samples) {
    if (samples.empty()) return 0.0;
    std::array<bool, 12> seen{};
    for (std::size_t j = 0; j < samples.size(); ++j) {
        if (!std::isnan(samples[j].shift)) seen[j * 12 / samples.size()] = true;
    }
    return static_cast<double>(std::count(seen.begin(), seen.end(), true)) / 12.0;
}

// The edge as the view predicts it.
cv::RotatedRect predictedEllipse(const std::vector<EdgeSample>& samples) {
    std::vector<cv::Point2f> points;
    for (const EdgeSample& e : samples) {
        if (e.normal.x != 0.0 || e.normal.y != 0.0) {
            points.emplace_back(static_cast<float>(e.predicted.x), static_cast<float>(e.predicted.y));
        }
    }
    return points.size() >= kMinFitPoints ? cv::fitEllipse(points) : cv::RotatedRect();
}

bool closeTo(const cv::RotatedRect& a, const cv::RotatedRect& b, double px) {
    if (!hasArea(a) || !hasArea(b)) return false;
    return cv::norm(a.center - b.center) <= px &&
           std::abs(std::max(a.size.width, a.size.height) - std::max(b.size.width, b.size.height)) <= 2.0 * px &&
           std::abs(std::min(a.size.width, a.size.height) - std::min(b.size.width, b.size.height)) <= 2.0 * px;
}

// Ellipse through edge points, refitted twice without the points far from it.
bool robustEllipse(const std::vector<cv::Point2f>& points, double outlierPx, cv::RotatedRect& out) {
    if (points.size() < 20) return false;
    cv::RotatedRect e = cv::fitEllipse(points);
    std::vector<cv::Point2f> kept;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> res;
        res.reserve(points.size());
        for (const cv::Point2f& p : points) res.push_back(std::abs(radialResidual(e, p)));
        std::vector<double> sorted = res;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        const double limit = std::max(outlierPx, 3.0 * sorted[sorted.size() / 2]);
        kept.clear();
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (res[i] <= limit) kept.push_back(points[i]);
        }
        if (kept.size() < std::max<std::size_t>(20, points.size() / 3)) return false;
        e = cv::fitEllipse(kept);
    }
    out = e;
    return true;
}

// All ring edges as the images of concentric circles under one projective map of the board.
// Fitted one by one, an edge seen over part of its turn (the far side's squeezed double band, a
// stretch the wires or a lamp's glare hide) bends away where it has no points; the others' edges
// fix how the view shrinks and shifts the rings from near side to far side, which every edge
// shares. The double band's two edges are held to their regulation radii (170 and 162 mm: the
// band is 8 mm wide on every board), so the map's scale rests on both and an edge the light
// shifts by a pixel carries the rings by half of it. The other edges keep radii of their own:
// held to theirs too, the trebles lost 14 cameras of 120 that their own radii keep
// (calib_measure --varied 40), as a lens's barrel shrinks the outer rings more than the inner
// ones and makers place the trebles a little differently. Robust weights (Huber at
// `outlierPx`, points beyond four times that dropped) keep a wire or a number touching a band
// from bending the map. False when too few edges or points, or when the map leaves the
// points further than `outlierPx` at the median: the single fits then stand.
//
// With `lensBend` the map also takes the lens's radial bend, one coefficient k about the frame's
// centre (a point at normalised radius r from it is imaged at r (1 + k r^2), the first term of
// every lens's distortion): a barrel of k = -0.1 bends the double ring's outline up to half a
// pixel away from any one map's ellipse on a large board, and the 8 mm band held to its radii
// then pulls both double edges half that off. The rings handed on are the ellipses nearest the
// bent rings.
bool jointRingFit(const BoardView& view, const std::vector<cv::Point2f> (&points)[6], const double (&radiusMm)[6],
                  double outlierPx, bool lensBend, cv::RotatedRect (&out)[6], LensMap* lens = nullptr) {
    struct Sample {
        cv::Vec3d x;   // image point, homogeneous
        int edge;
        double scale;  // image pixels per unit of board radius at the point, radially
    };
    // The bend about the frame's centre, with the view's focal length (a wrong one only rescales k).
    const auto lensOf = [&view](double k) { return board_geometry::RadialBend{k, view.pp, view.f}; };
    const auto unbent = [&](const cv::Vec3d& x, double k) {
        if (k == 0.0) return x;
        const cv::Point2d u = lensOf(k).unbent(cv::Point2d(x[0], x[1]));
        return cv::Vec3d(u.x, u.y, 1.0);
    };
    const double unit = radiusMm[0];
    const cv::Matx33d base = view.H * cv::Matx33d(unit, 0, 0, 0, unit, 0, 0, 0, 1);
    const cv::Matx33d baseInv = base.inv();
    std::vector<Sample> samples;
    int edgesUsed = 0;
    for (int e = 0; e < 6; ++e) {
        if (points[e].size() < 20) continue;
        ++edgesUsed;
        for (const cv::Point2f& p : points[e]) {
            const cv::Vec3d x(p.x, p.y, 1.0);
            const cv::Vec3d q = baseInv * x;
            const cv::Point2d b(q[0] / q[2], q[1] / q[2]);
            const double r = std::hypot(b.x, b.y);
            if (!(r > 1e-6)) continue;
            const double d = 1e-3;
            const cv::Vec3d i0 = base * cv::Vec3d(b.x, b.y, 1.0), i1 = base * cv::Vec3d(b.x * (1 + d), b.y * (1 + d), 1.0);
            const double px = std::hypot(i1[0] / i1[2] - i0[0] / i0[2], i1[1] / i1[2] - i0[1] / i0[2]) / (d * r);
            samples.push_back({x, e, px});
        }
    }
    if (edgesUsed < 3 || points[0].size() < 20 || samples.size() < 100) return false;

    // Parameters: the map's change D (eight entries; base * D), the radii of edges 2 to 5
    // (entries 9 to 12; entry 8, the inner double's, stays at its regulation ratio) and the lens's
    // bend (entry 13, held at zero without lensBend).
    const int nParams = lensBend ? 14 : 13;
    using Params = std::array<double, 14>;
    Params p{};
    for (int e = 1; e < 6; ++e) p[static_cast<std::size_t>(7 + e)] = radiusMm[e] / unit;
    // The double band's edges keep their regulation radii; the others' radii are parameters.
    const auto radiusOf = [&](const Params& q, int edge) {
        return edge <= 1 ? radiusMm[edge] / unit : q[static_cast<std::size_t>(7 + edge)];
    };
    const auto mapOf = [&](const Params& q) {
        const cv::Matx33d D(1 + q[0], q[1], q[2], q[3], 1 + q[4], q[5], q[6], q[7], 1);
        return cv::Matx33d(D.inv());  // base^-1 is applied first
    };
    const auto residuals = [&](const Params& q, std::vector<double>& r) {
        const cv::Matx33d toBoard = mapOf(q) * baseInv;
        r.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const cv::Vec3d b = toBoard * unbent(samples[i].x, q[13]);
            const double radius = std::hypot(b[0] / b[2], b[1] / b[2]);
            r[i] = (radius - radiusOf(q, samples[i].edge)) * samples[i].scale;
        }
    };
    std::vector<double> r, w(samples.size(), 1.0);
    for (int iteration = 0; iteration < 12; ++iteration) {
        residuals(p, r);
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double a = std::abs(r[i]);
            w[i] = a > 4.0 * outlierPx ? 0.0 : a > outlierPx ? outlierPx / a : 1.0;
        }
        cv::Mat JtJ = cv::Mat::zeros(nParams, nParams, CV_64F), Jtr = cv::Mat::zeros(nParams, 1, CV_64F);
        std::vector<std::vector<double>> J(nParams);
        for (int k = 0; k < nParams; ++k) {
            Params q = p;
            const double h = 1e-6;
            q[static_cast<std::size_t>(k)] += h;
            std::vector<double> rk;
            residuals(q, rk);
            J[static_cast<std::size_t>(k)].resize(r.size());
            for (std::size_t i = 0; i < r.size(); ++i) J[static_cast<std::size_t>(k)][i] = (rk[i] - r[i]) / h;
        }
        for (int a = 0; a < nParams; ++a) {
            const auto& Ja = J[static_cast<std::size_t>(a)];
            double g = 0.0;
            for (std::size_t i = 0; i < r.size(); ++i) g += w[i] * Ja[i] * r[i];
            Jtr.at<double>(a) = g;
            for (int b = a; b < nParams; ++b) {
                const auto& Jb = J[static_cast<std::size_t>(b)];
                double s = 0.0;
                for (std::size_t i = 0; i < r.size(); ++i) s += w[i] * Ja[i] * Jb[i];
                JtJ.at<double>(a, b) = JtJ.at<double>(b, a) = s;
            }
        }
        // The bend is held towards none: a bend of 0.05 weighs as much as one edge point a pixel
        // off. Where the board fills little of the picture the bend hardly changes the rings'
        // shape, and left free it takes up the double band's own width error instead (up to
        // k = 0.4 on the varied simulator scenes, whose lenses run from -0.12 to -0.01); from
        // 400 to 2000 the same cameras calibrated within the accuracy (calib_measure --varied 40
        // and --varied 30 --first 41), 36 and 10000 one fewer.
        if (lensBend) {
            constexpr double kBendWeight = 1.0 / (0.05 * 0.05);
            JtJ.at<double>(13, 13) += kBendWeight;
            Jtr.at<double>(13) += kBendWeight * p[13];
        }
        // A turn of the board about its centre changes no radius: the damping holds it still.
        const double damping = 1e-6 * cv::trace(JtJ)[0] / nParams;
        for (int a = 0; a < nParams; ++a) JtJ.at<double>(a, a) += damping;
        cv::Mat step;
        if (!cv::solve(JtJ, -Jtr, step, cv::DECOMP_CHOLESKY)) return false;
        double largest = 0.0;
        for (int k = 0; k < nParams; ++k) {
            p[static_cast<std::size_t>(k)] += step.at<double>(k);
            largest = std::max(largest, std::abs(step.at<double>(k)));
        }
        if (largest < 1e-7) break;
    }
    residuals(p, r);
    std::vector<double> magnitude;
    for (double v : r) magnitude.push_back(std::abs(v));
    std::nth_element(magnitude.begin(), magnitude.begin() + static_cast<long>(magnitude.size() / 2), magnitude.end());
    if (!(magnitude[magnitude.size() / 2] <= outlierPx)) return false;

    const cv::Matx33d toImage = base * mapOf(p).inv();
    for (int e = 0; e < 6; ++e) {
        if (points[e].size() < 20) continue;
        const double radius = radiusOf(p, e);
        std::vector<cv::Point2f> ring;
        for (int k = 0; k < 72; ++k) {
            const double t = k * CV_PI / 36.0;
            const cv::Vec3d i = toImage * cv::Vec3d(radius * std::cos(t), radius * std::sin(t), 1.0);
            if (!(std::abs(i[2]) > 1e-12)) return false;
            const cv::Point2d x = lensOf(p[13]).bent(cv::Point2d(i[0] / i[2], i[1] / i[2]));
            ring.emplace_back(static_cast<float>(x.x), static_cast<float>(x.y));
        }
        out[e] = cv::fitEllipse(ring);
    }
    if (lens) {
        // The unbent outer double ring lies exactly on an ellipse (radius 1 in these units).
        std::vector<cv::Point2f> ring;
        for (int k = 0; k < 72; ++k) {
            const double t = k * CV_PI / 36.0;
            const cv::Vec3d i = toImage * cv::Vec3d(std::cos(t), std::sin(t), 1.0);
            ring.emplace_back(static_cast<float>(i[0] / i[2]), static_cast<float>(i[1] / i[2]));
        }
        const cv::Vec3d c = toImage * cv::Vec3d(0.0, 0.0, 1.0);
        lens->k = p[13];
        lens->bendCentre = view.pp;
        lens->focal = view.f;
        lens->outerDoubleUnbent = cv::fitEllipse(ring);
        lens->centreUnbent = cv::Point2d(c[0] / c[2], c[1] / c[2]);
        lens->outerDoubleAsFitted = out[0];
        lens->valid = hasArea(out[0]) && std::abs(c[2]) > 1e-12;
    }
    return true;
}

}  // namespace

bool refineRingEdges(const cv::Mat& frame, const cv::Point& bullCenter, const EllipseParams& params,
                     EllipseBoundaryData& data) {
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    cv::RotatedRect reference;
    double referenceMm = 0.0;
    if (data.validInnerPoints > 0 && hasArea(data.innerDoubleEllipse)) {
        reference = data.innerDoubleEllipse;
        referenceMm = kDoubleInnerMm;
    } else if (data.hasValidDoubles && hasArea(data.outerDoubleEllipse)) {
        reference = data.outerDoubleEllipse;
        referenceMm = kDoubleOuterMm;
    } else {
        return false;
    }
    // The board's part of the frame: the outer double edge with room for a coarse reference.
    const double grow = kDoubleOuterMm / referenceMm * 1.1;
    const cv::Size2f reach(static_cast<float>(reference.size.width * grow + 40.0),
                           static_cast<float>(reference.size.height * grow + 40.0));
    const cv::Vec3f gains = params.edgeCastOut
                                ? creamGains(frame, viewFromRing(reference, referenceMm, bullCenter, frame.size()))
                                : cv::Vec3f(1.f, 1.f, 1.f);
    const ColourSignals signals =
        colourSignals(frame, cv::RotatedRect(reference.center, reach, reference.angle).boundingRect(), gains);

    const EdgeSpec edges[] = {{kDoubleOuterMm, true, false}, {kDoubleInnerMm, false, false},
                              {kTrebleOuterMm, true, false}, {kTrebleInnerMm, false, false},
                              {kOuterBullMm, true, false},   {kInnerBullMm, true, true}};
    cv::RotatedRect* targets[] = {&data.outerDoubleEllipse, &data.innerDoubleEllipse, &data.outerTripleEllipse,
                                  &data.innerTripleEllipse, &data.outerBullEllipse,   &data.innerBullEllipse};
    bool any = false;
    bool vouched = false;  // the first look counted on its four band edges alone (edgeBandsVouch)
    // The second pass looks again from the refined outer double edge.
    for (int pass = 0; pass < 2; ++pass) {
        const BoardView view = viewFromRing(reference, referenceMm, bullCenter, frame.size());
        if (!view.valid) return any;
        std::vector<EdgeSample> samples[6];
        for (int e = 0; e < 6; ++e) samples[e] = ringEdgeSamples(view, signals, edges[e], params);
        double narrowing = 0.0;
        {
            std::vector<double> pairs;
            bandNarrowing(samples[0], samples[1], pairs);
            bandNarrowing(samples[2], samples[3], pairs);
            if (pairs.size() >= 40) {
                std::nth_element(pairs.begin(), pairs.begin() + static_cast<long>(pairs.size() / 2), pairs.end());
                const double limit = params.edgeNarrowingByBand ? quarterBandPx(samples[0], samples[1]) : 0.0;
                const double most = limit > 0.0 ? limit : params.edgeMaxNarrowingPx;
                narrowing = std::max(-most, std::min(most, pairs[pairs.size() / 2]));
            }
        }
        cv::RotatedRect refined[6];
        LensMap passLens;  // this pass's joint map, where it placed the outer double edge
        std::vector<cv::Point2f> points[6];
        bool ok[6] = {false, false, false, false, false, false};
        int found = 0;
        bool fitted[6] = {false, false, false, false, false, false};
        for (int e = 0; e < 6; ++e) {
            points[e] = edgePoints(samples[e], narrowing);
            fitted[e] = coverage(samples[e]) >= params.edgeMinCoverage &&
                        robustEllipse(points[e], params.edgeOutlierPx, refined[e]);
            ok[e] = fitted[e] && closeTo(refined[e], predictedEllipse(samples[e]), params.edgeMaxMovePx);
            found += ok[e];
        }
        // An edge seen over enough of its turn but further from where this view puts it than the
        // move allows (a mask took the double band a little in, so the view is a few pixels small;
        // a lens's barrel draws the trebles out from the doubles' map) is borne out when its fit
        // lies where all the edges' colour steps, taken as one board's concentric circles, put it.
        // Without it the first look fails and the masks' rings stand, further off than the edge.
        if (params.edgeJointRescue && params.edgeJointFit && found < 6) {
            std::vector<cv::Point2f> seen[6];
            double radii[6];
            for (int e = 0; e < 6; ++e) {
                radii[e] = edges[e].radiusMm;
                seen[e] = points[e];
            }
            cv::RotatedRect joint[6];
            // The double band anchors the map's scale (the other radii are free): it must keep
            // its fitted edges, or the map explains nothing.
            const auto anchored = [&]() {
                if (!fitted[0] && !fitted[1]) return false;
                for (int e = 0; e < 2; ++e) {
                    if (fitted[e] && !closeTo(joint[e], refined[e], params.edgeMaxMovePx)) return false;
                }
                return true;
            };
            if (jointRingFit(view, seen, radii, params.edgeOutlierPx, params.edgeLensBend, joint) && anchored()) {
                for (int e = 0; e < 6; ++e) {
                    if (ok[e] || !fitted[e] || !closeTo(joint[e], refined[e], params.edgeMaxMovePx)) continue;
                    ok[e] = true;
                    ++found;
                }
            }
        }
        // Both treble edges on their own colour steps, before either is carried from the other.
        const bool treblePairSeen = ok[2] && ok[3];
        // All four band edges on their own colour steps (edgeBandsVouch), not carried.
        const bool bandsSeen = params.edgeBandsVouch && ok[0] && ok[1] && treblePairSeen;
        // A double or treble edge the picture does not bear out (a pale band beside a pale number
        // ring, a band half in glare) is carried from its band's other edge; kept as it came, it
        // stays as far off as the masks left it. The bull's edges have no such partner.
        if (params.edgeCarryPartner) {
            for (int e = 0; e < 4; ++e) {
                if (ok[e] || !ok[e ^ 1]) continue;
                refined[e] = concentricRing(refined[e ^ 1], edges[e ^ 1].radiusMm, edges[e].radiusMm, bullCenter);
                ok[e] = hasArea(refined[e]);
            }
        }
        // A view from the wrong ring finds few of the others where it expects them.
        if (pass == 0 && found < 5 && !bandsSeen) return false;
        if (pass == 0 && found < 5) vouched = true;
        if (params.edgeJointFit && ok[0]) {
            double radii[6];
            for (int e = 0; e < 6; ++e) {
                radii[e] = edges[e].radiusMm;
                if (!ok[e]) points[e].clear();  // an edge that failed takes no part in the map
            }
            cv::RotatedRect joint[6];
            LensMap lens;
            if (jointRingFit(view, points, radii, params.edgeOutlierPx, params.edgeLensBend, joint, &lens)) {
                for (int e = 0; e < 6; ++e) {
                    if (ok[e] && hasArea(joint[e]) && closeTo(joint[e], refined[e], params.edgeMaxMovePx)) refined[e] = joint[e];
                }
                // The map stands for the record only where it placed the outer double edge.
                if (ok[0] && lens.holdsFor(refined[0])) data.lens = lens;
                if (ok[0] && lens.holdsFor(refined[0])) passLens = lens;
            }
        }
        if (ok[2] || ok[3]) data.triplesRefitted = treblePairSeen;
        // A view taken on its bands alone: the bull's edges are the board's circles of their radii
        // as the joint map of the band edges (with its lens bend) images them, or without that
        // map the doubles' concentric rings about the centre the outer double and the inner
        // treble edge share (the search's or the masks' bull edges are a few pixels off there).
        if (vouched && !ok[4] && !ok[5] && ok[0]) {
            const double bullMm[] = {kOuterBullMm, kInnerBullMm};
            if (passLens.valid) {
                const board_geometry::RingProjection board = board_geometry::RingProjection::throughLens(
                    passLens.outerDoubleUnbent, passLens.centreUnbent, passLens.k, passLens.bendCentre, passLens.focal);
                for (int e = 4; e < 6 && board.valid; ++e) {
                    std::vector<cv::Point2f> circle;
                    for (int i = 0; i < 180; ++i) {
                        const cv::Point2d q = board.imagePoint(i * 2.0, bullMm[e - 4] / kDoubleOuterMm);
                        circle.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
                    }
                    refined[e] = cv::fitEllipse(circle);
                    ok[e] = hasArea(refined[e]);
                }
            } else {
                cv::Point2d centre;
                if (concentricCentre(refined[0], refined[3], centre) &&
                    cv::norm(centre - cv::Point2d(bullCenter)) <= params.bullFromRingsMaxShift) {
                    for (int e = 4; e < 6; ++e) {
                        refined[e] = concentricRing(refined[0], kDoubleOuterMm, bullMm[e - 4], centre);
                        ok[e] = hasArea(refined[e]);
                    }
                }
            }
        }
        for (int e = 0; e < 6; ++e) {
            if (!ok[e]) continue;
            *targets[e] = refined[e];
            any = true;
        }
        if (!ok[0]) break;
        reference = refined[0];
        referenceMm = kDoubleOuterMm;
    }
    return any;
}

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
    auto walk = [&](bool forward) {
        double rollingExpected = globalMedian;
        for (size_t k = 0; k < widths.size(); ++k) {
            const size_t i = forward ? k : widths.size() - 1 - k;
            const double w = widths[i];
            if (!validFlags[i] || w <= 0.0) continue;
            const bool passesOutlierTest = std::abs(w - globalMedian) <= params.ringWidthOutlierThreshold * stdDev;
            const bool passesJumpTest = std::abs(w - rollingExpected) <= params.maxRingWidthJump;
            if (passesOutlierTest && passesJumpTest) {
                finalFlags[i] = true;
                rollingExpected = kBaselineKeep * rollingExpected + kBaselineFollow * w;
            }
        }
    };
    walk(true);
    // In a steep view the ring narrows to a few pixels on the near side; one way round, the
    // baseline comes out of that side too low for the wide band after it, and half a good ring
    // is refused. The other way round accepts that half.
    if (params.widthCheckBothWays) walk(false);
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

    if (params.edges != EllipseParams::Edges::Traced && data.hasValidDoubles && data.validInnerPoints > 0) {
        const cv::RotatedRect carried = concentricRing(data.innerDoubleEllipse, kDoubleInnerMm, kDoubleOuterMm, bullCenter);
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
    if (params.edges == EllipseParams::Edges::Refined && data.hasValidDoubles && refineRingEdges(originalFrame, bullCenter, params, data)) {
        // The refit may also find a treble edge that the mask contours missed.
        data.hasValidTriples = hasArea(data.outerTripleEllipse) && hasArea(data.innerTripleEllipse);
        LOG_DEBUG("Ring edges refitted on sub-pixel colour edges");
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

namespace {

cv::Matx33d conicOf(const cv::RotatedRect& e) {
    const double t = e.angle * CV_PI / 180.0, a = e.size.width * 0.5, b = e.size.height * 0.5;
    const cv::Vec2d u(std::cos(t), std::sin(t)), v(-std::sin(t), std::cos(t));
    const cv::Matx22d M = u * u.t() * (1.0 / (a * a)) + v * v.t() * (1.0 / (b * b));
    const cv::Vec2d c(e.center.x, e.center.y);
    const cv::Vec2d Mc = M * c;
    return cv::Matx33d(M(0, 0), M(0, 1), -Mc[0], M(1, 0), M(1, 1), -Mc[1], -Mc[0], -Mc[1], c.dot(Mc) - 1.0);
}

}  // namespace

// Two concentric board circles share the centre's polar (the board's horizon): the centre's
// image is the eigenvector of C2^-1 C1 whose eigenvalue stands apart from the other two.
bool concentricCentre(const cv::RotatedRect& e1, const cv::RotatedRect& e2, cv::Point2d& centre) {
    if (!hasArea(e1) || !hasArea(e2)) return false;
    bool invertible = true;
    const cv::Matx33d c2inv = conicOf(e2).inv(cv::DECOMP_LU, &invertible);
    if (!invertible) return false;
    const cv::Matx33d m = c2inv * conicOf(e1);
    cv::Mat values, vectors;
    cv::eigenNonSymmetric(cv::Mat(m), values, vectors);
    if (values.total() != 3) return false;
    int best = -1;
    double bestGap = -1.0;
    for (int i = 0; i < 3; ++i) {
        double gap = 1e300;
        for (int j = 0; j < 3; ++j) {
            if (j != i) gap = std::min(gap, std::abs(values.at<double>(i) - values.at<double>(j)));
        }
        if (gap > bestGap) {
            bestGap = gap;
            best = i;
        }
    }
    const double w = vectors.at<double>(best, 2);
    if (std::abs(w) < 1e-12) return false;
    centre = cv::Point2d(vectors.at<double>(best, 0) / w, vectors.at<double>(best, 1) / w);
    return std::isfinite(centre.x) && std::isfinite(centre.y);
}

cv::Point2d boardCentre(const EllipseBoundaryData& data, const cv::Point& bull) {
    const cv::RotatedRect& e = data.outerBullEllipse;
    cv::Point2d c;
    if (!hasArea(e) || !concentricCentre(data.outerDoubleEllipse, e, c)) return cv::Point2d(bull.x, bull.y);
    const double t = e.angle * CV_PI / 180.0, dx = c.x - e.center.x, dy = c.y - e.center.y;
    const double u = dx * std::cos(t) + dy * std::sin(t), v = -dx * std::sin(t) + dy * std::cos(t);
    const double a = e.size.width * 0.5, b = e.size.height * 0.5;
    return u * u / (a * a) + v * v / (b * b) <= 1.0 ? c : cv::Point2d(bull.x, bull.y);
}

bool ringCentre(const EllipseBoundaryData& data, double maxDisagreement, cv::Point2d& centre) {
    // A large and a small ring pin the centre best; a second such pair must agree, or the rings
    // do not follow the board closely enough to say.
    cv::Point2d first, second;
    if (!concentricCentre(data.outerDoubleEllipse, data.outerBullEllipse, first) ||
        !concentricCentre(data.outerTripleEllipse, data.innerBullEllipse, second) ||
        cv::norm(first - second) > maxDisagreement) {
        return false;
    }
    centre = first;
    return true;
}

cv::Point refinedBull(const EllipseBoundaryData& data, const cv::Point& found, const EllipseParams& params) {
    cv::Point2d centre;
    if (params.edges == EllipseParams::Edges::Refined && data.hasValidDoubles &&
        ringCentre(data, params.bullFromRingsAgreement, centre) &&
        cv::norm(centre - cv::Point2d(found)) <= params.bullFromRingsMaxShift) {
        return cv::Point(static_cast<int>(std::lround(centre.x)), static_cast<int>(std::lround(centre.y)));
    }
    return found;
}

cv::RotatedRect concentricRing(const cv::RotatedRect& reference, double referenceRadius, double radius,
                               const cv::Point2d& bull) {
    const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(reference, bull);
    if (!board.valid || referenceRadius <= 0.0) return cv::RotatedRect();
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 180; ++i) {
        const cv::Point2d p = board.imagePoint(i * 2.0, radius / referenceRadius);
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return cv::fitEllipse(points);
}

}  // namespace ellipse_processing
