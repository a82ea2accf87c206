#pragma once

// Whether a finished calibration record can be a board at all, and what to tell the user when a
// picture gives none. A wrong map scores every dart wrong without a word; a refusal with a reason
// lets the user fix the light or the framing.

#include <limits>
#include <string>

#include <opencv2/core.hpp>

struct DartboardCalibration;

namespace record_check {

struct CheckParams {
    // Off: every record the stages produce is handed on, as first written.
    bool enabled = true;
    // Largest median distance (board millimetres) of the inner double edge from its regulation
    // radius, the board plane taken from the outer double ellipse and the bull. The two double
    // edges lie 8 mm apart and the treble 55 mm further in, so an edge taken for another is at
    // least 8 mm off; the real photos (calib_measure --real) stay within 5.3 mm, the varied
    // simulator scenes within 1.5 mm.
    double doubleToleranceMm = 6.0;
    // The same for the treble edges, when their stage vouched for them. On the real photos the
    // inner treble lies up to 13 mm off its regulation radius and the map still scores the board
    // (the engine's own tests); a treble taken for a double or the bull is 55 mm or more off.
    double trebleToleranceMm = 25.0;
    // Treble and bull edges further off than this are replaced from the doubles (repairInnerRings):
    // correct fits on the varied simulator scenes stay within 1 mm, and the bull's-eye is 6.35 mm
    // in radius, so 1.5 mm off is already a quarter of it.
    double repairToleranceMm = 1.5;
    // The same for the bull's edges; zero: a record that passed takes them from the doubles
    // always. Their colour blobs are a few dozen pixels whose edge the wire round the bull's-eye
    // eats into, while the doubles are fitted on hundreds of sub-pixel edge points: on the varied
    // simulator scenes the bull's-eye blobs came out up to 1.9 px small (9 of 26 records outside
    // the 1 px asked), the projected bull's-eye within 0.5 px. The blobs still serve the check
    // against the doubles (bullDisagrees), which runs before this.
    double bullRepairToleranceMm = 0.0;
    // Trebles both refitted on the picture's colour steps (EllipseBoundaryData::triplesRefitted)
    // are taken as their band at the regulation 8 mm about the middle of the two edges, not from
    // the doubles, while the band's width lies within trebleBandToleranceMm of 8 mm: the ring
    // wire's thickness (1.1 mm), so the middle is within half a wire of where the edges put it.
    // False: replaced from the doubles as above.
    bool trebleBandFromEdges = true;
    double trebleBandToleranceMm = 1.1;
    // The bull's edges so taken are drawn about the sub-pixel image of the board's centre (where
    // the outer double and the outer bull say their common centre lies) instead of the record's
    // whole-pixel bull, which put them up to 0.7 px off: on the varied simulator scenes
    // (calib_measure --varied 40) the bull's edges were the worst ring edge of most records, at
    // about the bull's rounding. False: about the record's bull, as first written.
    bool bullRingsSubPixel = true;
    // Where the joint ring fit's map (one projective board and the lens's radial bend, fitted to
    // every ring edge at once) still belongs to the record's outer double (LensMap::holdsFor), the
    // bull's edges are drawn through that map instead: the outer double's ellipse
    // alone takes the lens's bend for perspective and draws the bull's edges off by it.
    // False: from the outer double ellipse and the centre above.
    bool bullThroughLens = true;
    // A record whose outer double no other ring of the picture confirms (no inner double, no
    // treble vouched for; the bull's edges are too small to) is refused: every other ring would
    // be drawn from that one ellipse, so a wrong one gives a wrong map that nothing shows.
    // False: such records are handed on.
    bool needWitness = true;
    // The treble and double bands the record's doubles map must alternate red and green in step
    // round the board, as on every steel-tip board (ring_search::bandsAlternate). Records whose
    // ring edges mix two bands pass the radii checks where the bands happen to lie; on the varied
    // simulator scenes and the real photos every right record alternates at 1.1 or more (a clean
    // square wave gives 1.27), the one such mixed record at 0.64 and out of step.
    bool bandsAlternate = true;
    // A finished record's ring edges (the bull's excluded) refitted on the camera's own picture
    // must stay within this many pixels, the accuracy asked of a ring edge; a record they leave
    // is refused. Through H.264 (calib_measure --varied 40 and --varied 30 --first 41) the
    // accepted right records' edges moved 0.44 px at most, the ring search's one 2.5 px off
    // 2.7 px. A colour retry's record meets it as its remapped picture gave it, before
    // onCameraPicture refits it: that refuses one right view there (seed 66 camera 2) and keeps
    // out one wrong one (seed 35 camera 0) which the refit alone would let through. Not checked
    // by default (infinity): on the real photos the refit moves the edges of right records 4 to
    // 11 px (real wires and ring edges are not the rendered ones), and refused four of them.
    double pictureAgreementPx = std::numeric_limits<double>::infinity();
    // Largest departure of two neighbouring wires' board angles from the regulation 18 degrees. A
    // wire missed or doubled is 9 degrees or more off; correct records stay under 2 degrees.
    double wireToleranceDeg = 5.0;
    // Largest median departure (board mm) of the bull's edges from their radii (15.9 and 6.35 mm),
    // read through the outer double's map, before a record counts as doubtful (bullDisagrees).
    // A double ring taken at the treble, a ring lamp or half a ring reads the bull 40 % or more
    // off its size: on the varied simulator scenes correct records stay within 1.4 mm and such
    // wrong maps read 8 to 290 mm off. On the real photos a right record's bull mask may read
    // 4.6 mm and even 166 mm off (it takes in the wire or the surround), so a doubtful record is
    // not refused: the driver only looks for a record that agrees. Infinity: not checked.
    double bullToleranceMm = 4.0;
};

// Measured consistency of one record with regulation board geometry.
struct Figures {
    bool measured = false;      // the record had a double ring, a bull inside it and twenty wires
    double worstRingMm = 0.0;   // worst ring edge's median radius error (bulls included)
    double worstDoubleMm = 0.0;  // the inner double edge's
    double worstTrebleMm = 0.0;  // the treble edges' (0 when not vouched for)
    double worstBullMm = 0.0;    // the bull edges' (not checked: a few pixels, often refitted loosely)
    double worstRingPointMm = 0.0;  // worst single point of the double and treble edges
    double worstWireDeg = 0.0;  // worst neighbouring-wire spacing error
    int witnesses = 0;          // double and treble edges besides the outer double that were measured
};

Figures measure(const DartboardCalibration& record);

// Replaces each treble edge (vouched for or not) and vouched-for bull edge whose median radius lies
// further than `params.repairToleranceMm` from its regulation radius (or that is missing) by the
// ring the outer double ellipse and the bull imply for that radius. The bull's edges are a few pixels and the inner treble's colour
// edge meets the wires' shadows; a ring fitted astray there would score every dart near it wrong,
// while the board's geometry fixes where it must be. Returns how many rings were replaced.
int repairInnerRings(DartboardCalibration& record, const CheckParams& params = CheckParams());

// Null when the record agrees with the board's geometry within `params`; else why not, in Swedish.
const char* implausible(const DartboardCalibration& record, const CheckParams& params = CheckParams());

// Why the stages found no rings in this picture (BGR): too dark, too bright, no coloured rings
// or only too little of them, in Swedish. `coloured` is the share of the picture the colour stage
// found red or green.
// True when the bull's own edges, which the stages fitted, disagree with the scale of the outer
// double (see bullToleranceMm). Read before repairInnerRings replaces them.
bool bullDisagrees(const DartboardCalibration& record, const CheckParams& params);

const char* whyNoRings(const cv::Mat& frame, double coloured);

}  // namespace record_check
