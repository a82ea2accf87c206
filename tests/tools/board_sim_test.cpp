/*
 * Tests a dartboard simulator from pure geometry up to finished video files. Board points in
 * millimetres around the bull are scored directly, then projected into a camera's picture and
 * compared with what the renderer drew there. A scene and its sequence options are turned into a
 * timeline, and the state, light and shadow at a given moment are read from that timeline, so it
 * has to be made first. The picture helpers work on differences between two renders or two frames,
 * which isolates a dart, a shadow or a shake from the board. Several tests share one default
 * renderer, and tests that need other settings build their own.
 */
#include "board_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Board point at clock angle `deg` (0 = up, clockwise) and radius `r`.
cv::Point2d polar(double deg, double r) {
  // The sine goes to x and the cosine to y, so 0 degrees points along +y and angles grow towards
  // +x. For example polar(90, 103) is (103, 0), in the treble of the 6.
  const double a = deg * kPi / 180.0;
  return {r * std::sin(a), r * std::cos(a)};
}

// One row of the score table: the point is in board millimetres from the bull, and the name labels
// a failing row in the trace.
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
    // The number table runs clockwise from the 20, so entry i is the sector centred at 18 * i
    // degrees.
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
  // A function-local static is built on the first call and kept until the process ends, so a run
  // that selects none of the tests using it doesn't pay for the render.
  static board_sim::Renderer r{board_sim::SceneConfig{}};
  return r;
}

TEST(BoardSimCameras, EachCameraSeesItsSectorAtTheBottom) {
  // Indexed by camera: the sector whose outer single field should lie straight below the bull in
  // that camera's picture.
  const int expected[3] = {12, 6, 7};
  const char* names[3] = {"TOP", "MIDDLE", "BOTTOM"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(names[c]);
    EXPECT_EQ(renderer().cameras()[static_cast<size_t>(c)].position, names[c]);
    const cv::Point2d bull = renderer().project(c, {0, 0, 0});
    // Board point whose picture lies straight below the bull.
    double best = 1e9;
    cv::Point2d bestP;
    // Scans the board in steps of 0.1 degrees. Radius 130 lies in the outer single field between
    // treble and double, which is why the expected score starts with S.
    for (int k = 0; k < 3600; ++k) {
      const cv::Point2d p = polar(k * 0.1, 130);
      const cv::Point2d px = renderer().project(c, {p.x, p.y, 0});
      // The horizontal offset comes first and picture y grows downwards, so the angle is 0
      // straight below the bull and grows to either side. The smallest absolute value is the
      // closest to straight down.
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
  // Reading a 1 by 1 patch at a fractional position interpolates between neighbouring pixels, and
  // the float output keeps the fractions. The edge search moves in steps of 0.05 pixels and needs
  // this smooth profile. The result is the largest minus the smallest channel, which is 0 for pure
  // grey.
  cv::Mat patch;
  cv::getRectSubPix(img, {1, 1}, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), patch, CV_32F);
  const cv::Vec3f v = patch.at<cv::Vec3f>(0, 0);
  return std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]});
}

// Compares two independent answers for where a ring edge lies in the picture: the projection of
// its radius, and the place where the rendered colour changes. An error in either the camera model
// or the drawing shows as a distance between them.
TEST(BoardSimProjection, ProjectedRingsMatchRenderedBands) {
  struct SceneCase {
    const char* name;
    board_sim::SceneConfig config;
    std::vector<int> cameras;
  };
  std::vector<SceneCase> scenes(2);
  scenes[0] = {"default scene", {}, {0, 1, 2}};
  // The varied scene is measured through camera 1 alone, while the default scene is measured
  // through all three.
  scenes[1] = {"turned board, other seed, wider jitter", {}, {1}};
  scenes[1].config.seed = 5;
  scenes[1].config.boardRotationDeg = 4.0;
  scenes[1].config.cameraJitter = 2.0;
  // Band edges with colour on exactly one side.
  struct Edge {
    double radius;
    // True when the coloured band is on the bull's side of the edge, as at the outer edge of the
    // treble. It decides on which side the colour is sampled.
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
          // The middle of a sector, 9 degrees from the nearest sector boundary, so the walk across
          // the ring edge does not also cross into a neighbouring field.
          const double deg = 18.0 * k;
          const cv::Point2d p0 = polar(deg, e.radius);
          const cv::Point2d in = polar(deg, e.radius - 1), out = polar(deg, e.radius + 1);
          const cv::Point2d P = r.project(c, {p0.x, p0.y, 0});
          // Projecting points 1 mm inside and outside the edge gives the outward direction in the
          // picture, which perspective turns away from the plain board direction. Scaled to length
          // 1, it makes the steps below count in pixels.
          cv::Point2d u = r.project(c, {out.x, out.y, 0}) - r.project(c, {in.x, in.y, 0});
          u /= std::hypot(u.x, u.y);
          // Walk across the edge and find where the colour crosses half way.
          const double hi = chroma(img, P - u * (e.colouredInside ? 4.0 : -4.0));
          // Takes the opposite side from hi. At radius 99 colouredInside is false, so hi is read
          // at P + 4u in the treble and lo at P - 4u in the single field.
          const double lo = chroma(img, P + u * (e.colouredInside ? 4.0 : -4.0));
          // Without a clear difference between the two sides the half-way level would mean
          // nothing, so the test stops here.
          ASSERT_GT(hi - lo, 60.0);
          const double mid = (hi + lo) / 2;
          // Stays at this huge value when no crossing is found, which then fails the tolerance
          // check.
          double crossing = 1e9;
          double prev = chroma(img, P - u * 4.0);
          for (double s = -4.0 + 0.05; s <= 4.0; s += 0.05) {
            const double cur = chroma(img, P + u * s);
            // The product is zero or negative when the two samples lie on opposite sides of the
            // half-way level or touch it. Requiring different samples also keeps the division
            // below from dividing by zero.
            if ((prev - mid) * (cur - mid) <= 0 && prev != cur) {
              // Interpolates linearly between the last two samples. With prev 80, cur 40, mid 50
              // and s 0.30, the crossing is 0.30 - 0.05 * (-10) / (-40) = 0.2875.
              crossing = s - 0.05 * (cur - mid) / (cur - prev);
              break;
            }
            prev = cur;
          }
          // The walk is centred on the projected edge, so the crossing is itself the error in
          // pixels, negative towards the bull.
          EXPECT_LT(std::abs(crossing), tolerancePx);
        }
      }
    }
  }
}

// Checks the tip from both sides: the picture must change at the projected tip, and must not
// change a few pixels further along the dart's axis. The first check alone would also pass for a
// dart drawn too long.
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
      // Both renders use the same camera and the same empty scene, so subtracting them leaves what
      // the dart changed.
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
      // A point 30 mm up the dart from its tip. The tilt is measured from straight out of the
      // board and the direction from +x towards +y. For the steep dart, tilt 18 and direction 45
      // give offsets of about 6.6, 6.6 and 28.5 mm.
      const cv::Point3d back(dc.dart.tip.x + 30 * std::sin(tilt) * std::cos(dir),
                             dc.dart.tip.y + 30 * std::sin(tilt) * std::sin(dir), 30 * std::cos(tilt));
      // Points from the dart's body towards the tip, so adding it to the tip moves on past the end
      // of the dart. It is scaled to length 1 to make the step below 4 pixels.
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
  // Blurring first evens out single-pixel noise, such as that from video compression, so it stays
  // under the threshold of 10 grey levels below.
  cv::GaussianBlur(ga, ga, {5, 5}, 10, 10);
  cv::GaussianBlur(gb, gb, {5, 5}, 10, 10);
  cv::absdiff(ga, gb, d);
  cv::threshold(d, d, 10, 255, cv::THRESH_BINARY);
  // Closing fills small gaps between changed pixels, so a moving shape counts as one area. The
  // returned share runs from 0 for equal frames to 1 when the whole picture changed.
  cv::morphologyEx(d, d, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {4, 4}));
  return cv::countNonZero(d) / static_cast<double>(d.total());
}

// Sends a short clip around one impact through real encoding and decoding, so the limits hold for
// decoded frames with their compression noise and not just for rendered ones.
TEST(BoardSimSequence, ImpactShakesEveryCameraAndStillFramesStayStill) {
  const board_sim::SequenceOptions opt;
  const board_sim::Timeline tl = board_sim::makeTimeline(renderer().config(), opt);
  ASSERT_EQ(tl.throws.size(), 6u);
  ASSERT_EQ(tl.removals.size(), 2u);
  const double impact = tl.throws[1].time;  // second dart: one is already in the board
  // The process id in the name keeps test processes running at the same time out of each other's
  // directories.
  const auto dir = std::filesystem::temp_directory_path() / ("board_sim_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    // The first frame at or after the impact on this camera's clock, which runs behind the scene
    // by its lead-in. With an impact at 10 s, a lead-in of 2.82 s and 15 frames per second, 192.3
    // rounds up to 193. Subtracting 1e-6 stops rounding noise from pushing an exact multiple to
    // the next frame.
    const int first = static_cast<int>(std::ceil((impact + board_sim::leadInSeconds(c + 1)) * opt.fps - 1e-6));
    const std::string path = (dir / ("clip_" + std::to_string(c) + ".mp4")).string();
    // The clip has 14 frames with the impact at index 3. The closing stillness check compares
    // frames 11 to 13, and frame 11 comes 8 frames, or about 0.53 s, after the impact.
    const int before = 3, after = 11;
    {
      // The writer lives in its own block because its destructor finishes the file. The clip has
      // to be closed before the capture below opens it.
      cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), opt.fps, {1280, 720});
      ASSERT_TRUE(w.isOpened());
      for (int k = first - before; k < first + after; ++k)
        w.write(board_sim::renderSequenceFrame(renderer(), tl, opt, c, k));
    }
    cv::VideoCapture cap(path);
    ASSERT_TRUE(cap.isOpened());
    std::vector<cv::Mat> frames;
    // The capture may reuse this buffer for the next frame, so each stored frame is a clone. Plain
    // copies would share their pixels.
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    ASSERT_EQ(frames.size(), static_cast<size_t>(before + after));
    // Still before the impact.
    for (int k = 1; k < before; ++k) EXPECT_LT(motionRatio(frames[k - 1], frames[k]), 0.001) << "pair " << k;
    // The impact frame and the ring-down.
    const double spike = std::max(motionRatio(frames[before - 1], frames[before]),
                                  motionRatio(frames[before], frames[before + 1]));
    // The larger of two changes is tested, the one into the impact frame and the one out of it, so
    // the shake may show more strongly in either.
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
    // The next event that ends this dart's still period: the next throw of the same round, or for
    // the round's last dart the start of its removal. The round number is the index into the
    // removals.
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
  // Together with the check below this gives a looping video an empty, still board at both ends:
  // at least 4 s after the last removal and 3 s before the first throw.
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
  // Neither this directory nor its parent is created here, so writing the sequence has to make
  // both. The clean-up at the end removes the parent and with it everything inside.
  const auto dir = std::filesystem::temp_directory_path() / ("board_sim_seq_" + std::to_string(::getpid())) / "mocks";
  std::string error;
  ASSERT_TRUE(board_sim::writeSequence(cfg, opt, dir.string(), error)) << error;

  std::ifstream in(dir / "truth.json");
  const nlohmann::json truth = nlohmann::json::parse(in);
  const int frames = truth.at("frames_per_file").get<int>();
  // The files run at 15 frames per second, so the frame count and the stated duration must
  // describe the same length.
  EXPECT_NEAR(frames / 15.0, truth.at("duration_s").get<double>(), 1e-6);
  ASSERT_EQ(truth.at("throws").size(), 3u);
  ASSERT_EQ(truth.at("removals").size(), 1u);
  ASSERT_EQ(truth.at("cameras").size(), 3u);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    const auto& cam = truth.at("cameras").at(static_cast<size_t>(c));
    EXPECT_EQ(cam.at("file").get<std::string>(), "cam_" + std::to_string(c + 1) + ".mp4");
    // The lead-ins are 3.0, 2.82 and 2.64 s, so the same scene moment sits at a different position
    // in each file.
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
      // The frame before must still precede the impact, which makes the named frame the earliest
      // one showing it. With a lead-in of 2.82 s and a throw at 5.0 s, frame 118 is at about 5.05
      // s and frame 117 at 4.98 s.
      EXPECT_LT((first - 1) / 15.0 - cam.at("lead_in_s").get<double>(), th.at("time_s").get<double>());
      ASSERT_GT(first, 0);
      ASSERT_LT(first, frames);
      // A change between these two frames and none one pair earlier ties the impact in the decoded
      // video to exactly the frame the truth names.
      EXPECT_GT(motionRatio(video[static_cast<size_t>(first - 1)], video[static_cast<size_t>(first)]), 0.02);
      EXPECT_LT(motionRatio(video[static_cast<size_t>(first - 2)], video[static_cast<size_t>(first - 1)]), 0.001);
    }
    // The file loops without a jump: its last frame and its first frame show the same empty board.
    EXPECT_LT(motionRatio(video.back(), video.front()), 0.001);
  }
  std::filesystem::remove_all(dir.parent_path());
}

// ---------------------------------------------------------------- options and varied scenes

board_sim::SceneConfig smallConfig(int width = 320) {
  board_sim::SceneConfig cfg;
  cfg.width = width;
  // Multiplying before dividing keeps the integer result right: 320 * 9 / 16 is 180, while 9 / 16
  // on its own would be 0.
  cfg.height = width * 9 / 16;
  cfg.supersample = 1;
  return cfg;
}

// Guards the defaults that other tests build on. A feature that became active by default would
// change the reference pictures and timelines they compare with.
TEST(BoardSimOptions, DefaultSceneHasEveryNewFeatureOff) {
  const board_sim::SceneConfig cfg;
  const board_sim::SequenceOptions opt;
  EXPECT_TRUE(cfg.placements.empty());
  EXPECT_FALSE(cfg.keyLight.on);
  EXPECT_FALSE(cfg.room.cabinet);
  EXPECT_TRUE(cfg.room.surround);
  EXPECT_EQ(cfg.room.emitter, board_sim::Emitter::None);
  EXPECT_EQ(cfg.board.lettering, 0);
  EXPECT_EQ(cfg.board.sisal, 1.0);
  ASSERT_EQ(cfg.board.prints.size(), 1u);
  EXPECT_EQ(opt.shakeScale, 1.0);
  EXPECT_FALSE(opt.variedThrows);
  EXPECT_EQ(opt.codec, "mpeg4");
  EXPECT_EQ(opt.fourcc, "mp4v");
  // Steady light and no passers-by in any frame of the default scene.
  board_sim::Renderer r(smallConfig());
  const board_sim::Timeline tl = board_sim::makeTimeline(r.config(), opt);
  EXPECT_TRUE(tl.shadows.empty());
  // Samples every seventh frame of the period. As 7 leaves a remainder of 1 when divided by 3, k %
  // 3 takes the cameras in turn.
  for (int k = 0; k < static_cast<int>(tl.period * opt.fps); k += 7) {
    EXPECT_EQ(board_sim::lightGain(tl, opt, k % 3, k), cv::Vec3d(1, 1, 1));
    // An empty matrix stands for no shadow at this moment, so there is no factor to apply.
    EXPECT_TRUE(board_sim::shadowFactor(r, tl, k % 3, k / opt.fps).empty());
  }
}

TEST(BoardSimOptions, ShakeScaleSetsTheImpactVibration) {
  struct ShakeCase {
    const char* name;
    double scale;
  };
  const ShakeCase cases[] = {{"rigid", 0.0}, {"clamp-on", 1.0}, {"loose", 2.0}};
  board_sim::Renderer r(smallConfig());
  board_sim::SequenceOptions base;
  const board_sim::Timeline ref = board_sim::makeTimeline(r.config(), base);
  const double impact = ref.throws[1].time;
  // One frame at 15 frames per second. The shake is read one and two frames after the impact, when
  // the dart has landed and the board is otherwise still.
  const double tau = 1.0 / 15.0;
  // Vibration at the default scale, the yardstick for the cases below. It must not be zero, or the
  // comparison of scaled amplitudes would pass for any scale.
  const double refAmp = cv::norm(board_sim::frameStateAt(ref, impact + tau, 1, 1).shake);
  ASSERT_GT(refAmp, 0.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::SequenceOptions opt;
    opt.shakeScale = c.scale;
    const board_sim::Timeline tl = board_sim::makeTimeline(r.config(), opt);
    const board_sim::FrameState a = board_sim::frameStateAt(tl, impact + tau, 1, 1);
    const board_sim::FrameState b = board_sim::frameStateAt(tl, impact + 2 * tau, 1, 1);
    EXPECT_NEAR(cv::norm(a.shake), c.scale * refAmp, 1e-12);
    const cv::Mat fa = r.renderClean(1, a.darts, a.hand, a.shake), fb = r.renderClean(1, b.darts, b.hand, b.shake);
    // The sum of absolute differences over all pixels and channels is 0 exactly when both pictures
    // are identical, so the rigid case can be compared without a tolerance.
    const double changed = cv::norm(fa, fb, cv::NORM_L1);
    if (c.scale == 0) {
      EXPECT_EQ(changed, 0.0) << "a rigid rig shows the same picture while nothing moves";
    } else {
      EXPECT_GT(changed, 0.0);
    }
  }
}

TEST(BoardSimOptions, TurnsGiveThreeDartsAndAPullOutEach) {
  for (int turns : {1, 4, 6}) {
    SCOPED_TRACE(std::to_string(turns) + " turns");
    board_sim::SequenceOptions opt;
    opt.rounds = turns;
    opt.variedThrows = true;
    const board_sim::Timeline tl = board_sim::makeTimeline(board_sim::SceneConfig{}, opt);
    ASSERT_EQ(tl.throws.size(), static_cast<size_t>(3 * turns));
    ASSERT_EQ(tl.removals.size(), static_cast<size_t>(turns));
    for (const auto& rm : tl.removals) {
      EXPECT_EQ(board_sim::frameStateAt(tl, rm.start - 0.1, 0, 1).darts.size(), 3u);
      EXPECT_TRUE(board_sim::frameStateAt(tl, rm.end + 0.01, 0, 1).darts.empty());
    }
    // This spacing covers neighbouring throws of different turns too, where the removal lies
    // between them.
    for (size_t i = 0; i + 1 < tl.throws.size(); ++i) EXPECT_GE(tl.throws[i + 1].time - tl.throws[i].time, 3.5);
  }
}

// Unit vector from the tip along the dart to its flights, board millimetres.
cv::Point3d dartAxis(const board_sim::Dart& d) {
  // The direction here runs from +x towards +y, unlike the clock angle of polar. A tilt of 0 gives
  // (0, 0, 1), straight out of the board; a tilt of 30 with direction 60 gives about (0.25, 0.43,
  // 0.87).
  const double t = d.tiltDeg * kPi / 180, a = d.tiltDirDeg * kPi / 180;
  return {std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t)};
}

// Subtracts in colour before turning grey, so a change between two colours of equal brightness
// still shows.
cv::Mat greyDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d, g;
  cv::absdiff(a, b, d);
  cv::cvtColor(d, g, cv::COLOR_BGR2GRAY);
  return g;
}

// Searches a square window around the rounded point, 3 by 3 pixels by default, to absorb rounding
// and blurred edges. Pixels outside the picture are skipped, and a window wholly outside gives 0,
// so a check for a low value means something only where the point lies in the picture.
double maxAround(const cv::Mat& grey, cv::Point2d p, int radius = 1) {
  double best = 0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const int x = static_cast<int>(std::lround(p.x)) + dx, y = static_cast<int>(std::lround(p.y)) + dy;
      if (x >= 0 && y >= 0 && x < grey.cols && y < grey.rows) best = std::max(best, static_cast<double>(grey.at<uchar>(y, x)));
    }
  return best;
}

TEST(BoardSimDarts, LeaningDartFlightsProjectWhereTheGeometrySays) {
  struct LeanCase {
    const char* name;
    double tilt, dir;
    int flightShape;
    double flightWidth;
  };
  const LeanCase cases[] = {{"straight in, standard flight", 0, 90, 0, 17},
                            {"20 deg to the right, kite", 20, 0, 1, 18},
                            {"35 deg down-left, slim", 35, 200, 0, 11},
                            {"30 deg up-right, pear", 30, 60, 2, 15}};
  board_sim::Renderer r(smallConfig(640));
  const cv::Mat empty = r.renderClean(1, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::Dart d;
    d.tip = {130, -20};  // near this camera, so that the flights stay in its picture
    d.tiltDeg = c.tilt;
    d.tiltDirDeg = c.dir;
    d.design.flightShape = c.flightShape;
    d.design.flightWidth = c.flightWidth;
    d.design.ownColours = true;
    d.design.flight = {30, 220, 240};  // yellow: stands out on every field
    const cv::Mat grey = greyDiff(r.renderClean(1, {d}), empty);
    const cv::Point3d ax = dartAxis(d);
    // Distance from the tip along the axis to a point within the flights: point, barrel and shaft
    // lengths plus small allowances.
    const double s = d.design.pointLength + d.design.barrelLength + 2 + d.design.shaftLength + 6;  // inside the flights
    const cv::Point3d flight(d.tip.x + s * ax.x, d.tip.y + s * ax.y, s * ax.z);
    const cv::Point2d fp = r.project(1, flight);
    // The margin of 2 pixels keeps the whole 3 by 3 search window inside the picture, here and for
    // the mirrored point.
    ASSERT_TRUE(fp.inside(cv::Rect2d(2, 2, grey.cols - 4, grey.rows - 4))) << fp;
    EXPECT_GT(maxAround(grey, fp), 25.0) << "no flight where the lean puts it";
    // With no tilt the mirrored point is the flight itself, so the check for an empty place would
    // contradict the one above.
    if (c.tilt > 0) {
      // Where the flight would be had the dart leant the other way.
      const cv::Point3d mirrored(d.tip.x - s * ax.x, d.tip.y - s * ax.y, s * ax.z);
      const cv::Point2d mp = r.project(1, mirrored);
      ASSERT_TRUE(mp.inside(cv::Rect2d(2, 2, grey.cols - 4, grey.rows - 4))) << mp;
      EXPECT_LT(maxAround(grey, mp), 8.0) << "dart drawn on the wrong side";
    }
  }
}

TEST(BoardSimDarts, KeyLightShadowFallsAwayFromTheLight) {
  struct LightCase {
    const char* name;
    double azimuth, elevation;
  };
  const LightCase cases[] = {{"from above", 0, 40}, {"from the right", 90, 30}, {"from below left", 220, 50},
                             {"from the left", 290, 25}};
  board_sim::Dart d;
  d.tip = {10, -60};
  d.tiltDeg = 0;  // straight out of the board: its shadow points straight away from the light
  board_sim::Renderer without(smallConfig(640));
  const cv::Mat b = without.renderClean(1, {d});
  // The dart itself is lit differently by the key light: only the face around it counts.
  cv::Mat dartPixels = greyDiff(b, without.renderClean(1, {})) > 0;
  // Two passes with the default 3 by 3 element widen the dart's mask by 2 pixels, which takes its
  // blended outline out of the shadow measurement as well.
  cv::dilate(dartPixels, dartPixels, cv::Mat(), {-1, -1}, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::SceneConfig lit = smallConfig(640);
    lit.keyLight.on = true;
    lit.keyLight.azimuthDeg = c.azimuth;
    lit.keyLight.elevationDeg = c.elevation;
    lit.keyLight.share = 0.6;
    board_sim::Renderer withLight(lit);
    const cv::Mat a = withLight.renderClean(1, {d});
    cv::Mat ga, gb, darker;
    cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
    // The subtraction stops at 0, so places the key light makes brighter drop out instead of
    // counting as change.
    cv::subtract(gb, ga, darker);  // where the key light's shadow took light away
    cv::Mat mask = darker > 12;
    mask.setTo(0, dartPixels);
    // Demands enough shadow pixels for a steady centroid, and ensures that m00 below is not zero.
    ASSERT_GT(cv::countNonZero(mask), 30);
    // In binary mode a marked pixel counts as 1, so m00 is the number of shadow pixels and the
    // centroid is their plain average position.
    const cv::Moments m = cv::moments(mask, true);
    const cv::Point2d centroid(m.m10 / m.m00, m.m01 / m.m00);
    const cv::Point2d tip = withLight.project(1, {d.tip.x, d.tip.y, 0});
    const double az = c.azimuth * kPi / 180;
    // Steps 40 mm over the board face, opposite to the light. The azimuth is a clock angle: for
    // light from the right, 90 degrees, this is the point 40 mm left of the tip.
    const cv::Point2d away = withLight.project(1, {d.tip.x - 40 * std::sin(az), d.tip.y - 40 * std::cos(az), 0}) - tip;
    const cv::Point2d seen = centroid - tip;
    // Cosine of the angle between the seen and the expected direction. It has to exceed cos 30,
    // about 0.87, so the shadow may deviate by less than 30 degrees.
    const double cosAngle = seen.dot(away) / (cv::norm(seen) * cv::norm(away));
    EXPECT_GT(cosAngle, std::cos(30 * kPi / 180)) << "shadow centroid " << centroid << ", tip " << tip;
  }
}

TEST(BoardSimVariety, TruthTipPixelIsOnTheRenderedTipOfPlayedDarts) {
  for (uint64_t seed : {2u, 5u, 9u}) {
    board_sim::SceneConfig cfg;
    board_sim::SequenceOptions opt;
    // The seed fills in the scene and options first. The changes below come after it so that the
    // drawn values cannot replace them.
    board_sim::makeVariedScene(seed, cfg, opt);
    cfg.supersample = 1;  // full frame: a far camera sees the 2 mm point as a pixel or two
    cfg.keyLight.on = false;  // the dart's own shadow may reach past its tip
    board_sim::Renderer r(cfg);
    const board_sim::Timeline tl = board_sim::makeTimeline(cfg, opt);
    const board_sim::Dart& d = tl.throws.front().dart;
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", camera " + std::to_string(c));
      const cv::Mat grey = greyDiff(r.renderClean(c, {d}), r.renderClean(c, {}));
      const cv::Point2d tip = r.project(c, {d.tip.x, d.tip.y, 0});
      // Steel on cream is nearly as bright as the cream: a small but certain change.
      EXPECT_GT(maxAround(grey, tip), 5.0);
      const cv::Point3d ax = dartAxis(d);
      cv::Point2d along = tip - r.project(c, {d.tip.x + 30 * ax.x, d.tip.y + 30 * ax.y, 30 * ax.z});
      if (cv::norm(along) < 3) continue;  // seen end-on: nothing lies past the tip in the picture
      along /= cv::norm(along);
      // Radius 0 reads a single pixel, as a wider window would reach back towards the tip.
      EXPECT_LT(maxAround(grey, tip + along * 4.0, 0), 8.0) << "dart drawn past its tip";
    }
  }
}

TEST(BoardSimVariety, SeedsSpanTheRangesOfRealRigsBoardsAndPlay) {
  const int seeds = 40;
  // The minima start high and the maxima low, so the first scene replaces them and the span
  // afterwards comes from the seeds alone.
  double minEl = 90, maxEl = 0, minFrac = 1, maxFrac = 0, maxLean = 0;
  int darkBoards = 0, brightBoards = 0, cabinets = 0, emitters = 0, rigid = 0, crowded = 0;
  std::set<int> letterings;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    board_sim::SceneConfig cfg;
    board_sim::SequenceOptions opt;
    board_sim::makeVariedScene(static_cast<uint64_t>(seed), cfg, opt);
    board_sim::Renderer r(cfg);
    for (int c = 0; c < 3; ++c) {
      const auto& cam = r.cameras()[static_cast<size_t>(c)];
      minEl = std::min(minEl, cam.elevationDeg);
      maxEl = std::max(maxEl, cam.elevationDeg);
      double top = 1e9, bottom = -1e9;
      for (int k = 0; k < 360; ++k) {
        // Projects a circle of radius 225.5 mm in steps of one degree. Its highest and lowest
        // picture rows give the share of the frame height the board fills, a measure of how near
        // the camera is.
        const double y = r.project(c, {225.5 * std::sin(k * kPi / 180), 225.5 * std::cos(k * kPi / 180), 0}).y;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
      const double frac = (bottom - top) / cfg.height;
      minFrac = std::min(minFrac, frac);
      maxFrac = std::max(maxFrac, frac);
      EXPECT_FALSE(board_sim::doublesHidden(cfg, cam));
      for (int k = 0; k < 36; ++k) {
        const cv::Point2d px = r.project(c, {170 * std::sin(k * kPi / 18), 170 * std::cos(k * kPi / 18), 0});
        EXPECT_TRUE(px.x > 0 && px.y > 0 && px.x < cfg.width && px.y < cfg.height) << "doubles leave the frame";
      }
    }
    // The largest channel is the brightness of the ring colour whatever its hue. Values above 60
    // and below 170 count as neither dark nor bright.
    const double ringValue = std::max({cfg.board.red[0], cfg.board.red[1], cfg.board.red[2]});
    darkBoards += ringValue <= 60;
    brightBoards += ringValue >= 170;
    letterings.insert(cfg.board.lettering);
    cabinets += cfg.room.cabinet;
    emitters += cfg.room.emitter != board_sim::Emitter::None;
    rigid += opt.shakeScale == 0;
    const board_sim::Timeline tl = board_sim::makeTimeline(cfg, opt);
    EXPECT_GE(tl.removals.size(), 4u);
    for (size_t i = 0; i < tl.throws.size(); ++i) {
      const auto& th = tl.throws[i];
      EXPECT_EQ(th.score, board_sim::scoreAt(th.dart.tip));
      EXPECT_LE(th.dart.tiltDeg, 35.0);
      maxLean = std::max(maxLean, th.dart.tiltDeg);
      for (size_t k = 0; k < i; ++k) {
        // Darts of other rounds are never in the board together with this one, so just pairs
        // within a round are compared.
        if (tl.throws[k].round != th.round) continue;
        if (cv::norm(tl.throws[k].dart.tip - th.dart.tip) < 20) ++crowded;
        // Two darts in the board never pass through each other: sample both barrels' axes.
        const auto& o = tl.throws[k].dart;
        const cv::Point3d a1 = dartAxis(th.dart), a2 = dartAxis(o);
        // Covers the point and the barrel; shaft and flights are left out of the distance check.
        const double l1 = th.dart.design.pointLength + th.dart.design.barrelLength;
        const double l2 = o.design.pointLength + o.design.barrelLength;
        double closest = 1e9;
        for (int p = 0; p <= 40; ++p)
          for (int q = 0; q <= 40; ++q) {
            const cv::Point3d x(th.dart.tip.x + a1.x * l1 * p / 40, th.dart.tip.y + a1.y * l1 * p / 40, a1.z * l1 * p / 40);
            const cv::Point3d y(o.tip.x + a2.x * l2 * q / 40, o.tip.y + a2.y * l2 * q / 40, a2.z * l2 * q / 40);
            closest = std::min(closest, cv::norm(x - y));
          }
        // Two round barrels touch when their axes are as close as the sum of their radii, so the
        // nearest pair of samples has to be farther apart than that.
        EXPECT_GT(closest, th.dart.design.barrelRadius + o.design.barrelRadius) << "darts " << k << " and " << i;
      }
    }
  }
  EXPECT_LT(minEl, 25);
  EXPECT_GT(maxEl, 60);
  EXPECT_LT(minFrac, 0.45);
  EXPECT_GT(maxFrac, 0.85);
  EXPECT_GT(maxLean, 30);
  EXPECT_GT(darkBoards, 3);
  EXPECT_GT(brightBoards, 3);
  EXPECT_EQ(letterings.size(), 3u);
  EXPECT_GT(cabinets, 5);
  EXPECT_GT(emitters, 10);
  EXPECT_GT(rigid, 5);
  // With the check above this asks for both kinds of rig: of 40 seeds, between 6 and 34 must be
  // rigid.
  EXPECT_LT(rigid, seeds - 5);
  EXPECT_GT(crowded, 20) << "darts next to earlier darts";
}

TEST(BoardSimVariety, RingShadesRenderInTheirRange) {
  // The drawn ring colour shows in the picture under neutral exposure: dark boards stay dark.
  struct ShadeCase {
    const char* name;
    double lo, hi;  // ring value range the board is drawn with
  };
  const ShadeCase cases[] = {{"dark", 20, 60}, {"bright", 170, 250}};
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    // Two matching boards per shade are enough. The count is checked after the search, so a shade
    // no seed produces fails the test instead of passing with nothing measured.
    int checked = 0;
    for (int seed = 1; seed <= 40 && checked < 2; ++seed) {
      board_sim::SceneConfig cfg;
      board_sim::SequenceOptions opt;
      board_sim::makeVariedScene(static_cast<uint64_t>(seed), cfg, opt);
      const double value = std::max({cfg.board.red[0], cfg.board.red[1], cfg.board.red[2]});
      if (value < sc.lo || value > sc.hi) continue;
      ++checked;
      cfg.supersample = 1;
      cfg.wires = false;  // the paint itself: a far board's wires blur into the 8 mm band
      // From here on, everything that would brighten, darken or tint the paint is set to neutral,
      // including the exposure and white balance of the single cameras. What remains can be
      // compared with the drawn ring colour.
      cfg.lighting = 1.0;
      cfg.lightingGradient = 0;
      cfg.keyLight.on = false;
      cfg.room.emitter = board_sim::Emitter::None;
      for (auto& p : cfg.placements) {
        p.exposure = 1.0;
        p.whiteBalance = {1, 1, 1};
      }
      board_sim::Renderer r(cfg);
      const cv::Mat img = r.renderClean(1, {});
      // Red trebles (on the even sectors counted from 20); the median over many points, as the
      // sisal grain speckles the dark fields.
      std::vector<double> values;
      for (int sector = 0; sector < 20; sector += 2)
        for (double along : {-4.0, 0.0, 4.0})
          for (double r0 : {101.5, 103.0, 104.5}) {
            const double a = sector * 18.0 * kPi / 180;
            // Moves r0 outwards along the sector's middle and then sideways by the offset, along
            // the direction (cos a, -sin a) at right angles to it. The radii 101.5 to 104.5 stay
            // well within the treble, which runs from 99 to 107.
            const cv::Point2d px = r.project(1, {r0 * std::sin(a) + along * std::cos(a), r0 * std::cos(a) - along * std::sin(a), 0});
            const cv::Vec3b v = img.at<cv::Vec3b>(static_cast<int>(std::lround(px.y)), static_cast<int>(std::lround(px.x)));
            values.push_back(std::max({v[0], v[1], v[2]}));
          }
      // Puts the middle value in its place without sorting the rest. Ten sectors with three
      // offsets and three radii give 90 values, so index 45 is read.
      std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
      const double median = values[values.size() / 2];
      // Vignetting (up to 22 %) and the light's fall-off only darken; blur mixes in a little of the neighbours.
      EXPECT_GE(median, sc.lo * 0.7) << "seed " << seed;
      // For the dark case the two limits work out as 14 and 66.
      EXPECT_LE(median, sc.hi * 1.1) << "seed " << seed;
    }
    EXPECT_EQ(checked, 2);
  }
}

TEST(BoardSimLight, DriftFlickerAndAutoExposureStayInTheirBands) {
  struct LightCase {
    const char* name;
    double drift, flicker;
    bool autoExposure;
  };
  const LightCase cases[] = {{"flicker only", 0, 0.015, false}, {"slow drift", 0.04, 0, false},
                             {"drift with auto-exposure", 0.05, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::SequenceOptions opt;
    opt.rounds = 1;
    // The long empty start covers all 9000 frames examined below, so no throw or removal falls
    // among them.
    opt.emptyStart = 600;  // ten minutes of stillness
    opt.lightDrift = c.drift;
    opt.flicker = c.flicker;
    opt.autoExposure = c.autoExposure;
    const board_sim::Timeline tl = board_sim::makeTimeline(board_sim::SceneConfig{}, opt);
    double lo = 10, hi = 0, step = 0;
    double prev = board_sim::lightGain(tl, opt, 0, 0)[1];
    int jumps = 0;
    // Auto-exposure is sampled once a second, the other cases frame by frame, so step is a
    // frame-to-frame change in those cases.
    for (int k = 1; k < 600 * 15; k += c.autoExposure ? 15 : 1) {
      const double g = board_sim::lightGain(tl, opt, 0, k)[1];
      lo = std::min(lo, g);
      hi = std::max(hi, g);
      step = std::max(step, std::abs(g - prev));
      // Adds 1 when the gain moved by more than 0.02 since the last sample, which counts the
      // exposure corrections.
      jumps += std::abs(g - prev) > 0.02;
      prev = g;
    }
    if (c.flicker > 0) {
      // The extremes must reach the flicker's full depth, not merely stay within it: 0.015 gives a
      // gain from about 0.985 to 1.015.
      EXPECT_NEAR(lo, 1 - c.flicker, 0.003);
      EXPECT_NEAR(hi, 1 + c.flicker, 0.003);
    } else if (!c.autoExposure) {
      EXPECT_GT(hi - lo, c.drift);   // it does drift ...
      EXPECT_LT(step, 0.002);        // ... but slowly: no frame-to-frame change a detector could take for motion
    } else {
      // The camera holds the level within its dead band and corrects it in a few steps.
      EXPECT_GT(lo, 1 - 0.04 - 1.0 / 32);
      // The upper limit is 1.07125: the dead band of 0.04 plus 1/32 for a correction step.
      EXPECT_LT(hi, 1 + 0.04 + 1.0 / 32);
      EXPECT_GT(jumps, 0);
      EXPECT_LT(jumps, 40);
    }
  }
}

TEST(BoardSimLight, PassingShadowsDarkenTheBoardOnlyWhileStill) {
  board_sim::SceneConfig cfg = smallConfig();
  board_sim::SequenceOptions opt;
  opt.rounds = 2;
  opt.emptyStart = 12;
  opt.throwInterval = 6;
  opt.personShadows = 2;
  board_sim::Renderer r(cfg);
  const board_sim::Timeline tl = board_sim::makeTimeline(cfg, opt);
  ASSERT_EQ(tl.shadows.size(), 2u);
  for (const auto& sh : tl.shadows) {
    // A shadow must end more than 0.9 s before a throw or start more than 0.9 s after it, so it
    // overlaps neither the impact nor the shake that follows.
    for (const auto& th : tl.throws) EXPECT_TRUE(sh.end < th.time - 0.9 || sh.start > th.time + 0.9);
    for (const auto& rm : tl.removals) EXPECT_TRUE(sh.end < rm.start - 0.9 || sh.start > rm.end);
    const double mid = (sh.start + sh.end) / 2;
    double darkest = 1;
    for (int c = 0; c < 3; ++c) {
      const cv::Mat f = board_sim::shadowFactor(r, tl, c, mid);
      ASSERT_FALSE(f.empty());
      double mn = 0;
      cv::minMaxLoc(f, &mn);
      // Keeps the darkest value over the three cameras, as the shadow need not be equally deep in
      // each picture at the middle of its time.
      darkest = std::min(darkest, mn);
    }
    // At least half of the stated depth must arrive: with a depth of 0.3 the factor has to fall
    // below 0.85.
    EXPECT_LT(darkest, 1 - 0.5 * sh.depth);
    EXPECT_TRUE(board_sim::shadowFactor(r, tl, 0, sh.end + 0.01).empty());
  }
}

TEST(BoardSimSequence, WritesH264LikeAWebcam) {
  // The pipeline returns the status of grep, which is not zero when the encoder list lacks libx264
  // or ffmpeg cannot run. The test is then skipped, not failed.
  if (std::system("ffmpeg -hide_banner -loglevel error -encoders 2>/dev/null | grep -q libx264") != 0)
    GTEST_SKIP() << "no ffmpeg with libx264";
  board_sim::SceneConfig cfg = smallConfig();
  board_sim::SequenceOptions opt;
  opt.rounds = 1;
  opt.emptyStart = 1;
  opt.codec = "h264";
  opt.bitrateKbps = 600;
  const auto dir = std::filesystem::temp_directory_path() / ("board_sim_h264_" + std::to_string(::getpid()));
  std::string error;
  ASSERT_TRUE(board_sim::writeSequence(cfg, opt, dir.string(), error)) << error;
  std::ifstream in(dir / "truth.json");
  const nlohmann::json truth = nlohmann::json::parse(in);
  // One round gives three throws and one removal, four events in all.
  EXPECT_EQ(truth.at("events").size(), 4u);
  EXPECT_EQ(truth.at("scene").at("codec"), "h264");
  cv::VideoCapture cap((dir / "cam_2.mp4").string());
  ASSERT_TRUE(cap.isOpened());
  const int fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
  // The code is packed with its first letter in the lowest byte, so shifting by 0, 8, 16 and 24
  // bits reads the name in order.
  const std::string name{static_cast<char>(fourcc & 255), static_cast<char>((fourcc >> 8) & 255),
                         static_cast<char>((fourcc >> 16) & 255), static_cast<char>((fourcc >> 24) & 255)};
  // These are different labels for the same H.264 format, and which one is reported depends on the
  // container and the reader.
  EXPECT_TRUE(name == "avc1" || name == "h264" || name == "H264") << name;
  int frames = 0;
  cv::Mat f;
  while (cap.read(f)) ++frames;
  EXPECT_EQ(frames, truth.at("frames_per_file").get<int>());
  std::filesystem::remove_all(dir);
}

}  // namespace

// A still through the scenes' own H.264 encoding comes back frame for frame and close to what went
// in, except the colour of thin coloured lines, which 4:2:0 chroma halves: the loss calibration
// meets on a webcam's stream.
TEST(BoardSimVideo, ThroughTheScenesEncodingFramesComeBackWithThinColourWeakened) {
    cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::rectangle(picture, cv::Rect(40, 40, 240, 60), cv::Scalar(200, 200, 200), cv::FILLED);
    cv::line(picture, cv::Point(40, 160), cv::Point(280, 160), cv::Scalar(30, 30, 200), 1);  // a thin red line
    board_sim::SequenceOptions opt;
    opt.codec = "h264";
    opt.bitrateKbps = 1500;
    // The six entries share the pixels of one picture, which is fine as long as they are only
    // read.
    const std::vector<cv::Mat> frames(6, picture);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("board_sim_video_" + std::to_string(::getpid()) + ".mp4")).string();
    const std::vector<cv::Mat> back = board_sim::throughVideo(frames, opt, path);
    ASSERT_EQ(back.size(), frames.size());
    // The path is just a working file, and the round trip has to remove it once the frames are
    // read back.
    EXPECT_FALSE(std::filesystem::exists(path));
    for (const cv::Mat& f : back) {
        ASSERT_EQ(f.size(), picture.size());
        EXPECT_GT(cv::PSNR(f, picture), 30.0);
    }
    // Red over green on the line: what went in against what came back.
    const auto redness = [](const cv::Mat& m) {
        // Row 160, column 160 lies on the red line, which runs from column 40 to 280.
        const cv::Vec3b p = m.at<cv::Vec3b>(160, 160);
        return static_cast<int>(p[2]) - static_cast<int>(p[1]);
    };
    // The line goes in with a redness of 200 - 30 = 170, so after integer division the limit is
    // 127. A round trip that kept full colour would fail here.
    EXPECT_LT(redness(back.back()), redness(picture) * 3 / 4);
}
