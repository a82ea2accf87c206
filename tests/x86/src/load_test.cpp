// 64 clients at once against the real service binary while its engine watches the board: state
// documents, camera pictures and game commands mixed. Every answer must be well-formed, and the
// game must end up exactly where the accepted darts and undos put it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/service_child.h"

namespace fs = std::filesystem;
using nlohmann::json;
using service_child::ServiceChild;
using service_child::waitFor;

namespace {

constexpr int kClients = 64;
constexpr auto kDuration = std::chrono::seconds(10);
// With darts shared evenly, 3500 / 8 is about 438 points each, which leaves about 63 of the 501.
constexpr int kPlayers = 8;
// S1 darts only: with at most this many accepted, no player can come near a bust or a finish.
constexpr int kMaxDarts = 3500;

fs::path scratch() {
    const fs::path path = fs::temp_directory_path() / ("tavik_load_" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// Shared by all client threads. The counters are atomic and the list is guarded by the mutex;
// after the threads are joined the test reads both without locking.
struct Tally {
    std::atomic<int> requests{0};
    std::atomic<int> errors{0};
    std::atomic<int> darts_accepted{0};
    // Counts attempts to take a dart slot, also those turned away at the limit, so it can end
    // above kMaxDarts while the darts really sent cannot.
    std::atomic<int> darts_posted{0};
    std::atomic<int> undos_accepted{0};
    std::atomic<int> snapshots{0};
    std::mutex mutex;
    std::vector<std::string> first_errors;

    // Every failure is counted, but only the first ten texts are kept so that a broken run stays
    // readable.
    void fail(const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> lock(mutex);
        if (first_errors.size() < 10) first_errors.push_back(what);
    }
};

// Needs a result that holds a response. Parsing runs with exceptions off: malformed text gives a
// discarded value, which is not an object, so the function returns false. On success body holds
// the document for the caller.
bool isJsonAnswer(const httplib::Result& result, json& body) {
    if (result->get_header_value("Content-Type") != "application/json; charset=utf-8") return false;
    body = json::parse(result->body, nullptr, false);
    return body.is_object();
}

// A game answer: 200 exactly when accepted, the game document inside.
bool isGameAnswer(const httplib::Result& result, json& body, bool may_refuse) {
    if (!isJsonAnswer(result, body)) return false;
    const auto accepted = body.find("accepted");
    // Indexing a non-const object with a missing key inserts null, so an absent game or message
    // fails the type check instead of throwing.
    if (accepted == body.end() || !accepted->is_boolean() || !body["game"].is_object()) return false;
    if (!body["message"].is_string()) return false;
    if (accepted->get<bool>()) return result->status == 200;
    // A refusal is legitimate for darts and undos, for example an undo with nothing to take back,
    // but never for board-clear.
    return may_refuse && result->status == 409;
}

// Thread body of one client: until the shared end time it picks a random request, sends it, checks
// the answer and records the outcome. It reports through tally only and makes no test assertions
// itself.
void client(ServiceChild& service, int number, std::chrono::steady_clock::time_point end, Tally& tally) {
    auto http = service.client(300);
    // Half the clients keep their connection, half open one per request.
    http.set_keep_alive(number % 2 == 0);
    // A fixed seed per client number repeats the same sequence of random numbers in each run; how
    // the clients interleave still varies.
    std::mt19937 random(static_cast<unsigned>(number) * 7919u + 1u);
    while (std::chrono::steady_clock::now() < end) {
        // Shares in percent: 30 state, 20 snapshots, 25 darts, 15 board-clear, 10 undo. Once the
        // dart slots are used up, picks from 50 to 74 fall through to board-clear, which then gets
        // 40.
        const unsigned pick = random() % 100;
        enum class Kind { State, Snapshot, Dart, Clear, Undo } kind;
        std::string what;
        if (pick < 30) {
            kind = Kind::State;
            what = "GET /api/state";
        } else if (pick < 50) {
            kind = Kind::Snapshot;
            static const char* const widths[] = {"320", "640", "1280"};
            what = "GET /api/cameras/" + std::to_string(random() % 3) + "/snapshot.jpg?width=" + widths[random() % 3] +
                   (random() % 2 ? "&overlay=0" : "");
        } else if (pick < 75 && tally.darts_posted++ < kMaxDarts) {
            kind = Kind::Dart;
            what = "POST /api/game/dart";
        } else if (pick < 90) {
            kind = Kind::Clear;
            what = "POST /api/game/board-clear";
        } else {
            kind = Kind::Undo;
            what = "POST /api/game/undo";
        }
        // The label doubles as the source of the path: "GET /api/state" has its space at 3, so the
        // text from 4 on is "/api/state".
        const std::string path = what.substr(what.find(' ') + 1);
        const httplib::Result result = kind == Kind::State || kind == Kind::Snapshot ? http.Get(path.c_str())
                                       : kind == Kind::Dart ? http.Post(path.c_str(), R"({"score":"S1"})", "application/json")
                                                            : http.Post(path.c_str());
        ++tally.requests;
        if (!result) {
            tally.fail(what + ": " + httplib::to_string(result.error()));
            // Without a response there is nothing to check, and the failure is already counted.
            continue;
        }
        json body;
        bool good = false;
        switch (kind) {
            case Kind::State:
                good = result->status == 200 && isJsonAnswer(result, body) && body["game"].is_object() &&
                       body["engine"].is_object() && body["cameras"].is_object();
                break;
            case Kind::Snapshot: {
                const std::vector<unsigned char> bytes(result->body.begin(), result->body.end());
                // imdecode returns an empty matrix for data it cannot decode, so a truncated
                // picture fails even with the right status and type.
                good = result->status == 200 && result->get_header_value("Content-Type") == "image/jpeg" &&
                       !cv::imdecode(bytes, cv::IMREAD_COLOR).empty();
                ++tally.snapshots;
                break;
            }
            case Kind::Dart:
                good = isGameAnswer(result, body, true);
                // Accepted darts and undos are counted from the answers, because the final score
                // is compared with these two totals.
                if (good && body["accepted"].get<bool>()) ++tally.darts_accepted;
                break;
            case Kind::Clear:
                good = isGameAnswer(result, body, false);
                break;
            case Kind::Undo:
                good = isGameAnswer(result, body, true);
                if (good && body["accepted"].get<bool>()) ++tally.undos_accepted;
                break;
        }
        if (!good) tally.fail(what + ": status " + std::to_string(result->status) + ", " + result->body.substr(0, 200));
    }
}

}  // namespace

TEST(Load, SixtyFourClientsWhileTheEngineRuns) {
    const fs::path videos = service_child::emptyBoardVideos();
    const fs::path root = scratch();
    // Declared before the service, so it is destroyed after it and the directory outlives the
    // child object. It also runs when an ASSERT returns early, and the error_code overload keeps
    // the destructor from throwing.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{root};

    ServiceChild service(
        root, {{"--data-dir", (root / "data").string(), "--cams",
                service_child::joinSources(videos / "cam_1.mp4", videos / "cam_2.mp4", videos / "cam_3.mp4")}});
    ASSERT_TRUE(service.serving()) << service.err();
    ASSERT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));

    // Calibrate on the still board; success starts the engine by itself.
    const auto calibration = service.client().Post("/api/calibration/start");
    ASSERT_TRUE(calibration);
    // 202 says only that calibration was accepted; its outcome is awaited next.
    ASSERT_EQ(calibration->status, 202);
    json state;
    ASSERT_TRUE(service_child::engineRunsAfterCalibration(service, state)) << state["calibration"];

    std::vector<std::string> players;
    for (int i = 0; i < kPlayers; ++i) players.push_back("Spelare " + std::to_string(i + 1));
    const auto game = service.client().Post("/api/game/start", json{{"players", players}}.dump(), "application/json");
    ASSERT_TRUE(game);
    ASSERT_EQ(game->status, 200);

    Tally tally;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + kDuration;
    std::vector<std::thread> clients;
    // std::thread copies its arguments, so std::ref is needed to share one service and one tally.
    // Both outlive the threads, which are joined on the next line with no assertion in between.
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client, std::ref(service), i, end, std::ref(tally));
    for (std::thread& thread : clients) thread.join();
    // Measured after the join, so it includes requests that were still under way at the end time
    // and can exceed the 10 s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    EXPECT_EQ(tally.errors.load(), 0);
    for (const std::string& error : tally.first_errors) ADD_FAILURE() << error;

    // The game went exactly as far as the accepted darts minus the accepted undos.
    state = service.state();
    ASSERT_TRUE(state.is_object());
    const json& final_game = state["game"];
    EXPECT_EQ(final_game["status"], "playing");
    int points = 0;
    // An S1 takes one point off 501, so the points missing over all players equal the darts still
    // standing. With 1200 accepted darts and 200 accepted undos the sum must be 1000.
    for (const json& player : final_game["players"]) points += 501 - player["score"].get<int>();
    // The engine may score darts on its own, which would upset the sum below. This check names
    // that cause separately; a last detection of "END" does not count as a dart.
    const json last_detection = state["engine"]["last_detection"];
    const bool detector_darts = last_detection.is_object() && last_detection.value("score", "") != "END";
    EXPECT_FALSE(detector_darts) << "the engine scored a dart on the empty board: " << last_detection;
    EXPECT_EQ(points, tally.darts_accepted.load() - tally.undos_accepted.load())
        << tally.darts_accepted << " darts and " << tally.undos_accepted << " undos accepted";
    // A turn with any other outcome, such as a bust, would break the rule of one point per dart.
    for (const json& turn : final_game["history"]) EXPECT_EQ(turn["outcome"], "scored") << turn;
    EXPECT_TRUE(state["engine"].value("running", false));

    const int requests = tally.requests.load();
    RecordProperty("requests", requests);
    RecordProperty("errors", tally.errors.load());
    RecordProperty("darts_accepted", tally.darts_accepted.load());
    RecordProperty("undos_accepted", tally.undos_accepted.load());
    RecordProperty("snapshots", tally.snapshots.load());
    RecordProperty("requests_per_second", static_cast<int>(requests / seconds));
    std::cout << "load: " << requests << " requests in " << seconds << " s (" << requests / seconds
              << " per second), " << tally.errors << " errors, " << tally.snapshots << " pictures, "
              << tally.darts_accepted << " darts and " << tally.undos_accepted << " undos accepted\n";

    // Ends the child explicitly, so that a bad result from shutting down after the load fails the
    // test and shows its error output.
    EXPECT_EQ(service.terminate(), 0) << service.err();
}
