#include "board_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Board point at clock angle `deg` (0 = up, clockwise) and radius `r`.
cv::Point2d polar(double deg, double r) {
  const double a = deg * kPi / 180.0;
  return {r * std::sin(a), r * std::cos(a)};
}

struct ScoreCase {
  const char* name;
  cv::Point2d p;
  const char* expected;
};

TEST(BoardSimScore, TruthTable) {
  const ScoreCase cases[] = {
      {"centre", {0, 0}, "BULL"},
      {"bull edge", {0, 6.35}, "BULL"},
      {"just outside bull", {0, 6.4}, "OUTER"},
      {"outer bull edge", {-15.9, 0}, "OUTER"},
      {"just outside outer bull", {0, 16.0}, "S20"},
      {"inner single 20", polar(0, 60), "S20"},
      {"treble 20", polar(0, 103), "T20"},
      {"treble inner edge is single", polar(0, 99.0), "S20"},
      {"treble outer edge is treble", polar(0, 107.0), "T20"},
      {"outer single 20", polar(0, 140), "S20"},
      {"double 20", polar(0, 166), "D20"},
      {"double inner edge is single", polar(0, 162.0), "S20"},
      {"double outer edge is double", polar(0, 170.0), "D20"},
      {"outside the doubles", polar(0, 170.01), "MISS"},
      {"number ring", polar(90, 187), "MISS"},
      {"treble 6", polar(90, 103), "T6"},
      {"double 3", polar(180, 166), "D3"},
      {"treble 19", polar(198, 103), "T19"},
      {"double 11", polar(270, 166), "D11"},
      {"single 5", polar(342, 60), "S5"},
      {"left of the 20/1 wire", polar(8.7, 60), "S20"},
      {"right of the 20/1 wire", polar(9.3, 60), "S1"},
      {"left of the 5/20 wire", polar(350.7, 120), "S5"},
      {"right of the 5/20 wire", polar(351.3, 120), "S20"},
      {"3 side of the 3/19 wire in the treble", polar(188.7, 103), "T3"},
      {"19 side of the 3/19 wire in the treble", polar(189.3, 103), "T19"},
      {"on the 20/1 wire closes 20", polar(9.0, 60), "S20"},
      {"on the wire where 20 begins", {-std::sin(9 * kPi / 180) * 60, std::cos(9 * kPi / 180) * 60}, "S20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(board_sim::scoreAt(c.p), c.expected);
  }
  // Every sector at its centre, in every ring.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(board_sim::kSectorNumbers[static_cast<size_t>(i)]);
    SCOPED_TRACE("sector " + n);
    EXPECT_EQ(board_sim::scoreAt(polar(18.0 * i, 60)), "S" + n);
    EXPECT_EQ(board_sim::scoreAt(polar(18.0 * i, 103)), "T" + n);
    EXPECT_EQ(board_sim::scoreAt(polar(18.0 * i, 130)), "S" + n);
    EXPECT_EQ(board_sim::scoreAt(polar(18.0 * i, 166)), "D" + n);
  }
}

// Shared renderer: building the board render is the expensive part.
board_sim::Renderer& renderer() {
  static board_sim::Renderer r{board_sim::SceneConfig{}};
  return r;
}

TEST(BoardSimCameras, EachCameraSeesItsSectorAtTheBottom) {
  const int expected[3] = {12, 6, 7};
  const char* names[3] = {"TOP", "MIDDLE", "BOTTOM"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(names[c]);
    EXPECT_EQ(renderer().cameras()[static_cast<size_t>(c)].position, names[c]);
    const cv::Point2d bull = renderer().project(c, {0, 0, 0});
    // Board point whose picture lies straight below the bull.
    double best = 1e9;
    cv::Point2d bestP;
    for (int k = 0; k < 3600; ++k) {
      const cv::Point2d p = polar(k * 0.1, 130);
      const cv::Point2d px = renderer().project(c, {p.x, p.y, 0});
      const double ang = std::abs(std::atan2(px.x - bull.x, px.y - bull.y));
      if (ang < best) {
        best = ang;
        bestP = p;
      }
    }
    EXPECT_EQ(board_sim::scoreAt(bestP), "S" + std::to_string(expected[c]));
    // Bull near the middle of the picture and the doubles inside it.
    EXPECT_NEAR(bull.x, 640, 80);
    EXPECT_NEAR(bull.y, 300, 80);
    for (int k = 0; k < 36; ++k) {
      const cv::Point2d p = polar(k * 10.0, 170);
      const cv::Point2d px = renderer().project(c, {p.x, p.y, 0});
      EXPECT_TRUE(px.x > 0 && px.x < 1280 && px.y > 0 && px.y < 720) << "double ring at " << k * 10 << " deg";
    }
  }
}

// Colour saturation: high on the red and green bands, low on black, cream and wires.
double chroma(const cv::Mat& img, cv::Point2d p) {
  cv::Mat patch;
  cv::getRectSubPix(img, {1, 1}, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), patch, CV_32F);
  const cv::Vec3f v = patch.at<cv::Vec3f>(0, 0);
  return std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]});
}

TEST(BoardSimProjection, ProjectedRingsMatchRenderedBands) {
  struct SceneCase {
    const char* name;
    board_sim::SceneConfig config;
    std::vector<int> cameras;
  };
  std::vector<SceneCase> scenes(2);
  scenes[0] = {"default scene", {}, {0, 1, 2}};
  scenes[1] = {"turned board, other seed, wider jitter", {}, {1}};
  scenes[1].config.seed = 5;
  scenes[1].config.boardRotationDeg = 4.0;
  scenes[1].config.cameraJitter = 2.0;
  // Band edges with colour on exactly one side.
  struct Edge {
    double radius;
    bool colouredInside;
  };
  const Edge edges[] = {{15.9, true}, {99.0, false}, {107.0, true}, {162.0, false}, {170.0, true}};
  const double tolerancePx = 1.0;
  for (auto& scene : scenes) {
    scene.config.wires = false;  // measure the printed band edges themselves
    board_sim::Renderer r(scene.config);
    for (int c : scene.cameras) {
      const cv::Mat img = r.renderClean(c, {});
      for (const Edge& e : edges) {
        for (int k = 0; k < 20; ++k) {
          SCOPED_TRACE(std::string(scene.name) + ", camera " + std::to_string(c) + " radius " +
                       std::to_string(e.radius) + " sector " + std::to_string(k));
          const double deg = 18.0 * k;
          const cv::Point2d p0 = polar(deg, e.radius);
          const cv::Point2d in = polar(deg, e.radius - 1), out = polar(deg, e.radius + 1);
          const cv::Point2d P = r.project(c, {p0.x, p0.y, 0});
          cv::Point2d u = r.project(c, {out.x, out.y, 0}) - r.project(c, {in.x, in.y, 0});
          u /= std::hypot(u.x, u.y);
          // Walk across the edge and find where the colour crosses half way.
          const double hi = chroma(img, P - u * (e.colouredInside ? 4.0 : -4.0));
          const double lo = chroma(img, P + u * (e.colouredInside ? 4.0 : -4.0));
          ASSERT_GT(hi - lo, 60.0);
          const double mid = (hi + lo) / 2;
          double crossing = 1e9;
          double prev = chroma(img, P - u * 4.0);
          for (double s = -4.0 + 0.05; s <= 4.0; s += 0.05) {
            const double cur = chroma(img, P + u * s);
            if ((prev - mid) * (cur - mid) <= 0 && prev != cur) {
              crossing = s - 0.05 * (cur - mid) / (cur - prev);
              break;
            }
            prev = cur;
          }
          EXPECT_LT(std::abs(crossing), tolerancePx);
        }
      }
    }
  }
}

TEST(BoardSimProjection, TrueTipPixelIsOnTheRenderedTip) {
  struct DartCase {
    const char* name;
    board_sim::Dart dart;
  };
  std::vector<DartCase> cases(3);
  cases[0] = {"treble 20, leaning up", {}};
  cases[0].dart.tip = {3, 102};
  cases[1] = {"single 11, leaning left", {}};
  cases[1].dart.tip = {-70, -4};
  cases[1].dart.tiltDirDeg = 160;
  cases[2] = {"double 3, steep", {}};
  cases[2].dart.tip = {5, -165};
  cases[2].dart.tiltDeg = 18;
  cases[2].dart.tiltDirDeg = 45;
  for (int c = 0; c < 3; ++c) {
    const cv::Mat empty = renderer().renderClean(c, {});
    for (const auto& dc : cases) {
      SCOPED_TRACE(std::string(dc.name) + ", camera " + std::to_string(c));
      const cv::Mat with = renderer().renderClean(c, {dc.dart});
      cv::Mat diff, grey;
      cv::absdiff(with, empty, diff);
      cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
      const cv::Point2d tip = renderer().project(c, {dc.dart.tip.x, dc.dart.tip.y, 0});
      // Changed pixels at the tip ...
      double atTip = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          atTip = std::max(atTip, static_cast<double>(grey.at<uchar>(static_cast<int>(std::lround(tip.y)) + dy,
                                                                       static_cast<int>(std::lround(tip.x)) + dx)));
      EXPECT_GT(atTip, 25.0);
      // ... and nothing beyond it: continue the dart's axis past the tip into the board.
      const double tilt = dc.dart.tiltDeg * kPi / 180, dir = dc.dart.tiltDirDeg * kPi / 180;
      const cv::Point3d back(dc.dart.tip.x + 30 * std::sin(tilt) * std::cos(dir),
                             dc.dart.tip.y + 30 * std::sin(tilt) * std::sin(dir), 30 * std::cos(tilt));
      cv::Point2d axis = tip - renderer().project(c, back);
      axis /= std::hypot(axis.x, axis.y);
      const cv::Point2d beyond = tip + axis * 4.0;
      EXPECT_LT(grey.at<uchar>(static_cast<int>(std::lround(beyond.y)), static_cast<int>(std::lround(beyond.x))), 8)
          << "dart drawn past its tip";
    }
  }
}

// Changed fraction between two frames, measured as the motion detector does.
double motionRatio(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat ga, gb, d;
  cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
  cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(ga, ga, {5, 5}, 10, 10);
  cv::GaussianBlur(gb, gb, {5, 5}, 10, 10);
  cv::absdiff(ga, gb, d);
  cv::threshold(d, d, 10, 255, cv::THRESH_BINARY);
  cv::morphologyEx(d, d, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {4, 4}));
  return cv::countNonZero(d) / static_cast<double>(d.total());
}

TEST(BoardSimSequence, ImpactShakesEveryCameraAndStillFramesStayStill) {
  const board_sim::SequenceOptions opt;
  const board_sim::Timeline tl = board_sim::makeTimeline(renderer().config(), opt);
  ASSERT_EQ(tl.throws.size(), 6u);
  ASSERT_EQ(tl.removals.size(), 2u);
  const double impact = tl.throws[1].time;  // second dart: one is already in the board
  const auto dir = std::filesystem::temp_directory_path() / ("board_sim_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    const int first = static_cast<int>(std::ceil((impact + board_sim::leadInSeconds(c + 1)) * opt.fps - 1e-6));
    const std::string path = (dir / ("clip_" + std::to_string(c) + ".mp4")).string();
    const int before = 3, after = 11;
    {
      cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), opt.fps, {1280, 720});
      ASSERT_TRUE(w.isOpened());
      for (int k = first - before; k < first + after; ++k)
        w.write(board_sim::renderSequenceFrame(renderer(), tl, opt, c, k));
    }
    cv::VideoCapture cap(path);
    ASSERT_TRUE(cap.isOpened());
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    ASSERT_EQ(frames.size(), static_cast<size_t>(before + after));
    // Still before the impact.
    for (int k = 1; k < before; ++k) EXPECT_LT(motionRatio(frames[k - 1], frames[k]), 0.001) << "pair " << k;
    // The impact frame and the ring-down.
    const double spike = std::max(motionRatio(frames[before - 1], frames[before]),
                                  motionRatio(frames[before], frames[before + 1]));
    EXPECT_GT(spike, 0.08);
    // Still again well within a second.
    for (int k = before + 9; k < before + after; ++k)
      EXPECT_LT(motionRatio(frames[k - 1], frames[k]), 0.001) << "pair " << k;
  }
  std::filesystem::remove_all(dir);
}

TEST(BoardSimSequence, TimelineFollowsTheScript) {
  const board_sim::SequenceOptions opt;
  const board_sim::Timeline tl = board_sim::makeTimeline(renderer().config(), opt);
  for (size_t i = 0; i < tl.throws.size(); ++i) {
    SCOPED_TRACE("throw " + std::to_string(i));
    const auto& th = tl.throws[i];
    EXPECT_EQ(th.score, board_sim::scoreAt(th.dart.tip));
    const double next = i + 1 < tl.throws.size() && tl.throws[i + 1].round == th.round
                            ? tl.throws[i + 1].time
                            : tl.removals[static_cast<size_t>(th.round)].start;
    EXPECT_GE(next - th.time, 3.5);  // shake plus at least 3 s of stillness
  }
  for (const auto& rm : tl.removals) {
    EXPECT_NEAR(rm.end - rm.start, 1.5, 1e-9);
    // Darts are in the board before the sweep and gone after it.
    EXPECT_EQ(board_sim::frameStateAt(tl, rm.start - 0.1, 0, 1).darts.size(), 3u);
    EXPECT_TRUE(board_sim::frameStateAt(tl, rm.start + 0.7, 0, 1).hand.present);
    EXPECT_TRUE(board_sim::frameStateAt(tl, rm.end + 0.01, 0, 1).darts.empty());
  }
  EXPECT_GE(tl.period - tl.removals.back().end, 4.0);
  EXPECT_GE(tl.throws.front().time, 3.0);
}

TEST(BoardSimSequence, WritesThreeAlignedVideosAndTheTruth) {
  // A small frame keeps this quick; the files are laid out exactly as at 1280 x 720.
  board_sim::SceneConfig cfg;
  cfg.width = 320;
  cfg.height = 180;
  cfg.supersample = 1;
  board_sim::SequenceOptions opt;
  opt.rounds = 1;
  const auto dir = std::filesystem::temp_directory_path() / ("board_sim_seq_" + std::to_string(::getpid())) / "mocks";
  std::string error;
  ASSERT_TRUE(board_sim::writeSequence(cfg, opt, dir.string(), error)) << error;

  std::ifstream in(dir / "truth.json");
  const nlohmann::json truth = nlohmann::json::parse(in);
  const int frames = truth.at("frames_per_file").get<int>();
  EXPECT_NEAR(frames / 15.0, truth.at("duration_s").get<double>(), 1e-6);
  ASSERT_EQ(truth.at("throws").size(), 3u);
  ASSERT_EQ(truth.at("removals").size(), 1u);
  ASSERT_EQ(truth.at("cameras").size(), 3u);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    const auto& cam = truth.at("cameras").at(static_cast<size_t>(c));
    EXPECT_EQ(cam.at("file").get<std::string>(), "cam_" + std::to_string(c + 1) + ".mp4");
    EXPECT_NEAR(cam.at("lead_in_s").get<double>(), 3.0 - 0.18 * c, 1e-9);
    cv::VideoCapture cap((dir / cam.at("file").get<std::string>()).string());
    ASSERT_TRUE(cap.isOpened());
    EXPECT_EQ(cap.get(cv::CAP_PROP_FPS), 15.0);
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), 320.0);
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_HEIGHT), 180.0);
    std::vector<cv::Mat> video;
    cv::Mat f;
    while (cap.read(f)) video.push_back(f.clone());
    ASSERT_EQ(static_cast<int>(video.size()), frames);
    for (const auto& th : truth.at("throws")) {
      const int first = th.at("first_frame").at(static_cast<size_t>(c)).get<int>();
      // The impact is at the frame the truth names, measured on the scene clock of this file.
      EXPECT_GE(first / 15.0 - cam.at("lead_in_s").get<double>(), th.at("time_s").get<double>() - 1e-9);
      EXPECT_LT((first - 1) / 15.0 - cam.at("lead_in_s").get<double>(), th.at("time_s").get<double>());
      ASSERT_GT(first, 0);
      ASSERT_LT(first, frames);
      EXPECT_GT(motionRatio(video[static_cast<size_t>(first - 1)], video[static_cast<size_t>(first)]), 0.02);
      EXPECT_LT(motionRatio(video[static_cast<size_t>(first - 2)], video[static_cast<size_t>(first - 1)]), 0.001);
    }
    // The file loops without a jump: its last frame and its first frame show the same empty board.
    EXPECT_LT(motionRatio(video.back(), video.front()), 0.001);
  }
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
