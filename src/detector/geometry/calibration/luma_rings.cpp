#include "luma_rings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "ray_fit.h"

namespace luma_rings {

namespace {

using ray_fit::bilinear;
using ray_fit::ellipseOf;
using ray_fit::maximise;
using ray_fit::rayPoints;
using ray_fit::RayPoint;
using ray_fit::raysOnEllipse;
using ray_fit::rayToEllipse;
using ray_fit::Vec7;

using board_geometry::kDoubleInnerMm;
using board_geometry::kDoubleOuterMm;
using board_geometry::kTrebleInnerMm;
using board_geometry::kTrebleOuterMm;

// The three edges a dark band shows across a bright sector, and which way the luminance steps
// going out from the bull: down into the treble, up out of it, down into the double. The outer
// double edge steps from a dark band to the dark number ring, seen on no board for sure.
constexpr std::array<double, 3> kEdgesMm = {kTrebleInnerMm, kTrebleOuterMm, kDoubleInnerMm};
constexpr std::array<double, 3> kEdgeSign = {-1.0, 1.0, -1.0};

// The luminance and its gradient. A line through the board's centre stays one through the bull's
// image in any view, so the gradient along the ray from the bull is the radial step exactly.
struct Luma {
    cv::Mat grey, gx, gy;
    explicit Luma(const cv::Mat& g, double blurPx) {
        cv::GaussianBlur(g, grey, cv::Size(), blurPx);
        cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 0.125);
        cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 0.125);
    }
    double radial(const cv::Point2d& q, const cv::Point2d& u) const {
        return bilinear(gx, q.x, q.y) * u.x + bilinear(gy, q.x, q.y) * u.y;
    }
};

// Per ray, the outer double distance whose three visible edges (bent by perspective) best match
// the signed radial steps of the ray's profile. Rays over black sectors find noise, which the
// consensus leaves out.
std::vector<RayPoint> rayGuesses(const Luma& l, const cv::Point2d& c, const LumaRingParams& p) {
    // The rays are independent and the search along each costly: spread over the cores.
    std::vector<RayPoint> each(static_cast<std::size_t>(std::max(0, p.rays)));
    cv::parallel_for_(cv::Range(0, p.rays), [&](const cv::Range& range) {
        std::vector<float> raw, D;
        for (int j = range.start; j < range.end; ++j) {
            const double th = 2.0 * CV_PI * j / p.rays;
            const cv::Point2d u(std::cos(th), std::sin(th));
            raw.clear();
            for (int s = 0;; ++s) {
                const cv::Point2d q = c + s * u;
                if (!(q.x >= 0.0 && q.y >= 0.0 && q.x < l.gx.cols - 1 && q.y < l.gx.rows - 1)) break;
                raw.push_back(static_cast<float>(l.radial(q, u)));
            }
            const int n = static_cast<int>(raw.size());
            if (n < p.minDoublePx + 3) continue;
            // Spread a little (a ring a pixel off the one-ray model still counts) and capped (the
            // board's own rim cannot outweigh the three edges together).
            D.assign(static_cast<std::size_t>(n), 0.f);
            for (int s = 2; s + 2 < n; ++s)
                D[s] = (raw[s - 2] + 2 * raw[s - 1] + 3 * raw[s] + 2 * raw[s + 1] + raw[s + 2]) / 9.f;
            {
                std::vector<float> mag(static_cast<std::size_t>(n));
                for (int s = 0; s < n; ++s) mag[s] = std::abs(D[s]);
                std::nth_element(mag.begin(), mag.begin() + (n * 9) / 10, mag.end());
                const float cap = mag[static_cast<std::size_t>((n * 9) / 10)];
                for (float& d : D) d = std::max(-cap, std::min(cap, d));
            }
            const auto at = [&](double s) {
                const int i = static_cast<int>(s);
                if (i < 0 || i + 1 >= n) return 0.f;
                const float f = static_cast<float>(s - i);
                return D[i] * (1 - f) + D[i + 1] * f;
            };
            double best = 0.0, bestS = 0.0;
            for (double d = -p.startOffPx; d <= p.startOffPx + 1e-9; d += p.startOffStepPx) {
                for (int k = 0; k < p.betaSteps; ++k) {
                    const double beta = p.betaSteps > 1 ? -p.maxBeta + 2.0 * p.maxBeta * k / (p.betaSteps - 1) : 0.0;
                    for (double S = p.minDoublePx; S < n - 2; S += 1.0) {
                        double score = 0.0;
                        for (std::size_t e = 0; e < kEdgesMm.size(); ++e) {
                            const double q = kEdgesMm[e] / kDoubleOuterMm;
                            score += kEdgeSign[e] * at(d + (S - d) * (1.0 + beta) * q / (1.0 + beta * q));
                        }
                        if (score > best) {
                            best = score;
                            bestS = S;
                        }
                    }
                }
            }
            if (best > 0.0) each[static_cast<std::size_t>(j)] = {u, bestS};
        }
    });
    std::vector<RayPoint> out;
    for (const RayPoint& r : each)
        if (r.s > 0.0) out.push_back(r);
    return out;
}

// The outer double ellipse most rays' guesses agree on (a fixed-seed RANSAC, then a refit).
bool consensusEllipse(const std::vector<RayPoint>& rays, const cv::Point2d& c, const LumaRingParams& p,
                      cv::RotatedRect& out) {
    if (rays.size() < 12) return false;
    const std::vector<cv::Point2f> pts = rayPoints(rays, c);
    const auto inliers = [&](const cv::RotatedRect& e, std::vector<cv::Point2f>* keep) {
        return raysOnEllipse(rays, pts, c, e, p.inlierPx, keep);
    };
    cv::RNG rng(0x1a3d);
    int best = 0;
    cv::RotatedRect bestE;
    std::vector<cv::Point2f> sample(5);
    for (int it = 0; it < 600; ++it) {
        for (auto& s : sample) s = pts[static_cast<std::size_t>(rng.uniform(0, static_cast<int>(pts.size())))];
        cv::RotatedRect e;
        try {
            e = cv::fitEllipse(sample);
        } catch (const cv::Exception&) {
            continue;
        }
        if (!(e.size.width > 2 * p.minDoublePx && e.size.height > 2 * p.minDoublePx)) continue;
        if (rayToEllipse(c, {1.0, 0.0}, e) < 0.0) continue;  // the bull must lie inside
        const int n = inliers(e, nullptr);
        if (n > best) {
            best = n;
            bestE = e;
        }
    }
    if (best < p.minInlierShare * p.rays) return false;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<cv::Point2f> keep;
        if (inliers(bestE, &keep) < 6) return false;
        bestE = cv::fitEllipse(keep);
    }
    out = bestE;
    return true;
}

// Mean signed radial step on the three visible edges of the board that `v` maps: black sectors
// add nothing on average, the bright sectors' bands add where the edges are.
double boardScore(const Luma& l, const Vec7& v, const cv::Point2d& approxBull, const LumaRingParams& p) {
    if (!(std::min(v[2], v[3]) >= 0.25 * std::max(v[2], v[3]) && std::min(v[2], v[3]) >= 0.5 * p.minDoublePx)) return -1e9;
    const cv::Point2d c(v[5], v[6]);
    if (cv::norm(c - approxBull) > p.maxBullMovePx) return -1e9;
    const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(ellipseOf(v), c);
    if (!board.valid) return -1e9;
    double sum = 0.0;
    int n = 0;
    for (std::size_t e = 0; e < kEdgesMm.size(); ++e) {
        for (int i = 0; i < 360; ++i, ++n) {
            const cv::Point2d q = board.imagePoint(i * 1.0, kEdgesMm[e] / kDoubleOuterMm);
            const double r = cv::norm(q - c);
            if (r <= 0.0) continue;
            sum += kEdgeSign[e] * l.radial(q, (q - c) / r);
        }
    }
    return sum / std::max(1, n);
}

double percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0.0;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(share * (v.size() - 1)));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

bool findDarkRings(const cv::Mat& frame, const cv::Point2d& approxBull, ellipse_processing::EllipseBoundaryData& rings,
                   cv::Point2d& bull, const LumaRingParams& params, bool* darkBoard) {
    if (darkBoard) *darkBoard = false;
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    cv::Mat g;
    cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
    g.convertTo(g, CV_32F);
    const Luma fine(g, params.blurPx), coarse(g, 2.0 * params.blurPx + 1.0);

    cv::RotatedRect guess;
    if (!consensusEllipse(rayGuesses(fine, approxBull, params), approxBull, params, guess)) return false;
    Vec7 v = {guess.center.x, guess.center.y, guess.size.width * 0.5, guess.size.height * 0.5, guess.angle,
              approxBull.x,   approxBull.y};
    const auto objective = [&](const Luma& l) {
        return [&l, &approxBull, &params](const Vec7& w) { return boardScore(l, w, approxBull, params); };
    };
    v = maximise(objective(coarse), v, {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0}, 300);
    v = maximise(objective(fine), v, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 300);
    cv::Point2d centre(v[5], v[6]);
    const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(ellipseOf(v), centre);
    if (!board.valid) return false;

    // Which directions cross bright sectors: the singles' luminance round the board, split at
    // the middle of its range. A board shows twenty sectors, bright and dark in turn.
    const int N = params.refitDirections;
    std::vector<double> bright(static_cast<std::size_t>(N), 0.0);
    for (int k = 0; k < N; ++k) {
        const double a = 360.0 * k / N;
        double sum = 0.0;
        for (double mm : {40.0, 55.0, 70.0, 85.0, 117.0, 127.0, 137.0, 147.0}) {
            const cv::Point2d q = board.imagePoint(a, mm / kDoubleOuterMm);
            sum += bilinear(fine.grey, q.x, q.y);
        }
        bright[static_cast<std::size_t>(k)] = sum / 8.0;
    }
    // Taken about its mean over each two sectors (the light falls off across a board), the
    // profile must follow the board's twentyfold square wave: its tenth harmonic gives where the
    // bright sectors lie, and nearly every direction clear of a sector edge must agree.
    const double sectorDirs = N / 20.0;
    const int period = static_cast<int>(std::lround(2.0 * sectorDirs));
    std::vector<double> about(static_cast<std::size_t>(N));
    double re = 0.0, im = 0.0;
    for (int k = 0; k < N; ++k) {
        double sum = 0.0;
        for (int i = -period / 2; i < period - period / 2; ++i) sum += bright[static_cast<std::size_t>((k + i + N) % N)];
        about[static_cast<std::size_t>(k)] = bright[static_cast<std::size_t>(k)] - sum / period;
        const double t = 10.0 * 2.0 * CV_PI * k / N;
        re += about[static_cast<std::size_t>(k)] * std::cos(t);
        im += about[static_cast<std::size_t>(k)] * std::sin(t);
    }
    const double phase = std::atan2(im, re);
    std::vector<int> isBright(static_cast<std::size_t>(N));
    int clear = 0, agree = 0;
    for (int k = 0; k < N; ++k) {
        const double wave = std::cos(10.0 * 2.0 * CV_PI * k / N - phase);
        isBright[static_cast<std::size_t>(k)] = wave > 0.0;
        if (std::abs(wave) < params.sectorEdgeWave) continue;
        ++clear;
        agree += (about[static_cast<std::size_t>(k)] > 0.0) == (wave > 0.0);
    }
    if (clear == 0 || agree < params.minSectorAgreement * clear) return false;
    // A board is there, its sectors where the fit put them; its bands dark where it put them too.
    if (darkBoard) *darkBoard = bandsDarkAcrossBrightSectors(frame, ellipseOf(v), centre, params);
    struct Run {
        int first, length;
        bool bright;
    };
    std::vector<Run> runs;
    {
        int start = 0;
        while (isBright[static_cast<std::size_t>(start)] == isBright[static_cast<std::size_t>((start + N - 1) % N)]) ++start;
        for (int i = 0; i < N;) {
            const int k = (start + i) % N;
            int len = 1;
            while (i + len < N && isBright[static_cast<std::size_t>((start + i + len) % N)] == isBright[static_cast<std::size_t>(k)]) ++len;
            runs.push_back({k, len, isBright[static_cast<std::size_t>(k)] != 0});
            i += len;
        }
    }

    // Each visible edge at sub-pixel along every bright direction, near where the board fit put it.
    std::array<std::vector<cv::Point2f>, 3> points;
    std::array<std::vector<int>, 3> pointDir;
    std::array<cv::RotatedRect, 3> fitted;
    for (std::size_t e = 0; e < kEdgesMm.size(); ++e) {
        std::vector<double> value(static_cast<std::size_t>(N), -1.0), at(static_cast<std::size_t>(N), 0.0);
        std::vector<cv::Point2d> dir(static_cast<std::size_t>(N));
        std::vector<double> strengths;
        for (int k = 0; k < N; ++k) {
            if (!isBright[static_cast<std::size_t>(k)]) continue;
            const cv::Point2d q0 = board.imagePoint(360.0 * k / N, kEdgesMm[e] / kDoubleOuterMm);
            const double t0 = cv::norm(q0 - centre);
            if (t0 <= params.edgeSearchPx + 2.0) continue;
            const cv::Point2d u = (q0 - centre) / t0;
            constexpr double kStep = 0.25;
            const int m = static_cast<int>(params.edgeSearchPx / kStep);
            std::vector<double> f(static_cast<std::size_t>(2 * m + 1));
            for (int i = -m; i <= m; ++i) f[static_cast<std::size_t>(i + m)] = kEdgeSign[e] * fine.radial(centre + (t0 + i * kStep) * u, u);
            const int best = static_cast<int>(std::max_element(f.begin(), f.end()) - f.begin());
            if (best == 0 || best == 2 * m || f[static_cast<std::size_t>(best)] <= 0.0) continue;
            const double y0 = f[static_cast<std::size_t>(best - 1)], y1 = f[static_cast<std::size_t>(best)], y2 = f[static_cast<std::size_t>(best + 1)];
            const double den = y0 - 2.0 * y1 + y2;
            const double off = den < 0.0 ? std::max(-0.5, std::min(0.5, 0.5 * (y0 - y2) / den)) : 0.0;
            value[static_cast<std::size_t>(k)] = y1;
            at[static_cast<std::size_t>(k)] = t0 + (best - m + off) * kStep;
            dir[static_cast<std::size_t>(k)] = u;
            strengths.push_back(y1);
        }
        // An edge counts where its step is a fair share of the typical step of that edge: the
        // band's contrast varies with the light round the board, not by a factor of four.
        const double weakest = 0.25 * percentile(strengths, 0.5);
        std::vector<int> kept;
        for (int k = 0; k < N; ++k)
            if (value[static_cast<std::size_t>(k)] > weakest && weakest > 0.0) kept.push_back(k);
        if (kept.size() < 20) return false;
        cv::RotatedRect ell;
        for (int round = 0; round < 3; ++round) {
            std::vector<cv::Point2f> pts;
            std::vector<int> dirs;
            for (int k : kept) {
                const cv::Point2d& u = dir[static_cast<std::size_t>(k)];
                const double t = at[static_cast<std::size_t>(k)];
                if (round > 0) {
                    const double r = rayToEllipse(centre, u, ell);
                    if (r < 0.0 || std::abs(r - t) > (round == 1 ? 2.0 * params.edgeResidualPx : params.edgeResidualPx)) continue;
                }
                pts.emplace_back(static_cast<float>(centre.x + t * u.x), static_cast<float>(centre.y + t * u.y));
                dirs.push_back(k);
            }
            if (pts.size() < 20) return false;
            ell = cv::fitEllipse(pts);
            points[e] = pts;
            pointDir[e] = dirs;
        }
        fitted[e] = ell;
    }

    // The twenty sectors agree: every bright one but the odd one bears out every edge along
    // most of its middle (its first and last degrees hold the wire and its shadow).
    std::array<int, 3> missing{};
    for (const Run& r : runs) {
        if (!r.bright) continue;
        const int margin = std::max(1, static_cast<int>(std::lround(0.15 * sectorDirs)));
        const int middle = r.length - 2 * margin;
        if (middle <= 0) return false;
        for (std::size_t e = 0; e < kEdgesMm.size(); ++e) {
            int found = 0;
            for (int k : pointDir[e]) {
                const int i = ((k - r.first) % N + N) % N;
                if (i >= margin && i < r.length - margin) ++found;
            }
            if (found < params.sectorShare * middle) ++missing[e];
        }
    }
    for (int m : missing)
        if (m > params.maxSectorsMissing) return false;

    // The refitted rings must share the board fit's centre: one board, not three loose rings.
    cv::Point2d c1, c2;
    if (!ellipse_processing::concentricCentre(fitted[2], fitted[0], c1) ||
        !ellipse_processing::concentricCentre(fitted[2], fitted[1], c2) ||
        cv::norm(c1 - centre) > params.centreAgreementPx || cv::norm(c2 - centre) > params.centreAgreementPx) {
        return false;
    }
    // How far the wires moved each edge off its band (outwards from the band, millimetres; the
    // same on every edge, since every ring edge carries a wire): as far as makes the treble
    // edges' ellipses fit the inner double's concentric rings best.
    double widened = 0.0;
    if (params.wireWidening) {
        const auto misfit = [&](double w) {
            const cv::RotatedRect in = ellipse_processing::concentricRing(fitted[2], kDoubleInnerMm - w, kTrebleInnerMm - w, centre);
            const cv::RotatedRect out = ellipse_processing::concentricRing(fitted[2], kDoubleInnerMm - w, kTrebleOuterMm + w, centre);
            double sum = 0.0;
            for (int k = 0; k < 180; ++k) {
                const double t = CV_PI * k / 90.0;
                const cv::Point2d u(std::cos(t), std::sin(t));
                const double a0 = rayToEllipse(centre, u, fitted[0]), a1 = rayToEllipse(centre, u, fitted[1]);
                const double p0 = rayToEllipse(centre, u, in), p1 = rayToEllipse(centre, u, out);
                if (a0 < 0.0 || a1 < 0.0 || p0 < 0.0 || p1 < 0.0) return 1e18;
                sum += (a0 - p0) * (a0 - p0) + (a1 - p1) * (a1 - p1);
            }
            return sum;
        };
        double best = misfit(0.0);
        for (double w = -params.maxWideningMm; w <= params.maxWideningMm + 1e-9; w += 0.05) {
            const double m = misfit(w);
            if (m < best) {
                best = m;
                widened = w;
            }
        }
        // At the end of its range the fit explains the bands by something else than wires.
        if (std::abs(widened) >= params.maxWideningMm - 0.05) return false;
    }
    const double reference = kDoubleInnerMm - widened;
    std::array<cv::RotatedRect, 4> edges;  // T-in, T-out, D-in, D-out
    const std::array<double, 4> edgeMm = {kTrebleInnerMm, kTrebleOuterMm, kDoubleInnerMm, kDoubleOuterMm};
    for (std::size_t e = 0; e < edges.size(); ++e) edges[e] = ellipse_processing::concentricRing(fitted[2], reference, edgeMm[e], centre);
    // The ring wires themselves, bright lines on the dark bands' edges: across the black
    // sectors on every edge, and all round on the outer double, where the band meets the dark
    // number ring without a step. Where enough of a wire shows, its line is the edge.
    bool fromOuterWire = false;
    if (params.ringWires) {
        for (std::size_t e = 0; e < edges.size(); ++e) {
            std::vector<int> dirs;
            for (const Run& r : runs) {
                if (r.bright && e + 1 < edges.size()) continue;
                const int margin = std::max(1, static_cast<int>(std::lround(0.15 * sectorDirs)));
                for (int i = margin; i < r.length - margin; ++i) dirs.push_back((r.first + i) % N);
            }
            std::vector<cv::Point2f> pts;
            std::vector<double> contrast;
            for (int k : dirs) {
                const double th = 2.0 * CV_PI * k / N;
                const cv::Point2d u(std::cos(th), std::sin(th));
                const double t0 = rayToEllipse(centre, u, edges[e]);
                if (t0 <= params.wireSearchPx + params.wireSidePx) continue;
                constexpr double kStep = 0.25;
                const int m = static_cast<int>(params.wireSearchPx / kStep);
                std::vector<double> f(static_cast<std::size_t>(2 * m + 1));
                for (int i = -m; i <= m; ++i) {
                    const cv::Point2d q = centre + (t0 + i * kStep) * u;
                    f[static_cast<std::size_t>(i + m)] = bilinear(fine.grey, q.x, q.y);
                }
                const int best = static_cast<int>(std::max_element(f.begin(), f.end()) - f.begin());
                if (best == 0 || best == 2 * m) continue;
                const double y0 = f[static_cast<std::size_t>(best - 1)], y1 = f[static_cast<std::size_t>(best)], y2 = f[static_cast<std::size_t>(best + 1)];
                const double den = y0 - 2.0 * y1 + y2;
                const double off = den < 0.0 ? std::max(-0.5, std::min(0.5, 0.5 * (y0 - y2) / den)) : 0.0;
                const double t = t0 + (best - m + off) * kStep;
                const cv::Point2d in = centre + (t - params.wireSidePx) * u, out = centre + (t + params.wireSidePx) * u;
                const double c = y1 - std::max(bilinear(fine.grey, in.x, in.y), bilinear(fine.grey, out.x, out.y));
                if (c <= 0.0) continue;
                pts.emplace_back(static_cast<float>(centre.x + t * u.x), static_cast<float>(centre.y + t * u.y));
                contrast.push_back(c);
            }
            if (pts.size() < params.wireMinShare * static_cast<double>(dirs.size()) || pts.size() < 20) continue;
            // A wire stands out of its band as much all round as the light allows, not by a
            // quarter of its typical contrast: weaker peaks are the sisal's grain.
            const double weakest = 0.25 * percentile(contrast, 0.5);
            std::vector<cv::Point2f> kept;
            for (std::size_t i = 0; i < pts.size(); ++i)
                if (contrast[i] >= weakest) kept.push_back(pts[i]);
            if (kept.size() < params.wireMinShare * static_cast<double>(dirs.size()) || kept.size() < 20) continue;
            cv::RotatedRect ell = cv::fitEllipse(kept);
            for (int round = 0; round < 2; ++round) {
                std::vector<cv::Point2f> near;
                for (const cv::Point2f& q : kept) {
                    const cv::Point2d d = cv::Point2d(q) - centre;
                    const double r = cv::norm(d);
                    const double on = r > 0.0 ? rayToEllipse(centre, d / r, ell) : -1.0;
                    if (on > 0.0 && std::abs(on - r) <= params.edgeResidualPx) near.push_back(q);
                }
                if (near.size() < params.wireMinShare * static_cast<double>(dirs.size()) || near.size() < 20) break;
                ell = cv::fitEllipse(near);
            }
            cv::Point2d c;
            // Shares its centre with the ring furthest from it of those the steps gave (two rings
            // close together tell their centre badly).
            const bool cc = ellipse_processing::concentricCentre(e >= 2 ? fitted[0] : fitted[2], ell, c);
            if (!cc || cv::norm(c - centre) > params.centreAgreementPx) continue;
            // The wire must bear out the edge it was looked for at, not the one beside it.
            const double moved = std::abs(rayToEllipse(centre, {1.0, 0.0}, ell) - rayToEllipse(centre, {1.0, 0.0}, edges[e]));
            if (moved > params.wireSearchPx) continue;
            edges[e] = ell;
            fromOuterWire = fromOuterWire || e + 1 == edges.size();
        }
        // The inner double's step lies beside its wire; the outer double's wire, eight
        // millimetres out, places it better where it shows all round.
        if (fromOuterWire) edges[2] = ellipse_processing::concentricRing(edges[3], kDoubleOuterMm, kDoubleInnerMm, centre);
    }
    const auto ring = [&](double mm) { return ellipse_processing::concentricRing(edges[2], kDoubleInnerMm, mm, centre); };
    bull = centre;
    rings = ellipse_processing::EllipseBoundaryData();
    rings.innerTripleEllipse = edges[0];
    rings.outerTripleEllipse = edges[1];
    rings.innerDoubleEllipse = edges[2];
    rings.outerDoubleEllipse = edges[3];
    rings.outerBullEllipse = ring(board_geometry::kOuterBullMm);
    rings.innerBullEllipse = ring(board_geometry::kInnerBullMm);
    if (!(rings.outerDoubleEllipse.size.area() > 0.f && rings.innerBullEllipse.size.area() > 0.f)) return false;
    rings.hasValidDoubles = true;
    rings.hasValidTriples = true;
    rings.triplesRefitted = true;
    rings.validOuterPoints = static_cast<int>(points[2].size());
    rings.validInnerPoints = static_cast<int>(points[2].size());
    return true;
}

bool bandsDarkAcrossBrightSectors(const cv::Mat& frame, const cv::RotatedRect& outerDouble, const cv::Point2d& bull,
                                  const LumaRingParams& params) {
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(outerDouble, bull);
    if (!board.valid) return false;
    cv::Mat g;
    cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
    g.convertTo(g, CV_32F);
    cv::GaussianBlur(g, g, cv::Size(), params.blurPx);
    const auto meanAt = [&](double angle, std::initializer_list<double> mms) {
        double sum = 0.0;
        for (double mm : mms) {
            const cv::Point2d q = board.imagePoint(angle, mm / kDoubleOuterMm);
            sum += bilinear(g, q.x, q.y);
        }
        return sum / static_cast<double>(mms.size());
    };
    // The singles either side of each band, and each band across its width (short of its
    // edges by a millimetre and a half: the wires and the blur).
    constexpr int kDirs = 360;
    std::vector<double> singles(kDirs), treble(kDirs), dbl(kDirs);
    for (int k = 0; k < kDirs; ++k) {
        const double a = 360.0 * k / kDirs;
        singles[static_cast<std::size_t>(k)] = meanAt(a, {60.0, 80.0, 92.0, 115.0, 135.0, 155.0});
        treble[static_cast<std::size_t>(k)] = std::max(meanAt(a, {kTrebleInnerMm + 1.5, 0.5 * (kTrebleInnerMm + kTrebleOuterMm)}),
                                                       meanAt(a, {kTrebleOuterMm - 1.5, 0.5 * (kTrebleInnerMm + kTrebleOuterMm)}));
        dbl[static_cast<std::size_t>(k)] = std::max(meanAt(a, {kDoubleInnerMm + 1.5, 0.5 * (kDoubleInnerMm + kDoubleOuterMm)}),
                                                    meanAt(a, {kDoubleOuterMm - 1.5, 0.5 * (kDoubleInnerMm + kDoubleOuterMm)}));
    }
    // Bright and dark sectors: the top and bottom fifth of the singles round the board.
    const double dark = percentile(singles, 0.2), light = percentile(singles, 0.8);
    if (light - dark < params.minSinglesContrast) return false;
    const double level = 0.5 * (dark + light);
    for (const std::vector<double>* band : {&treble, &dbl}) {
        std::vector<double> over;
        for (int k = 0; k < kDirs; ++k)
            if (singles[static_cast<std::size_t>(k)] > level) over.push_back((*band)[static_cast<std::size_t>(k)]);
        if (over.size() < kDirs / 4) return false;
        if (percentile(over, 0.5) > dark + params.maxBandShare * (light - dark)) return false;
    }
    return true;
}

}  // namespace luma_rings
