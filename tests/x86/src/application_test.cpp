/*
 * Tests the Application class through its public calls: creation of its data directory, the
 * bounded event journal, the JSON state document and shutdown. Each test builds its own instance
 * in a scratch directory and reads results back through state(), whose "events" array is ordered
 * newest first. Because construction may already add entries, the tests take a baseline id or
 * entry count first and check later values relative to it.
 */
#include "application.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process id plus test name keeps tests that run in parallel processes out of each other's
        // directories. A process id can recur, so leftovers are removed before use.
        root_ = fs::temp_directory_path() /
                ("tavik_application_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
    }
    // Runs after the test body has ended, so its local Application is already destroyed when the
    // directory goes.
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Application> makeApplication(const fs::path& data_directory) {
        return std::make_unique<Application>(320, 240, 15, std::array<std::string, 3>{},
                                             data_directory.string());
    }

    // Id the next journal entry will get (the constructor may already have journaled).
    static std::uint64_t nextId(const Application& application) {
        const json events = application.state()["events"];
        // The front entry is the newest, so its id plus one comes next: a front id of 2 gives 3.
        // An empty journal gives 1. The answer holds only while no other thread adds entries.
        return events.empty() ? 1 : events.front()["id"].get<std::uint64_t>() + 1;
    }

    fs::path root_;
};

TEST_F(ApplicationTest, CreatesDataDirectoryWithParents) {
    const fs::path data = root_ / "a" / "b" / "data";
    auto application = makeApplication(data);
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(application->dataDirectory(), data.string());
}

TEST_F(ApplicationTest, DataDirectoryThatCannotBeCreatedFailsConstruction) {
    fs::create_directories(root_);
    // The temporary stream closes at the end of the statement, leaving a regular file where the
    // next path needs a directory.
    std::ofstream(root_ / "file") << "x";
    EXPECT_THROW(makeApplication(root_ / "file" / "data"), fs::filesystem_error);
}

TEST_F(ApplicationTest, JournalKeepsNewestFiftyWithCountingIds) {
    auto application = makeApplication(root_ / "data");
    const std::uint64_t first = nextId(*application);
    for (int i = 0; i < 51; ++i) application->addEvent("game", "m" + std::to_string(i));

    const json events = application->state()["events"];
    ASSERT_EQ(events.size(), 50u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        // Newest first: the last entry made leads, the very first one is gone.
        EXPECT_EQ(events[i]["id"].get<std::uint64_t>(), first + 50 - i);
        EXPECT_EQ(events[i]["message"], "m" + std::to_string(50 - i));
        EXPECT_EQ(events[i]["type"], "game");
    }

    application->addEvent("engine", "next");
    // Ids keep counting after old entries are dropped; they do not follow the journal's size.
    EXPECT_EQ(application->state()["events"].front()["id"].get<std::uint64_t>(), first + 51);
}

TEST_F(ApplicationTest, JournalEntryShape) {
    auto application = makeApplication(root_ / "data");
    const std::int64_t before = Application::nowMillis();
    application->addEvent("dart", "T20", json{{"score", "T20"}});
    const std::int64_t after = Application::nowMillis();

    const json entry = application->state()["events"].front();
    EXPECT_EQ(entry["type"], "dart");
    EXPECT_EQ(entry["message"], "T20");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(entry["details"], (json{{"score", "T20"}}));
    ASSERT_TRUE(entry["timestamp"].is_number_integer());
    EXPECT_GE(entry["timestamp"].get<std::int64_t>(), before);
    EXPECT_LE(entry["timestamp"].get<std::int64_t>(), after);
    ASSERT_TRUE(entry["id"].is_number_unsigned());
    std::set<std::string> keys;
    for (const auto& item : entry.items()) keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"details", "id", "message", "timestamp", "type"}));
}

TEST_F(ApplicationTest, DetailsOnlyWhenNotEmpty) {
    struct Case {
        const char* name;
        json details;
        bool kept;
    };
    // Null and empty containers are left out, but scalars stay even when they look empty: "", 0
    // and false are real values.
    const Case cases[] = {
        {"null", nullptr, false},
        {"empty object", json::object(), false},
        {"empty array", json::array(), false},
        {"text", "x", true},
        {"empty text", "", true},
        {"zero", 0, true},
        {"false", false, true},
        {"object", json{{"a", 1}}, true},
        {"array", json::array({1}), true},
    };
    auto application = makeApplication(root_ / "data");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        application->addEvent("calibration", c.name, c.details);
        const json entry = application->state()["events"].front();
        // Confirms that the front entry belongs to this case before its details are judged.
        ASSERT_EQ(entry["message"], c.name);
        EXPECT_EQ(entry.contains("details"), c.kept);
        if (c.kept) {
            EXPECT_EQ(entry["details"], c.details);
        }
    }
}

TEST_F(ApplicationTest, ConcurrentEntriesGetDistinctIds) {
    auto application = makeApplication(root_ / "data");
    const std::uint64_t first = nextId(*application);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&application] {
            for (int i = 0; i < 40; ++i) application->addEvent("game", "x");
        });
    }
    for (auto& thread : threads) thread.join();

    const json events = application->state()["events"];
    ASSERT_EQ(events.size(), 50u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // 8 threads times 40 entries use ids first to first + 319, so the survivors run from first
        // + 319 down to first + 270. A duplicate, a gap or an insertion out of id order would
        // break the sequence.
        EXPECT_EQ(events[i]["id"].get<std::uint64_t>(), first + 320 - 1 - i);
    }
}

TEST_F(ApplicationTest, StateDocumentFixedMembers) {
    auto application = makeApplication(root_ / "data");
    const std::int64_t before = Application::nowMillis();
    const json state = application->state();
    EXPECT_EQ(state["service"], "Tavik x86");
    EXPECT_EQ(state["version"], "1.0.0");
    EXPECT_EQ(state["platform"], "linux-x86_64");
    EXPECT_GE(state["timestamp"].get<std::int64_t>(), before);
    ASSERT_TRUE(state["events"].is_array());
    EXPECT_LE(state["events"].size(), 50u);
    EXPECT_EQ(state["engine"], (json{{"last_detection", nullptr}, {"running", false}}));
    // Serialised with keys in byte order.
    EXPECT_EQ(state.dump().rfind("{\"calibration\":", 0), 0u);
    std::string previous;
    for (const auto& item : state.items()) {
        // Starting from an empty string lets the first key pass; after that each key must be
        // strictly greater than the one before.
        EXPECT_LT(previous, item.key());
        previous = item.key();
    }
}

TEST_F(ApplicationTest, ShutdownTwiceAndThenDestroy) {
    auto application = makeApplication(root_ / "data");
    const std::size_t entries = application->state()["events"].size();
    application->shutdown();
    application->shutdown();
    // Nothing was running, so stopping detection journals nothing.
    EXPECT_EQ(application->state()["events"].size(), entries);
    // Stopping when nothing runs still reports ok as true, with a message of its own.
    EXPECT_EQ(application->stopDetection(),
              (json{{"message", "Dartmotorn var redan stoppad"}, {"ok", true}}));
    application.reset();
}

TEST_F(ApplicationTest, ShutdownFromSeveralThreadsAtOnce) {
    auto application = makeApplication(root_ / "data");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&application] { application->shutdown(); });
    // The lambdas hold a reference to the local pointer, so all threads must be joined before
    // reset() clears it.
    for (auto& thread : threads) thread.join();
    application.reset();
}

}  // namespace
