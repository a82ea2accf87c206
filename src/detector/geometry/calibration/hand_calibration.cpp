#include "hand_calibration.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "concurrent.h"
#include "bull_processing.h"
#include "color_processing.h"
#include "ellipse_processing.h"
#include "logging.h"
#include "roi_processing.h"
#include "wire_processing.h"

namespace hand_calibration {

namespace {

constexpr double kDeg = CV_PI / 180.0;
// Wire ends sit just inside the outer double edge, as the automatic wire stage puts them.
constexpr double kWireEndShare = 0.995;
constexpr int kRingSamples = 180;

cv::Point2d apply(const cv::Matx33d& h, double x, double y) {
    const cv::Vec3d p = h * cv::Vec3d(x, y, 1.0);
    return cv::Point2d(p[0] / p[2], p[1] / p[2]);
}

// Image of the board circle of this radius: an exact ellipse, fitted on points of it.
cv::RotatedRect ringImage(const cv::Matx33d& h, double radiusMm) {
    std::vector<cv::Point2f> points;
    points.reserve(kRingSamples);
    for (int i = 0; i < kRingSamples; ++i) {
        const double t = i * 360.0 / kRingSamples * kDeg;
        const cv::Point2d p = apply(h, radiusMm * std::cos(t), radiusMm * std::sin(t));
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return cv::fitEllipse(points);
}

std::vector<cv::Point2f> ellipsePoints(const cv::RotatedRect& e, int n) {
    std::vector<cv::Point2f> points;
    const double a = e.size.width * 0.5, b = e.size.height * 0.5, th = e.angle * kDeg;
    for (int i = 0; i < n; ++i) {
        const double t = i * 2.0 * CV_PI / n;
        const double x = a * std::cos(t), y = b * std::sin(t);
        points.emplace_back(static_cast<float>(e.center.x + x * std::cos(th) - y * std::sin(th)),
                            static_cast<float>(e.center.y + x * std::sin(th) + y * std::cos(th)));
    }
    return points;
}

// Largest distance of a point of one ellipse from the other (sampled both ways).
double ellipseDistance(const cv::RotatedRect& p, const cv::RotatedRect& q) {
    if (!(p.size.width > 0.f) || !(q.size.width > 0.f)) return 1e9;
    const std::vector<cv::Point2f> a = ellipsePoints(p, 90), b = ellipsePoints(q, 720);
    double worst = 0.0;
    for (const auto& x : a) {
        double best = 1e18;
        for (const auto& y : b) best = std::min(best, static_cast<double>(cv::norm(x - y)));
        worst = std::max(worst, best);
    }
    return worst;
}

double wrap180(double a) {
    a = std::fmod(a + 180.0, 360.0);
    if (a < 0.0) a += 360.0;
    return a - 180.0;
}

struct PlacedWire {
    cv::Point2f end;
    int k;  // wire number from the one where segment 20 begins
};

// Fills the wires in ascending image angle about the bull and the wire where 20 begins.
void setWires(DartboardCalibration& calib, std::vector<PlacedWire> wires) {
    const cv::Point2f bull(static_cast<float>(calib.bullCenter.x), static_cast<float>(calib.bullCenter.y));
    std::sort(wires.begin(), wires.end(), [&bull](const PlacedWire& l, const PlacedWire& r) {
        return std::atan2(l.end.y - bull.y, l.end.x - bull.x) < std::atan2(r.end.y - bull.y, r.end.x - bull.x);
    });
    for (std::size_t i = 0; i < wires.size() && i < 20; ++i) {
        calib.wires.wireEndpoints[i] = wires[i].end;
        if (wires[i].k == 0) calib.orientation.wedge20WireIndex = static_cast<int>(i);
    }
    calib.wires.isValid = wires.size() == 20;
}

}  // namespace

std::array<cv::Point2f, 4> boardPoints() {
    std::array<cv::Point2f, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = board_geometry::wireAngleDeg(kPointWires[i]) * kDeg;
        out[i] = cv::Point2f(static_cast<float>(board_geometry::kDoubleOuterMm * std::cos(t)),
                             static_cast<float>(board_geometry::kDoubleOuterMm * std::sin(t)));
    }
    return out;
}

bool checkPoints(const std::vector<cv::Point2d>& points, const cv::Size& picture, std::string& message) {
    if (points.size() != 4) {
        message = "Ange exakt fyra punkter [x, y]";
        return false;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        const cv::Point2d& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            message = "Punkt " + std::to_string(i + 1) + " är inte ett ändligt tal";
            return false;
        }
        if (p.x < 0.0 || p.y < 0.0 || p.x > picture.width - 1 || p.y > picture.height - 1) {
            message = "Punkt " + std::to_string(i + 1) + " ligger utanför bilden (" + std::to_string(picture.width) +
                      "×" + std::to_string(picture.height) + ")";
            return false;
        }
    }
    // 20|1, 6|10, 3|19, 11|14 follow the board clockwise; on screen (y down) every corner then
    // turns the same way, which also rules out a crossed or folded shape. The smallest turn is
    // a share of the shape's size, so four points almost on a line are no board either.
    double span = 0.0;
    for (const auto& p : points) span = std::max(span, cv::norm(p - points[0]));
    for (std::size_t i = 0; i < 4; ++i) {
        const cv::Point2d a = points[(i + 1) % 4] - points[i];
        const cv::Point2d b = points[(i + 2) % 4] - points[(i + 1) % 4];
        if (!(a.x * b.y - a.y * b.x > 0.01 * span * span)) {
            message = "Punkterna måste bilda en konvex fyrhörning i tavlans ordning: 20|1, 6|10, 3|19, 11|14 medurs";
            return false;
        }
    }
    message.clear();
    return true;
}

cv::Matx33d boardToImage(const HandPoints& points) {
    const std::array<cv::Point2f, 4> board = boardPoints();
    const cv::Mat h = cv::getPerspectiveTransform(board.data(), points.data());
    return cv::Matx33d(h);
}

DartboardCalibration recordFromPoints(const HandPoints& points, int cameraIndex, const cv::Size& picture) {
    DartboardCalibration calib = geometry_calibration::emptyRecord(cameraIndex, picture);

    const cv::Matx33d h = boardToImage(points);
    const cv::Point2d bull = apply(h, 0.0, 0.0);
    calib.bullCenter = cv::Point(static_cast<int>(std::lround(bull.x)), static_cast<int>(std::lround(bull.y)));

    auto& e = calib.ellipses;
    e.innerBullEllipse = ringImage(h, board_geometry::kInnerBullMm);
    e.outerBullEllipse = ringImage(h, board_geometry::kOuterBullMm);
    e.innerTripleEllipse = ringImage(h, board_geometry::kTrebleInnerMm);
    e.outerTripleEllipse = ringImage(h, board_geometry::kTrebleOuterMm);
    e.innerDoubleEllipse = ringImage(h, board_geometry::kDoubleInnerMm);
    e.outerDoubleEllipse = ringImage(h, board_geometry::kDoubleOuterMm);
    e.hasValidDoubles = true;
    e.hasValidTriples = true;
    e.validOuterPoints = kRingSamples;
    e.validInnerPoints = kRingSamples;
    ellipse_processing::fillSummary(e, calib.bullCenter);

    calib.wires.camera_index = cameraIndex;
    std::vector<PlacedWire> wires;
    for (int k = 0; k < 20; ++k) {
        const double t = board_geometry::wireAngleDeg(k) * kDeg;
        const double r = board_geometry::kDoubleOuterMm * kWireEndShare;
        const cv::Point2d p = apply(h, r * std::cos(t), r * std::sin(t));
        wires.push_back({cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), k});
    }
    calib.orientation.camera_index = cameraIndex;
    calib.orientation.orientedByHand = true;
    setWires(calib, wires);
    return calib;
}

namespace {

// The record around another bull: the outer double edge stays the ellipse through the four
// points, the other rings are its concentric rings about `bull`, and the wires are spread
// evenly, in the board plane that ellipse and bull give, between the four points' wires.
bool recordAroundBull(const DartboardCalibration& hand, const HandPoints& points, const cv::Point2d& bull,
                      DartboardCalibration& out) {
    const board_geometry::RingProjection ring =
        board_geometry::RingProjection::fromEllipse(hand.ellipses.outerDoubleEllipse, bull);
    if (!ring.valid) return false;
    out = hand;
    out.bullCenter = cv::Point(static_cast<int>(std::lround(bull.x)), static_cast<int>(std::lround(bull.y)));
    const auto concentric = [&ring](double radiusMm) {
        std::vector<cv::Point2f> samples;
        for (int i = 0; i < kRingSamples; ++i) {
            const cv::Point2d p = ring.imagePoint(i * 360.0 / kRingSamples, radiusMm / board_geometry::kDoubleOuterMm);
            samples.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        return cv::fitEllipse(samples);
    };
    auto& e = out.ellipses;
    e.innerBullEllipse = concentric(board_geometry::kInnerBullMm);
    e.outerBullEllipse = concentric(board_geometry::kOuterBullMm);
    e.innerTripleEllipse = concentric(board_geometry::kTrebleInnerMm);
    e.outerTripleEllipse = concentric(board_geometry::kTrebleOuterMm);
    e.innerDoubleEllipse = concentric(board_geometry::kDoubleInnerMm);
    ellipse_processing::fillSummary(e, out.bullCenter);

    // Projection angles of the four points, unwrapped in the wires' order.
    std::array<double, 5> anchor{};
    for (std::size_t i = 0; i < 4; ++i) {
        double radius = 0.0;
        ring.boardPolar(cv::Point2d(points[i].x, points[i].y), anchor[i], radius);
    }
    // The wires turn one way round the projection; which way depends on the ellipse's axes.
    const double turn = std::fmod(anchor[1] - anchor[0] + 540.0, 360.0) - 180.0;
    const double sense = turn >= 0.0 ? 1.0 : -1.0;
    for (std::size_t i = 1; i < 4; ++i) {
        while (sense * (anchor[i] - anchor[i - 1]) <= 0.0) anchor[i] += sense * 360.0;
    }
    anchor[4] = anchor[0] + sense * 360.0;
    if (!(sense * (anchor[4] - anchor[3]) > 0.0)) return false;
    std::vector<PlacedWire> wires;
    for (int k = 0; k < 20; ++k) {
        // Wire k lies (k - 1) mod 5 fifths of the way from the point before it to the next.
        const int quarter = ((k - 1 + 20) % 20) / 5, step = ((k - 1 + 20) % 20) % 5;
        const double psi = anchor[static_cast<std::size_t>(quarter)] +
                           (anchor[static_cast<std::size_t>(quarter + 1)] - anchor[static_cast<std::size_t>(quarter)]) * step / 5.0;
        const cv::Point2d end = ring.imagePoint(psi, kWireEndShare);
        wires.push_back({cv::Point2f(static_cast<float>(end.x), static_cast<float>(end.y)), k});
    }
    setWires(out, wires);
    return board_geometry::BoardPlane(out).valid();
}

// The bull's-eye as the picture shows it (the red blob ringed by green); false without one.
bool pictureBull(const cv::Mat& frame, int cameraIndex, cv::Point2d& bull) {
    const cv::Mat roi = roi_processing::processROI(frame, false, cameraIndex);
    const cv::Mat colours = color_processing::processColors(roi, cameraIndex, false);
    return bull_processing::findBullByStructure(colours, bull_processing::BullParams(), bull);
}

}  // namespace

DartboardCalibration calibrateByHand(const cv::Mat& frame, const HandPoints& points, int cameraIndex,
                                     const HandParams& params) {
    LOG_INFO("Calibrating camera " + std::to_string(cameraIndex + 1) + " from hand points");
    const cv::Size size = frame.empty() ? cv::Size(0, 0) : frame.size();
    const DartboardCalibration hand = recordFromPoints(points, cameraIndex, size);
    if (!params.refine || frame.empty() || frame.type() != CV_8UC3) return hand;
    DartboardCalibration calib = hand;
    const cv::Matx33d h = boardToImage(points);
    cv::Point2d centre = apply(h, 0.0, 0.0);

    // Bull: four points a few pixels off move the diagonals' crossing as much; the bull's-eye
    // itself is the sharpest mark of the centre when the picture shows it near there.
    cv::Point2d seen;
    if (pictureBull(frame, cameraIndex, seen) && cv::norm(seen - centre) <= params.bullSnapPx) {
        DartboardCalibration moved;
        if (recordAroundBull(hand, points, seen, moved)) {
            calib = moved;
            centre = seen;
        }
    }
    const DartboardCalibration given = calib;

    // Rings: refitted on the picture's colour edges from the given rings; each keeps the given
    // ring unless the refit lies close to it all round.
    ellipse_processing::EllipseParams ellipseParams;
    ellipse_processing::EllipseBoundaryData refit = given.ellipses;
    if (ellipse_processing::refineRingEdges(frame, given.bullCenter, ellipseParams, refit)) {
        cv::RotatedRect* mine[] = {&calib.ellipses.innerBullEllipse,   &calib.ellipses.outerBullEllipse,
                                   &calib.ellipses.innerTripleEllipse, &calib.ellipses.outerTripleEllipse,
                                   &calib.ellipses.innerDoubleEllipse, &calib.ellipses.outerDoubleEllipse};
        const cv::RotatedRect found[] = {refit.innerBullEllipse,   refit.outerBullEllipse,   refit.innerTripleEllipse,
                                         refit.outerTripleEllipse, refit.innerDoubleEllipse, refit.outerDoubleEllipse};
        int taken = 0;
        for (int i = 0; i < 6; ++i) {
            if (ellipseDistance(found[i], *mine[i]) <= params.ringSnapPx) {
                *mine[i] = found[i];
                ++taken;
            }
        }
        LOG_DEBUG("Hand calibration camera " + std::to_string(cameraIndex + 1) + ": " + std::to_string(taken) +
                  " of 6 rings from the picture");
        cv::Point2d fromRings;
        if (ellipse_processing::ringCentre(calib.ellipses, ellipseParams.bullFromRingsAgreement, fromRings) &&
            cv::norm(fromRings - centre) <= params.ringSnapPx) {
            centre = fromRings;
        }
        calib.bullCenter = cv::Point(static_cast<int>(std::lround(centre.x)), static_cast<int>(std::lround(centre.y)));
        ellipse_processing::fillSummary(calib.ellipses, calib.bullCenter);
    }

    // Wires: the given wires as angles of the ring projection, bent towards the picture's
    // light/dark steps; a wire the bend turns further than wireSnapDeg stays where it was given.
    const board_geometry::RingProjection ring =
        board_geometry::RingProjection::fromEllipse(calib.ellipses.outerDoubleEllipse, centre);
    if (!ring.valid) return given;
    const auto givenEnd = [&given](int k) {
        return given.wires.wireEndpoints[static_cast<std::size_t>((given.orientation.wedge20WireIndex + k) % 20)];
    };
    std::array<double, 20> givenPsi{};
    for (int k = 0; k < 20; ++k) {
        double radius = 0.0;
        const cv::Point2f end = givenEnd(k);
        ring.boardPolar(cv::Point2d(end.x, end.y), givenPsi[static_cast<std::size_t>(k)], radius);
    }
    // The bend starts from an even pattern; its phase is the given wires' mean offset from one.
    double sx = 0.0, sy = 0.0;
    for (const double psi : givenPsi) {
        sx += std::cos(psi * 20.0 * kDeg);
        sy += std::sin(psi * 20.0 * kDeg);
    }
    const double phase = std::atan2(sy, sx) / kDeg / 20.0;
    const std::array<double, 20> bent =
        wire_processing::bentWireAngles(frame, ring, phase, wire_processing::WireDetectionConfig());
    std::vector<PlacedWire> wires;
    int taken = 0;
    for (int k = 0; k < 20; ++k) {
        const double psi = givenPsi[static_cast<std::size_t>(k)];
        double best = psi, bestTurn = 1e9;
        for (const double b : bent) {
            const double turn = std::abs(wrap180(b - psi));
            if (turn < bestTurn) {
                bestTurn = turn;
                best = b;
            }
        }
        // A turn below a hundredth of a degree is the even pattern itself, not the picture.
        const bool fromPicture = bestTurn <= params.wireSnapDeg && bestTurn > 0.01;
        taken += fromPicture ? 1 : 0;
        const cv::Point2d end = ring.imagePoint(best, kWireEndShare);
        wires.push_back({fromPicture ? cv::Point2f(static_cast<float>(end.x), static_cast<float>(end.y)) : givenEnd(k), k});
    }
    LOG_DEBUG("Hand calibration camera " + std::to_string(cameraIndex + 1) + ": " + std::to_string(taken) +
              " of 20 wires from the picture");
    setWires(calib, wires);
    // A refinement that leaves no board plane is no refinement.
    if (!board_geometry::BoardPlane(calib).valid()) return given;
    return calib;
}

bool pointsFromRecord(const DartboardCalibration& calibration, HandPoints& points) {
    const board_geometry::BoardPlane plane(calibration);
    if (!plane.valid()) return false;
    const std::array<cv::Point2f, 4> board = boardPoints();
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = plane.toImage(board[i]);
    return true;
}

std::vector<DartboardCalibration> calibrateCameras(const std::vector<cv::Mat>& frames, const CameraHandPoints& hand,
                                                   const std::vector<double>& pixelAspects) {
    std::vector<DartboardCalibration> records(frames.size());
    geometry_calibration::prepareOpenCvForThreads();
    utils::forEachConcurrently(frames.size(), [&](std::size_t i) {
        const int index = static_cast<int>(i);
        if (frames[i].empty()) return;
        if (i < hand.size() && hand[i]) {
            records[i] = calibrateByHand(frames[i], *hand[i], index);
        } else {
            const double aspect = i < pixelAspects.size() ? pixelAspects[i] : 1.0;
            records[i] = geometry_calibration::calibrateOnSquarePixels(frames[i], index, aspect);
        }
    });
    return records;
}

}  // namespace hand_calibration
