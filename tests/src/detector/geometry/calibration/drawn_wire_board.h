// A drawn dartboard (rings, black and cream sectors, thin light wires, numbers) warped into a
// 1280 x 720 picture by a known homography, with the matching red-green frame and the truth.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "geometry_calibration.h"

namespace drawn_wire_board {

struct Pose {
    double tiltXDeg = 20.0;   // board turned about its horizontal axis (mild perspective)
    double tiltYDeg = -12.0;  // and about its vertical axis
    double rollDeg = 4.0;     // board hanging slightly turned
    double pixelsPerMm = 1.45;
    cv::Point2d centre{660.0, 350.0};
};

struct Board {
    cv::Mat frame;      // BGR picture
    cv::Mat colorMask;  // red-green frame of the same picture
    cv::Matx33d H;      // board millimetres (x right, y up) -> picture pixels
    DartboardCalibration calib;  // bull, ring ellipses and offsets taken from the truth
    std::array<cv::Point2f, 20> trueWireEnds;  // outer double crossing of each wire, in wire order
};

inline const std::array<int, 20>& sectorNumbers() {
    static const std::array<int, 20> kNumbers = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17,
                                                 3, 19, 7, 16, 8, 11, 14, 9, 12, 5};
    return kNumbers;
}

inline cv::Point2f project(const cv::Matx33d& H, const cv::Point2d& mm) {
    const cv::Vec3d p = H * cv::Vec3d(mm.x, mm.y, 1.0);
    return cv::Point2f(static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2]));
}

inline cv::Matx33d homography(const Pose& pose) {
    // Camera at distance d looking at the tilted board: H = K [r1 r2 t], board y flipped to image y.
    const double d = 1500.0;
    const double f = pose.pixelsPerMm * d;
    const double ax = pose.tiltXDeg * CV_PI / 180.0, ay = pose.tiltYDeg * CV_PI / 180.0,
                 az = pose.rollDeg * CV_PI / 180.0;
    const cv::Matx33d Rx(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
    const cv::Matx33d Ry(std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay));
    const cv::Matx33d Rz(std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1);
    const cv::Matx33d flip(1, 0, 0, 0, -1, 0, 0, 0, 1);
    const cv::Matx33d R = Rx * Ry * Rz * flip;
    const cv::Matx33d K(f, 0, pose.centre.x, 0, f, pose.centre.y, 0, 0, 1);
    const cv::Matx33d Rt(R(0, 0), R(0, 1), 0, R(1, 0), R(1, 1), 0, R(2, 0), R(2, 1), d);
    return K * Rt;
}

// Board angle (degrees, anticlockwise from +x, y up) of wire k: wire 0 begins sector 20.
inline double wireAngleDeg(int k) { return 99.0 - 18.0 * k; }

inline Board make(const Pose& pose = Pose()) {
    // Flat board at 3 px/mm, then warped; centre of the flat picture is the bull.
    const double s = 3.0;
    const int half = static_cast<int>(230 * s);
    const cv::Size flatSize(2 * half, 2 * half);
    const cv::Point2d c(half, half);
    const auto px = [&](double mmX, double mmY) { return cv::Point2d(c.x + mmX * s, c.y - mmY * s); };
    const auto polar = [&](double r, double deg) {
        return px(r * std::cos(deg * CV_PI / 180.0), r * std::sin(deg * CV_PI / 180.0));
    };
    const int shift = 4;  // sub-pixel drawing
    const double scaleShift = 1 << shift;
    const auto fixed = [&](const cv::Point2d& p) {
        return cv::Point(cvRound(p.x * scaleShift), cvRound(p.y * scaleShift));
    };

    cv::Mat flat(flatSize, CV_8UC3, cv::Scalar(25, 25, 25));
    cv::Mat flatMask(flatSize, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Scalar black(28, 28, 30), cream(212, 230, 238), red(40, 40, 200), green(60, 150, 40),
        wire(205, 205, 205), white(235, 235, 235);
    cv::circle(flat, fixed(c), cvRound(225.5 * s * scaleShift), cv::Scalar(20, 20, 20), -1, cv::LINE_AA, shift);

    // Sector wedges, ring by ring from the outside in.
    const struct {
        double outer;
        bool coloured;
    } bands[] = {{170.0, true}, {162.0, false}, {107.0, true}, {99.0, false}};
    for (const auto& band : bands) {
        for (int k = 0; k < 20; ++k) {
            const double a0 = wireAngleDeg(k), a1 = wireAngleDeg(k + 1);
            std::vector<cv::Point> poly{fixed(c)};
            for (int step = 0; step <= 24; ++step) poly.push_back(fixed(polar(band.outer, a0 + (a1 - a0) * step / 24.0)));
            const bool dark = k % 2 == 0;  // the 20 sector is black
            const cv::Scalar colour = band.coloured ? (dark ? red : green) : (dark ? black : cream);
            cv::fillPoly(flat, std::vector<std::vector<cv::Point>>{poly}, colour, cv::LINE_AA, shift);
            const cv::Scalar maskColour =
                band.coloured ? (dark ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 255, 0)) : cv::Scalar(0, 0, 0);
            cv::fillPoly(flatMask, std::vector<std::vector<cv::Point>>{poly}, maskColour, cv::LINE_8, shift);
        }
    }
    cv::circle(flat, fixed(c), cvRound(15.9 * s * scaleShift), green, -1, cv::LINE_AA, shift);
    cv::circle(flat, fixed(c), cvRound(6.35 * s * scaleShift), red, -1, cv::LINE_AA, shift);
    cv::circle(flatMask, fixed(c), cvRound(15.9 * s * scaleShift), cv::Scalar(0, 255, 0), -1, cv::LINE_8, shift);
    cv::circle(flatMask, fixed(c), cvRound(6.35 * s * scaleShift), cv::Scalar(0, 0, 255), -1, cv::LINE_8, shift);

    // Thin round wires: ring edges and the twenty radials, which run a little past the double ring.
    const int wireThickness = std::max(1, cvRound(1.1 * s));
    for (double r : {170.0, 162.0, 107.0, 99.0, 15.9, 6.35}) {
        cv::circle(flat, fixed(c), cvRound(r * s * scaleShift), wire, wireThickness, cv::LINE_AA, shift);
    }
    for (int k = 0; k < 20; ++k) {
        cv::line(flat, fixed(polar(15.9, wireAngleDeg(k))), fixed(polar(177.0, wireAngleDeg(k))), wire, wireThickness,
                 cv::LINE_AA, shift);
    }
    cv::circle(flat, fixed(c), cvRound(203.0 * s * scaleShift), wire, wireThickness, cv::LINE_AA, shift);

    // Numbers centred in their sectors on the number ring.
    for (int k = 0; k < 20; ++k) {
        const std::string text = std::to_string(sectorNumbers()[k]);
        const double scale = 17.0 * s / 22.0;
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 4, &baseline);
        const cv::Point2d at = polar(187.0, wireAngleDeg(k) - 9.0);
        cv::putText(flat, text, cv::Point(cvRound(at.x - size.width / 2.0), cvRound(at.y + size.height / 2.0)),
                    cv::FONT_HERSHEY_SIMPLEX, scale, white, 4, cv::LINE_AA);
    }

    Board board;
    board.H = homography(pose);
    // Flat pixels -> board mm -> picture pixels.
    const cv::Matx33d flatToMm(1.0 / s, 0, -c.x / s, 0, -1.0 / s, c.y / s, 0, 0, 1);
    const cv::Matx33d flatToPicture = board.H * flatToMm;
    cv::warpPerspective(flat, board.frame, cv::Mat(flatToPicture), cv::Size(1280, 720), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(92, 94, 96));
    cv::GaussianBlur(board.frame, board.frame, cv::Size(3, 3), 0.6);
    cv::warpPerspective(flatMask, board.colorMask, cv::Mat(flatToPicture), cv::Size(1280, 720), cv::INTER_NEAREST);

    // Truth for the record.
    const auto fitCircle = [&](double r) {
        std::vector<cv::Point2f> points;
        for (int i = 0; i < 360; ++i) {
            points.push_back(project(board.H, cv::Point2d(r * std::cos(i * CV_PI / 180.0), r * std::sin(i * CV_PI / 180.0))));
        }
        return cv::fitEllipse(points);
    };
    DartboardCalibration& calib = board.calib;
    const cv::Point2f bull = project(board.H, cv::Point2d(0, 0));
    calib.camera_index = 0;
    calib.capture_width = 1280;
    calib.capture_height = 720;
    calib.frameCenter = cv::Point(640, 360);
    calib.bullCenter = cv::Point(cvRound(bull.x), cvRound(bull.y));
    auto& e = calib.ellipses;
    e.outerDoubleEllipse = fitCircle(170.0);
    e.innerDoubleEllipse = fitCircle(162.0);
    e.outerTripleEllipse = fitCircle(107.0);
    e.innerTripleEllipse = fitCircle(99.0);
    e.outerBullEllipse = fitCircle(15.9);
    e.innerBullEllipse = fitCircle(6.35);
    e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = e.hasDetectedEllipses = true;
    e.offsetX = std::nearbyint(e.outerDoubleEllipse.center.x) - calib.bullCenter.x;
    e.offsetY = std::nearbyint(e.outerDoubleEllipse.center.y) - calib.bullCenter.y;
    e.offsetMagnitude = std::hypot(e.offsetX, e.offsetY);
    e.offsetAngle = std::atan2(e.offsetY, e.offsetX) * 180.0 / CV_PI;

    std::vector<cv::Point2f> ends;
    for (int k = 0; k < 20; ++k) {
        const double a = wireAngleDeg(k) * CV_PI / 180.0;
        ends.push_back(project(board.H, cv::Point2d(170.0 * std::cos(a), 170.0 * std::sin(a))));
    }
    const cv::Point2f b(static_cast<float>(calib.bullCenter.x), static_cast<float>(calib.bullCenter.y));
    std::sort(ends.begin(), ends.end(), [&b](const cv::Point2f& p, const cv::Point2f& q) {
        return std::atan2(p.y - b.y, p.x - b.x) < std::atan2(q.y - b.y, q.x - b.x);
    });
    std::copy(ends.begin(), ends.end(), board.trueWireEnds.begin());
    return board;
}

// Angle in degrees between the directions of p and q seen from the record's bull, in [0, 180].
inline double angleBetweenDeg(const cv::Point2f& p, const cv::Point2f& q, const cv::Point& bull) {
    const double a = std::atan2(p.y - bull.y, p.x - bull.x);
    const double b = std::atan2(q.y - bull.y, q.x - bull.x);
    double d = std::abs(a - b) * 180.0 / CV_PI;
    if (d > 180.0) d = 360.0 - d;
    return d;
}

}  // namespace drawn_wire_board
