#include "board_sim.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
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
  if (r > g.outerBullRadius && r < g.doubleOuter + g.radialWireOvershoot) {
    double phi = std::atan2(p.x, p.y) * 180.0 / kPi;
    if (phi < 0) phi += 360.0;
    const double off = std::fmod(phi + 9.0, 18.0);
    const double angDist = std::min(off, 18.0 - off) * kPi / 180.0;
    best = std::min(best, r * std::sin(angDist));
  }
  return best;
}

// Round to the 15 fps grid of camera 1, whose lead-in is a whole number of frames.
double onGrid(double t, double fps) { return std::round(t * fps) / fps; }

}  // namespace

Timeline makeTimeline(const SceneConfig& cfg, const SequenceOptions& opt) {
  Timeline tl;
  const BoardGeometry g;
  std::mt19937_64 rng(cfg.seed * 1000003ull + 11);
  std::normal_distribution<double> spread(0.0, 10.0);  // a good league player
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // What the player aims at, dart by dart: trebles, a bull, a double to finish.
  const cv::Point2d targets[12] = {{0.0, 103.0},   {0.0, 103.0},  {0.0, 103.0},   {-31.8, -98.0},
                                   {0.0, 0.0},     {-95.5, -133.5}, {51.2, 91.6},  {-31.8, -98.0},
                                   {0.0, 166.0},   {-98.0, 31.8},  {0.0, 0.0},     {166.0, 0.0}};
  double t = opt.emptyStart;
  for (int round = 0; round < opt.rounds; ++round) {
    std::vector<cv::Point2d> placed;
    for (int k = 0; k < 3; ++k) {
      Throw th;
      th.time = onGrid(t, opt.fps);
      th.round = round;
      cv::Point2d tip;
      // A dart cannot stick in a wire or in another dart's point.
      for (int tries = 0; tries < 1000; ++tries) {
        tip = targets[(3 * round + k) % 12] + cv::Point2d(spread(rng), spread(rng));
        bool ok = wireDistance(tip, g) > 1.5 && std::hypot(tip.x, tip.y) < 185.0;
        for (const auto& q : placed) ok = ok && std::hypot(tip.x - q.x, tip.y - q.y) > 9.0;
        if (ok) break;
      }
      placed.push_back(tip);
      th.dart.tip = tip;
      th.dart.tiltDeg = 5.0 + 13.0 * uni(rng);
      th.dart.tiltDirDeg = 90.0 + (uni(rng) - 0.5) * 100.0;
      th.dart.spinDeg = 90.0 * uni(rng);
      th.dart.style = round % 4;
      th.score = scoreAt(tip, g);
      tl.throws.push_back(th);
      if (k < 2) t += opt.throwInterval;
    }
    Removal rm;
    rm.start = onGrid(t + opt.sweepDelay, opt.fps);
    rm.end = rm.start + opt.sweepDuration;
    rm.round = round;
    tl.removals.push_back(rm);
    t = rm.end + opt.emptyEnd;
  }
  tl.period = onGrid(t, opt.fps);
  return tl;
}

namespace {

Hand handAt(const Removal& rm, double ts) {
  Hand h;
  const double u = (ts - rm.start) / (rm.end - rm.start);
  if (u < 0 || u >= 1) return h;
  h.present = true;
  const double e = u * u * (3 - 2 * u);
  h.palm = {-340.0 + 680.0 * e, -35.0 + 55.0 * std::sin(kPi * u), 115.0 - 25.0 * std::sin(kPi * u)};
  h.yawDeg = -25.0 + 45.0 * u;
  return h;
}

}  // namespace

FrameState frameStateAt(const Timeline& tl, double ts, int cameraIndex, uint64_t seed) {
  FrameState f;
  for (size_t i = 0; i < tl.throws.size(); ++i) {
    const Throw& th = tl.throws[i];
    if (ts < th.time - 1e-9) continue;
    const Removal& rm = tl.removals[static_cast<size_t>(th.round)];
    if (ts >= rm.end) continue;
    if (ts >= rm.start) {
      // Pulled out once the sweeping hand has reached it.
      const Hand h = handAt(rm, ts);
      if (h.present && h.palm.x > th.dart.tip.x + 15.0) continue;
    }
    f.darts.push_back(th.dart);
    // Impact: the mount rings down within a few frames.
    const double tau = ts - th.time;
    if (tau >= 0 && tau < 0.5) {
      // The camera wobbles on its clamp: tilt and pan swing around each other at about 8 Hz.
      std::mt19937_64 rng(seed * 7777 + i * 31 + static_cast<uint64_t>(cameraIndex) * 7);
      std::uniform_real_distribution<double> u(0.0, 2 * kPi);
      const double phase = u(rng);
      const double amp = 0.0105 * std::exp(-tau / 0.09);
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
  double ts = frameIndex / opt.fps - leadInSeconds(cameraIndex + 1);
  if (ts < 0) ts += tl.period;  // the lead-in shows the empty board of the scene's end
  return ts;
}

uint64_t noiseSeed(const SceneConfig& cfg, int cameraIndex, int frameIndex) {
  return cfg.seed * 100000 + static_cast<uint64_t>(cameraIndex) * 10000 + static_cast<uint64_t>(frameIndex);
}

}  // namespace

cv::Mat renderSequenceFrame(Renderer& renderer, const Timeline& tl, const SequenceOptions& opt, int cameraIndex,
                            int frameIndex) {
  const FrameState f = frameStateAt(tl, sceneTime(tl, opt, cameraIndex, frameIndex), cameraIndex,
                                    renderer.config().seed);
  return renderer.addNoise(renderer.renderClean(cameraIndex, f.darts, f.hand, f.shake),
                           noiseSeed(renderer.config(), cameraIndex, frameIndex));
}

bool writeSequence(const SceneConfig& config, const SequenceOptions& opt, const std::string& dir,
                   std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "Kan inte skapa katalogen " + dir;
    return false;
  }
  const Timeline tl = makeTimeline(config, opt);
  Renderer renderer(config);
  const int frames = static_cast<int>(std::lround(tl.period * opt.fps));

  // Build the per-camera board renders before the worker threads share them.
  for (int c = 0; c < 3; ++c) renderer.renderClean(c, {});

  if (opt.fourcc.size() != 4) {
    error = "Ogiltig fourcc: " + opt.fourcc;
    return false;
  }
  const int fourcc = cv::VideoWriter::fourcc(opt.fourcc[0], opt.fourcc[1], opt.fourcc[2], opt.fourcc[3]);
  std::vector<std::string> errors(3);
  std::vector<std::thread> workers;
  for (int c = 0; c < 3; ++c) {
    workers.emplace_back([&, c] {
      const std::string path = dir + "/cam_" + std::to_string(c + 1) + ".mp4";
      cv::VideoWriter writer(path, cv::CAP_FFMPEG, fourcc, opt.fps, cv::Size(config.width, config.height));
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
        if (f.hand.present || cv::norm(f.shake) > 0) {
          clean = renderer.renderClean(c, f.darts, f.hand, f.shake);
        } else {
          if (still.empty() || f.darts.size() != stillDarts.size() ||
              (!f.darts.empty() && f.darts.back().tip != stillDarts.back().tip)) {
            still = renderer.renderClean(c, f.darts);
            stillDarts = f.darts;
          }
          clean = still;
        }
        writer.write(renderer.addNoise(clean, noiseSeed(config, c, k)));
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& e : errors) {
    if (!e.empty()) {
      error = e;
      return false;
    }
  }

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
    cams.push_back(j);
  }
  truth["cameras"] = cams;
  nlohmann::json throws = nlohmann::json::array();
  for (const Throw& th : tl.throws) {
    nlohmann::json j;
    j["time_s"] = th.time;
    j["score"] = th.score;
    j["round"] = th.round;
    j["tip_mm"] = point(th.dart.tip);
    nlohmann::json px = nlohmann::json::array(), fr = nlohmann::json::array();
    for (int c = 0; c < 3; ++c) {
      px.push_back(point(renderer.project(c, {th.dart.tip.x, th.dart.tip.y, 0})));
      fr.push_back(static_cast<int>(std::ceil((th.time + leadInSeconds(c + 1)) * opt.fps - 1e-6)));
    }
    j["tip_px"] = px;
    j["first_frame"] = fr;
    j["tilt_deg"] = th.dart.tiltDeg;
    j["tilt_dir_deg"] = th.dart.tiltDirDeg;
    throws.push_back(j);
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
  }
  truth["removals"] = removals;
  std::ofstream out(dir + "/truth.json");
  out << truth.dump(2) << "\n";
  if (!out) {
    error = "Kan inte skriva " + dir + "/truth.json";
    return false;
  }
  return true;
}

}  // namespace board_sim
