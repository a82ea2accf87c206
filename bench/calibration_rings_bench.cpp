// Ring calibration stages (region of interest through ring ellipses) on one simulator view.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "board_sim.h"
#include "bull_processing.h"
#include "color_processing.h"
#include "ellipse_processing.h"
#include "mask_processing.h"
#include "roi_processing.h"

namespace {

// The picture is rendered on the first call and kept in a function-local static, so later calls
// cost no rendering and the stages all work on the same pixels of camera 1.
const cv::Mat& view() {
    static const cv::Mat frame = [] {
        board_sim::SceneConfig config;
        return board_sim::renderView(config, 1, {});
    }();
    return frame;
}

// Holds what each stage hands to the next, so that a single stage can be timed on real input
// without running the ones before it.
struct Intermediates {
    cv::Mat roi, redGreen;
    cv::Point bull;
    mask_processing::MaskBundle masks;
};

// Built once by running the stages in pipeline order, which is fixed by their inputs: colours need
// the region of interest, the bull needs the red-green picture, and the masks need both that
// picture and the bull.
const Intermediates& intermediates() {
    static const Intermediates s = [] {
        Intermediates i;
        // For a 1280 x 720 view this is (640, 360), the point BM_Bull and BM_Ellipses pass as a
        // literal; a change of picture size has to reach those two as well.
        const cv::Point centre(view().cols / 2, view().rows / 2);
        i.roi = roi_processing::processROI(view(), false, 1);
        i.redGreen = color_processing::processColors(i.roi, 1, false);
        i.bull = bull_processing::processBull(i.redGreen, centre, 1, false);
        i.masks = mask_processing::processMask(i.redGreen, i.bull, 1, false);
        return i;
    }();
    return s;
}

// Takes nothing from intermediates(): every iteration recomputes all five stages, so the time is
// that of the whole chain. The frame is fetched before the loop to keep rendering out of it.
void BM_RingStages(benchmark::State& state) {
    const cv::Mat& frame = view();
    const cv::Point centre(frame.cols / 2, frame.rows / 2);
    for (auto _ : state) {
        const cv::Mat roi = roi_processing::processROI(frame, false, 1);
        const cv::Mat redGreen = color_processing::processColors(roi, 1, false);
        const cv::Point bull = bull_processing::processBull(redGreen, centre, 1, false);
        const auto masks = mask_processing::processMask(redGreen, bull, 1, false);
        // The ellipse stage reads the original frame, not the region of interest, together with
        // the masks and bull derived from it.
        auto ellipses = ellipse_processing::processEllipse(frame, masks, bull, centre, 1, false);
        benchmark::DoNotOptimize(ellipses);
    }
}
BENCHMARK(BM_RingStages)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_Roi(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(roi_processing::processROI(view(), false, 1));
}
BENCHMARK(BM_Roi)->Unit(benchmark::kMillisecond);

void BM_Colors(benchmark::State& state) {
    // Fetched ahead of the loop, because the first call to intermediates() runs four stages that
    // must not count here.
    const cv::Mat& roi = intermediates().roi;
    for (auto _ : state) benchmark::DoNotOptimize(color_processing::processColors(roi, 1, false));
}
BENCHMARK(BM_Colors)->Unit(benchmark::kMillisecond);

void BM_Bull(benchmark::State& state) {
    const cv::Mat& rg = intermediates().redGreen;
    for (auto _ : state) benchmark::DoNotOptimize(bull_processing::processBull(rg, {640, 360}, 1, false));
}
BENCHMARK(BM_Bull)->Unit(benchmark::kMillisecond);

void BM_Masks(benchmark::State& state) {
    const Intermediates& i = intermediates();
    for (auto _ : state) benchmark::DoNotOptimize(mask_processing::processMask(i.redGreen, i.bull, 1, false));
}
BENCHMARK(BM_Masks)->Unit(benchmark::kMillisecond);

void BM_Ellipses(benchmark::State& state) {
    const Intermediates& i = intermediates();
    for (auto _ : state) {
        auto e = ellipse_processing::processEllipse(view(), i.masks, i.bull, {640, 360}, 1, false);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_Ellipses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
