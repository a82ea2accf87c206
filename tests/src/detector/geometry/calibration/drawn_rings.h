// Drawn boards for the ring stages: a red-green frame with known ring radii, and a BGR picture
// of the same board (black and cream singles, red and green rings) on a light wall.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>

namespace drawn_rings {

struct Rings {
    cv::Point2d center{640.0, 360.0};
    double scaleX = 1.0;  // horizontal squeeze (a board seen from the side)
    double scaleY = 1.0;
    double bull = 8.0;    // radii in board pixels (before the squeeze)
    double outerBull = 18.0;
    double trebleIn = 110.0;
    double trebleOut = 122.0;
    double doubleIn = 182.0;
    double doubleOut = 194.0;
    double boardEdge = 250.0;  // black surround with numbers, outside the doubles
};

enum class Zone { Wall, Surround, Double, Treble, Single, OuterBull, Bull };

inline Zone zoneAt(const Rings& r, double x, double y, int& sector) {
    const double dx = (x - r.center.x) / r.scaleX;
    const double dy = (y - r.center.y) / r.scaleY;
    const double radius = std::sqrt(dx * dx + dy * dy);
    double angle = std::atan2(dy, dx) * 180.0 / CV_PI + 9.0;  // wires at 9 + 18 k degrees
    if (angle < 0) angle += 360.0;
    sector = static_cast<int>(angle / 18.0) % 20;
    if (radius <= r.bull) return Zone::Bull;
    if (radius <= r.outerBull) return Zone::OuterBull;
    if (radius < r.trebleIn) return Zone::Single;
    if (radius <= r.trebleOut) return Zone::Treble;
    if (radius < r.doubleIn) return Zone::Single;
    if (radius <= r.doubleOut) return Zone::Double;
    if (radius <= r.boardEdge) return Zone::Surround;
    return Zone::Wall;
}

// Red-green frame: rings alternate red and green by sector, outer bull green, bull red.
inline cv::Mat redGreenBoard(const cv::Size& size, const Rings& r) {
    cv::Mat out = cv::Mat::zeros(size, CV_8UC3);
    const cv::Vec3b red(0, 0, 255), green(0, 255, 0);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            int sector = 0;
            switch (zoneAt(r, x, y, sector)) {
                case Zone::Bull: out.at<cv::Vec3b>(y, x) = red; break;
                case Zone::OuterBull: out.at<cv::Vec3b>(y, x) = green; break;
                case Zone::Double:
                case Zone::Treble: out.at<cv::Vec3b>(y, x) = sector % 2 ? green : red; break;
                default: break;
            }
        }
    }
    return out;
}

// Camera-like picture of the same board.
inline cv::Mat photoBoard(const cv::Size& size, const Rings& r) {
    cv::Mat out(size, CV_8UC3);
    const cv::Vec3b wall(200, 205, 210), black(25, 25, 25), cream(205, 228, 235);
    const cv::Vec3b red(40, 35, 200), green(60, 150, 40);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            int sector = 0;
            cv::Vec3b c = wall;
            switch (zoneAt(r, x, y, sector)) {
                case Zone::Bull: c = red; break;
                case Zone::OuterBull: c = green; break;
                case Zone::Double:
                case Zone::Treble: c = sector % 2 ? green : red; break;
                case Zone::Single: c = sector % 2 ? cream : black; break;
                case Zone::Surround: c = black; break;
                case Zone::Wall: break;
            }
            out.at<cv::Vec3b>(y, x) = c;
        }
    }
    return out;
}

// Radius of the ellipse (semi-axes a along x, b along y) in image direction `degrees`.
inline double ellipseRadius(double a, double b, double degrees) {
    const double t = degrees * CV_PI / 180.0;
    const double c = std::cos(t) / a, s = std::sin(t) / b;
    return 1.0 / std::sqrt(c * c + s * s);
}

}  // namespace drawn_rings
