#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "streamer.h"

namespace dart_processing {

enum DartBoardState : int { CLEAN = 0, DART_1 = 1, DART_2 = 2, DART_3 = 3 };

// How the tip is read from the new-dart mask.
enum class TipMethod : int {
    // The hull point farthest from the largest piece's centroid.
    FarthestHullPoint = 0,
    // The end of the dart's axis away from the flight: pieces of the shaft that the mask
    // breaks up are gathered along the axis, an end cut by the picture border is never the
    // point, and the widening of the mask chain is taken back.
    DartAxis = 1,
};

// How a calibrated camera sees the board: board millimetres (x, y on the face, a height out of
// it towards the cameras) to pixels. A dart stands out of the board towards the camera, so its
// picture runs from the point along the picture of the board's normal there.
struct BoardView {
    bool valid = false;
    cv::Matx34d projection;
};

// Tuning of the dart-state stage; the detection engine passes these defaults unchanged.
struct DartParams {
    double background_diff_threshold = 20.0;  // grey-level difference above which a pixel counts as changed
    int blur_kernel_size = 5;                 // median blur aperture
    int dilate_iterations = 3;                // 3 x 3 dilations of the blurred difference
    int erode_iterations = 2;                 // 3 x 3 erosions after the dilations
    int morph_kernel_size = 4;                // side of the large rectangle; the small one has half of it
    int stability_frames = 6;                 // still frames averaged before the board is judged

    TipMethod tip_method = TipMethod::DartAxis;
    // DartAxis only. A piece too small for the area limits belongs to the dart when it
    // continues the dart's line towards the point: its centroid within tip_corridor_px of the
    // line, widening by tip_cone_deg with the distance past the end, and no more than
    // tip_gap_px of empty line before it. The line's direction near the point comes from the
    // last tip_local_px of the dart.
    double tip_corridor_px = 8.0;
    double tip_cone_deg = 15.0;
    double tip_gap_px = 60.0;
    double tip_local_px = 60.0;
    int tip_min_piece_pixels = 12;
    // Depth of the end slice whose middle gives the point's place across the line.
    double tip_end_slice_px = 3.0;
    // How far the mask chain carries the change past the point along the line.
    double tip_backoff_px = 1.0;
    // DartAxis only: of the changed pieces, only the one dart counts: the longest piece and the
    // pieces within tip_gap_px of it (a dart's picture breaks where the shaft crosses a
    // background of its own shade). Anything farther that changed (a leftover of a pull-out, a
    // reflection) no longer drags the axis or the point onto bare board. Off by default: on the
    // simulator's crowded default scene the longest piece of a third dart in a cluster was once
    // a neighbour's, and the tip went 214 px astray; the cameras' agreement on the board plane
    // already leaves out a camera whose point a stray patch carried off.
    bool single_dart = false;

    // Light is not a dart. The reference is first scaled, channel by channel, to the frame's
    // overall level (a lamp's flicker or drift, an exposure step change all of the picture
    // alike), and a pixel of a coloured part of the board that only darkened while keeping its
    // colour (a shadow on a red or green ring or sector) is not changed. On white, cream and
    // black the colour cannot tell a shadow from a grey barrel, so there brightness alone judges.
    bool light_proof = true;
    // A shadow still gets the room's indirect light: indoors, under one strong lamp, it keeps
    // at least about 30 % of the lit level; anything darker is an object.
    double shadow_min_ratio = 0.3;
    // Largest chromaticity change (each of b, g, r over their sum) of a shadow: a shadow keeps
    // its colour to within compression and noise, about 0.01 on averaged frames.
    double shadow_max_chroma = 0.03;
    // Only where the board's own chromaticity lies this far from grey (red and green rings lie
    // 0.15 to 0.4 away, cream and white within 0.05) can a kept colour tell a shadow.
    double shadow_min_saturation = 0.08;
    // Below this grey level a pixel's colour is too noisy to tell a shadow from a dart.
    double shadow_min_level = 40.0;
    // The light-proof difference sixteen pixels at a time; the values are the same either way.
    bool light_proof_vectors = true;

    // A camera counts one more dart only for a change since its own previous dart that is the
    // size of a dart: judged again with nothing new (a second trigger for the same throw, a
    // trigger on nothing) it keeps its count, and a change far larger than a dart (an arm, a
    // person in front of the board) is no dart. As written, any change from the empty board adds
    // a dart at every judgement.
    bool count_new_change_only = true;
    // The cameras' collections are judged side by side, one camera per core (counting only new
    // changes, no camera's judgement touches another's pictures); as written, one after another.
    bool cameras_side_by_side = true;
    // Largest new change that is a dart, in percent of the picture: a dart covers at most about
    // 1.5 %, its shadow as much again, and the mask chain widens both.
    double max_dart_percent = 6.0;

    // DartAxis only: each camera's view of the board (by camera index; empty or not valid where
    // unknown). With a view, of everything that changed, the dart is the run of pixels along the
    // picture of the board's normal and the point its end nearest the board: a shadow leaves the
    // point in the light's direction and a stray patch lies off the line, so neither moves it.
    // Without one, the axis is fitted to the mask and the point is the end farther from its middle.
    std::vector<BoardView> views;
    bool use_views = true;
    // Half width of the corridor about the dart's line that holds its barrel and shaft, pixels:
    // a barrel is 6 to 8 mm thick, at most about 12 px at 1280 with the mask chain's widening.
    double view_corridor_px = 6.0;
    // With a view: a point a pixel or two thick does not survive the mask chain's median, so
    // the mask ends at the barrel; the point is followed on along the dart's line in the
    // unblurred difference, no farther than a point can reach in that view.
    bool follow_point = true;
    // With follow_point: where the point crosses a dark sector it changes the picture by less
    // than one sample's noise bar, but steadily along its line; averaged over a few pixels the
    // line stands above the same stretch a few pixels to either side, and is followed on that
    // way. Off: the point ends where single samples fall under the bar.
    bool follow_faint_point = true;
    // With follow_faint_point: the point's faint run goes on where the line's contrast against its
    // sides, a few grey levels over a dark sector, holds on average rather than in every window of
    // eight pixels: the point ends where that contrast, summed less a drift above the noise, peaks
    // (single pixels of the point dip under the bar over sisal and wires on H.264 pictures). Off
    // (so far): with run_stops_at_shadow and shadow_cut_run it brought the cameras' tips within
    // 2 px from 36 to 42 % on the 30 rigid varied scenes, yet the fused scores stayed as many
    // (two darts right, two others wrong); alone it lost two. Off: the point ends with the last
    // window that holds it.
    bool follow_point_run = false;
    // With follow_point_run, judged in colour: along the run, a pixel that only darkened by a
    // shadow's ratio (shadow_min_ratio and less than 1) with its colour kept (within
    // shadow_max_chroma) counts as bare board, so the run stops where the point meets its own
    // shadow. Off: the run follows a thin shadow that leaves the point along its line.
    bool run_stops_at_shadow = true;
    // With a shadow left behind (shadow_by_cameras), judged in colour: the other cameras confirm
    // the line on the board up to where the dart stands too high to land by their masks, which
    // near the point is some way up the dart, so the cut falls short of the point. The point's run
    // (stopping at the shadow, as run_stops_at_shadow) goes on from the cut, no farther than the
    // mask's end. Off (so far, see follow_point_run; alone it lost a score): the cut is the point.
    bool shadow_cut_run = false;
    // With a view: the point's place across the dart's line is where the line through the
    // middles of the barrel's slices over its last point_across_fit_px before the point meets
    // the point's slice, rather than the middle of that end slice alone: the mask chain's median
    // and closings round the barrel's front off unevenly (more so where a shadow or a wire runs
    // beside it), and the end slice's few pixels follow that, while the barrel's two edges over a
    // stretch of it hold its axis. 30 px stays on the barrel: a barrel 40 to 55 mm long spans 40
    // px or more at the least scale a board is seen at (about 1 px/mm), before the shaft. As
    // written, the end slice's middle.
    bool point_across_by_barrel = true;
    double point_across_fit_px = 30.0;
    // With a view and the unblurred difference: the point's place across the line is taken from
    // the point itself where it shows, over point_across_point_px of the line on past the mask's
    // end (so the point is followed from its own place) and again up the line from the tip
    // followed to: the middle of where each slice's change peaks as thin as a point (falling to
    // under half within 2.5 px to either side), at least point_least_contrast grey levels above
    // the slice's lowest, in at least half the slices. A barrel lit from one side shows only its
    // lit half where its other half is as dark as the board behind it, so the mask's middle (and
    // the barrel's line carried to the point) lies up to a barrel's radius to the lit side, while
    // the steel point, a pixel or two thick, shows its axis. 12 px stays on the point however it
    // is foreshortened (a point 25 to 41 mm long spans 25 px or more at the least scale, about
    // 1 px/mm, end-on by up to half); 8 grey levels clear the H.264 pictures' noise on averaged
    // frames. As written, the mask's (or the barrel's) place.
    bool point_across_by_point = true;
    double point_across_point_px = 12.0;
    double point_least_contrast = 8.0;
    // With views: a shadow lies on the board, so every camera that sees it finds it changed at
    // the same board place, while the shaft and flight, standing out of the board, land on the
    // board plane somewhere else in each camera. Where the dart's line runs on past the point
    // over a stretch that other cameras also saw change at the same board places, that stretch
    // is the shadow (or anything else lying on the board) and the point is where it meets the
    // part no other camera confirms. As written, the mask's end is the point.
    bool shadow_by_cameras = true;
    // The least such stretch that counts as lying on the board, millimetres on the board: near
    // the point the shaft stands low, and its picture lands on the board within about the dart's
    // thickness and the masks' widening of the point (a barrel 6 to 8 mm, the chain 2 to 3 px,
    // 1 to 2 mm, at either camera), where another camera's own dart also changed.
    double shadow_min_mm = 10.0;
    // With shadow_by_cameras: the dart's line is chosen among the changed pixels that no other
    // camera confirms on the board. A shadow falling at an angle to the dart's picture joins it
    // at the point, and as one of the two strokes of that bent shape, often the longer, it can
    // hold more pixels than the dart; the stroke that stands out of the board is the dart. Where
    // too little is left unconfirmed (a lamp beside this camera lays the shadow under its own
    // picture of the dart), every pixel counts again.
    bool line_off_board = true;
    // What is left unconfirmed counts as the dart when it is at least the least change that is a
    // dart for this camera's board (min_dart_board_share of its double ring's area, at most a
    // dart's fixed least area): a camera that sees the board small sees its dart small too, and
    // against the fixed bar its dart fell short, every pixel counted again and a long shadow
    // across the board outweighed the dart. As written, the fixed bar.
    bool standing_by_board = true;

    // The least change that is a dart scales with the board in the picture: a dart covers at
    // least about 0.5 % of the double ring's area (barrel and shaft with the flight edge-on, a
    // board's worth of foreshortening alike), so a camera that sees the board small still counts
    // it; the fixed share of the whole picture is the bar where it is lower. The double ring's
    // area in pixels, by camera index (empty or 0 where unknown).
    std::vector<double> board_areas_px;
    double min_dart_board_share = 0.003;

    // Where each camera's darts can be (by camera index; empty where unknown): the board and the
    // ring round it that a dart's barrel and flight reach into, as an 8-bit mask of the picture.
    // Only changes there count towards a dart: a person, an arm or a lamp's glow on the wall or
    // the cabinet beside the board is no dart, however still it holds. As written, the whole
    // picture counts.
    std::vector<cv::Mat> board_regions;

    // The rules without mends (farthest hull point).
    static DartParams asWritten();
};

// One camera's view of the judged board.
struct CameraDetectionResult {
    DartBoardState detected_state = CLEAN;
    int total_changed_pixels = 0;
    double change_ratio = 0.0;  // changed pixels in percent of all pixels
    int total_pixels = 0;
    cv::Point2f tip_position{0.f, 0.f};
    cv::Point2f center_position{0.f, 0.f};
    bool tip_found = false;
    // The other end of the dart's axis (the flight's side), when the axis method read one.
    cv::Point2f tail_position{0.f, 0.f};
    bool tail_found = false;
    // The point was told from the flight by the board's normal in the camera's view, so the tail
    // is the flight's side for certain.
    bool ends_by_view = false;
    // A stretch of the line on the board was left behind as a shadow; the mask's own end.
    bool shadow_left = false;
    cv::Point2f mask_end_position{0.f, 0.f};
    // How much of a dart standing at the point the reading spans: its length in the picture in
    // millimetres of the board's normal there (0 where the camera's view is not known).
    double span_mm = 0.0;
};

struct DartStateResult {
    DartBoardState current_state = CLEAN;
    DartBoardState previous_state = CLEAN;
    bool state_changed = false;
    int confidence_frames = 0;
    std::vector<CameraDetectionResult> camera_results;
    // Light-proof judging only: each camera's colour average of the judged still frames (empty
    // where the camera was not judged), a picture of the board at rest.
    std::vector<cv::Mat> averaged_frames;
};

// Module state: one detector per process, serialised by the detection engine's mutex.
extern std::vector<DartBoardState> previous_states;
extern DartBoardState best_previous_state;
extern bool initialized;
extern bool collecting_frames;
extern std::vector<cv::Mat> accumulated_frames;
extern int frames_collected;
extern std::vector<cv::Mat> working_backgrounds;
extern std::unique_ptr<streamer> dart_diff_streamer;
extern std::unique_ptr<streamer> dart_thresh_streamer;
extern std::unique_ptr<streamer> dart_thresh_diff_streamer;
extern std::unique_ptr<streamer> dart_tip_streamer;

DartStateResult processDartState(const std::vector<cv::Mat>& currentFrames,
                                 const std::vector<cv::Mat>& backgroundFrames, bool movementFinished, bool debug,
                                 const DartParams& params = DartParams());

// (tip, centre) of the dart in a binary mask; (0,0) stands for "none".
std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, bool debug, int cameraIndex,
                                                       std::vector<cv::Mat>& debugPictures);

// Tip by the method and knobs of params; the centre is the largest piece's centroid either way.
std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, const DartParams& params, bool debug,
                                                       int cameraIndex, std::vector<cv::Mat>& debugPictures);

// What the axis method reads off a new-dart mask; (0,0) stands for "none".
struct DartReading {
    cv::Point2f tip{0.f, 0.f};
    cv::Point2f centre{0.f, 0.f};
    cv::Point2f tail{0.f, 0.f};  // the end of the axis away from the point
    bool by_view = false;        // point and tail told apart by the board's normal in the view
    // Where the mask ended when a stretch on the board was left behind as a shadow: the point
    // itself when the stretch was in truth the dart's own picture over its shadow (a lamp beside
    // this camera), which only the other cameras can tell.
    bool shadow_left = false;
    cv::Point2f mask_end{0.f, 0.f};
    double span_mm = 0.0;  // see CameraDetectionResult::span_mm
};

// Another camera's new change, for telling what lies on the board (see shadow_by_cameras): its
// new-dart mask and its view of the board.
struct OtherChange {
    cv::Mat mask;
    cv::Matx34d projection;
};

// The full reading by the method and knobs of params (the tail stays (0,0) for the hull method).
// difference: the unblurred grey difference the mask was made from, when there is one; with it
// and the camera's view the point is followed past the end of the mask (params.follow_point).
DartReading readDart(const cv::Mat& mask, const DartParams& params, bool debug, int cameraIndex,
                     std::vector<cv::Mat>& debugPictures, const cv::Mat& difference = cv::Mat(),
                     const std::vector<OtherChange>& others = {}, const cv::Mat& frameBgr = cv::Mat(),
                     const cv::Mat& referenceBgr = cv::Mat());

// The colour pictures a grey difference was taken from, to tell a shadow along a line: a pixel
// that darkened by a ratio of at least min_ratio while keeping its colour within max_chroma.
struct ShadowColours {
    cv::Mat frame;
    cv::Mat reference;
    double min_ratio = 0.3;
    double max_chroma = 0.03;
    bool shadowAt(const cv::Point2d& pixel) const;
};

// The point's run alone (see DartParams::follow_point_run) from end in the direction
// towardsPoint, no farther than runTo and maxReach (where a point can reach, past which the
// contrast's noise is measured), with colours stopping at a shadow. 0 where no run stands out.
double runPoint(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& towardsPoint, double maxReach,
                double runTo, const ShadowColours* colours = nullptr);

// How far (pixels, at most maxReach) the change in a grey difference runs on from end in the
// direction towardsPoint along a line a point's thickness wide: the dart's point, which the mask
// chain's median erases. 0 when nothing changed beyond end. faint: also where the change along
// the line, averaged over a few pixels, stands above the same stretch beside it (see
// DartParams::follow_faint_point). run (with faint): on to where that contrast, summed less a drift
// above its noise, peaks (see DartParams::follow_point_run); with colours, no farther than where
// they show a shadow (see DartParams::run_stops_at_shadow).
double followPoint(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& towardsPoint,
                   double maxReach, bool faint = false, bool run = false,
                   const ShadowColours* colours = nullptr);

// The change-mask chain: difference, median blur, dilate/erode, threshold, close/open twice.
cv::Mat computeChangeMask(const cv::Mat& a, const cv::Mat& b, const DartParams& params);

// The grey difference between a colour reference and a colour frame with the light's changes
// taken out (see DartParams::light_proof): 8-bit, zero where only the light changed.
cv::Mat lightProofDifference(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params);

// Where that difference exceeds level: 255 there, 0 elsewhere; the same as thresholding it, for
// less work (the shadow test runs only where the plain difference exceeds level).
cv::Mat lightProofChange(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params,
                         double level);

// The change mask of two colour pictures, light-proof when params ask for it.
cv::Mat computeColourChangeMask(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params);

// Drops the still frames collected so far (the board moved while they were gathered), so the
// board is judged only on a picture that held still throughout.
void abandonCollection();

std::string getDartBoardStateName(DartBoardState state);

void resetX86State();

}  // namespace dart_processing
