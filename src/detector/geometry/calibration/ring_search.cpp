#include "ring_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "ray_fit.h"

namespace ring_search {

namespace {

using ray_fit::bilinear;
using ray_fit::ellipseOf;
using ray_fit::maximise;
using ray_fit::rayPoints;
using ray_fit::RayPoint;
using ray_fit::raysOnEllipse;
using ray_fit::rayToEllipse;
using ray_fit::Vec7;

using board_geometry::kDoubleOuterMm;
using board_geometry::kRingEdgesMm;

// The four wide rings' edges: the bull's are too close to an uncertain centre to guide a ray.
constexpr std::array<double, 4> kRayEdgesMm = {board_geometry::kTrebleInnerMm, board_geometry::kTrebleOuterMm,
                                               board_geometry::kDoubleInnerMm, board_geometry::kDoubleOuterMm};

// Chroma (Lab a*, b*), smoothed: rings differ from the sectors and the number ring in chroma on
// every board, whatever its shades and the light's brightness; lettering and sisal hardly do.
// `b` may be null where only a* (red against green) is needed.
void chroma(const cv::Mat& frame, double blurPx, cv::Mat& a, cv::Mat* b) {
    cv::Mat f, lab;
    frame.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
    cv::Mat ch[3];
    cv::split(lab, ch);
    cv::GaussianBlur(ch[1], a, cv::Size(), blurPx);
    if (b) cv::GaussianBlur(ch[2], *b, cv::Size(), blurPx);
}

// Per ray, the outer double edge whose ring edges (at their board radii, bent by perspective)
// best coincide with chroma edges of the ray's profile.
std::vector<RayPoint> rayGuesses(const cv::Mat& a, const cv::Mat& b, const cv::Point2d& c, const RingSearchParams& p) {
    std::vector<RayPoint> out;
    std::vector<float> A, B, E;
    for (int j = 0; j < p.rays; ++j) {
        const double th = 2.0 * CV_PI * j / p.rays;
        const cv::Point2d u(std::cos(th), std::sin(th));
        A.clear();
        B.clear();
        for (int s = 0;; ++s) {
            const double x = c.x + s * u.x, y = c.y + s * u.y;
            if (!(x >= 0.0 && y >= 0.0 && x < a.cols - 1 && y < a.rows - 1)) break;
            A.push_back(bilinear(a, x, y));
            B.push_back(bilinear(b, x, y));
        }
        const int n = static_cast<int>(A.size());
        if (n < p.minDoublePx + 3) continue;
        std::vector<float> raw(static_cast<std::size_t>(n), 0.f);
        for (int s = 1; s + 1 < n; ++s) raw[s] = std::hypot(A[s + 1] - A[s - 1], B[s + 1] - B[s - 1]);
        // Spread a little, so that a ring a pixel or two off the one-ray perspective model still
        // counts, and capped, so that one strong edge (the board against a coloured wall) cannot
        // outweigh four ring edges together.
        E.assign(static_cast<std::size_t>(n), 0.f);
        for (int s = 2; s + 2 < n; ++s)
            E[s] = (raw[s - 2] + 2 * raw[s - 1] + 3 * raw[s] + 2 * raw[s + 1] + raw[s + 2]) / 9.f;
        {
            std::vector<float> sorted(E);
            std::nth_element(sorted.begin(), sorted.begin() + (n * 9) / 10, sorted.end());
            const float cap = sorted[static_cast<std::size_t>((n * 9) / 10)];
            for (float& e : E) e = std::min(e, cap);
        }
        const auto at = [&](double s) {
            const int i = static_cast<int>(s);
            if (i < 0 || i + 1 >= n) return 0.f;
            const float f = static_cast<float>(s - i);
            return E[i] * (1 - f) + E[i + 1] * f;
        };
        double best = 0.0, bestS = 0.0;
        std::vector<double> atS;  // best score per outer double distance
        if (p.otherGuesses) atS.assign(static_cast<std::size_t>(std::max(0, n)), 0.0);
        // The start is a few pixels off the bull: along the ray the board's centre lies `d` out.
        for (double d = -p.startOffPx; d <= p.startOffPx + 1e-9; d += p.startOffStepPx) {
            for (int k = 0; k < p.betaSteps; ++k) {
                const double beta = p.betaSteps > 1 ? -p.maxBeta + 2.0 * p.maxBeta * k / (p.betaSteps - 1) : 0.0;
                for (double S = p.minDoublePx; S < n - 2; S += 1.0) {
                    double score = 0.0;
                    for (double mm : kRayEdgesMm) {
                        const double q = mm / kDoubleOuterMm;
                        score += at(d + (S - d) * (1.0 + beta) * q / (1.0 + beta * q));
                    }
                    if (p.otherGuesses) {
                        double& here = atS[static_cast<std::size_t>(S)];
                        here = std::max(here, score);
                    }
                    if (score > best) {
                        best = score;
                        bestS = S;
                    }
                }
            }
        }
        if (best > 0.0) out.push_back({u, bestS});
        // The ray's next best outer double, a band's width or more away: where the numbers or the
        // board's edge outscore the rings along most rays, the rings are still the runner-up.
        if (p.otherGuesses && best > 0.0) {
            const double apart = std::max(4.0, bestS * (1.0 - board_geometry::kDoubleInnerMm / kDoubleOuterMm));
            double second = 0.0, secondS = 0.0;
            for (int S = 1; S + 1 < n; ++S) {
                const double v = atS[static_cast<std::size_t>(S)];
                if (std::abs(S - bestS) < apart || v < atS[static_cast<std::size_t>(S - 1)] ||
                    v < atS[static_cast<std::size_t>(S + 1)]) {
                    continue;
                }
                if (v > second) {
                    second = v;
                    secondS = S;
                }
            }
            if (second > 0.0) out.push_back({u, secondS});
        }
    }
    return out;
}

// The outer double ellipses most rays' guesses agree on (a fixed-seed RANSAC, then a refit),
// best first: one, or with `several` up to p.maxGuesses distinct ones.
std::vector<cv::RotatedRect> consensusEllipses(const std::vector<RayPoint>& rays, const cv::Point2d& c,
                                               const RingSearchParams& p, bool several) {
    std::vector<cv::RotatedRect> found;
    if (rays.size() < 12) return found;
    const std::vector<cv::Point2f> pts = rayPoints(rays, c);
    const auto inliers = [&](const cv::RotatedRect& e, std::vector<cv::Point2f>* keep) {
        return raysOnEllipse(rays, pts, c, e, p.inlierPx, keep);
    };
    // Two models are one guess when no ray tells them apart by more than the double band's width
    // (8 of 170 mm, about 5 % of the ring's larger half-axis).
    const auto same = [](const cv::RotatedRect& x, const cv::RotatedRect& y) {
        ellipse_processing::EllipseBoundaryData dx, dy;
        dx.outerDoubleEllipse = x;
        dy.outerDoubleEllipse = y;
        const double halfAxis = 0.5 * std::max({x.size.width, x.size.height, y.size.width, y.size.height});
        return largestRingMove(dx, dy) <= 0.05 * halfAxis;
    };
    cv::RNG rng(0x7a51c);
    std::vector<std::pair<int, cv::RotatedRect>> models;  // the best model of each distinct guess
    std::vector<cv::Point2f> sample(5);
    for (int it = 0; it < 400; ++it) {
        for (auto& s : sample) s = pts[static_cast<std::size_t>(rng.uniform(0, static_cast<int>(pts.size())))];
        cv::RotatedRect e;
        try {
            e = cv::fitEllipse(sample);
        } catch (const cv::Exception&) {
            continue;
        }
        if (!(e.size.width > 2 * p.minDoublePx && e.size.height > 2 * p.minDoublePx)) continue;
        const int n = inliers(e, nullptr);
        if (!several) {
            if (models.empty()) models.emplace_back(0, e);
            if (n > models[0].first) models[0] = {n, e};
            continue;
        }
        bool merged = false;
        for (auto& m : models) {
            if (!same(m.second, e)) continue;
            if (n > m.first) m = {n, e};
            merged = true;
            break;
        }
        if (!merged && n > 0) models.emplace_back(n, e);
    }
    std::stable_sort(models.begin(), models.end(), [](const auto& l, const auto& r) { return l.first > r.first; });
    for (const auto& m : models) {
        if (m.first < p.minInlierShare * p.rays || static_cast<int>(found.size()) >= (several ? p.maxGuesses : 1)) break;
        cv::RotatedRect e = m.second;
        bool fitted = true;
        for (int pass = 0; pass < 2 && fitted; ++pass) {
            std::vector<cv::Point2f> keep;
            fitted = inliers(e, &keep) >= 6;
            if (fitted) e = cv::fitEllipse(keep);
        }
        if (!fitted) {
            if (!several) break;
            continue;
        }
        found.push_back(e);
    }
    return found;
}

// Mean chroma edge strength on the six ring edges that the outer double ellipse and the bull imply.
struct RingScore {
    cv::Mat strength;
    double operator()(const cv::RotatedRect& e, const cv::Point2d& bull) const {
        const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(e, bull);
        if (!board.valid) return -1.0;
        double sum = 0.0;
        int n = 0;
        for (double mm : kRingEdgesMm) {
            for (int i = 0; i < 120; ++i, ++n) {
                const cv::Point2d q = board.imagePoint(i * 3.0, mm / kDoubleOuterMm);
                sum += bilinear(strength, q.x, q.y);
            }
        }
        return sum / n;
    }
};

// How a ring band's chroma turns round the board: the twentieth part of a turn alternates red
// and green on every steel-tip board. `phase` and `strength` of that alternation (its tenth
// harmonic over the band's mean deviation: 4/pi for a clean square wave, near 0 for bare board).
struct Alternation {
    double phase = 0.0, strength = 0.0;
    double amplitude = 0.0;  // of the tenth harmonic, a* units
};

Alternation alternation(const cv::Mat& a, const board_geometry::RingProjection& board, double mm) {
    constexpr int kSamples = 720;
    std::array<double, kSamples> v{};
    double mean = 0.0;
    for (int i = 0; i < kSamples; ++i) {
        const cv::Point2d q = board.imagePoint(i * 360.0 / kSamples, mm / kDoubleOuterMm);
        v[i] = bilinear(a, q.x, q.y);
        mean += v[i] / kSamples;
    }
    double re = 0.0, im = 0.0, dev = 0.0;
    for (int i = 0; i < kSamples; ++i) {
        const double t = 10.0 * 2.0 * CV_PI * i / kSamples;
        re += (v[i] - mean) * std::cos(t);
        im += (v[i] - mean) * std::sin(t);
        dev += std::abs(v[i] - mean);
    }
    Alternation out;
    if (dev <= 0.0) return out;
    out.strength = 2.0 * std::hypot(re, im) / dev;
    out.amplitude = 2.0 * std::hypot(re, im) / kSamples;
    out.phase = std::atan2(im, re);
    return out;
}

// Rings put where the board has none show no red-green alternation in their bands, or not the
// same in both: the treble and the double of one sector share their colour.
bool alternateInStep(const cv::Mat& a, const board_geometry::RingProjection& board, const RingSearchParams& params,
                     double* trebleStrength, double* doubleStrength) {
    const Alternation treble = alternation(a, board, 0.5 * (board_geometry::kTrebleInnerMm + board_geometry::kTrebleOuterMm));
    const Alternation dbl = alternation(a, board, 0.5 * (board_geometry::kDoubleInnerMm + kDoubleOuterMm));
    if (trebleStrength) *trebleStrength = treble.strength;
    if (doubleStrength) *doubleStrength = dbl.strength;
    const double apart = std::abs(std::remainder(treble.phase - dbl.phase, 2.0 * CV_PI));
    // The black and cream singles alternate too, but hardly in chroma: the rings must far more.
    const double singles = std::max(alternation(a, board, 0.5 * board_geometry::kTrebleInnerMm).amplitude,
                                    alternation(a, board, 0.5 * (board_geometry::kTrebleOuterMm + board_geometry::kDoubleInnerMm)).amplitude);
    return treble.strength >= params.minAlternation && dbl.strength >= params.minAlternation &&
           apart <= params.maxPhaseApart && std::min(treble.amplitude, dbl.amplitude) >= params.minOverSingles * singles;
}

}  // namespace

bool findRingsByEdges(const cv::Mat& frame, const cv::Point2d& approxBull, ellipse_processing::EllipseBoundaryData& rings,
                      cv::Point2d& bull, const RingSearchParams& params) {
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    cv::Mat a, b;
    chroma(frame, params.blurPx, a, &b);
    const std::vector<cv::RotatedRect> guesses =
        consensusEllipses(rayGuesses(a, b, approxBull, params), approxBull, params, params.otherGuesses);
    if (guesses.empty()) return false;

    // Edge strength of the chroma, twice smoothed for the first steps of the refinement.
    RingScore fine, coarse;
    {
        cv::Mat ax, ay, bx, by;
        cv::Sobel(a, ax, CV_32F, 1, 0, 3, 0.125);
        cv::Sobel(a, ay, CV_32F, 0, 1, 3, 0.125);
        cv::Sobel(b, bx, CV_32F, 1, 0, 3, 0.125);
        cv::Sobel(b, by, CV_32F, 0, 1, 3, 0.125);
        cv::Mat g = ax.mul(ax) + ay.mul(ay) + bx.mul(bx) + by.mul(by);
        cv::sqrt(g, fine.strength);
        cv::GaussianBlur(fine.strength, coarse.strength, cv::Size(), 2.0);
    }
    const auto objective = [&](const RingScore& score) {
        return [&score, &approxBull, &params](const Vec7& v) {
            // A board seen from at least about 15 degrees above its plane, no smaller than the rays searched.
            if (!(std::min(v[2], v[3]) >= 0.25 * std::max(v[2], v[3]) && std::min(v[2], v[3]) >= 0.5 * params.minDoublePx)) return -1.0;
            const cv::Point2d c(v[5], v[6]);
            if (cv::norm(c - approxBull) > params.maxBullMovePx) return -1.0;
            return score(ellipseOf(v), c);
        };
    };
    // The guesses in turn, best borne out first: the first whose bands alternate as a board's do.
    for (const cv::RotatedRect& guess : guesses) {
        Vec7 v = {guess.center.x, guess.center.y, guess.size.width * 0.5, guess.size.height * 0.5, guess.angle,
                  approxBull.x,   approxBull.y};
        // The bull first on a grid: its rings are small, and a simplex started a few pixels off them
        // can settle on the wider rings alone.
        {
            const auto f = objective(coarse);
            double best = f(v);
            const Vec7 start = v;
            const int reach = static_cast<int>(params.maxBullMovePx);
            for (int dy = -reach; dy <= reach; dy += 2) {
                for (int dx = -reach; dx <= reach; dx += 2) {
                    Vec7 w = start;
                    w[5] += dx;
                    w[6] += dy;
                    const double y = f(w);
                    if (y > best) {
                        best = y;
                        v = w;
                    }
                }
            }
        }
        const Vec7 step = {3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0};
        v = maximise(objective(coarse), v, step, 300);
        const Vec7 small = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
        v = maximise(objective(fine), v, small, 300);

        const cv::RotatedRect outer = ellipseOf(v);
        bull = cv::Point2d(v[5], v[6]);
        const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(outer, bull);
        if (!board.valid || !alternateInStep(a, board, params, nullptr, nullptr)) continue;
        std::array<cv::RotatedRect, 6> six;
        for (std::size_t r = 0; r < 6; ++r) {
            std::vector<cv::Point2f> points;
            for (int i = 0; i < 180; ++i) {
                const cv::Point2d q = board.imagePoint(i * 2.0, kRingEdgesMm[r] / kDoubleOuterMm);
                points.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
            }
            six[r] = cv::fitEllipse(points);
        }
        rings = ellipse_processing::EllipseBoundaryData();
        rings.innerBullEllipse = six[0];
        rings.outerBullEllipse = six[1];
        rings.innerTripleEllipse = six[2];
        rings.outerTripleEllipse = six[3];
        rings.innerDoubleEllipse = six[4];
        rings.outerDoubleEllipse = six[5];
        rings.hasValidDoubles = true;
        rings.hasValidTriples = true;
        rings.validOuterPoints = params.rays;
        return true;
    }
    return false;
}

bool bandsAlternate(const cv::Mat& frame, const cv::RotatedRect& outerDouble, const cv::Point2d& bull,
                    const RingSearchParams& params, double* treble, double* dbl) {
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    // Every record passes this check, each retry's too: a* only, and only round the doubles.
    const int margin = 8;
    const cv::Rect near = (outerDouble.boundingRect() + cv::Size(2 * margin, 2 * margin) - cv::Point(margin, margin)) &
                          cv::Rect(0, 0, frame.cols, frame.rows);
    if (near.area() <= 0) return false;
    const cv::Point2f offset(static_cast<float>(near.x), static_cast<float>(near.y));
    const board_geometry::RingProjection board = board_geometry::RingProjection::fromEllipse(
        cv::RotatedRect(outerDouble.center - offset, outerDouble.size, outerDouble.angle),
        bull - cv::Point2d(offset.x, offset.y));
    if (!board.valid) return false;
    cv::Mat a;
    chroma(frame(near), params.blurPx, a, nullptr);
    return alternateInStep(a, board, params, treble, dbl);
}

namespace {

// How far the lens map bends the outer double ring off the ellipse nearest it (pixels, along
// rays from that ellipse's centre); 0 without a map.
double lensBendPx(const ellipse_processing::LensMap& lens) {
    if (!lens.valid) return 0.0;
    const board_geometry::RingProjection board = board_geometry::RingProjection::throughLens(
        lens.outerDoubleUnbent, lens.centreUnbent, lens.k, lens.bendCentre, lens.focal);
    if (!board.valid) return 0.0;
    std::vector<cv::Point2f> bent;
    for (int i = 0; i < 180; ++i) {
        const cv::Point2d q = board.imagePoint(i * 2.0, 1.0);
        bent.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
    }
    const cv::RotatedRect e = cv::fitEllipse(bent);
    const cv::Point2d c(e.center.x, e.center.y);
    double worst = 0.0;
    for (const cv::Point2f& p : bent) {
        const cv::Point2d d = cv::Point2d(p) - c;
        const double r = cv::norm(d);
        if (r <= 0.0) continue;
        const double t = rayToEllipse(c, d / r, e);
        if (t >= 0.0) worst = std::max(worst, std::abs(r - t));
    }
    return worst;
}

// refitFoundRings with one set of ring-fit settings.
bool refitWith(const cv::Mat& frame, const cv::Point& bull, const ellipse_processing::EllipseParams& ellipse,
               const RingSearchParams& params, ellipse_processing::EllipseBoundaryData& rings) {
    const ellipse_processing::EllipseBoundaryData found = rings;
    const auto refit = [&](bool castOut, const ellipse_processing::EllipseBoundaryData& from,
                           ellipse_processing::EllipseBoundaryData& out, double& move) {
        ellipse_processing::EllipseParams p = ellipse;
        p.edgeCastOut = p.edgeCastOut || castOut;
        out = from;
        if (!ellipse_processing::refineRingEdges(frame, bull, p, out)) return false;
        move = largestRingMove(from, out);
        return true;
    };
    ellipse_processing::EllipseBoundaryData out, again;
    double move = 0.0, settle = 0.0;
    const bool plain = refit(false, found, out, move);
    if (plain && move <= params.maxRefitMovePx) {
        rings = out;
        return true;
    }
    const ellipse_processing::EllipseBoundaryData plainOut = out;
    const double plainMove = move;
    if (params.castOut && refit(true, found, out, move) && move <= params.castOutMaxMovePx) {
        if (move <= params.maxRefitMovePx) {
            rings = out;
            return true;
        }
        if (refit(true, out, again, settle) && settle <= params.refitSettlePx) {
            rings = again;
            return true;
        }
    }
    // Last, a refit as it is that moved the rings further than the search is off, on the cast-out
    // refit's terms: it counts when a second refit from where it went leaves them there, and its
    // ellipses can hold the rings its own lens map bends.
    if (params.plainSettles && plain && plainMove <= params.plainSettleMaxMovePx &&
        refit(false, plainOut, again, settle) && settle <= params.refitSettlePx &&
        lensBendPx(again.lens) <= params.plainSettleMaxBendPx) {
        rings = again;
        return true;
    }
    return false;
}

}  // namespace

bool refitFoundRings(const cv::Mat& frame, const cv::Point& bull, const ellipse_processing::EllipseParams& ellipse,
                     const RingSearchParams& params, ellipse_processing::EllipseBoundaryData& rings) {
    const ellipse_processing::EllipseBoundaryData found = rings;
    if (refitWith(frame, bull, ellipse, params, rings)) return true;
    if (!params.bandsVouchLast || ellipse.edgeBandsVouch) return false;
    // Last, the refit that takes a view on its four band edges alone, the bull's edges missing.
    ellipse_processing::EllipseParams vouched = ellipse;
    vouched.edgeBandsVouch = true;
    rings = found;
    return refitWith(frame, bull, vouched, params, rings);
}

bool ringsStandOn(const cv::Mat& frame, const ellipse_processing::EllipseBoundaryData& rings, const cv::Point& bull,
                  const ellipse_processing::EllipseParams& ellipse, double maxMovePx) {
    ellipse_processing::EllipseBoundaryData before = rings, after = rings;
    const cv::Point2d centre = ellipse_processing::boardCentre(rings, bull);
    const cv::Point from(cvRound(centre.x), cvRound(centre.y));
    if (frame.empty() || !ellipse_processing::refineRingEdges(frame, from, ellipse, after)) return true;
    for (auto* d : {&before, &after}) {
        d->outerBullEllipse = cv::RotatedRect();
        d->innerBullEllipse = cv::RotatedRect();
    }
    return largestRingMove(before, after) <= maxMovePx;
}

double largestRingMove(const ellipse_processing::EllipseBoundaryData& found,
                       const ellipse_processing::EllipseBoundaryData& refitted) {
    const cv::RotatedRect* from[] = {&found.innerBullEllipse,   &found.outerBullEllipse,   &found.innerTripleEllipse,
                                     &found.outerTripleEllipse, &found.innerDoubleEllipse, &found.outerDoubleEllipse};
    const cv::RotatedRect* to[] = {&refitted.innerBullEllipse,   &refitted.outerBullEllipse,
                                   &refitted.innerTripleEllipse, &refitted.outerTripleEllipse,
                                   &refitted.innerDoubleEllipse, &refitted.outerDoubleEllipse};
    double largest = 0.0;
    for (int r = 0; r < 6; ++r) {
        const cv::RotatedRect& a = *from[r];
        const cv::RotatedRect& b = *to[r];
        if (!(a.size.area() > 0.f && b.size.area() > 0.f)) continue;
        const cv::Point2d c(a.center.x, a.center.y);
        for (int i = 0; i < 72; ++i) {
            const cv::Point2d u(std::cos(i * CV_PI / 36.0), std::sin(i * CV_PI / 36.0));
            const double ta = rayToEllipse(c, u, a), tb = rayToEllipse(c, u, b);
            if (ta < 0.0 || tb < 0.0) return 1e9;
            largest = std::max(largest, std::abs(ta - tb));
        }
    }
    return largest;
}

}  // namespace ring_search
