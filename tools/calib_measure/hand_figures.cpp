/*
 * Measures how well a board map built from four clicked wire crossings agrees with the other
 * points clicked on the same photo, and prints a line per photo. reportReal picks out the four
 * crossings, has them checked and builds two records from them, the bare map and the one refined
 * from the picture. Both are held against the centre and the remaining crossings, in pixels and in
 * angles. A Worst owned by the caller carries the maxima and counts from photo to photo, so
 * printSummary belongs after the last reportReal call.
 */
#include "hand_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

#include "board_geometry.h"
#include "dartboard_visualization.h"
#include "hand_calibration.h"

namespace hand_figures {

namespace {

// The order is part of the contract: entry i fills element i of the HandPoints passed to the
// calibration.
const char* const kPointNames[4] = {"20_1", "6_10", "3_19", "11_14"};
// What calibration by hand should reach on these photos.
constexpr double kBullTargetPx = 4.0;
constexpr double kWireTargetDeg = 1.5;

double angleOf(const cv::Point2d& p, const cv::Point2d& c) { return std::atan2(p.y - c.y, p.x - c.x); }

// Takes radians, gives degrees the short way round: 179 and -179 degrees differ by 358, which
// becomes 2.
double angleDiffDeg(double a, double b) {
    double d = std::abs(a - b) * 180.0 / CV_PI;
    d = std::fmod(d, 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// Degrees between p and the record's nearest wire, both seen from c.
double nearestWireDeg(const DartboardCalibration& calib, const cv::Point2d& c, const cv::Point2d& p) {
    // Angles are taken at the given centre, not at the record's own bull, so a misplaced bull in
    // the record does not bend the yardstick.
    double best = 1e9;
    for (const auto& w : calib.wires.wireEndpoints) best = std::min(best, angleDiffDeg(angleOf(cv::Point2d(w), c), angleOf(p, c)));
    return best;
}

// Board degrees between p, carried onto the board by the record's plane, and the nearest wire.
double nearestWireBoardDeg(const DartboardCalibration& calib, const cv::Point2d& p) {
    const board_geometry::BoardPlane plane(calib);
    // Without a usable plane the huge value stays in the figures: it goes into the maxima and
    // misses the 1.5 degree target.
    if (!plane.valid()) return 1e9;
    const cv::Point2f mm = plane.toBoard(cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)));
    const double theta = std::atan2(mm.y, mm.x) * 180.0 / CV_PI;
    double best = 1e9;
    for (int k = 0; k < 20; ++k) {
        // The remainder and the fold at 180 make it irrelevant which turn either angle is given
        // in: -170 against 189 is 359, so 1 degree.
        double d = std::fmod(std::abs(theta - board_geometry::wireAngleDeg(k)), 360.0);
        best = std::min(best, d > 180.0 ? 360.0 - d : d);
    }
    return best;
}

// The plane's centre is preferred, since perspective puts the bull away from the centre of a
// ring's ellipse; bullCenter, in whole pixels, is the fallback.
cv::Point2d bullOf(const DartboardCalibration& calib) {
    const board_geometry::BoardPlane plane(calib);
    return plane.valid() ? cv::Point2d(plane.centre().x, plane.centre().y) : cv::Point2d(calib.bullCenter);
}

}  // namespace

void printRealHeader() {
    std::printf("\nhand: record from the four clicked crossings 20|1, 6|10, 3|19, 11|14 alone; bull = px from the clicked "
                "centre (* = no clicked centre, the diagonals' crossing); each other clicked crossing: degrees to the "
                "nearest wire seen from the clicked centre (board degrees through the record's plane in brackets); "
                "hand map / refined from the picture\n");
}

void reportReal(const std::string& name, const cv::Mat& frame, int camera, bool hasCentre, bool centreDerived,
                const cv::Point2d& centre, const wire_figures::NamedPoints& crossings, Worst& worst) {
    std::map<std::string, cv::Point2d> named(crossings.begin(), crossings.end());
    hand_calibration::HandPoints points{};
    for (int i = 0; i < 4; ++i) {
        // Leaving here, or on a refusal below, happens before the counters are touched, so such a
        // photo is in no total.
        if (!named.count(kPointNames[i])) {
            std::printf("%-28s four crossings not clicked\n", name.c_str());
            return;
        }
        const cv::Point2d& p = named[kPointNames[i]];
        points[static_cast<std::size_t>(i)] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    std::string message;
    if (!hand_calibration::checkPoints({points.begin(), points.end()}, frame.size(), message)) {
        std::printf("%-28s refused: %s\n", name.c_str(), message.c_str());
        return;
    }
    // Two runs on the same points: refine off gives the map from the clicks alone, the default
    // parameters give the one refined from the picture.
    hand_calibration::HandParams handOnly;
    handOnly.refine = false;
    const DartboardCalibration hand = hand_calibration::calibrateByHand(frame, points, camera, handOnly);
    const DartboardCalibration refined = hand_calibration::calibrateByHand(frame, points, camera);
    const double bullHand = cv::norm(bullOf(hand) - centre), bullRefined = cv::norm(bullOf(refined) - centre);
    std::printf("%-28s bull%s %4.1f / %4.1f px |", name.c_str(), hasCentre && !centreDerived ? " " : "*", bullHand,
                bullRefined);
    ++worst.pictures;
    // A derived centre comes from the same four crossings as the record, so agreement with it
    // proves little. It is printed with a star but kept out of the running figures.
    if (hasCentre && !centreDerived) {
        worst.bullHand = std::max(worst.bullHand, bullHand);
        worst.bullRefined = std::max(worst.bullRefined, bullRefined);
    }
    int others = 0;
    double worstImage = 0.0, worstBoard = 0.0;
    for (const auto& crossing : crossings) {
        // The record was built from these four, so they cannot serve as a test of it.
        if (std::find(std::begin(kPointNames), std::end(kPointNames), crossing.first) != std::end(kPointNames)) continue;
        const double h = nearestWireDeg(hand, centre, crossing.second);
        const double r = nearestWireDeg(refined, centre, crossing.second);
        std::printf(" %s %4.2f (%4.2f) / %4.2f (%4.2f)", crossing.first.c_str(), h, nearestWireBoardDeg(hand, crossing.second), r,
                    nearestWireBoardDeg(refined, crossing.second));
        if (hasCentre && !centreDerived) {
            worst.wireHand = std::max(worst.wireHand, h);
            worst.wireRefined = std::max(worst.wireRefined, r);
            worst.boardHand = std::max(worst.boardHand, nearestWireBoardDeg(hand, crossing.second));
            worst.boardRefined = std::max(worst.boardRefined, nearestWireBoardDeg(refined, crossing.second));
        }
        // Per photo and for the refined record, unlike the maxima in worst; they decide the pass
        // counts below.
        worstImage = std::max(worstImage, r);
        worstBoard = std::max(worstBoard, nearestWireBoardDeg(refined, crossing.second));
        ++others;
    }
    if (others == 0) std::printf(" no other crossings clicked");
    if (hasCentre && !centreDerived) {
        ++worst.clicked;
        // Adds 0 or 1. With no other crossings the worst angle is still 0, and the bull alone
        // decides.
        worst.withinImage += bullRefined <= kBullTargetPx && worstImage <= kWireTargetDeg;
        worst.withinBoard += bullRefined <= kBullTargetPx && worstBoard <= kWireTargetDeg;
    }
    // How much of the record the picture moved: rings and wires that differ from the hand map.
    int rings = 0, wires = 0;
    const cv::RotatedRect* a[] = {&hand.ellipses.innerBullEllipse, &hand.ellipses.outerBullEllipse,
                                  &hand.ellipses.innerTripleEllipse, &hand.ellipses.outerTripleEllipse,
                                  &hand.ellipses.innerDoubleEllipse, &hand.ellipses.outerDoubleEllipse};
    const cv::RotatedRect* b[] = {&refined.ellipses.innerBullEllipse, &refined.ellipses.outerBullEllipse,
                                  &refined.ellipses.innerTripleEllipse, &refined.ellipses.outerTripleEllipse,
                                  &refined.ellipses.innerDoubleEllipse, &refined.ellipses.outerDoubleEllipse};
    for (int i = 0; i < 6; ++i) rings += cv::norm(a[i]->center - b[i]->center) > 1e-3 || std::abs(a[i]->size.width - b[i]->size.width) > 1e-3;
    for (int k = 0; k < 20; ++k) {
        // Stays true if no hand wire ends within 0.001 px of refined wire k. Comparing with all of
        // them keeps a mere renumbering of the wires from counting as movement.
        bool moved = true;
        for (const auto& w : hand.wires.wireEndpoints) moved = moved && cv::norm(w - refined.wires.wireEndpoints[static_cast<std::size_t>(k)]) > 1e-3;
        wires += moved;
    }
    std::printf(" | picture moved %d rings, %d wires | orientation %s\n", rings, wires,
                orientation_processing::orientationSource(refined.orientation));
    // CM_HAND_PICTURES=DIR: the refined record drawn over the photo, clicked points in magenta.
    if (const char* dir = std::getenv("CM_HAND_PICTURES")) {
        cv::Mat out = dartboard_visualization::drawCalibrationOverlay(frame, refined, false);
        for (const auto& crossing : crossings) cv::circle(out, crossing.second, 4, cv::Scalar(255, 0, 255), -1);
        cv::circle(out, centre, 4, cv::Scalar(255, 0, 255), -1);
        // The name has the form snapshot/camN; with the slash replaced the picture lands directly
        // in DIR, which must already exist.
        std::string file = name;
        std::replace(file.begin(), file.end(), '/', '_');
        cv::imwrite(std::string(dir) + "/" + file + ".png", out);
    }
}

void printSummary(const Worst& worst) {
    std::printf("hand, worst over the photos with a clicked centre: bull %.1f px (hand map) / %.1f px (refined), "
                "other crossings %.2f / %.2f degrees from a wire seen from the clicked centre, %.2f / %.2f board "
                "degrees; %d photos\n",
                worst.bullHand, worst.bullRefined, worst.wireHand, worst.wireRefined, worst.boardHand,
                worst.boardRefined, worst.pictures);
    // Here the pairs are counts for the refined record, by picture angle and by board angle, both
    // out of the photos with a clicked centre.
    std::printf("hand, refined: bull within %.0f px and every other crossing within %.1f degrees of a wire in %d of %d "
                "photos with a clicked centre (%d of %d in board degrees)\n",
                kBullTargetPx, kWireTargetDeg, worst.withinImage, worst.clicked, worst.withinBoard, worst.clicked);
}

}  // namespace hand_figures
