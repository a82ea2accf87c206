/*
 * Tests that the pieces of one call overlap in time, that a failure reaches the caller, and that a
 * count of zero runs nothing, using captured counters that are checked once the call has returned.
 */
#include "concurrent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ForEachConcurrently, EveryIndexRunsOnceAndAllRunSideBySide) {
    constexpr std::size_t kCount = 3;
    std::vector<int> runs(kCount, 0);
    // Each piece waits until all have started: run one after another they would never all arrive.
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t started = 0;
    std::atomic<int> metAll{0};
    utils::forEachConcurrently(kCount, [&](std::size_t i) {
        // Written before the lock is taken, since each index has its own element.
        ++runs[i];
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        // The third arrival makes started equal kCount, so its own wait passes at once and this
        // wakes the other two.
        arrived.notify_all();
        // The bound only keeps a serial run from hanging the suite.
        if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return started == kCount; })) ++metAll;
    });
    EXPECT_EQ(runs, std::vector<int>(kCount, 1));
    EXPECT_EQ(metAll.load(), static_cast<int>(kCount));
}

TEST(ForEachConcurrently, TheFirstFailureComesBackAfterTheOthersEnded) {
    std::atomic<int> finished{0};
    try {
        utils::forEachConcurrently(4, [&](std::size_t i) {
            // Two pieces fail so the check on the message can tell which exception came back;
            // pieces 0 and 2 leave finished at 2.
            if (i == 1 || i == 3) throw std::runtime_error("piece " + std::to_string(i));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "piece 1");
    }
    EXPECT_EQ(finished.load(), 2);
    int calls = 0;
    utils::forEachConcurrently(0, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
