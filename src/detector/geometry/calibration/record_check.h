#pragma once

// Whether a finished calibration record can be a board at all, and what to tell the user when a
// picture gives none. A wrong map scores every dart wrong without a word; a refusal with a reason
// lets the user fix the light or the framing.

#include <string>

#include <opencv2/core.hpp>

struct DartboardCalibration;

namespace record_check {

struct CheckParams {
    // Off: every record the stages produce is handed on, as first written.
    bool enabled = true;
    // Largest median distance (board millimetres) of a ring edge from its regulation radius, when
    // the board plane is taken from the outer double ellipse and the bull. Rings mistaken for one
    // another lie 8 mm (band widths) to 60 mm apart; lens bending and fitting leave under 1.5 mm
    // (at most 0.8 mm seen) on correctly calibrated varied simulator scenes (calib_measure --varied).
    double ringToleranceMm = 1.2;
    // The same for the two bull edges, whose few pixels fit less well.
    double bullToleranceMm = 1.2;
    // Largest departure of two neighbouring wires' board angles from the regulation 18 degrees. A
    // wire missed or doubled is 9 degrees or more off; correct records stay under 2 degrees.
    double wireToleranceDeg = 5.0;
};

// Measured consistency of one record with regulation board geometry.
struct Figures {
    bool measured = false;      // the record had a double ring, a bull inside it and twenty wires
    double worstRingMm = 0.0;   // worst ring edge's median radius error (bulls included)
    double worstRingPointMm = 0.0;  // worst single point of the double and treble edges
    double worstWireDeg = 0.0;  // worst neighbouring-wire spacing error
};

Figures measure(const DartboardCalibration& record);

// Empty when the record agrees with the board's geometry within `params`; else why not, in Swedish.
std::string implausible(const DartboardCalibration& record, const CheckParams& params = CheckParams());

// Why the stages found no rings in this picture (BGR): too dark, too bright, no coloured rings
// or only too little of them, in Swedish. `coloured` is the share of the picture the colour stage
// found red or green.
std::string whyNoRings(const cv::Mat& frame, double coloured);

}  // namespace record_check
