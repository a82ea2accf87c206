// Calibration of the three simulator views at 1280 x 720, debug off, as the engine runs it.
#include <sys/resource.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "board_sim.h"
#include "geometry_calibration.h"

namespace {

// CPU time of all threads of the process: OpenCV spreads work over its own pool, which the
// benchmark's CPU column (main thread only) does not see.
double processCpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

const std::vector<cv::Mat>& simulatorViews() {
    static const std::vector<cv::Mat> views = [] {
        board_sim::SceneConfig config;
        board_sim::Renderer renderer(config);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 3; ++i) frames.push_back(renderer.render(i, {}));
        return frames;
    }();
    return views;
}

void BM_CalibrateMultipleCameras(benchmark::State& state) {
    const auto& frames = simulatorViews();
    const double cpuBefore = processCpuMillis();
    int valid = 0;
    for (auto _ : state) {
        // The service's call: square-pixel cameras, the three side by side.
        auto records = geometry_calibration::calibrateMultipleCameras(frames, std::vector<double>(frames.size(), 1.0));
        benchmark::DoNotOptimize(records);
        valid = 0;
        for (const auto& r : records) {
            valid += r.ellipses.hasValidDoubles && r.ellipses.hasValidBulls && r.wires.isValid ? 1 : 0;
        }
    }
    // A fast calibration that finds nothing is no result.
    state.counters["valid_cameras"] = valid;
    state.counters["process_cpu_ms"] =
        benchmark::Counter((processCpuMillis() - cpuBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CalibrateMultipleCameras)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One camera through the pipeline; argument: camera index (0 TOP, 1 MIDDLE, 2 BOTTOM).
void BM_CalibrateSingleCamera(benchmark::State& state) {
    const auto& frames = simulatorViews();
    const int index = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto record = geometry_calibration::calibrateSingleCamera(frames[index], index, false);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_CalibrateSingleCamera)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// The same three cameras through the stages as first written (all later mends off).
void BM_CalibrateAsWritten(benchmark::State& state) {
    const auto& frames = simulatorViews();
    const auto params = geometry_calibration::StageParams::asWritten();
    const double cpuBefore = processCpuMillis();
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            auto record = geometry_calibration::calibrateSingleCamera(frames[i], i, false, params);
            benchmark::DoNotOptimize(record);
        }
    }
    state.counters["process_cpu_ms"] =
        benchmark::Counter((processCpuMillis() - cpuBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CalibrateAsWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
