// The digital view and the snapshot route's picture path on a 1280 x 720 simulator view:
// view, scale to 640 wide, JPEG quality 78; beside a plain copy and a plain JPEG encode.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_sim.h"
#include "camera_manager.h"

// The camera manager keeps its view function private; tests and this bench reach it as a peer.
struct CameraManagerPeer {
    static cv::Mat apply(const cv::Mat& input, const CameraManager::View& view, int w, int h) {
        return CameraManager::applyDigitalView(input, view, w, h);
    }
};

namespace {

const cv::Mat& picture() {
    static const cv::Mat frame = [] {
        board_sim::SceneConfig config;
        board_sim::Renderer renderer(config);
        return renderer.render(1, {});
    }();
    return frame;
}

// The route's scaling: 640 wide, height in proportion, area interpolation.
cv::Mat scaledForRoute(const cv::Mat& viewed) {
    const int width = 640;
    const int height = std::max(1, viewed.rows * width / viewed.cols);
    cv::Mat scaled;
    cv::resize(viewed, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return scaled;
}

// Argument: zoom times ten.
void BM_ApplyDigitalView(benchmark::State& state) {
    const CameraManager::View view{static_cast<double>(state.range(0)) / 10.0, 0.3, -0.2};
    const cv::Mat& frame = picture();  // rendered before the clock runs
    for (auto _ : state) benchmark::DoNotOptimize(CameraManagerPeer::apply(frame, view, 1280, 720));
}
BENCHMARK(BM_ApplyDigitalView)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Floor of the view: the new picture it hands out has to be written once.
void BM_FrameCopy(benchmark::State& state) {
    const cv::Mat& frame = picture();
    for (auto _ : state) benchmark::DoNotOptimize(frame.clone());
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SnapshotPath(benchmark::State& state) {
    const CameraManager::View view;
    const cv::Mat& frame = picture();
    for (auto _ : state) {
        const cv::Mat viewed = CameraManagerPeer::apply(frame, view, 1280, 720);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", scaledForRoute(viewed), jpeg, {cv::IMWRITE_JPEG_QUALITY, 78});
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_SnapshotPath)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Floor of the snapshot: encoding the same 640-wide picture, nothing else.
void BM_ImencodeOnly(benchmark::State& state) {
    const cv::Mat scaled = scaledForRoute(picture());
    for (auto _ : state) {
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", scaled, jpeg, {cv::IMWRITE_JPEG_QUALITY, 78});
        benchmark::DoNotOptimize(jpeg.data());
    }
}
BENCHMARK(BM_ImencodeOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
