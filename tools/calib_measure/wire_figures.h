// Wire, clip-wire and orientation figures of the full calibration on pictures with known points.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry_calibration.h"

namespace wire_figures {

using NamedPoints = std::vector<std::pair<std::string, cv::Point2d>>;

// The corrections named in CM_OFF (lines, band, ways, relax, join, profile, drawn, bend, hue)
// switched off in params.
geometry_calibration::StageParams withSwitchesOff(geometry_calibration::StageParams params);

// Header line for the real-photo table.
void printRealHeader();

// One real photo: angle between each clicked crossing (seen from the clicked centre) and the
// nearest found wire, wire and clip-wire counts, camera position, and whether segment 20 sits
// at the clicked 5|20 crossing (or just before the clicked 20|1 one).
void reportReal(const std::string& name, const cv::Mat& frame, int camera, bool hasCentre,
                const cv::Point2d& centre, const NamedPoints& crossings);

#ifdef TAVIK_HAVE_BOARD_SIM
// The simulator's three default views against its truth; returns the process status.
int runSim();
#endif

}  // namespace wire_figures
