// Board simulator: renders a steel-tip dartboard as the three cameras of the rig see it,
// with known truth (scores, ring and wire positions, dart tip pixels).
//
// Coordinates
//   Board millimetres: origin at the bull centre, x to the right, y up (towards 20), z out of
//   the board towards the thrower. These are the board's own axes; a rotated mount
//   (SceneConfig::boardRotationDeg) is applied by the cameras, never by the caller.
//   Pixels: the 1280 x 720 frame each camera delivers, x right, y down, origin top-left.
//
// Quick use
//   board_sim::SceneConfig cfg;                      // default scene (what the mocks use)
//   board_sim::Renderer r(cfg);                      // caches the board per camera
//   cv::Mat frame = r.render(1, {dart});             // camera index 0..2, BGR 1280 x 720
//   cv::Point2d px = r.project(1, {0, 0, 0});        // true bull pixel in camera 1
//   std::string s = board_sim::scoreAt({0, 103});    // "T20"
//   or, for one picture: board_sim::renderView(cfg, 1, {dart});
//
// Camera indices: 0 = "TOP" (upper left, sector 12 at the bottom of its picture),
// 1 = "MIDDLE" (3 o'clock, sector 6 at the bottom), 2 = "BOTTOM" (lower left, sector 7 at the bottom).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board_sim {

// Regulation steel-tip board, millimetres from the bull centre (outer edges of each band).
struct BoardGeometry {
  double bullRadius = 6.35;          // inner bull (50)
  double outerBullRadius = 15.9;     // outer bull (25)
  double trebleInner = 99.0;
  double trebleOuter = 107.0;
  double doubleInner = 162.0;
  double doubleOuter = 170.0;        // edge of the scoring area
  double numberRadius = 187.0;       // centre line of the wire numbers
  double numberHeight = 17.0;        // digit height
  double numberRingWireRadius = 203.0;  // thin wire circle around the numbers
  double boardRadius = 225.5;        // sisal face, 451 mm across
  double boardThickness = 38.0;
  double wireDiameter = 1.1;         // round ring wires
  double radialWireHeight = 2.0;     // radial wires are thin blades standing on the face
  double radialWireThickness = 0.8;
  double radialWireOvershoot = 7.0;  // radial wires run past the double ring
  double numberWireDiameter = 1.6;
  double numberStandoff = 2.5;       // number ring sits proud of the sisal (mm to the top of the wire)
};

// Sector numbers clockwise from the top; 20 is centred straight up.
extern const std::array<int, 20> kSectorNumbers;

// True score of a point in board millimetres (x right, y up): "BULL", "OUTER", "MISS",
// "S20", "D5", "T19", ... Band edges belong to the inner band's outer limit exactly as the
// detector counts them (a point on the outer double edge is a double; on a wire the sector that
// the wire closes clockwise, except the wire where 20 begins).
std::string scoreAt(cv::Point2d boardMm, const BoardGeometry& geometry = {});

// One dart in the board. The truth of a throw is `tip` (where the axis meets the board face).
struct Dart {
  cv::Point2d tip;           // board millimetres
  double tiltDeg = 10.0;     // angle between the dart axis and the board normal
  double tiltDirDeg = 90.0;  // direction the flight end leans to, degrees anticlockwise from +x (90 = up)
  double spinDeg = 0.0;      // flight rotation about the axis
  int style = 0;             // colour set of barrel, shaft and flights (0..3)
};

// A hand-and-arm pose in board millimetres (the hand sweeps in front of the board to pull darts).
struct Hand {
  bool present = false;
  cv::Point3d palm{0, 0, 90};  // palm centre
  double yawDeg = 0.0;         // rotation of the hand about the board normal
};

// Scene knobs. Everything derived from the seed is deterministic.
struct SceneConfig {
  uint64_t seed = 1;
  int width = 1280;
  int height = 720;
  int supersample = 3;            // render scale before area downsampling (anti-aliasing)
  double boardRotationDeg = 0.0;  // how far the board hangs turned on its bracket (clockwise +)
  double cameraJitter = 1.0;      // scale of the seeded per-camera pose variation (0 = nominal rig)
  double lighting = 1.0;          // overall light level (1 = default exposure)
  double lightingGradient = 0.18; // relative brightness fall-off across the board
  double noiseSigma = 1.6;        // sensor noise, grey levels (before compression)
  double blurSigma = 0.9;         // lens / demosaic blur in pixels (720p webcams are soft)
  double lensK1 = -0.04;          // radial distortion (barrel when negative), normalised coordinates
  bool wires = true;              // spider and number ring (off only to measure the printed bands)
};

// Per-camera pose and intrinsics (pinhole + radial distortion) for the 1280 x 720 frame.
struct CameraModel {
  std::string position;     // "TOP", "MIDDLE", "BOTTOM"
  double azimuthDeg = 0;    // clock angle of the camera around the board (0 = above 20, clockwise)
  double distanceMm = 0;    // camera centre to bull
  double elevationDeg = 0;  // angle of the line of sight above the board face
  double rollDeg = 0;       // rotation about the optical axis
  double focalPx = 0;
  cv::Point2d principal;
  double k1 = 0;
  cv::Matx33d R;            // world (board rig) to camera
  cv::Vec3d t;              // world to camera translation
  cv::Vec3d centre;         // camera centre in world mm
  cv::Vec3d whiteBalance;   // B, G, R gains
  double exposure = 1.0;
};

// The three cameras of a scene (deterministic in the config).
std::vector<CameraModel> makeCameras(const SceneConfig& config);

// Renders pictures of one scene. The first picture of a camera builds and caches that camera's
// board (about a second of CPU); later pictures cost a dart or hand trace plus the camera effects.
// Not thread-safe in general: once every camera has been rendered, different threads may render
// different cameras (writeSequence does so).
class Renderer {
 public:
  explicit Renderer(const SceneConfig& config);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  const SceneConfig& config() const { return config_; }
  const std::vector<CameraModel>& cameras() const { return cameras_; }

  // Pixel of a board point (millimetres, z out of the board) in camera `cameraIndex` (0..2).
  cv::Point2d project(int cameraIndex, const cv::Point3d& boardMm) const;
  // Camera-space depth of a board point (mm along the optical axis).
  double depth(int cameraIndex, const cv::Point3d& boardMm) const;
  // Ellipse fitted (cv::fitEllipse) to the picture of the board circle of radius `radiusMm` on the
  // face, e.g. 170 for the outer double edge. Lens distortion bends the true ring from it by a
  // fraction of a pixel.
  cv::RotatedRect ringEllipse(int cameraIndex, double radiusMm) const;
  // Pixel of a point on radial wire `wire` (0..19; wire k runs at clock angle 9 + 18k degrees, so
  // wire 0 separates 20 and 1) at `radiusMm` from the bull, on the face.
  cv::Point2d wirePoint(int cameraIndex, int wire, double radiusMm) const;

  // Clean picture (no noise, no compression): board, darts and hand, lit and exposed, lens blur
  // and distortion applied. `shake` is a small camera rotation (radians about the camera's x, y
  // and z axes) used for impact vibration.
  cv::Mat renderClean(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand = {},
                      cv::Vec3d shake = {0, 0, 0});
  // As the capture would see it before compression: renderClean plus seeded sensor noise.
  cv::Mat render(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand = {},
                 uint64_t noiseSeed = 0);

  // The two halves of renderClean, so a sequence can shake one render cheaply:
  // renderScene gives the undistorted pinhole picture with a margin; finish turns the camera by
  // `shake` (exact for a pure rotation), applies distortion, exposure and blur.
  cv::Mat renderScene(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand = {});
  cv::Mat finish(int cameraIndex, const cv::Mat& scene, cv::Vec3d shake = {0, 0, 0}) const;
  // Adds sensor noise (and quantises) to a clean picture.
  cv::Mat addNoise(const cv::Mat& clean, uint64_t noiseSeed) const;

 private:
  struct Impl;
  SceneConfig config_;
  std::vector<CameraModel> cameras_;
  Impl* impl_;
};

// One picture of camera `cameraIndex` with the given darts (convenience wrapper that builds a
// Renderer each call; keep a Renderer for more than one picture).
cv::Mat renderView(const SceneConfig& config, int cameraIndex, const std::vector<Dart>& darts,
                   const Hand& hand = {});

// Pixel of a board point in a camera of the scene.
cv::Point2d projectBoardPoint(const SceneConfig& config, int cameraIndex, const cv::Point3d& boardMm);

// Video sequence: empty board, throws with impact shake, a hand sweep that removes the darts.
struct SequenceOptions {
  double fps = 15.0;
  int rounds = 2;               // rounds of three darts
  double emptyStart = 4.0;      // s of empty board after the capture's seek point
  double throwInterval = 4.0;   // s from one impact to the next (shake + stillness)
  double sweepDelay = 3.5;      // s from the third impact to the start of the hand sweep
  double sweepDuration = 1.5;   // s
  double emptyEnd = 4.5;        // s of empty board after a sweep
  std::string fourcc = "mp4v";
};

// The scripted scene: throws (with their truth) and hand sweeps, in scene seconds (0 = the
// capture's seek point). Camera n's file frame k shows scene time k / fps - leadInSeconds(n),
// taken modulo `period` (the lead-in repeats the empty board of the scene's end).
struct Throw {
  double time = 0;    // impact, scene seconds
  Dart dart;
  std::string score;  // scoreAt(dart.tip)
  int round = 0;
};
struct Removal {
  double start = 0, end = 0;  // hand sweep, scene seconds
  int round = 0;
};
struct Timeline {
  std::vector<Throw> throws;
  std::vector<Removal> removals;
  double period = 0;
};
Timeline makeTimeline(const SceneConfig& config, const SequenceOptions& options);

// What a camera sees at a scene time: darts in the board, the hand, and the impact shake.
struct FrameState {
  std::vector<Dart> darts;
  Hand hand;
  cv::Vec3d shake{0, 0, 0};
};
FrameState frameStateAt(const Timeline& timeline, double sceneTime, int cameraIndex, uint64_t seed);

// Frame `frameIndex` of camera `cameraIndex`'s file, as written (before compression).
cv::Mat renderSequenceFrame(Renderer& renderer, const Timeline& timeline, const SequenceOptions& options,
                            int cameraIndex, int frameIndex);

// Writes DIR/cam_1.mp4 .. cam_3.mp4 and DIR/truth.json. Returns false with a message on failure.
bool writeSequence(const SceneConfig& config, const SequenceOptions& options, const std::string& dir,
                   std::string& error);

// Lead-in of camera n's file (1-based): the capture seeks this far into the file.
inline double leadInSeconds(int cameraNumber) { return 3.0 - 0.18 * (cameraNumber - 1); }

}  // namespace board_sim
