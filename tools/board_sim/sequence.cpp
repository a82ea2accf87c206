/*
 * Turns a scene configuration and its seed into a timed script of dart throws, hand sweeps and
 * light changes, renders that script for three cameras, and saves three looping videos with a JSON
 * file of the true values. makeTimeline draws the script up front; afterwards a picture depends on
 * the Timeline, the options, the renderer, a camera index and a frame index. A frame index becomes
 * scene time, frameStateAt gives the darts, hand and shake for that time, the renderer draws a
 * clean picture, light gain and shadows are multiplied in, and sensor noise goes on last. The
 * truth file reads the same Timeline and the same renderer projection as the pictures, so a change
 * to either reaches both.
 */
#include "board_sim.h"

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace board_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Distance in mm from a board point to the nearest spider wire (ring or radial).
double wireDistance(cv::Point2d p, const BoardGeometry& g) {
  const double r = std::hypot(p.x, p.y);
  double best = 1e9;
  for (double rr : {g.bullRadius, g.outerBullRadius, g.trebleInner, g.trebleOuter, g.doubleInner, g.doubleOuter})
    best = std::min(best, std::abs(r - rr));
  // Radial wires start at the outer bull and overshoot the double ring a little; elsewhere the
  // ring distances alone count.
  if (r > g.outerBullRadius && r < g.doubleOuter + g.radialWireOvershoot) {
    // With x as the first argument the angle is a clock angle: 0 points up at the 20 and it grows
    // towards +x.
    double phi = std::atan2(p.x, p.y) * 180.0 / kPi;
    if (phi < 0) phi += 360.0;
    // Wires lie at 9 + 18k degrees, so after adding 9 they fall on multiples of 18. A point at 20
    // degrees gives 29 mod 18 = 11, and min(11, 7) = 7 degrees to the wire at 27.
    const double off = std::fmod(phi + 9.0, 18.0);
    const double angDist = std::min(off, 18.0 - off) * kPi / 180.0;
    // Turns the angle into the perpendicular distance to the wire: 7 degrees off at r = 100 mm is
    // about 12.2 mm.
    best = std::min(best, r * std::sin(angDist));
  }
  return best;
}

// Round to the 15 fps grid of camera 1, whose lead-in is a whole number of frames.
double onGrid(double t, double fps) { return std::round(t * fps) / fps; }

// Shortest distance between segments p0-p1 and q0-q1.
double segmentDistance(const cv::Vec3d& p0, const cv::Vec3d& p1, const cv::Vec3d& q0, const cv::Vec3d& q1) {
  // The closest points are p0 + s*u and q0 + t*v. The dot products below are the coefficients of
  // the two linear equations that minimise the distance between them.
  const cv::Vec3d u = p1 - p0, v = q1 - q0, w = p0 - q0;
  const double a = u.dot(u), b = u.dot(v), c = v.dot(v), d = u.dot(w), e = v.dot(w);
  // Goes to zero for parallel or zero-length segments; s is then fixed at 0 and t is solved from
  // it, which avoids the division.
  const double den = a * c - b * b;
  double sN = den < 1e-12 ? 0.0 : std::clamp((b * e - c * d) / den, 0.0, 1.0);
  double tN = c < 1e-12 ? 0.0 : (b * sN + e) / c;
  // The best t lies off the end of q, so it is pinned to that end and s is solved again for it.
  // Clamping t alone would leave s belonging to a point that is not on the segment.
  if (tN < 0 || tN > 1) {
    tN = std::clamp(tN, 0.0, 1.0);
    sN = a < 1e-12 ? 0.0 : std::clamp((b * tN - d) / a, 0.0, 1.0);
  }
  return cv::norm(w + sN * u - tN * v);
}

// Axis of a dart from its tip to the back of its barrel, board millimetres.
std::pair<cv::Vec3d, cv::Vec3d> barrelSegment(const Dart& d) {
  // Tilt is measured from the board's normal, so 0 stands straight out. Direction is an angle in
  // the board plane from +x, so 90 leans the back of the dart up towards +y.
  const double tilt = d.tiltDeg * kPi / 180, dir = d.tiltDirDeg * kPi / 180;
  const cv::Vec3d axis(std::sin(tilt) * std::cos(dir), std::sin(tilt) * std::sin(dir), std::cos(tilt));
  const cv::Vec3d tip(d.tip.x, d.tip.y, 0);
  // Shaft and flight are left out, so the clearance test in playedDart lets flights overlap while
  // points and barrels may not.
  return {tip, tip + axis * (d.design.pointLength + d.design.barrelLength)};
}

// A dart thrown as in a game: aimed at the turn's target with the player's spread, leaning as
// it flew. It lands anywhere its body does not pass through a dart already there, next to,
// in front of or behind it; a tip on a wire bounces out, so it is thrown again.
Dart playedDart(std::mt19937_64& rng, const SequenceOptions& opt, cv::Point2d aim, double spreadMm,
                const DartDesign& design, const std::vector<Dart>& inBoard) {
  const BoardGeometry g;
  std::normal_distribution<double> spread(0.0, spreadMm);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  Dart dart;
  dart.design = design;
  // The cap ends the search when the area round the target is crowded. After 400 rejected draws
  // the last candidate is returned as it stands.
  for (int tries = 0; tries < 400; ++tries) {
    dart.tip = aim + cv::Point2d(spread(rng), spread(rng));
    dart.tiltDeg = opt.maxLeanDeg * uni(rng);
    // Seven darts in ten lean around 90 degrees with a 45 degree spread, the rest in any
    // direction.
    dart.tiltDirDeg = uni(rng) < 0.7 ? 90.0 + std::normal_distribution<double>(0.0, 45.0)(rng) : 360.0 * uni(rng);
    dart.spinDeg = 90.0 * uni(rng);
    // The point is 2.3 mm across and a wire about 1 mm: closer than 1.5 mm it would be in the wire.
    if (wireDistance(dart.tip, g) < 1.5 || std::hypot(dart.tip.x, dart.tip.y) > 220.0) continue;
    const auto a = barrelSegment(dart);
    bool clear = true;
    for (const Dart& o : inBoard) {
      const auto b = barrelSegment(o);
      // Each dart counts as a rod of barrel radius from the tip up, with 0.3 mm to spare. Two
      // barrels of 3 mm radius need more than 6.3 mm between their axes, and so between their tips
      // as well.
      clear = clear && segmentDistance(a.first, a.second, b.first, b.second) >
                           dart.design.barrelRadius + o.design.barrelRadius + 0.3;
    }
    if (clear) break;
  }
  return dart;
}

// What a player aims at in a turn: mostly the trebles, now and then the bull or a double.
cv::Point2d turnTarget(std::mt19937_64& rng) {
  // One draw is cut at cumulative limits: 55 % and 20 % for the first two targets, 7 % for the
  // third, 5 % for the bull, then 6 % for a random treble and 7 % for a random double.
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // Clock angle to board millimetres, the inverse of the atan2 in wireDistance: 198 degrees at 103
  // mm gives (-31.8, -98.0), a point that also stands in makeTimeline's target table.
  auto at = [](double clockDeg, double r) {
    return cv::Point2d(r * std::sin(clockDeg * kPi / 180), r * std::cos(clockDeg * kPi / 180));
  };
  if (u < 0.55) return at(0, 103);      // T20
  if (u < 0.75) return at(198, 103);    // T19
  if (u < 0.82) return at(108, 103);    // T18... any other treble
  if (u < 0.87) return {0, 0};
  const int sector = static_cast<int>(std::uniform_int_distribution<int>(0, 19)(rng));
  return u < 0.93 ? at(18.0 * sector, 103) : at(18.0 * sector, 166);
}

}  // namespace

// Uses three generators seeded from cfg.seed: one for scripted throws, one for played throws and
// one for light and shadows. Keeping them apart means that extra draws in one do not shift the
// others. Each round appends three throws and one removal, so removals[r] belongs to round r, and
// frameStateAt indexes by that.
Timeline makeTimeline(const SceneConfig& cfg, const SequenceOptions& opt) {
  Timeline tl;
  tl.shakeScale = opt.shakeScale;
  const BoardGeometry g;
  std::mt19937_64 rng(cfg.seed * 1000003ull + 11);
  std::normal_distribution<double> spread(0.0, 10.0);  // a good league player
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // What the player aims at, dart by dart: trebles, a bull, a double to finish.
  const cv::Point2d targets[12] = {{0.0, 103.0},   {0.0, 103.0},  {0.0, 103.0},   {-31.8, -98.0},
                                   {0.0, 0.0},     {-95.5, -133.5}, {51.2, 91.6},  {-31.8, -98.0},
                                   {0.0, 166.0},   {-98.0, 31.8},  {0.0, 0.0},     {166.0, 0.0}};
  double t = opt.emptyStart;
  // Played throws draw from their own generator; the mocks' script keeps its draws.
  std::mt19937_64 play(cfg.seed * 7654321ull + 3);
  // Two players take alternate rounds, each keeping one spread between 7 and 20 mm for the whole
  // scene.
  const double spreads[2] = {7.0 + 13.0 * uni(play), 7.0 + 13.0 * uni(play)};
  for (int round = 0; round < opt.rounds; ++round) {
    std::vector<cv::Point2d> placed;
    std::vector<Dart> inBoard;
    const cv::Point2d aim = turnTarget(play);
    for (int k = 0; k < 3; ++k) {
      Throw th;
      // The stored time is snapped to a frame but t is not, so rounding does not build up from
      // dart to dart. At 15 fps, t = 4.37 is 65.55 frames and becomes frame 66, or 4.4 s.
      th.time = onGrid(t, opt.fps);
      th.round = round;
      if (opt.variedThrows) {
        // One set of darts per round, in rotation. With no sets given, the default design is used
        // and the style number varies by round instead.
        const DartDesign design = opt.dartSets.empty() ? DartDesign{} : opt.dartSets[static_cast<size_t>(round) % opt.dartSets.size()];
        th.dart = playedDart(play, opt, aim, spreads[round % 2], design, inBoard);
        if (opt.dartSets.empty()) th.dart.style = round % 4;
        inBoard.push_back(th.dart);
        th.score = scoreAt(th.dart.tip, g);
        tl.throws.push_back(th);
        // No interval after the third dart; the wait before the sweep is sweepDelay below.
        if (k < 2) t += opt.throwInterval + 1.5 * uni(play);
        continue;
      }
      cv::Point2d tip;
      // A dart cannot stick in a wire or in another dart's point.
      for (int tries = 0; tries < 1000; ++tries) {
        // The table is read three targets per round, so the script's aims repeat after four rounds
        // while the scatter around them keeps changing.
        tip = targets[(3 * round + k) % 12] + cv::Point2d(spread(rng), spread(rng));
        // The tip must be clear of the wires, within 185 mm of the centre and more than 9 mm from
        // the tips already placed this round. If 1000 draws fail, the last one is used.
        bool ok = wireDistance(tip, g) > 1.5 && std::hypot(tip.x, tip.y) < 185.0;
        for (const auto& q : placed) ok = ok && std::hypot(tip.x - q.x, tip.y - q.y) > 9.0;
        if (ok) break;
      }
      placed.push_back(tip);
      th.dart.tip = tip;
      // Tilt runs from 5 to 18 degrees and direction from 40 to 140. The order of these draws is
      // part of what a seed means: moving or adding one changes later scripted throws.
      th.dart.tiltDeg = 5.0 + 13.0 * uni(rng);
      th.dart.tiltDirDeg = 90.0 + (uni(rng) - 0.5) * 100.0;
      th.dart.spinDeg = 90.0 * uni(rng);
      th.dart.style = round % 4;
      th.score = scoreAt(tip, g);
      tl.throws.push_back(th);
      if (k < 2) t += opt.throwInterval;
    }
    Removal rm;
    // Just the start is snapped to a frame. The next round counts from the unrounded end plus
    // emptyEnd, which leaves an empty board for the lead-in to borrow.
    rm.start = onGrid(t + opt.sweepDelay, opt.fps);
    rm.end = rm.start + opt.sweepDuration;
    rm.round = round;
    tl.removals.push_back(rm);
    t = rm.end + opt.emptyEnd;
  }
  // A whole number of frames, so that the video length equals the period and the loop closes
  // without a partial frame.
  tl.period = onGrid(t, opt.fps);

  tl.lightDrift = opt.lightDrift;
  tl.colourDrift = opt.colourDrift;
  tl.flicker = opt.flicker;
  tl.autoExposure = opt.autoExposure;
  std::mt19937_64 lightRng(cfg.seed * 3141592653ull + 7);
  // Phases 0 and 1 serve the light drift, 2 to 4 the flicker of each camera, and 5 the colour
  // drift.
  for (double& ph : tl.phases) ph = 2 * kPi * uni(lightRng);
  // Passers-by only where the board is still: between settled throws and the next event.
  std::vector<std::pair<double, double>> still;
  std::vector<double> events;
  for (const Throw& th : tl.throws) events.push_back(th.time);
  for (const Removal& rm : tl.removals) events.push_back(rm.start);
  std::sort(events.begin(), events.end());
  double from = 1.0;
  for (double e : events) {
    // A window stops 1 s before an event and must last at least 3.5 s. Throws at 2 s and 8 s leave
    // 3 to 7 s, which is long enough.
    if (e - 1.0 - from >= 3.5) still.emplace_back(from, e - 1.0);
    from = e + 1.0;
    // After a sweep the board is quiet 0.5 s past its end, not 1 s past its start. The exact
    // comparison works because e was copied from rm.start.
    for (const Removal& rm : tl.removals)
      if (rm.start == e) from = rm.end + 0.5;
  }
  if (tl.period - 0.5 - from >= 3.5) still.emplace_back(from, tl.period - 0.5);
  // Each passer-by uses up one window, so two shadows do not share one. When the windows run out,
  // fewer shadows are made than asked for.
  for (int i = 0; i < opt.personShadows && !still.empty(); ++i) {
    const size_t w = static_cast<size_t>(lightRng() % still.size());
    const auto [a, b] = still[w];
    Timeline::Shadow sh;
    // Between 60 and 100 % of the window less 0.2 s, with 4 s as the ceiling: a 3.5 s window gives
    // about 2 to 3.3 s. The length thus fits, and the start below is drawn from the slack that
    // remains.
    const double len = std::min(4.0, b - a - 0.2) * (0.6 + 0.4 * uni(lightRng));
    sh.start = a + (b - a - len) * uni(lightRng);
    sh.end = sh.start + len;
    sh.depth = 0.15 + 0.25 * uni(lightRng);
    sh.directionDeg = 360.0 * uni(lightRng);
    tl.shadows.push_back(sh);
    still.erase(still.begin() + static_cast<long>(w));
  }
  return tl;
}

namespace {

Hand handAt(const Removal& rm, double ts) {
  Hand h;
  const double u = (ts - rm.start) / (rm.end - rm.start);
  // The end is exclusive, matching frameStateAt, where the board is clear from rm.end on.
  if (u < 0 || u >= 1) return h;
  h.present = true;
  // Smoothstep: the hand starts and stops gently. At u = 0.25, e is 0.156 and the palm is at x =
  // -234 mm on its way from -340 to 340.
  const double e = u * u * (3 - 2 * u);
  // Halfway through the sweep the palm is 55 mm higher than at the ends and 25 mm closer to the
  // board.
  h.palm = {-340.0 + 680.0 * e, -35.0 + 55.0 * std::sin(kPi * u), 115.0 - 25.0 * std::sin(kPi * u)};
  h.yawDeg = -25.0 + 45.0 * u;
  return h;
}

}  // namespace

// Works from the time alone and keeps nothing between calls, so the camera threads can ask for
// frames in any order and get the same answer.
FrameState frameStateAt(const Timeline& tl, double ts, int cameraIndex, uint64_t seed) {
  FrameState f;
  for (size_t i = 0; i < tl.throws.size(); ++i) {
    const Throw& th = tl.throws[i];
    // The small tolerance lets a dart appear on its own frame when the division and the lead-in
    // subtraction leave ts a hair below the throw time.
    if (ts < th.time - 1e-9) continue;
    const Removal& rm = tl.removals[static_cast<size_t>(th.round)];
    if (ts >= rm.end) continue;
    if (ts >= rm.start) {
      // Pulled out once the sweeping hand has reached it.
      const Hand h = handAt(rm, ts);
      // The hand moves towards +x, so darts on the left go first. A dart with its tip at x = 0
      // disappears once the palm is past 15 mm.
      if (h.present && h.palm.x > th.dart.tip.x + 15.0) continue;
    }
    f.darts.push_back(th.dart);
    // Impact: the mount rings down within a few frames.
    const double tau = ts - th.time;
    if (tau >= 0 && tau < 0.5 && tl.shakeScale > 0) {
      // The camera wobbles on its clamp: tilt and pan swing around each other at about 8 Hz.
      std::mt19937_64 rng(seed * 7777 + i * 31 + static_cast<uint64_t>(cameraIndex) * 7);
      std::uniform_real_distribution<double> u(0.0, 2 * kPi);
      const double phase = u(rng);
      // Falls to 37 % after 0.09 s and to about 0.4 % at the 0.5 s cut-off, so the shake ends
      // without a visible step.
      const double amp = 0.0105 * tl.shakeScale * std::exp(-tau / 0.09);
      const double w = 2 * kPi * 8.0 * tau + phase;
      f.shake += cv::Vec3d(std::cos(w), std::sin(w), 0.15 * std::cos(1.7 * w)) * amp;
    }
  }
  for (const Removal& rm : tl.removals) {
    const Hand h = handAt(rm, ts);
    if (h.present) f.hand = h;
  }
  return f;
}

namespace {

nlohmann::json point(cv::Point2d p) {
  return nlohmann::json::array({std::round(p.x * 100.0) / 100.0, std::round(p.y * 100.0) / 100.0});
}

double sceneTime(const Timeline& tl, const SequenceOptions& opt, int cameraIndex, int frameIndex) {
  // Frame index to scene time. leadInSeconds takes camera numbers from 1 while the index here
  // starts at 0. With a 2 s lead-in and a 30 s period, frame 0 is at -2 and wraps to 28 s. One
  // period is added at most, so the lead-in must be shorter than the scene.
  double ts = frameIndex / opt.fps - leadInSeconds(cameraIndex + 1);
  if (ts < 0) ts += tl.period;  // the lead-in shows the empty board of the scene's end
  return ts;
}

uint64_t noiseSeed(const SceneConfig& cfg, int cameraIndex, int frameIndex) {
  // Gives each frame its own repeatable noise. The camera step keeps cameras apart for frame
  // indices below 10000: seed 2, camera 1, frame 5 gives 210005.
  return cfg.seed * 100000 + static_cast<uint64_t>(cameraIndex) * 10000 + static_cast<uint64_t>(frameIndex);
}

}  // namespace

namespace {

nlohmann::json colour(const cv::Vec3d& c) {
  return nlohmann::json::array({std::round(c[0]), std::round(c[1]), std::round(c[2])});
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// What was drawn for the scene, so that a result can be looked up against the conditions.
nlohmann::json sceneDescription(const SceneConfig& cfg, const SequenceOptions& opt, const Timeline& tl) {
  nlohmann::json s;
  const BoardDesign& b = cfg.board;
  s["board"] = {{"black", colour(b.black)},     {"cream", colour(b.cream)},   {"red", colour(b.red)},
                {"green", colour(b.green)},     {"outer", colour(b.outer)},   {"sisal", round3(b.sisal)},
                {"lettering", b.lettering},     {"number_shade", round3(b.numberShade)},
                {"wire_shade", round3(b.wireShade)}, {"rotation_deg", round3(cfg.boardRotationDeg)}};
  nlohmann::json prints = nlohmann::json::array();
  for (const RingPrint& p : b.prints)
    prints.push_back({{"text", p.text}, {"angle_deg", round3(p.angleDeg)}, {"radius_mm", round3(p.radiusMm)},
                      {"emblem", p.emblem}});
  s["board"]["prints"] = prints;
  const Surroundings& r = cfg.room;
  // Indexed by the numeric value of the emitter enum, so the names must follow its order and grow
  // with it.
  const char* emitters[] = {"none", "led_ring", "led_strip", "lamp"};
  s["room"] = {{"wall", colour(r.wall)},          {"surround", r.surround},
               {"cabinet", r.cabinet},            {"door_angle_deg", round3(r.doorAngleDeg)},
               {"emitter", emitters[static_cast<int>(r.emitter)]}, {"emitter_level", round3(r.emitterLevel)}};
  s["light"] = {{"level", round3(cfg.lighting)},      {"gradient", round3(cfg.lightingGradient)},
                {"noise_sigma", round3(cfg.noiseSigma)}, {"blur_sigma", round3(cfg.blurSigma)},
                {"key_light", cfg.keyLight.on},        {"key_azimuth_deg", round3(cfg.keyLight.azimuthDeg)},
                {"key_elevation_deg", round3(cfg.keyLight.elevationDeg)}, {"key_share", round3(cfg.keyLight.share)},
                {"drift", round3(opt.lightDrift)},     {"colour_drift", round3(opt.colourDrift)},
                {"flicker", round3(opt.flicker)},      {"auto_exposure", opt.autoExposure}};
  nlohmann::json shadows = nlohmann::json::array();
  for (const auto& sh : tl.shadows)
    shadows.push_back({{"start_s", round3(sh.start)}, {"end_s", round3(sh.end)}, {"depth", round3(sh.depth)},
                       {"direction_deg", round3(sh.directionDeg)}});
  s["person_shadows"] = shadows;
  nlohmann::json sets = nlohmann::json::array();
  for (const DartDesign& d : opt.dartSets)
    sets.push_back({{"barrel_mm", round3(d.barrelLength)},  {"barrel_radius_mm", round3(d.barrelRadius)},
                    {"torpedo", d.torpedo},                  {"shaft_mm", round3(d.shaftLength)},
                    {"flight_width_mm", round3(d.flightWidth)}, {"flight_shape", d.flightShape},
                    {"flight", colour(d.flight)},            {"barrel", colour(d.barrel)}});
  s["dart_sets"] = sets;
  s["varied_throws"] = opt.variedThrows;
  s["codec"] = opt.codec;
  // Written for H.264 alone, since the OpenCV writer in VideoSink takes no bit rate from the
  // options.
  if (opt.codec == "h264") s["bitrate_kbps"] = opt.bitrateKbps;
  return s;
}

nlohmann::json ellipseJson(const cv::RotatedRect& e) {
  nlohmann::json j;
  j["centre_px"] = point(e.center);
  j["size_px"] = point(cv::Point2d(e.size.width, e.size.height));
  j["angle_deg"] = std::round(e.angle * 100.0) / 100.0;
  return j;
}

// Everything a measuring tool compares against: throws and removals (in two layouts, the
// simulator's own and the event list of the independent scenes), and per camera its pose and the
// true picture of the bull, the ring edges and the radial wires.
nlohmann::json sceneTruth(const SceneConfig& config, const SequenceOptions& opt, const Timeline& tl,
                          const Renderer& renderer, int frames) {
  const BoardGeometry g;
  nlohmann::json truth;
  truth["seed"] = config.seed;
  truth["fps"] = opt.fps;
  truth["width"] = config.width;
  truth["height"] = config.height;
  truth["duration_s"] = tl.period;
  truth["frames_per_file"] = frames;
  truth["time_note"] =
      "Scene time 0 is the capture's seek point: frame k of cam_n.mp4 shows scene time k/fps - lead_in_s "
      "(the lead-in repeats the empty board of the scene's end, so the files loop seamlessly).";
  nlohmann::json cams = nlohmann::json::array();
  nlohmann::json leadIns = nlohmann::json::array(), lengths = nlohmann::json::array();
  for (int c = 0; c < 3; ++c) {
    const CameraModel& cam = renderer.cameras()[static_cast<size_t>(c)];
    nlohmann::json j;
    j["file"] = "cam_" + std::to_string(c + 1) + ".mp4";
    j["index"] = c;
    j["position"] = cam.position;
    j["lead_in_s"] = leadInSeconds(c + 1);
    j["bull_px"] = point(renderer.project(c, {0, 0, 0}));
    j["azimuth_deg"] = cam.azimuthDeg;
    j["distance_mm"] = cam.distanceMm;
    j["elevation_deg"] = cam.elevationDeg;
    j["roll_deg"] = cam.rollDeg;
    j["focal_px"] = cam.focalPx;
    j["principal_px"] = point(cam.principal);
    j["k1"] = cam.k1;
    j["exposure"] = round3(cam.exposure);
    j["white_balance"] = {round3(cam.whiteBalance[0]), round3(cam.whiteBalance[1]), round3(cam.whiteBalance[2])};
    nlohmann::json rings;
    const std::pair<const char*, double> ringRadii[] = {
        {"bull", g.bullRadius},          {"outer_bull", g.outerBullRadius}, {"treble_inner", g.trebleInner},
        {"treble_outer", g.trebleOuter}, {"double_inner", g.doubleInner},   {"double_outer", g.doubleOuter},
        {"board", g.boardRadius}};
    for (const auto& [name, radius] : ringRadii) rings[name] = ellipseJson(renderer.ringEllipse(c, radius));
    j["ring_ellipses"] = rings;
    // Walks the board's rim in one-degree steps and keeps the highest and lowest projected points.
    // The extent is not clipped to the picture here.
    double top = 1e9, bottom = -1e9;
    for (int i = 0; i < 360; ++i) {
      const double a = i * kPi / 180;
      const double y = renderer.project(c, {g.boardRadius * std::sin(a), g.boardRadius * std::cos(a), 0}).y;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
    j["board_height_fraction"] = round3((bottom - top) / config.height);
    // Radial wire k runs at clock angle 9 + 18k degrees (wire 0 between 20 and 1).
    nlohmann::json wires = nlohmann::json::array();
    for (int w = 0; w < 20; ++w)
      wires.push_back(nlohmann::json::array(
          {point(renderer.wirePoint(c, w, g.outerBullRadius)), point(renderer.wirePoint(c, w, g.doubleOuter))}));
    j["wire_px"] = wires;
    cams.push_back(j);
    leadIns.push_back(leadInSeconds(c + 1));
    lengths.push_back(frames / opt.fps);
  }
  truth["cameras"] = cams;
  truth["lead_in_s"] = leadIns;
  truth["video_length_s"] = lengths;
  truth["scene_end_s"] = tl.period;
  truth["shake_scale"] = opt.shakeScale;
  nlohmann::json throws = nlohmann::json::array();
  nlohmann::json events = nlohmann::json::array();
  // Next dart number for each turn, counted up as the throws are listed.
  std::vector<int> dartInTurn(tl.removals.size(), 0);
  for (size_t i = 0; i < tl.throws.size(); ++i) {
    const Throw& th = tl.throws[i];
    nlohmann::json j;
    j["time_s"] = th.time;
    j["score"] = th.score;
    j["round"] = th.round;
    j["tip_mm"] = point(th.dart.tip);
    nlohmann::json px = nlohmann::json::array(), fr = nlohmann::json::array();
    for (int c = 0; c < 3; ++c) {
      px.push_back(point(renderer.project(c, {th.dart.tip.x, th.dart.tip.y, 0})));
      // The first frame k whose scene time k/fps - lead-in reaches the throw. With a time of 4.4
      // s, a lead-in of 0.05 s and 15 fps this is ceil(66.75) = 67. The 1e-6 stops floating-point
      // error from pushing an exact 66 up to 67.
      fr.push_back(static_cast<int>(std::ceil((th.time + leadInSeconds(c + 1)) * opt.fps - 1e-6)));
    }
    j["tip_px"] = px;
    j["first_frame"] = fr;
    j["tilt_deg"] = th.dart.tiltDeg;
    j["tilt_dir_deg"] = th.dart.tiltDirDeg;
    const double wire = wireDistance(th.dart.tip, g);
    j["wire_distance_mm"] = std::round(wire * 1000.0) / 1000.0;
    // Darts already in the board when this one lands: how close its tip comes to theirs.
    double nearest = -1;
    // Compares within the round alone, because the darts of earlier rounds have been pulled out by
    // then.
    for (size_t k = 0; k < i; ++k)
      if (tl.throws[k].round == th.round)
        nearest = nearest < 0 ? cv::norm(th.dart.tip - tl.throws[k].dart.tip)
                              : std::min(nearest, cv::norm(th.dart.tip - tl.throws[k].dart.tip));
    j["nearest_dart_mm"] = nearest < 0 ? nlohmann::json(nullptr) : nlohmann::json(std::round(nearest * 10.0) / 10.0);
    throws.push_back(j);

    nlohmann::json e;
    e["type"] = "throw";
    e["t"] = th.time;
    e["turn"] = th.round;
    e["dart"] = dartInTurn[static_cast<size_t>(th.round)]++;
    e["score"] = th.score;
    // A miss is labelled as such whatever its distance. Throws are accepted from about 1.5 mm off
    // a wire, so near_wire normally covers the band from there up to 2 mm. The unrounded distance
    // decides.
    e["kind"] = th.score == "MISS" ? "miss" : wire < 2.0 ? "near_wire" : "clear";
    e["tip_mm"] = j["tip_mm"];
    e["wire_distance_mm"] = j["wire_distance_mm"];
    e["tip_px"] = px;
    events.push_back(e);
  }
  truth["throws"] = throws;
  nlohmann::json removals = nlohmann::json::array();
  for (const Removal& rm : tl.removals) {
    nlohmann::json j;
    j["start_s"] = rm.start;
    j["end_s"] = rm.end;
    j["round"] = rm.round;
    j["darts"] = 3;
    removals.push_back(j);
    nlohmann::json e;
    e["type"] = "removal";
    e["t"] = rm.start;
    e["t_clear"] = rm.end;
    e["turn"] = rm.round;
    events.push_back(e);
  }
  truth["removals"] = removals;
  // Throws and removals were appended as two separate runs and are merged here by time. The sort
  // is stable, so at equal times a throw stays ahead of a removal.
  std::stable_sort(events.begin(), events.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return a["t"].get<double>() < b["t"].get<double>(); });
  truth["events"] = events;
  truth["scene"] = sceneDescription(config, opt, tl);
  return truth;
}

}  // namespace

namespace {

// Slow drift of the light, periodic in the scene so that the looping files do not jump: the
// slowest component takes about four minutes (or the whole scene when it is shorter).
double driftLevel(const Timeline& tl, double ts) {
  if (tl.lightDrift == 0) return 1.0;
  // Whole numbers of cycles per period make the level at the end meet the level at the start. A
  // 480 s scene gets 2 slow cycles of 240 s and 5 faster ones of 96 s.
  const double n1 = std::max(1.0, std::round(tl.period / 240.0)), n2 = std::max(1.0, std::round(tl.period / 90.0));
  const double w = 2 * kPi / std::max(1e-6, tl.period);
  // The weights 0.7 and 0.3 add up to 1, so the level stays within 1 plus or minus lightDrift.
  return 1.0 + tl.lightDrift * (0.7 * std::sin(w * n1 * ts + tl.phases[0]) + 0.3 * std::sin(w * n2 * ts + tl.phases[1]));
}

bool steadyLight(const Timeline& tl) {
  return tl.lightDrift == 0 && tl.colourDrift == 0 && tl.flicker == 0 && !tl.autoExposure;
}

// The recorded picture at a frame: light gain and passing shadows on the clean render.
cv::Mat lightFrame(const Renderer& renderer, const Timeline& tl, const SequenceOptions& opt, int c, int k,
                   const cv::Mat& clean) {
  // This returns the same pixels, not a copy. writeSequence reuses its clean picture over many
  // frames, so the result must be treated as read-only.
  if (steadyLight(tl) && tl.shadows.empty()) return clean;
  const cv::Vec3d gain = lightGain(tl, opt, c, k);
  const cv::Mat shade = shadowFactor(renderer, tl, c, sceneTime(tl, opt, c, k));
  if (gain == cv::Vec3d(1, 1, 1) && shade.empty()) return clean;
  cv::Mat f;
  // Gain and shade are multiplied in floating point, so rounding and clipping to 0..255 happen
  // once, in the last conversion.
  clean.convertTo(f, CV_32FC3);
  cv::multiply(f, cv::Scalar(gain[0], gain[1], gain[2]), f);
  if (!shade.empty()) {
    cv::Mat shade3;
    cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
    cv::multiply(f, shade3, f);
  }
  cv::Mat out;
  f.convertTo(out, CV_8UC3);
  return out;
}

}  // namespace

cv::Vec3d lightGain(const Timeline& tl, const SequenceOptions& opt, int c, int k) {
  if (steadyLight(tl)) return {1, 1, 1};
  const double ts = sceneTime(tl, opt, c, k);
  const double level = driftLevel(tl, ts);
  // Mains flicker (100 Hz) seen at 15 frames a second aliases to a few hertz; the mains frequency
  // and the camera clock are not exact, so the pattern wanders.
  const double flick = 1.0 + tl.flicker * std::sin(2 * kPi * 100.37 * ts + tl.phases[2 + static_cast<size_t>(c)]);
  double gain = 1.0;
  if (tl.autoExposure) {
    // The camera keeps its exposure while the level stays within +-4 % and then corrects it in
    // one step, quantised to 1/32 as exposure and gain registers are.
    for (int j = 0; j <= static_cast<int>(ts * opt.fps); ++j) {
      const double l = driftLevel(tl, j / opt.fps);
      // A level of 1.05 is off by more than 0.04, so the gain becomes round(30.48) / 32 = 0.9375
      // and the product drops to about 0.98. It then holds until the level drifts out of the band
      // again.
      if (std::abs(l * gain - 1.0) > 0.04) gain = std::round(32.0 / l) / 32.0;
    }
  }
  const double w = 2 * kPi / std::max(1e-6, tl.period);
  const double tint = tl.colourDrift * std::sin(w * ts + tl.phases[5]);
  const double all = level * flick * gain;
  // Pictures are in BGR order, so a positive tint lifts blue and lowers red by the same share and
  // leaves green alone.
  return {all * (1.0 + tint), all, all * (1.0 - tint)};
}

cv::Mat shadowFactor(const Renderer& renderer, const Timeline& tl, int c, double ts) {
  std::vector<const Timeline::Shadow*> active;
  for (const auto& sh : tl.shadows)
    if (ts >= sh.start && ts < sh.end) active.push_back(&sh);
  // An empty Mat stands for no shadow and lets lightFrame skip the multiplication.
  if (active.empty()) return {};
  // The shadow on the board plane (5 mm a pixel over +-1 m), then into the camera by the
  // plane's homography: it is soft enough that lens distortion does not matter.
  constexpr double kMm = 5.0;
  constexpr int kHalf = 200;
  cv::Mat plane = cv::Mat::zeros(2 * kHalf, 2 * kHalf, CV_32F);
  for (const auto* sh : active) {
    const double u = (ts - sh->start) / (sh->end - sh->start);
    const double a = sh->directionDeg * kPi / 180;
    // Crosses from 900 mm on one side to 900 mm on the other, over the board's centre halfway
    // through the shadow's time.
    const double along = -900.0 + 1800.0 * u;
    const cv::Point2d centre(along * std::cos(a), along * std::sin(a));
    cv::Mat blob = cv::Mat::zeros(plane.size(), CV_32F);
    // Board y points up and image rows run down, hence the minus sign. The board point (100, 50)
    // mm lands on pixel (220, 190).
    auto toPx = [&](cv::Point2d mm) { return cv::Point(static_cast<int>(kHalf + mm.x / kMm), static_cast<int>(kHalf - mm.y / kMm)); };
    // Body and head of a person between the lamp and the board.
    cv::ellipse(blob, toPx(centre + cv::Point2d(0, -150)), cv::Size(static_cast<int>(190 / kMm), static_cast<int>(420 / kMm)), 0,
                0, 360, 1.0, cv::FILLED);
    cv::circle(blob, toPx(centre + cv::Point2d(0, 360)), static_cast<int>(105 / kMm), 1.0, cv::FILLED);
    // The sigma is 60 mm, or 12 pixels. This wide blur gives the softness that the homography
    // below relies on.
    cv::GaussianBlur(blob, blob, cv::Size(0, 0), 60.0 / kMm);
    // The maximum, not the sum: where two shadows overlap, the deeper one counts.
    plane = cv::max(plane, blob * sh->depth);
  }
  std::vector<cv::Point2f> src, dst;
  // Nine points within 200 mm of the centre. Four would fix a homography; the rest spread the lens
  // distortion out in a least-squares fit.
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const double x = 200.0 * j, y = 200.0 * i;
      src.emplace_back(static_cast<float>(kHalf + x / kMm), static_cast<float>(kHalf - y / kMm));
      const cv::Point2d p = renderer.project(c, {x, y, 0});
      dst.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
  }
  const cv::Mat H = cv::findHomography(src, dst);
  cv::Mat out;
  cv::warpPerspective(plane, out, H, cv::Size(renderer.config().width, renderer.config().height), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, 0);
  // Turns depth into a factor: 1 is full light, and a shadow of depth 0.4 goes down to 0.6. Pixels
  // outside the plane were filled with 0 and so stay at full light.
  return 1.0 - out;
}

cv::Mat renderSequenceFrame(Renderer& renderer, const Timeline& tl, const SequenceOptions& opt, int cameraIndex,
                            int frameIndex) {
  // Follows the same steps and seeds as the loop in writeSequence, without its reuse of still
  // pictures. Keep the two in step, or a frame made here will no longer match the one in the file.
  const FrameState f = frameStateAt(tl, sceneTime(tl, opt, cameraIndex, frameIndex), cameraIndex,
                                    renderer.config().seed);
  const cv::Mat clean = renderer.renderClean(cameraIndex, f.darts, f.hand, f.shake);
  return renderer.addNoise(lightFrame(renderer, tl, opt, cameraIndex, frameIndex, clean),
                           noiseSeed(renderer.config(), cameraIndex, frameIndex));
}

namespace {

// One camera's video file: OpenCV's writer, or the ffmpeg program fed raw frames for H.264 at a
// webcam's constant bit rate, a key frame every two seconds and no B frames.
class VideoSink {
 public:
  VideoSink(const std::string& path, bool h264, int fourcc, const SequenceOptions& opt, cv::Size size) {
    if (!h264) {
      writer_.open(path, cv::CAP_FFMPEG, fourcc, opt.fps, size);
      return;
    }
    const int kbps = std::max(100, opt.bitrateKbps);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " +
                            std::to_string(size.width) + "x" + std::to_string(size.height) + " -r " +
                            std::to_string(opt.fps) + " -i - -c:v libx264 -preset superfast -profile:v main -pix_fmt yuv420p" +
                            " -b:v " + std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " +
                            std::to_string(2 * kbps) + "k -g " + std::to_string(static_cast<int>(2 * opt.fps)) +
                            " -bf 0 -threads 1 -movflags +faststart '" + path + "'";
    // popen succeeds once the shell starts, even if ffmpeg cannot be run. Such a failure shows up
    // in the exit status that close() reads, so callers must check close() as well as isOpened().
    pipe_ = popen(cmd.c_str(), "w");
  }
  ~VideoSink() { close(); }
  // A copy would share pipe_ and close it twice.
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;
  bool isOpened() const { return pipe_ != nullptr || writer_.isOpened(); }
  void write(const cv::Mat& frame) {
    if (!pipe_) {
      writer_.write(frame);
      return;
    }
    // fwrite needs the rows in one unbroken block; a view into a larger picture has gaps between
    // them, and clone() packs it.
    const cv::Mat f = frame.isContinuous() ? frame : frame.clone();
    // Once a write falls short, ok_ stays false and the remaining frames are skipped.
    ok_ = ok_ && std::fwrite(f.data, 1, f.total() * f.elemSize(), pipe_) == f.total() * f.elemSize();
  }
  bool close() {
    if (pipe_) {
      // pclose waits for ffmpeg to finish the file. It stands first in the expression so that it
      // runs even when ok_ is already false. Clearing pipe_ makes a second close(), from the
      // destructor, harmless.
      ok_ = pclose(pipe_) == 0 && ok_;
      pipe_ = nullptr;
    }
    writer_.release();
    return ok_;
  }

 private:
  cv::VideoWriter writer_;
  FILE* pipe_ = nullptr;
  bool ok_ = true;
};

}  // namespace

std::vector<cv::Mat> throughVideo(const std::vector<cv::Mat>& frames, const SequenceOptions& opt,
                                  const std::string& path) {
  if (frames.empty() || opt.fourcc.size() != 4) return {};
  {
    // The inner scope ends the sink before the file is opened for reading; an MP4 is not complete
    // until its writer has closed.
    VideoSink sink(path, opt.codec == "h264",
                   cv::VideoWriter::fourcc(opt.fourcc[0], opt.fourcc[1], opt.fourcc[2], opt.fourcc[3]), opt,
                   frames.front().size());
    if (!sink.isOpened()) return {};
    for (const cv::Mat& f : frames) sink.write(f);
    if (!sink.close()) return {};
  }
  std::vector<cv::Mat> decoded;
  cv::VideoCapture capture(path);
  // The capture may reuse this buffer for the next read, so each decoded frame is stored as a
  // clone.
  cv::Mat f;
  while (capture.read(f)) decoded.push_back(f.clone());
  std::error_code ec;
  // With the error code overload, a file that cannot be deleted does not throw, and the decoded
  // frames are still returned.
  std::filesystem::remove(path, ec);
  return decoded;
}

bool writeSequence(const SceneConfig& config, const SequenceOptions& opt, const std::string& dir,
                   std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Tests the outcome and not the creation, so a directory that already exists is accepted.
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "Kan inte skapa katalogen " + dir;
    return false;
  }
  const Timeline tl = makeTimeline(config, opt);
  Renderer renderer(config);
  // The period already lies on the frame grid, so rounding here just removes floating-point
  // residue.
  const int frames = static_cast<int>(std::lround(tl.period * opt.fps));

  // Build the per-camera board renders before the worker threads share them.
  for (int c = 0; c < 3; ++c) renderer.renderClean(c, {});

  const bool h264 = opt.codec == "h264";
  if (!h264 && opt.codec != "mpeg4") {
    error = "Okänd kodek: " + opt.codec;
    return false;
  }
  if (opt.fourcc.size() != 4) {
    error = "Ogiltig fourcc: " + opt.fourcc;
    return false;
  }
  const int fourcc = cv::VideoWriter::fourcc(opt.fourcc[0], opt.fourcc[1], opt.fourcc[2], opt.fourcc[3]);
  // One slot per camera, sized before the threads start, so each thread writes its own string
  // without a lock.
  std::vector<std::string> errors(3);
  std::vector<std::thread> workers;
  for (int c = 0; c < 3; ++c) {
    // The camera index is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below in this function.
    workers.emplace_back([&, c] {
      const std::string path = dir + "/cam_" + std::to_string(c + 1) + ".mp4";
      VideoSink writer(path, h264, fourcc, opt, cv::Size(config.width, config.height));
      if (!writer.isOpened()) {
        errors[static_cast<size_t>(c)] = "Kan inte skriva " + path;
        return;
      }
      // Still frames repeat one clean picture; only the sensor noise changes.
      cv::Mat still;
      std::vector<Dart> stillDarts;
      for (int k = 0; k < frames; ++k) {
        const FrameState f = frameStateAt(tl, sceneTime(tl, opt, c, k), c, config.seed);
        cv::Mat clean;
        // The hand and the shake change from frame to frame, so these pictures are drawn anew and
        // do not replace the stored still one.
        if (f.hand.present || cv::norm(f.shake) > 0) {
          clean = renderer.renderClean(c, f.darts, f.hand, f.shake);
        } else {
          // Within a round darts are added at the end of the list, so the count and the last tip
          // are enough to tell whether the set has changed. The last tip separates rounds that
          // hold the same number of darts.
          if (still.empty() || f.darts.size() != stillDarts.size() ||
              (!f.darts.empty() && f.darts.back().tip != stillDarts.back().tip)) {
            still = renderer.renderClean(c, f.darts);
            stillDarts = f.darts;
          }
          clean = still;
        }
        // Light and noise go on after the reuse above, so drifting light does not force a new
        // render of a still board.
        writer.write(renderer.addNoise(lightFrame(renderer, tl, opt, c, k, clean), noiseSeed(config, c, k)));
      }
      if (!writer.close()) errors[static_cast<size_t>(c)] = "Kodaren misslyckades för " + path;
    });
  }
  for (auto& w : workers) w.join();
  // If several cameras failed, the lowest-numbered one is reported.
  for (const auto& e : errors) {
    if (!e.empty()) {
      error = e;
      return false;
    }
  }

  // Written last, after the three videos have closed without a reported error, so a failed run
  // returns before it touches the truth file.
  const nlohmann::json truth = sceneTruth(config, opt, tl, renderer, frames);
  std::ofstream out(dir + "/truth.json");
  out << truth.dump(2) << "\n";
  // A stream that failed to open stays failed through the output above, so this one check covers
  // the opening too.
  if (!out) {
    error = "Kan inte skriva " + dir + "/truth.json";
    return false;
  }
  return true;
}

}  // namespace board_sim
