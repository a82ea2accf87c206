// Cost of handing out camera frames: the copy plus digital view per frame, and calibration averaging.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera_manager.h"

namespace {

// Three stopped cameras that keep one 1280 x 720 frame each, read from a video written here.
class StillCameras {
public:
    StillCameras() : manager_(1280, 720, 100) {
        // The process id in the name keeps two runs at the same time from overwriting each other's
        // videos.
        dir_ = std::filesystem::temp_directory_path() / ("tavik_camera_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::array<std::string, 3> sources;
        for (int i = 0; i < 3; ++i) {
            sources[i] = (dir_ / ("cam_" + std::to_string(i) + ".avi")).string();
            cv::VideoWriter writer(sources[i], cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                                   cv::Size(1280, 720));
            cv::Mat image(720, 1280, CV_8UC3);
            // Fixed seeds 42, 43 and 44 give each camera its own noise, yet the same pixels on
            // every run.
            cv::RNG rng(42 + i);
            for (int f = 0; f < 5; ++f) {
                rng.fill(image, cv::RNG::UNIFORM, 0, 256);
                writer.write(image);
            }
        }
        std::string error;
        manager_.configureSources(sources, error);
        // Opening the videos takes time, so ready() is polled every 5 ms; the steady-clock
        // deadline keeps a source that never delivers from hanging the run.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!manager_.ready() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stopped only after the wait, so that there are frames to keep.
        manager_.stop();
    }
    ~StillCameras() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CameraManager& manager() { return manager_; }

private:
    std::filesystem::path dir_;
    CameraManager manager_;
};

// Shared by the benchmarks, because the library may call a benchmark function several times while
// it settles the iteration count, and recording the videos each time would be slow. Destroyed at
// normal program exit, which removes the directory.
StillCameras& cameras() {
    static StillCameras instance;
    return instance;
}

// The baseline for BM_FrameWithView: same camera and manager, but without the digital view.
void BM_FrameRaw(benchmark::State& state) {
    CameraManager& manager = cameras().manager();
    for (auto _ : state) benchmark::DoNotOptimize(manager.frame(0, false));
}
BENCHMARK(BM_FrameRaw)->Unit(benchmark::kMicrosecond);

void BM_FrameWithView(benchmark::State& state) {
    CameraManager& manager = cameras().manager();
    std::string error;
    // The argument is the zoom times ten, as benchmark arguments are integers: 10, 20 and 40 give
    // 1.0, 2.0 and 4.0. The view is set once before the loop, so only frame() is timed.
    manager.updateView(0, {static_cast<double>(state.range(0)) / 10.0, 0.3, -0.2}, error);
    for (auto _ : state) benchmark::DoNotOptimize(manager.frame(0, true));
}
BENCHMARK(BM_FrameWithView)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

// The calibration worker's 24 samples, without the 45 ms pauses.
void BM_AverageFrames(benchmark::State& state) {
    CameraManager& manager = cameras().manager();
    for (auto _ : state) {
        std::string error;
        benchmark::DoNotOptimize(manager.averageFrames(24, 0, error));
    }
}
BENCHMARK(BM_AverageFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
