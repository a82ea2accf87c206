#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace utils {

// Runs work(i) for every i below count, each on a thread of its own (0 on the caller's), and
// returns once all have ended. Most of a camera's calibration is serial code, so the three
// cameras side by side take about as long as the slowest one. The first exception, by index,
// is thrown again here after every thread has been joined.
template <typename Work>
void forEachConcurrently(std::size_t count, Work&& work) {
    if (count == 0) return;
    std::vector<std::exception_ptr> failures(count);
    const auto run = [&](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    try {
        for (std::size_t i = 1; i < count; ++i) threads.emplace_back(run, i);
    } catch (...) {
        // No thread to be had: the rest runs here, one after another.
        for (std::size_t i = threads.size() + 1; i < count; ++i) run(i);
    }
    run(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace utils
