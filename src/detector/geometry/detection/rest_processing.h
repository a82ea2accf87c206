#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "dart_processing.h"

// The second way into a throw: cameras on a rigid mount do not shake when a dart lands, so the
// frame-to-frame motion of the whole picture never rises. Instead, each camera's board is
// compared with its last picture at rest; a change that appears and then holds still on at
// least two cameras is what a dart landing, or a hand taking darts out, leaves behind.
namespace rest_processing {

struct RestParams {
    // Half size at most: a barrel 6 to 8 px wide at 1280 still spans 3 to 4 px, at a quarter of
    // the cost. A board seen small is watched at a larger size, up to full size, so that a slim
    // barrel (barrel_mm) spans at least barrel_px there and survives the 3 x 3 opening.
    double scale = 0.5;
    double barrel_mm = 6.0;
    double barrel_px = 4.0;
    // Grey level a pixel must change against the picture at rest, light taken out: the dart
    // stage's own bar, so the watch sees what the judge will count.
    double change_level = 20.0;
    // Grey level a pixel must change from one frame to the next to be moving: above the noise of
    // compressed webcam frames averaged over 2 x 2 (about 2 levels) and a lamp's 1 to 2 % flicker
    // (up to 5 levels on white), below the step of anything that moves.
    double motion_level = 10.0;
    // Changed share of the picture (either test) below which a camera counts nothing: about a
    // third of the least a dart covers (0.2 % of the picture, a thin dart seen from afar), so the
    // watch is more sensitive than the judge behind it; specks of noise stay far below.
    double min_change_share = 0.0007;
    // The same bar for a board seen small: a share of the double ring's area, about half the
    // least a dart covers there (a slim dart seen nearly end-on from a board's edge, about 0.17 %
    // on varied simulator rigs); the lower of the two counts. Noise stays below it: the 3 x 3
    // opening leaves only blobs, and a trigger on nothing costs one judgement that counts nothing.
    double min_change_board_share = 0.0008;
    double min_motion_share = 0.0002;
    // A mount ringing down after an impact shifts the whole picture by a fraction of a pixel for
    // a few frames more, and a shift of d px changes a pixel by at most d times its slope. Changes
    // that such a shift explains, up to this many full-size pixels, are not motion: a picture
    // trembling by a quarter pixel (about 0.15 mm on a board 500 px across) is as sharp for the
    // tip and the new-dart mask as a still one, while a hand, a shadow or a dart moving changes
    // the flat board far beyond it. 0: every change above the level is motion.
    double tremor_px = 0.25;
    // Above this share of the double ring's area in the picture the change is more than a dart:
    // a dart seen close, its flight facing the camera, with its shadow covers up to about a tenth
    // of it; a hand with its forearm a quarter or more. Such a change (an arm, a person in front,
    // a switched lamp) must hold still longer before it is judged.
    double large_board_share = 0.10;
    // Frames in a row without motion before a change counts as settled. One is enough for a
    // dart: the judge gathers its still frames after it and starts again whenever anything moves
    // meanwhile, so a rocking dart or a ringing mount is never judged. A large change must hold
    // still for two thirds of a second: a hand pausing on the board does not.
    int settle_frames = 1;
    int large_settle_frames = 10;
    // A dart is there at once and stays as it landed: its changed share holds within this spread
    // over the last steady_frames still frames. A shadow creeping over the board, a person's
    // shade or a lamp warming up grows or fades while no single frame moves (they change the
    // board by a few levels a frame, below the motion bar) and never holds that still. The spread
    // leaves room for noise and compression at a dart's edge (a few per cent of its pixels).
    int steady_frames = 3;
    double steady_spread = 0.25;
    // The board region watched, in units of the double ring's radius: out to the numbers, where
    // a dart's barrel and flight still are when the point is in the outer double.
    double region_scale = 1.45;
    // A dart's change must reach the board's face (out to its edge, 225 mm, 1.33 double radii):
    // a dart in the number ring is a throw too, and the thin point of one in the double may be
    // lost in the picture while its barrel stands beyond the double ring.
    double face_scale = 1.33;
    // While a camera sees neither change nor motion its picture at rest follows the light by
    // this share per frame (a time constant of about 1.3 s at 15 fps): a lamp's slow drift or an
    // exposure creep never builds up into a change, while a dart, which arrives within a frame,
    // is not learnt before it settles.
    double follow_rate = 0.05;
    int min_cameras = 2;
    // A change that one camera alone sees, the others seeing their boards as they were, is
    // judged too when it settles having arrived with motion: it was there on the first still
    // frame after that camera last saw motion, as a dart is once it has landed. A dark barrel on
    // a dark board, or a dart behind another's shadow, may stay below the watch's bar in every
    // other camera while the judge, at full size, still reads it. A shade creeping in between
    // frames never arrives that way, a person's shade passing by changes more than one view, and
    // a trigger on anything else costs one judgement that counts nothing. Off: min_cameras
    // cameras must see it settle.
    bool lone_sudden_change = true;
    // While a camera's board is still and as it was at rest, its change against the picture at
    // rest is looked at every this many frames only (two thirds of a second at 15 fps). A dart, a
    // hand or a shadow arrives with motion or leaves a step beyond the motion level against the
    // frame last looked at, which every frame tests cheaply, and then every frame is looked at
    // until the board is as it was; only what creeps in below that level (the light) waits for
    // the next look.
    int check_every = 10;
    // How the light is taken out of the comparison (shadows on the coloured parts, flicker).
    dart_processing::DartParams light;
};

// What the watch makes of one set of frames.
struct RestVerdict {
    bool settled_change = false;  // a new change held still on enough cameras: judge the board
    bool moving = false;          // some camera sees motion on its board
    bool quiet = false;           // every camera's board is still and as it was at rest
    bool large_unsettled = false; // some camera's change is larger than a dart and not yet settled
    // Per camera, for tracing: the changed share of its picture against the picture at rest,
    // whether that change reaches the board's face, and the frames it has been still.
    std::vector<double> change_share;
    std::vector<bool> on_board;
    std::vector<int> still_frames;
};

class RestWatch {
public:
    explicit RestWatch(const RestParams& params = RestParams());

    // The board's outer double ring in each camera's full-size picture; the watch looks at that
    // board only (people and lamps beside it are none of its business). Starts afresh.
    void setBoards(const std::vector<cv::RotatedRect>& doubleRings, const cv::Size& frameSize);
    void reset();

    // `greyHalves`, when the caller has them: each frame in grey at half size, 2 x 2 pixels
    // averaged; a camera watched at half size is watched on it instead of on the frame shrunk.
    RestVerdict update(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& greyHalves = {});

    // The board was just judged: what the cameras show now is the board at rest.
    void rebase(const std::vector<cv::Mat>& frames);

    const RestParams& params() const { return params_; }

private:
    struct Camera {
        cv::Rect roi;          // full-size crop holding the watched region
        cv::Mat region;        // watched pixels, small scale
        cv::Mat inner;         // the board's face, small scale: a dart's point lies in it
        double scale = 0.5;    // small scale of this camera
        bool half = false;     // watched at half size, its crop on even pixels
        double board_area = 0; // area of the double ring, small scale
        cv::Mat rest;          // picture at rest, small scale, float colour (follows the light)
        cv::Mat previous;      // previous frame, small scale, grey
        int still = 0;         // frames in a row without motion
        bool moved = false;    // moved since its change was last looked at
        bool sudden = false;   // its change was there on the first still frame after motion
        std::vector<double> shares;  // changed share of the last looked-at still frames, oldest first
        bool changed = true;   // moved or changed since its picture was last found as at rest
        int unchecked = 0;     // still frames since the change was last looked at
        cv::Mat looked;        // the grey frame last looked at, small scale
    };

    cv::Mat small(const Camera& camera, const cv::Mat& frame) const;
    // The camera's crop of a grey frame at half size, when it is watched at half size; else empty.
    cv::Mat halfCrop(const Camera& camera, const cv::Mat& half) const;
    // Where a frame-to-frame step (grey) is more than a shift of `px` pixels between the two
    // pictures explains: 255 there.
    cv::Mat beyondTremor(const cv::Mat& step, const cv::Mat& before, const cv::Mat& after, double px) const;

    RestParams params_;
    cv::Size frame_size_;
    std::vector<Camera> cameras_;
    cv::Mat open_kernel_;
};

}  // namespace rest_processing
