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

// Shape and colours of a dart, millimetres along its axis from the tip. The defaults are the
// darts of the mocks (colours then come from Dart::style).
struct DartDesign {
  double pointLength = 20;        // exposed steel point (another 8 mm are in the sisal)
  double barrelLength = 47;       // tungsten barrel including its tapers
  double barrelRadius = 3.3;      // grip
  double barrelNoseRadius = 3.2;  // where the front taper meets the grip
  bool torpedo = false;           // barrel swelling towards the front instead of straight
  double shaftLength = 35;
  double flightLength = 37;
  double flightWidth = 17;        // each wing, from the axis (slim about 11, wide standard 17 to 19)
  int flightShape = 0;            // 0 standard, 1 kite (straight edges), 2 pear (rounded)
  bool ownColours = false;        // use the colours below instead of Dart::style's
  cv::Vec3d barrel{150, 150, 155}, shaft{25, 25, 25}, flight{40, 40, 200}, accent{235, 235, 235};
};

// One dart in the board. The truth of a throw is `tip` (where the axis meets the board face).
struct Dart {
  cv::Point2d tip;           // board millimetres
  double tiltDeg = 10.0;     // angle between the dart axis and the board normal
  double tiltDirDeg = 90.0;  // direction the flight end leans to, degrees anticlockwise from +x (90 = up)
  double spinDeg = 0.0;      // flight rotation about the axis
  int style = 0;             // colour set of barrel, shaft and flights (0..3)
  DartDesign design;
};

// A hand-and-arm pose in board millimetres (the hand sweeps in front of the board to pull darts).
struct Hand {
  bool present = false;
  cv::Point3d palm{0, 0, 90};  // palm centre
  double yawDeg = 0.0;         // rotation of the hand about the board normal
};

// Words or an emblem printed on the black outside the doubles (makers print names, models and
// logos there, some inside the number ring between the digits).
struct RingPrint {
  std::string text;
  double angleDeg = 0;     // clock angle of the print's centre (0 = above 20, clockwise)
  double radiusMm = 214;   // distance of its centre from the bull
  double heightMm = 9;     // letter height (0: the mocks' maker's print, its own fixed size)
  cv::Vec3d ink{235, 235, 235};  // BGR
  bool emblem = false;     // a filled disc with the text cut out of it
};

// The look of the board. Colours are BGR under the default light, before camera exposure. The
// defaults are the board of the mocks.
struct BoardDesign {
  cv::Vec3d black{38, 34, 31};
  cv::Vec3d cream{222, 238, 244};
  cv::Vec3d red{62, 52, 205};
  cv::Vec3d green{112, 155, 12};
  cv::Vec3d outer{30, 28, 27};  // number ring and rim outside the doubles
  double sisal = 1.0;           // strength of the fibre speckle and mottling (1 = default)
  int lettering = 0;            // 0 thin sans digits turned with the ring, 1 bold digits with their tops
                                // outwards all round, 2 serif digits standing level
  double numberShade = 232;     // grey of the top of the wire digits
  double wireShade = 1.0;       // brightness of the spider (worn wires are duller)
  std::vector<RingPrint> prints{RingPrint{"PRO SISAL", -38.0, 214.0, 0.0, {45, 40, 190}, false}};
};

// Light sources that show in the picture.
enum class Emitter { None, LedRing, LedStrip, Lamp };

// What is around the board. The default is the mocks' round surround on a light wall.
struct Surroundings {
  cv::Vec3d wall{168, 180, 188};
  bool surround = true;               // the round dark surround behind the board
  bool cabinet = false;               // a wooden cabinet around the board, doors open
  double cabinetWidth = 700;          // inner width, mm (the board hangs in its middle)
  double cabinetHeight = 760;
  double cabinetDepth = 120;          // the sides reach this far out from the wall, mm (the face is 43 mm out)
  double doorAngleDeg = 150;          // 0 = closed, 180 = folded back flat
  cv::Vec3d cabinetColour{40, 70, 110};
  cv::Vec3d doorColour{30, 32, 34};   // inside of the doors (often a chalk board)
  Emitter emitter = Emitter::None;
  double emitterLevel = 1.0;          // brightness of the emitter's face (>1 glares and blooms)
  double ledRingRadius = 270;         // LED ring: radius and height in front of the face, mm
  double ledRingZ = 45;
};

// One strong directional light: darts cast sharp shadows on the face, away from it.
struct KeyLight {
  bool on = false;
  double azimuthDeg = 0;     // clock angle the light comes from (0 = from above 20)
  double elevationDeg = 45;  // angle above the board face
  double share = 0.5;        // share of the light on the face it provides (the shadow's depth)
  double softnessMm = 1.0;   // penumbra on the face (Gaussian sigma, mm) of a light of finite size
};

// Explicit camera placement (replaces the nominal rig when SceneConfig::placements has 3 entries).
// Distance and aim follow from the wanted board size: the camera looks at the board centre so
// that the face fills `boardHeightFraction` of the picture's height, further out only where the
// doubles would not fit in the frame.
struct CameraPlacement {
  double azimuthDeg = 0;            // clock angle around the board
  double elevationDeg = 35;         // above the board face
  double rollDeg = 0;
  double boardHeightFraction = 0.7; // face height / picture height
  double hfovDeg = 70;              // horizontal field of view
  double k1 = -0.04;
  cv::Vec3d whiteBalance{1, 1, 1};  // B, G, R gains
  double exposure = 1.0;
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
  BoardDesign board;
  Surroundings room;
  KeyLight keyLight;
  std::vector<CameraPlacement> placements;  // empty: the nominal rig, varied by seed and jitter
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

// Whether the cabinet, its doors or a lamp in the room stand between camera `cam` and the doubles.
bool doublesHidden(const SceneConfig& config, const CameraModel& cam);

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
  double shakeScale = 1.0;      // impact vibration of the camera mounts (0 = rigid rig, 1 = clamp-on ring)
  // Play: with `varied` the darts are thrown as in a game (each dart aimed at what a player
  // aims at, spread around it, landing next to, in front of or behind the darts already in the
  // board) with leans of 0..maxLeanDeg and the given designs (one set per player, turns alternate);
  // otherwise the mocks' scripted throws.
  bool variedThrows = false;
  double maxLeanDeg = 35.0;
  std::vector<DartDesign> dartSets;  // used with variedThrows; empty = the mocks' styles
  // Light over time (all off by default): a slow drift of the light level and its colour over
  // minutes, mains flicker of the lamp, the cameras' auto-exposure answering in steps, and a
  // person walking past so that their shadow crosses the board.
  double lightDrift = 0;        // relative amplitude of the slow drift of the level (0.03 = +-3 %)
  double colourDrift = 0;       // relative amplitude of the slow drift of the white balance
  double flicker = 0;           // relative amplitude of the lamp's flicker (0.01..0.02 for a mains lamp)
  bool autoExposure = false;    // cameras correct the level in steps when it leaves a dead band
  int personShadows = 0;        // shadows of a passer-by, placed in still stretches of the scene
  // Encoding: "mpeg4" (OpenCV's writer with `fourcc`) or "h264" (the ffmpeg program, as webcams
  // deliver it: constant bit rate, a key frame every two seconds, no B frames).
  std::string codec = "mpeg4";
  int bitrateKbps = 2500;       // for h264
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
  double shakeScale = 1.0;  // SequenceOptions::shakeScale
  // A passer-by's shadow: it crosses the board between `start` and `end` (scene seconds).
  struct Shadow {
    double start = 0, end = 0;
    double depth = 0.3;        // how much of the light it takes at its core
    double directionDeg = 0;   // direction of travel across the board (0 = left to right)
  };
  std::vector<Shadow> shadows;
  // Light over time (SequenceOptions), with the seeded phases of the drift.
  double lightDrift = 0, colourDrift = 0, flicker = 0;
  bool autoExposure = false;
  std::array<double, 8> phases{};
};
Timeline makeTimeline(const SceneConfig& config, const SequenceOptions& options);

// What a camera sees at a scene time: darts in the board, the hand, and the impact shake.
struct FrameState {
  std::vector<Dart> darts;
  Hand hand;
  cv::Vec3d shake{0, 0, 0};
};
FrameState frameStateAt(const Timeline& timeline, double sceneTime, int cameraIndex, uint64_t seed);

// Light level and colour (B, G, R gains) camera `cameraIndex` records at frame `frameIndex` of its
// file: lamp drift and flicker, and its auto-exposure's answer. All ones when the light is steady.
cv::Vec3d lightGain(const Timeline& timeline, const SequenceOptions& options, int cameraIndex, int frameIndex);
// Darkening by passing shadows at a scene time, per pixel of camera `cameraIndex` (1 = unshaded);
// empty when no shadow is on the board.
cv::Mat shadowFactor(const Renderer& renderer, const Timeline& timeline, int cameraIndex, double sceneTime);

// A whole varied scene drawn from `seed`: board design, cabinet and lights, exposure and white
// balance, camera rig and board size in the picture, dart designs and throws, shake, light drift,
// passers-by, H.264. Overwrites every field it varies; the frame size stays as given.
void makeVariedScene(uint64_t seed, SceneConfig& config, SequenceOptions& options);

// Frame `frameIndex` of camera `cameraIndex`'s file, as written (before compression).
cv::Mat renderSequenceFrame(Renderer& renderer, const Timeline& timeline, const SequenceOptions& options,
                            int cameraIndex, int frameIndex);

// The frames as the scene's videos deliver them: encoded as writeSequence encodes a camera's file
// (options.codec, bitrate, fps) into `path`, read back, and the file removed; empty on failure.
std::vector<cv::Mat> throughVideo(const std::vector<cv::Mat>& frames, const SequenceOptions& options,
                                  const std::string& path);

// Writes DIR/cam_1.mp4 .. cam_3.mp4 and DIR/truth.json. Returns false with a message on failure.
bool writeSequence(const SceneConfig& config, const SequenceOptions& options, const std::string& dir,
                   std::string& error);

// Lead-in of camera n's file (1-based): the capture seeks this far into the file.
inline double leadInSeconds(int cameraNumber) { return 3.0 - 0.18 * (cameraNumber - 1); }

}  // namespace board_sim
