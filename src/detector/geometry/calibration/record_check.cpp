#include "record_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "ellipse_processing.h"
#include "geometry_calibration.h"

namespace record_check {

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

bool present(const cv::RotatedRect& e) { return e.size.width > 0.f && e.size.height > 0.f; }

// Board radii (mm) of 36 points round a fitted ring, read through the outer double's map.
std::vector<double> boardRadiiMm(const cv::RotatedRect& fitted, const board_geometry::RingProjection& ring) {
    std::vector<double> radii;
    const double a = fitted.size.width * 0.5, b = fitted.size.height * 0.5;
    const double th = fitted.angle * CV_PI / 180.0;
    for (int k = 0; k < 36; ++k) {
        const double t = k * 10.0 * CV_PI / 180.0;
        const cv::Point2d p(fitted.center.x + a * std::cos(t) * std::cos(th) - b * std::sin(t) * std::sin(th),
                            fitted.center.y + a * std::cos(t) * std::sin(th) + b * std::sin(t) * std::cos(th));
        double angle = 0.0, radius = 0.0;
        ring.boardPolar(p, angle, radius);
        radii.push_back(radius * board_geometry::kDoubleOuterMm);
    }
    return radii;
}

// How far (mm) those points lie from the ring's regulation radius.
std::vector<double> radiusErrorsMm(const cv::RotatedRect& fitted, const board_geometry::RingProjection& ring,
                                   double radiusMm) {
    std::vector<double> errors = boardRadiiMm(fitted, ring);
    for (double& r : errors) r = std::abs(r - radiusMm);
    return errors;
}

// Their median radius.
double medianRadiusMm(const cv::RotatedRect& fitted, const board_geometry::RingProjection& ring) {
    return median(boardRadiiMm(fitted, ring));
}

}  // namespace

Figures measure(const DartboardCalibration& record) {
    Figures f;
    const auto& e = record.ellipses;
    if (!present(e.outerDoubleEllipse)) return f;
    const board_geometry::RingProjection ring = board_geometry::RingProjection::fromEllipse(
        e.outerDoubleEllipse, cv::Point2d(record.bullCenter.x, record.bullCenter.y));
    if (!ring.valid) return f;
    const std::array<std::pair<const cv::RotatedRect*, double>, 5> rings = {{
        {&e.innerDoubleEllipse, board_geometry::kDoubleInnerMm},
        {&e.outerTripleEllipse, board_geometry::kTrebleOuterMm},
        {&e.innerTripleEllipse, board_geometry::kTrebleInnerMm},
        {&e.outerBullEllipse, board_geometry::kOuterBullMm},
        {&e.innerBullEllipse, board_geometry::kInnerBullMm},
    }};
    for (const auto& r : rings) {
        if (!present(*r.first)) continue;
        // A ring its stage did not vouch for is not used by anything downstream either.
        const bool treble = r.second == board_geometry::kTrebleOuterMm || r.second == board_geometry::kTrebleInnerMm;
        const bool bull = r.second <= board_geometry::kOuterBullMm;
        if ((treble && !e.hasValidTriples) || (bull && !e.hasValidBulls)) continue;
        const std::vector<double> errors = radiusErrorsMm(*r.first, ring, r.second);
        // The bull's edges are a few pixels and not held to their radii, so they confirm nothing.
        if (!bull) ++f.witnesses;
        const double m = median(errors);
        f.worstRingMm = std::max(f.worstRingMm, m);
        double& worstOfKind = bull ? f.worstBullMm : treble ? f.worstTrebleMm : f.worstDoubleMm;
        worstOfKind = std::max(worstOfKind, m);
        if (r.second > board_geometry::kOuterBullMm) {
            f.worstRingPointMm = std::max(f.worstRingPointMm, *std::max_element(errors.begin(), errors.end()));
        }
    }
    if (record.wires.isValid) {
        std::vector<double> angles;
        for (const cv::Point2f& end : record.wires.wireEndpoints) {
            double angle = 0.0, radius = 0.0;
            ring.boardPolar(cv::Point2d(end.x, end.y), angle, radius);
            angles.push_back(angle);
        }
        std::sort(angles.begin(), angles.end());
        for (std::size_t k = 0; k < angles.size(); ++k) {
            double gap = k + 1 < angles.size() ? angles[k + 1] - angles[k] : angles[0] + 360.0 - angles[k];
            f.worstWireDeg = std::max(f.worstWireDeg, std::abs(gap - board_geometry::kSectorDeg));
        }
    }
    f.measured = true;
    return f;
}

int repairInnerRings(DartboardCalibration& record, const CheckParams& params) {
    if (!params.enabled) return 0;
    auto& e = record.ellipses;
    if (!present(e.outerDoubleEllipse)) return 0;
    const board_geometry::RingProjection ring = board_geometry::RingProjection::fromEllipse(
        e.outerDoubleEllipse, cv::Point2d(record.bullCenter.x, record.bullCenter.y));
    if (!ring.valid) return 0;
    int replaced = 0;
    // Trebles refitted on their own colour steps stay where the picture puts their band, also
    // off their regulation radii through the doubles' map: a lens's barrel draws the doubles in
    // more than the trebles (1.8 mm at a board filling the picture, calib_measure --varied), and
    // makers place the trebles a little differently; replaced from the doubles they would be that
    // far off. Each edge is scaled about its centre so the band is its regulation 8 mm about the
    // middle of the two: an edge fitted astray (the wires' shadows, the far side of its wire) then
    // moves the band by half as much as itself. A band more than a ring wire's thickness off 8 mm
    // has an edge astray by more than a wire, and both are replaced from the doubles as before.
    bool trebleBand = false;
    if (params.trebleBandFromEdges && e.triplesRefitted && e.hasValidTriples && present(e.outerTripleEllipse) &&
        present(e.innerTripleEllipse)) {
        const double outer = medianRadiusMm(e.outerTripleEllipse, ring), inner = medianRadiusMm(e.innerTripleEllipse, ring);
        const double half = 0.5 * (board_geometry::kTrebleOuterMm - board_geometry::kTrebleInnerMm);
        if (std::abs(outer - inner - 2.0 * half) <= params.trebleBandToleranceMm) {
            const double middle = 0.5 * (outer + inner);
            const auto scaled = [](cv::RotatedRect r, double k) {
                r.size.width = static_cast<float>(r.size.width * k);
                r.size.height = static_cast<float>(r.size.height * k);
                return r;
            };
            const cv::RotatedRect o = scaled(e.outerTripleEllipse, (middle + half) / outer);
            const cv::RotatedRect i = scaled(e.innerTripleEllipse, (middle - half) / inner);
            if (present(o) && present(i)) {
                e.outerTripleEllipse = o;
                e.innerTripleEllipse = i;
                trebleBand = true;
            }
        }
    }
    // A double ring with only its outer edge found: the inner edge lies where the board puts it.
    if (!present(e.innerDoubleEllipse)) {
        e.innerDoubleEllipse = ellipse_processing::concentricRing(e.outerDoubleEllipse, board_geometry::kDoubleOuterMm,
                                                                  board_geometry::kDoubleInnerMm, record.bullCenter);
        replaced += present(e.innerDoubleEllipse) ? 1 : 0;
    }
    const std::array<std::pair<cv::RotatedRect*, double>, 4> rings = {{
        {&e.outerTripleEllipse, board_geometry::kTrebleOuterMm},
        {&e.innerTripleEllipse, board_geometry::kTrebleInnerMm},
        {&e.outerBullEllipse, board_geometry::kOuterBullMm},
        {&e.innerBullEllipse, board_geometry::kInnerBullMm},
    }};
    // The bull's edges about the board centre's sub-pixel image (a bull far from it was refused
    // or moved before: bullDisagrees, refinedBull).
    const cv::Point2d centre = params.bullRingsSubPixel && e.hasValidBulls
                                   ? ellipse_processing::boardCentre(e, record.bullCenter)
                                   : cv::Point2d(record.bullCenter.x, record.bullCenter.y);
    const ellipse_processing::LensMap& lens = e.lens;
    const board_geometry::RingProjection bent =
        params.bullThroughLens && e.hasValidBulls && lens.holdsFor(e.outerDoubleEllipse)
            ? board_geometry::RingProjection::throughLens(lens.outerDoubleUnbent, lens.centreUnbent, lens.k,
                                                          lens.bendCentre, lens.focal)
            : board_geometry::RingProjection();
    const bool lensHolds = bent.valid;
    const auto throughLens = [&](double radiusMm) {
        std::vector<cv::Point2f> points;
        for (int i = 0; i < 180; ++i) {
            const cv::Point2d p = bent.imagePoint(i * 2.0, radiusMm / board_geometry::kDoubleOuterMm);
            points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        return cv::fitEllipse(points);
    };
    for (const auto& r : rings) {
        const bool bull = r.second <= board_geometry::kOuterBullMm;
        if (!bull && trebleBand) continue;
        // Bulls not vouched for leave the record unusable anyway; trebles not vouched for are
        // taken from the doubles, since a map without them scores every treble as a single.
        if (bull && !e.hasValidBulls) continue;
        std::vector<double> errors;
        if (present(*r.first) && (bull || e.hasValidTriples)) errors = radiusErrorsMm(*r.first, ring, r.second);
        const double tolerance = bull ? params.bullRepairToleranceMm : params.repairToleranceMm;
        if (!errors.empty() && !(median(errors) > tolerance)) continue;
        const auto impliedAbout = [&](const cv::Point2d& c) {
            return ellipse_processing::concentricRing(e.outerDoubleEllipse, board_geometry::kDoubleOuterMm, r.second, c);
        };
        cv::RotatedRect implied =
            bull ? (lensHolds ? throughLens(r.second) : impliedAbout(centre)) : cv::RotatedRect();
        if (!(implied.size.width > 0.f)) implied = impliedAbout(cv::Point2d(record.bullCenter.x, record.bullCenter.y));
        if (!(implied.size.width > 0.f)) continue;
        *r.first = implied;
        ++replaced;
    }
    if (present(e.outerTripleEllipse) && present(e.innerTripleEllipse)) e.hasValidTriples = true;
    return replaced;
}

const char* implausible(const DartboardCalibration& record, const CheckParams& params) {
    if (!params.enabled) return nullptr;
    const Figures f = measure(record);
    if (!f.measured) return "Tavlans mitt ligger inte inne i dubbelringen: kalibreringen stämmer inte";
    if (params.needWitness && f.witnesses == 0) {
        return "Dubbelringen bekräftas inte av någon annan ring: kalibreringen stämmer inte";
    }
    if (f.worstDoubleMm > params.doubleToleranceMm || f.worstTrebleMm > params.trebleToleranceMm) {
        return "Ringarna passar inte ihop med en dartavlas mått: kalibreringen stämmer inte";
    }
    if (record.wires.isValid && f.worstWireDeg > params.wireToleranceDeg) {
        return "Trådarna ligger inte med 18 graders mellanrum: kalibreringen stämmer inte";
    }
    return nullptr;
}

bool bullDisagrees(const DartboardCalibration& record, const CheckParams& params) {
    if (!params.enabled || !record.ellipses.hasValidBulls) return false;
    const Figures f = measure(record);
    return f.measured && f.worstBullMm > params.bullToleranceMm;
}

const char* whyNoRings(const cv::Mat& frame, double coloured) {
    if (frame.empty()) return "Ingen bild från kameran";
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    // The board fills the middle of a framed picture; its brightness is what the rings need.
    const cv::Rect middle(frame.cols / 4, frame.rows / 4, frame.cols / 2, frame.rows / 2);
    cv::Mat values = grey(middle).clone().reshape(1, 1);
    cv::Mat sorted;
    cv::sort(values, sorted, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
    const auto at = [&](double q) {
        return sorted.at<uchar>(0, std::min(sorted.cols - 1, static_cast<int>(q * sorted.cols)));
    };
    // The cream sectors are the brightest part of a board; under 60 of 255 they, and the rings
    // with them, drown in the noise of the sensor.
    if (at(0.95) < 60) return "Ringarna syns inte: för mörk bild";
    // A quarter of the middle burnt out: the cream and the paler rings are the same white.
    if (at(0.75) >= 250) return "Ringarna syns inte: för ljus bild (överexponerad)";
    if (coloured < 0.002) return "Ringarna syns inte: inga röda och gröna ringar i bilden";
    return "Dubbelringen hittades inte: se till att hela tavlan syns och är skarp";
}

}  // namespace record_check
