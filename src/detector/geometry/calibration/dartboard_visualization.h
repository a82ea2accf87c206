/*
 * Turns a finished calibration into a picture for a person to check. Control runs in stages over
 * one working image: a failed calibration leaves early with a red notice, otherwise rings come
 * first, then wires, the wedge of the 20 with the sector numbers, and last the optional text
 * panel. Later stages paint over earlier ones, so their order decides what stays visible. Nothing
 * is measured here: ellipses, wire ends and offsets are read from the calibration as they are.
 */
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "geometry_calibration.h"
#include "logging.h"

namespace dartboard_visualization {

// Draws one camera's calibration over a deep copy of frame; the input is never changed.
inline cv::Mat drawCalibrationOverlay(const cv::Mat& frame, const DartboardCalibration& calibration,
                                      bool showPanel) {
    if (frame.empty()) return cv::Mat();
    // Copying a cv::Mat by assignment shares its pixels, so only a clone keeps the caller's frame
    // unmarked.
    cv::Mat out = frame.clone();

    // Channel order is blue, green, red, so (255, 255, 0) is cyan and (0, 255, 255) yellow.
    const cv::Scalar cyan(255, 255, 0), green(0, 255, 0), red(0, 0, 255), yellow(0, 255, 255),
        orange(0, 165, 255), white(255, 255, 255);
    constexpr int font = cv::FONT_HERSHEY_SIMPLEX;
    const auto text = [&out](const std::string& s, cv::Point at, const cv::Scalar& colour, double scale,
                                   int thickness) {
        cv::putText(out, s, at, font, scale, colour, thickness, cv::LINE_8);
    };
    const auto& ellipses = calibration.ellipses;
    const cv::Point bull = calibration.bullCenter;

    // The failure notice appears even with showPanel false, and no ring or wire is drawn after it.
    if (!ellipses.hasValidDoubles) {
        text("CALIBRATION FAILED", cv::Point(20, 40), red, 1.2, 3);
        cv::circle(out, bull, 10, red, 3, cv::LINE_8);
        return out;
    }

    cv::ellipse(out, ellipses.outerDoubleEllipse, cyan, 4, cv::LINE_8);
    cv::ellipse(out, ellipses.innerDoubleEllipse, cyan, 3, cv::LINE_8);
    cv::ellipse(out, ellipses.outerTripleEllipse, green, 3, cv::LINE_8);
    cv::ellipse(out, ellipses.innerTripleEllipse, green, 3, cv::LINE_8);
    cv::ellipse(out, ellipses.outerBullEllipse, red, 3, cv::LINE_8);
    cv::ellipse(out, ellipses.innerBullEllipse, red, 3, cv::LINE_8);

    const auto& wires = calibration.wires;
    if (wires.isValid) {
        LOG_DEBUG("Drawing \33[36m20\33[0m detected wires");
        const int w = calibration.orientation.wedge20WireIndex;
        const auto endOf = [&wires](int i) {
            return cv::Point(cvRound(wires.wireEndpoints[i].x), cvRound(wires.wireEndpoints[i].y));
        };
        for (int i = 0; i < 20; ++i) {
            // Only the wire that opens the wedge is red and thick; the one closing it, w + 1,
            // stays yellow.
            const bool isWedge20 = i == w;
            const cv::Scalar& colour = isWedge20 ? red : yellow;
            cv::line(out, bull, endOf(i), colour, isWedge20 ? 5 : 2, cv::LINE_8);
            cv::circle(out, endOf(i), isWedge20 ? 6 : 3, colour, -1, cv::LINE_8);
        }
        // An index outside 0..19 leaves the wires drawn but skips the tint and the numbers, which
        // both index from w. The modulo closes the circle: w = 19 pairs with wire 0.
        if (w >= 0 && w < 20) {
            cv::Mat tinted = out.clone();
            const cv::Point triangle[3] = {bull, endOf(w), endOf((w + 1) % 20)};
            cv::fillConvexPoly(tinted, triangle, 3, red, cv::LINE_8);
            // Outside the triangle both pictures are equal, so the blend changes nothing there;
            // inside, a blue value of 100 drops to 70 while red gains about 76. Numbers are drawn
            // afterwards to keep their full colour.
            cv::addWeighted(out, 0.7, tinted, 0.3, 0.0, out);

            // Through the board plane the numbers sit at their sectors' middles as the board
            // prints them; without one, at the wires' mean angle in the picture.
            const board_geometry::BoardPlane plane(calibration);
            for (int k = 0; k < 20; ++k) {
                const int number = board_geometry::kSectorOrder[static_cast<std::size_t>(k)];
                cv::Point at;
                if (plane.valid()) {
                    const double middle = (board_geometry::wireAngleDeg(k) - 0.5 * board_geometry::kSectorDeg) * CV_PI / 180.0;
                    const double radius = 1.15 * board_geometry::kDoubleOuterMm;
                    const cv::Point2f p = plane.toImage(cv::Point2f(static_cast<float>(radius * std::cos(middle)),
                                                                    static_cast<float>(radius * std::sin(middle))));
                    // putText takes the lower left corner of the text, so the shift left and down
                    // roughly centres the number on its point.
                    at = cv::Point(static_cast<int>(p.x) - 8, static_cast<int>(p.y) + 4);
                } else {
                    const cv::Point2f a = wires.wireEndpoints[(w + k) % 20];
                    const cv::Point2f b = wires.wireEndpoints[(w + k + 1) % 20];
                    const double angle1 = std::atan2(a.y - bull.y, a.x - bull.x);
                    double angle2 = std::atan2(b.y - bull.y, b.x - bull.x);
                    // atan2 jumps from 180 to -180 degrees. For wires at 170 and -172 the second
                    // becomes 188 and the mean 179; without the turn it would be -1, across the
                    // board.
                    if (angle2 < angle1) angle2 += 2.0 * CV_PI;
                    const double middle = (angle1 + angle2) / 2.0;
                    const double radius = 1.15 * std::hypot(a.x - bull.x, a.y - bull.y);
                    at = cv::Point(static_cast<int>(bull.x + radius * std::cos(middle)) - 8,
                                   static_cast<int>(bull.y + radius * std::sin(middle)) + 4);
                }
                text(std::to_string(number), at, number == 20 ? red : yellow, 0.8, 3);
            }
        }
    } else {
        LOG_WARN("No valid wire data to draw");
        text("NO WIRE DATA", cv::Point(20, out.rows - 20), red, 0.8, 2);
    }

    if (!showPanel) return out;

    text("CALIBRATION SUCCESS", cv::Point(20, 40), green, 1.0, 3);
    text("Camera " + std::to_string(calibration.camera_index), cv::Point(20, 70), white, 0.7, 2);
    text("Bull: (" + std::to_string(bull.x) + "," + std::to_string(bull.y) + ")", cv::Point(20, 100), white, 0.6,
         2);
    text("Wires: 20/??", cv::Point(20, 130), wires.isValid ? green : red, 0.6, 2);
    const double magnitude = ellipses.offsetMagnitude;
    if (magnitude > 5.0) {
        std::string line = "Offset: " + std::to_string(static_cast<long long>(magnitude)) + "px";
        if (magnitude > 50.0) {
            // The axis with the larger offset names the direction, a tie going to the vertical.
            // Offsets of -60 and 20 have magnitude 63.2 and give "Offset: 63px (Camera RIGHT)".
            if (std::abs(ellipses.offsetX) > std::abs(ellipses.offsetY)) {
                line += ellipses.offsetX > 0 ? " (Camera LEFT)" : " (Camera RIGHT)";
            } else {
                line += ellipses.offsetY > 0 ? " (Camera HIGH)" : " (Camera LOW)";
            }
        }
        text(line, cv::Point(20, 160), magnitude > 50.0 ? orange : yellow, 0.6, 2);
    }
    const std::string rings = std::string("Rings: ") + (ellipses.hasValidDoubles ? "Doubles (YES) " : "Doubles(NO) ") +
                              (ellipses.hasValidTriples ? "Triples(YES) " : "Triples(NO) ") +
                              (ellipses.hasValidBulls ? "Bulls(YES)" : "Bulls(NO)");
    // Sits 20 pixels above the missing-wire notice, so both can show.
    text(rings, cv::Point(20, out.rows - 40), white, 0.6, 2);

    // Anchored to the bottom right corner: in a picture 720 high the title is at 620 and the rows
    // at 640 to 700.
    const cv::Point legend(out.cols - 180, out.rows - 100);
    text("Legend:", legend, white, 0.5, 1);
    const struct {
        const char* name;
        cv::Scalar colour;
        int thickness;
    } rows[4] = {{"Doubles", cyan, 3}, {"Triples", green, 3}, {"Bulls", red, 3}, {"Wires", yellow, 2}};
    for (int j = 0; j < 4; ++j) {
        const int y = legend.y + 20 + 20 * j;
        cv::line(out, cv::Point(legend.x + 10, y), cv::Point(legend.x + 30, y), rows[j].colour, rows[j].thickness,
                 cv::LINE_8);
        text(rows[j].name, cv::Point(legend.x + 40, y + 4), rows[j].colour, 0.4, 1);
    }
    return out;
}

}  // namespace dartboard_visualization
