#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

// Where the cameras agree the new dart's point lies, on the board plane.
//
// The point is the only part of a dart that lies on the board: carried into board millimetres
// through each camera's map of the board plane, every camera's picture of the point lands on
// the same spot, while the flight, standing out towards the camera, lands somewhere else in each
// camera. So the cameras' tips are fused in millimetres, each camera's end is checked against
// the others, and a camera that disagrees is left out instead of outvoting the rest.
namespace tip_fusion {

// One camera's view of the new dart, in that camera's pixels.
struct CameraTip {
    bool seen = false;       // the camera found the dart at all
    cv::Point2f tip_px;      // the end the camera took for the point
    bool has_tail = false;   // the other end of the dart's axis is known
    cv::Point2f tail_px;     // the other end (the flight's side, as the camera judged it)
    // The camera told its point from its flight by the board's normal in its calibrated view
    // (the flight stands out towards the camera): its tail is never the point, and fusion does
    // not swap its ends.
    bool ends_known = false;
    // The camera left a stretch of its line on the board behind as the dart's shadow; the end of
    // the line it read before that. Where the other cameras meet there instead, the stretch was
    // the dart's own picture over its shadow (a lamp beside this camera) and that end is the point.
    bool has_mask_end = false;
    cv::Point2f mask_end_px;
    // How much of a dart standing at its point the reading spans, millimetres of the board's
    // normal in the camera's picture there; 0 where not known.
    double span_mm = 0.0;
};

// Maps a pixel of one camera to board millimetres (centre at the bull, y towards 20).
using ToBoard = std::function<cv::Point2f(const cv::Point2f&)>;

struct FusionParams {
    // Cameras whose points lie within this distance (mm) of one another agree. A tip read to
    // 2 px on a board seen at 1.5–3 px/mm is within about 1.5 mm, so two honest cameras lie
    // within 3 mm; a flight standing 40 mm or more off the board lands far beyond that.
    double agree_mm = 4.0;
    // Taking the other end of a camera's axis instead of the end it chose costs this much (mm),
    // so a camera's own choice wins over a swap that agrees no better.
    double swap_cost_mm = 1.0;
    // Axes crossing at less than this angle (degrees) give no usable intersection.
    double min_crossing_deg = 12.0;
    // An axes' intersection is used only this far (mm, on the board plane) past the ends that
    // support it. The mask may lose the last 10–20 mm of shaft before the point; seen from 20°
    // above the board, a point h mm off the board lands h / tan 20° ≈ 2.7 h mm further on.
    double max_reach_mm = 60.0;
    // Where no two cameras agree that closely, a second look with this distance: points read on
    // a soft or compressed picture still land within about 10 mm of one another, a flight or a
    // shadow's end 40 mm and more away.
    double loose_agree_mm = 10.0;
    // A camera's end also agrees with a point on its own axis, past that end by up to the reach:
    // a dart landing behind another is seen only down to where the other hides it.
    bool end_on_axis = true;
    // How far past its end a camera's axis may carry that way: another dart can hide a barrel's
    // length and more of the new one (50 to 100 mm of dart, seen from 30 degrees above the board).
    double hidden_reach_mm = 150.0;
    // On a board with no other dart in it nothing can hide the new one, and a camera's axis
    // carries past its end (to another's end or to a crossing) only as far as a camera may read
    // the point short: the followed point
    // ends within about 4 mm of the truth for 9 in 10 cameras on varied simulator scenes (the
    // replay's along-axis figures), so 20 mm leaves room for a faint point while a flight or a
    // stray end 50 mm on no longer finds a camera to lean on.
    double clear_reach_mm = 20.0;
    // Where the axes cross, a camera also agrees when the crossing lies between its ends: its
    // line ran on along the dart's shadow and it took the shadow's end for the point.
    bool shadow_lines = true;
    // Whether such a line also counts where two axes cross: two axes also cross among the
    // flights, off the board, where every line holds the crossing between its ends.
    bool shadow_crossings = false;
    // A camera that told its point from its flight by the board's normal keeps its ends as read
    // (see CameraTip::ends_known): the flight stands out of the board, never on it.
    bool trust_view_ends = true;
    // A point that only one camera's own end lies at, the others agreeing through their axes
    // (which reach on for up to hidden_reach_mm and so pass near many places), gives way to one
    // that two cameras' ends meet at within loose_agree_mm: two independent ends landing
    // together is far stronger evidence than a line passing by. The caller makes that second look.
    bool two_ends_over_axes = true;
    // Where two or more cameras see the dart but meet nowhere, the end that lies nearest the
    // other cameras' lines is the one answer (each camera's line runs through the point, however
    // short or long it read the dart), instead of leaving the choice to a vote on score names.
    bool lines_decide = true;
    // A camera that left a shadow behind also agrees with a point at its line's uncut end (at
    // swap_cost_mm), so the other cameras decide which of its two ends is the point.
    bool shadow_ends = true;

    // The point that explains every camera's reading best at once, instead of the spot most
    // cameras' ends meet at: each camera's line runs through the point, and its end lies at the
    // point or short of it (the mask lost the thin point), rarely past it; a camera that left a
    // shadow behind has the point between its cut and its uncut end. A camera whose reading the
    // point does not explain (it read a flight, a shadow or another dart) weighs a fixed amount,
    // so it cannot pull the point away from the cameras that agree. Off: the ends' meeting spot.
    bool by_likelihood = true;
    // How far a camera's line passes the point across it (mm): on varied simulator scenes the
    // lines pass the true point at a median 0.8 mm (the replay's readings carried onto the board).
    double line_sigma_mm = 1.0;
    // How far a camera's end read at the point lies from it along the line (mm): about 2 px on a
    // board seen at 1 to 2 px/mm.
    double end_sigma_mm = 2.5;
    // How far short of the point a mask's end falls (mm, the scale of an exponential): the thin
    // point is 25 to 41 mm long and over a dark sector it may not show at all; on varied
    // simulator scenes three in ten ends lie more than 3 mm short, spread from 3 to 100 mm.
    double short_scale_mm = 25.0;
    // The most one camera's reading weighs against a point (half the square of a distance in
    // sigmas): a reading four line sigmas off the point is another structure as much as one a
    // metre off, so two cameras that agree outweigh a third that read a flight or a shadow.
    double outlier_cost = 8.0;
    // A reading that spans much less than a dart standing at its point (a flight or a barrel
    // alone, a patch of shadow, a glint) is weaker evidence than one that spans a whole dart: its
    // cost, and so also the most it weighs, is scaled by its span over full_span_mm, never below
    // least_span_share. On the 30 varied rigid simulator scenes (true calibration, the replay's
    // readings, 1042 of them) 19 in 20 readings whose line passes the true point within 3 mm and
    // whose end lies within 5 mm of it span more than 65 mm, while a quarter of those whose line
    // misses it by 10 mm or more span less. The least share is over a half, so two cameras'
    // pieces that agree still outweigh one whole reading that does not. Off: all weigh alike.
    bool weigh_by_span = true;
    double full_span_mm = 65.0;
    double least_span_share = 0.55;
};

struct FusedTip {
    bool found = false;
    cv::Point2f board_mm{0.f, 0.f};           // the fused point
    std::vector<int> cameras;                 // the cameras that agree on it, ascending
    std::vector<cv::Point2f> camera_tip_px;   // per input camera: the end taken (its tip unless swapped)
    std::vector<bool> swapped;                // per input camera: the other end of its axis was taken
    std::vector<bool> uncut;                  // per input camera: its line's uncut end was taken
    double spread_mm = 0.0;                   // largest distance of an agreeing camera's end from the point
    int ends = 0;                             // agreeing cameras whose own end lies at the point
    bool by_lines = false;                    // no cameras met; the others' lines chose the one camera
    bool from_axes = false;                   // the point is where the cameras' axes cross
};

// Fuses the cameras' views; toBoard[i] maps camera i's pixels. Cameras without a map or not
// seeing the dart take no part. With one camera only, its own tip is the answer. alone says the
// new dart is the only one in the board, so no other can hide it (see clear_reach_mm).
FusedTip fuseTips(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                  const FusionParams& params = FusionParams(), bool alone = false);

// The point that explains the cameras' readings best (see FusionParams::by_likelihood): among
// every end and every crossing of two axes, the one where the cameras' readings cost least, then
// moved to the least cost nearby. The cameras whose readings it explains agree on it.
FusedTip fuseByLikelihood(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                          const FusionParams& params = FusionParams());

// With by_likelihood, fuseByLikelihood. Otherwise fuseTips, and where two or more cameras see
// the dart but fewer than two meet (or, with two_ends_over_axes, the point rests on one camera's
// end alone), a second look at loose_agree_mm: taken when two cameras meet in it (and, in the
// second case, two cameras' ends).
FusedTip fuseWithSecondLook(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                            const FusionParams& params = FusionParams(), bool alone = false);

}  // namespace tip_fusion
