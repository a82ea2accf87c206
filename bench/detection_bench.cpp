// Detection cycle cost on three 1280 x 720 frames: the still-board cycle (motion measurement
// only) and the judging cycle (change masks, new-dart masks and tips of all three cameras).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "dart_processing.h"
#include "motion_processing.h"

namespace {

// A board-like picture: rings, radial lines and sensor noise.
cv::Mat boardPicture(int seed) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(40, 45, 50));
    const cv::Point centre(640, 360);
    // Largest ring first, since each filled ellipse covers the middle of the one before; in the
    // other order only the outermost would show. Shades alternate: r = 300 gives 12, even, so 30;
    // r = 275 gives 11, odd, so 210.
    for (int r = 300; r > 0; r -= 25) {
        const int shade = (r / 25) % 2 ? 210 : 30;
        cv::ellipse(frame, centre, cv::Size(r, r * 3 / 4), 0, 0, 360, cv::Scalar(shade, shade, shade), cv::FILLED);
    }
    for (int k = 0; k < 20; ++k) {
        const double a = k * CV_PI / 10.0;
        // 300 and 225 are the half axes of the outermost ellipse (300 * 3 / 4 = 225), so the lines
        // end on its rim.
        cv::line(frame, centre, centre + cv::Point(static_cast<int>(300 * std::cos(a)),
                                                   static_cast<int>(225 * std::sin(a))),
                 cv::Scalar(180, 180, 180), 2);
    }
    cv::Mat noise(frame.size(), CV_8UC3);
    // Seeding the global generator makes a picture depend on its seed alone. The + 1 keeps seed 0
    // from setting state 0, from which this generator yields nothing but zeros.
    cv::theRNG().state = static_cast<std::uint64_t>(seed + 1);
    // The noise matrix is unsigned, so negative samples saturate to 0 and the noise can only
    // brighten the picture.
    cv::randn(noise, 0, 2);
    cv::add(frame, noise, frame);
    return frame;
}

// The tip is the lowest point and the body rises 200 pixels above it, as y grows downwards: a tip
// at y = 420 puts the far end at y = 220.
void drawDart(cv::Mat& frame, cv::Point tip) {
    const std::vector<cv::Point> body = {tip, tip + cv::Point(6, -30), tip + cv::Point(10, -120),
                                         tip + cv::Point(40, -200), tip + cv::Point(-20, -200),
                                         tip + cv::Point(-4, -120), tip + cv::Point(-3, -30)};
    cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{body}, cv::Scalar(60, 70, 200));
}

// In each vector the index is the camera.
struct Frames {
    std::vector<cv::Mat> empty;
    std::vector<cv::Mat> still;
    std::vector<cv::Mat> withDart;
};

const Frames& frames() {
    static const Frames f = [] {
        Frames out;
        for (int c = 0; c < 3; ++c) {
            out.empty.push_back(boardPicture(c));
            // Seeds c, c + 10 and c + 20 never coincide for three cameras, so the still board
            // differs from the empty one in noise, as two real exposures would.
            out.still.push_back(boardPicture(c + 10));
            cv::Mat dart = boardPicture(c + 20);
            drawDart(dart, cv::Point(600 + 20 * c, 420));
            out.withDart.push_back(dart);
        }
        return out;
    }();
    return f;
}

// What the engine runs on a still board: motion measurement, the event machine, and the
// dart-state stage returning at once.
void BM_StillBoardCycle(benchmark::State& state) {
    const Frames& f = frames();
    // Both stages keep state between calls, so what an earlier benchmark left behind has to go
    // before this one starts.
    motion_processing::resetX86State();
    dart_processing::resetX86State();
    const motion_processing::MotionParams motionParams;
    // Takes the first call after the reset out of the timing; the loop then measures only the
    // cycles that follow it.
    motion_processing::processMotion(f.still, f.empty, false, motionParams);
    for (auto _ : state) {
        const auto motion = motion_processing::processMotion(f.still, f.empty, false, motionParams);
        const auto darts = dart_processing::processDartState(f.still, f.empty, motion.motion_finished, false);
        benchmark::DoNotOptimize(darts);
    }
    motion_processing::resetX86State();
    dart_processing::resetX86State();
}
BENCHMARK(BM_StillBoardCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cycle that judges the board after six still frames: one new dart in every camera.
void BM_JudgingCycle(benchmark::State& state) {
    const Frames& f = frames();
    const motion_processing::MotionParams motionParams;
    dart_processing::resetX86State();
    motion_processing::resetX86State();
    motion_processing::processMotion(f.withDart, f.empty, false, motionParams);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs the dart stage back at the point just before judging. Five untimed
        // calls, the first with the motion-finished flag set, bring it there, and the timed call
        // below is the sixth.
        dart_processing::resetX86State();
        for (int i = 0; i < 5; ++i) dart_processing::processDartState(f.withDart, f.empty, i == 0, false);
        state.ResumeTiming();
        const auto motion = motion_processing::processMotion(f.withDart, f.empty, false, motionParams);
        const auto darts = dart_processing::processDartState(f.withDart, f.empty, motion.motion_finished, false);
        // Without a result from all three cameras the cycle did not do the work this benchmark is
        // meant to time, so the run is reported as an error instead of as a fast time.
        if (darts.camera_results.size() != 3) state.SkipWithError("no judgement");
        benchmark::DoNotOptimize(darts);
    }
    motion_processing::resetX86State();
    dart_processing::resetX86State();
}
BENCHMARK(BM_JudgingCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
