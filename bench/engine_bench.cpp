// DetectionEngine::process on three 1280 x 720 simulator views, beside the least a cycle has to
// do with the same frames: three conversions to grey and one absolute difference each.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "detection_engine.h"
#include "legacy_detection.h"
#include "motion_processing.h"

namespace {

using Frames = std::vector<cv::Mat>;
using Clock = std::chrono::steady_clock;

constexpr int kCameras = 3;
constexpr int kStillVariants = 4;  // still frames differ in sensor noise only
constexpr double kFps = 15.0;

struct Scene {
    Frames calibration;               // noise-free empty board, as averaging gives it
    std::vector<Frames> stillEmpty;   // empty board
    std::vector<Frames> stillDart;    // one dart in the board
    std::vector<Frames> impact;       // the shaking mount after the throw, frame by frame
    std::vector<Frames> pullOut;      // the mount shaking again as the dart comes out
    std::string truth;                // score of the dart
};

Frames renderFrames(board_sim::Renderer& renderer, const std::vector<board_sim::Dart>& darts, cv::Vec3d shake,
                    std::uint64_t seed) {
    Frames frames;
    for (int c = 0; c < kCameras; ++c) {
        const cv::Mat clean = renderer.renderClean(c, darts, {}, shake * (1.0 + 0.2 * c));
        frames.push_back(renderer.addNoise(clean, seed * 10 + static_cast<std::uint64_t>(c)));
    }
    return frames;
}

const Scene& scene() {
    static const Scene s = [] {
        Scene out;
        board_sim::SceneConfig config;
        board_sim::Renderer renderer(config);
        const board_sim::SequenceOptions options;
        const board_sim::Timeline timeline = board_sim::makeTimeline(config, options);
        const board_sim::Throw& first = timeline.throws.front();
        out.truth = first.score;

        for (int c = 0; c < kCameras; ++c) out.calibration.push_back(renderer.renderClean(c, {}));
        for (int k = 0; k < kStillVariants; ++k) {
            out.stillEmpty.push_back(renderFrames(renderer, {}, {0, 0, 0}, 100 + k));
            out.stillDart.push_back(renderFrames(renderer, {first.dart}, {0, 0, 0}, 200 + k));
        }
        // The scripted impact: the frames of the simulator's own ring-down, 8 frames (0.5 s).
        for (int k = 0; k < 8; ++k) {
            const double t = first.time + k / kFps;
            Frames frames;
            for (int c = 0; c < kCameras; ++c) {
                const board_sim::FrameState state = board_sim::frameStateAt(timeline, t, c, config.seed);
                frames.push_back(renderer.addNoise(renderer.renderClean(c, state.darts, state.hand, state.shake),
                                                   300 + 10 * static_cast<std::uint64_t>(k) + c));
            }
            out.impact.push_back(frames);
        }
        // Pulling the dart out shakes the board as well; the empty board after it.
        const double amp = 0.0105;
        out.pullOut.push_back(renderFrames(renderer, {}, {amp, 0.6 * amp, 0.1 * amp}, 400));
        out.pullOut.push_back(renderFrames(renderer, {}, {-0.5 * amp, 0.3 * amp, 0}, 401));
        return out;
    }();
    return s;
}

// An engine calibrated on the scene's empty board, shared by every benchmark of this run.
DetectionEngine& engine() {
    static DetectionEngine instance(1280, 720);
    static const bool ready = [] {
        std::string error;
        return instance.calibrate(scene().calibration, error);
    }();
    (void)ready;
    return instance;
}

// The motion stage times its cool-down on a clock; the bench feeds it the 15 fps of the cameras.
class CameraClock {
public:
    CameraClock() {
        motion_processing::setClock([this] { return now_; });
    }
    ~CameraClock() { motion_processing::setClock(nullptr); }
    void tick() { now_ += std::chrono::microseconds(static_cast<std::int64_t>(1e6 / kFps)); }

private:
    Clock::time_point now_ = Clock::now();
};

void BM_EngineStillBoard(benchmark::State& state) {
    DetectionEngine& detector = engine();
    if (!detector.calibrated()) {
        state.SkipWithError("calibration of the simulator views failed");
        return;
    }
    const auto& frames = scene().stillEmpty;
    legacy_detection::resetAll();
    detector.process(frames[0]);  // initialising cycle
    std::size_t k = 1;
    for (auto _ : state) {
        auto event = detector.process(frames[k++ % frames.size()]);
        benchmark::DoNotOptimize(event);
        if (event) {
            state.SkipWithError("a still board produced an event");
            break;
        }
    }
    legacy_detection::resetAll();
}
BENCHMARK(BM_EngineStillBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Floor: what every cycle must do at least, on the same frames.
void floorCycles(benchmark::State& state, const std::vector<Frames>& sets) {
    std::vector<cv::Mat> previous(kCameras);
    for (int c = 0; c < kCameras; ++c) cv::cvtColor(sets[0][c], previous[c], cv::COLOR_BGR2GRAY);
    std::size_t k = 1;
    for (auto _ : state) {
        const Frames& frames = sets[k++ % sets.size()];
        for (int c = 0; c < kCameras; ++c) {
            cv::Mat grey, diff;
            cv::cvtColor(frames[c], grey, cv::COLOR_BGR2GRAY);
            cv::absdiff(grey, previous[c], diff);
            benchmark::DoNotOptimize(diff.data);
            previous[c] = grey;
        }
    }
}

void BM_FloorStillBoard(benchmark::State& state) { floorCycles(state, scene().stillEmpty); }
BENCHMARK(BM_FloorStillBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FloorDartBoard(benchmark::State& state) { floorCycles(state, scene().stillDart); }
BENCHMARK(BM_FloorDartBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Runs cycles on `sets` (cycled) until the engine reports an event or `limit` cycles passed;
// returns the event and the duration of the cycle that produced it.
std::optional<DetectionEngine::Event> runUntilEvent(DetectionEngine& detector, CameraClock& clock,
                                                    const std::vector<Frames>& sets, int limit,
                                                    double& eventMillis) {
    for (int i = 0; i < limit; ++i) {
        clock.tick();
        const auto start = Clock::now();
        auto event = detector.process(sets[static_cast<std::size_t>(i) % sets.size()]);
        const auto end = Clock::now();
        if (event) {
            eventMillis = std::chrono::duration<double, std::milli>(end - start).count();
            return event;
        }
    }
    return std::nullopt;
}

// The cycle that judges the board: the sixth still frame after the impact's ring-down, when the
// dart-state stage compares the averaged frames with the empty board and looks for the tip.
// Each iteration plays a throw and a pull-out; the time is that of the judging cycle alone.
void BM_EngineJudgingCycle(benchmark::State& state) {
    DetectionEngine& detector = engine();
    if (!detector.calibrated()) {
        state.SkipWithError("calibration of the simulator views failed");
        return;
    }
    const Scene& s = scene();
    CameraClock clock;
    legacy_detection::resetAll();
    const int cooldownCycles = static_cast<int>(kFps) + 2;  // the motion stage's 1 s cool-down
    double clearMillis = 0.0;
    int correct = 0;
    int throws = 0;
    for (auto _ : state) {
        for (int i = 0; i < cooldownCycles; ++i) {
            clock.tick();
            detector.process(s.stillEmpty[static_cast<std::size_t>(i) % s.stillEmpty.size()]);
        }
        // The board may be judged already in the impact's last, still frames: the engine judges a
        // shake as soon as every camera has settled.
        double judgeMillis = 0.0;
        const auto dart = [&]() -> std::optional<DetectionEngine::Event> {
            if (auto early = runUntilEvent(detector, clock, s.impact, static_cast<int>(s.impact.size()), judgeMillis)) {
                return early;
            }
            return runUntilEvent(detector, clock, s.stillDart, 30, judgeMillis);
        }();
        if (!dart || dart->score == "END") {
            state.SkipWithError("the throw was not judged");
            return;
        }
        ++throws;
        correct += dart->score == s.truth ? 1 : 0;
        state.SetIterationTime(judgeMillis / 1e3);

        for (int i = 0; i < cooldownCycles; ++i) {
            clock.tick();
            detector.process(s.stillDart[static_cast<std::size_t>(i) % s.stillDart.size()]);
        }
        for (const Frames& frames : s.pullOut) {
            clock.tick();
            detector.process(frames);
        }
        double endMillis = 0.0;
        const auto cleared = runUntilEvent(detector, clock, s.stillEmpty, 30, endMillis);
        if (!cleared || cleared->score != "END") {
            state.SkipWithError("the pull-out was not judged");
            return;
        }
        clearMillis += endMillis;
    }
    state.counters["clear_judging_ms"] = benchmark::Counter(clearMillis / static_cast<double>(state.iterations()));
    state.counters["score_correct"] = benchmark::Counter(throws > 0 ? static_cast<double>(correct) / throws : 0.0);
    legacy_detection::resetAll();
}
BENCHMARK(BM_EngineJudgingCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
