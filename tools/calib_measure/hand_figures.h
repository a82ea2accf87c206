// Figures of calibration by hand on pictures with clicked points.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "wire_figures.h"

namespace hand_figures {

// Header line for the real-photo table.
void printRealHeader();

// One real photo: the record from the four clicked crossings 20|1, 6|10, 3|19, 11|14 alone (hand
// map, then refined from the picture), against the clicked centre and the other clicked
// crossings. Adds the photo's worst figures to the running ones.
struct Worst {
    double bullHand = 0, bullRefined = 0;  // px from the clicked centre (clicked centres only)
    double wireHand = 0, wireRefined = 0;  // degrees from the nearest wire (other crossings)
    double boardHand = 0, boardRefined = 0;  // the same in board degrees through the record's plane
    int pictures = 0;
    int clicked = 0;     // photos with a clicked centre
    int withinImage = 0;  // of those, refined bull within 4 px and every other crossing within 1.5 degrees (from the centre)
    int withinBoard = 0;  // the same with board degrees
};
void reportReal(const std::string& name, const cv::Mat& frame, int camera, bool hasCentre, bool centreDerived,
                const cv::Point2d& centre, const wire_figures::NamedPoints& crossings, Worst& worst);

void printSummary(const Worst& worst);

}  // namespace hand_figures
