// The real service binary on the simulator's three default videos: cameras, a two-player game,
// calibration, the engine scoring the scripted throws, board clearing, and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "board_sim.h"
#include "game_501.h"

#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kFps = 15.0;
// Rounds of three darts judged after calibration; 12 throws let one in ten go wrong.
constexpr int kJudgedRounds = 4;
// Entries seen up to this long after a sweep ended belong to that round (its "END").
constexpr double kRoundTailSeconds = 4.0;


bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Changes whenever the simulator's scene or pictures change: the script and two rendered frames.
std::string simulatorFingerprint() {
    const board_sim::SceneConfig scene;
    const board_sim::SequenceOptions options;
    const board_sim::Timeline timeline = board_sim::makeTimeline(scene, options);
    std::string script;
    for (const board_sim::Throw& dart : timeline.throws) script += dart.score + "@" + std::to_string(dart.time) + ";";
    std::uint64_t hash = fnv1a(script.data(), script.size(), 1469598103934665603ull);
    board_sim::Renderer renderer(scene);
    const int with_darts = static_cast<int>((timeline.throws.at(2).time + board_sim::leadInSeconds(1) + 1.0) * options.fps);
    for (const int frame : {0, with_darts}) {
        const cv::Mat picture = board_sim::renderSequenceFrame(renderer, timeline, options, 0, frame);
        hash = fnv1a(picture.data, picture.total() * picture.elemSize(), hash);
    }
    return std::to_string(hash);
}

// The default videos are slow to render, so they are made once per build tree and simulator.
fs::path defaultMocks() {
    const fs::path mocks = fs::path(TAVIK_BINARY_DIR) / "end_to_end_mocks";
    // One test process renders, the others wait for it and reuse its videos.
    const int lock = open((mocks.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};
    const std::string fingerprint = simulatorFingerprint();
    std::string stored;
    std::ifstream(mocks / "fingerprint.txt") >> stored;
    if (stored == fingerprint && fs::exists(mocks / "truth.json")) return mocks;

    const fs::path partial = fs::path(TAVIK_BINARY_DIR) / ("end_to_end_mocks.partial-" + std::to_string(getpid()));
    fs::remove_all(partial);
    std::string error;
    const bool written = board_sim::writeSequence(board_sim::SceneConfig{}, board_sim::SequenceOptions{},
                                                  partial.string(), error);
    EXPECT_TRUE(written) << error;
    std::ofstream(partial / "fingerprint.txt") << fingerprint << "\n";
    std::error_code ec;
    fs::remove_all(mocks, ec);
    fs::rename(partial, mocks, ec);
    if (ec) fs::remove_all(partial, ec);
    return mocks;
}

// The service as a child process in its own scratch directory (its log lands there too).
class Service {
public:
    explicit Service(const fs::path& mocks) {
        root_ = fs::temp_directory_path() /
                ("tavik_e2e_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        port_ = freeLoopbackPort();
        const std::vector<std::string> words = {
            TAVIK_SERVICE_BINARY, "--host", "127.0.0.1", "--port", std::to_string(port_),
            "--cams",
            (mocks / "cam_1.mp4").string() + "," + (mocks / "cam_2.mp4").string() + "," +
                (mocks / "cam_3.mp4").string(),
            "--web-root", std::string(TAVIK_SOURCE_DIR) + "/x86/web", "--data-dir", (root_ / "data").string()};
        std::vector<std::string> storage = words;
        std::vector<char*> argv;
        for (std::string& word : storage) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string out = (root_ / "stdout.txt").string();
        const std::string err = (root_ / "stderr.txt").string();
        const std::string dir = root_.string();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    ~Service() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    bool serving() {
        return waitFor([this] { return static_cast<bool>(client().Get("/api/health")); }, 60);
    }

    json state() {
        const auto result = client().Get("/api/state");
        if (!result) return json();
        return json::parse(result->body, nullptr, false);
    }

    httplib::Result post(const std::string& path, const json& body = nullptr) {
        return body.is_null() ? client().Post(path.c_str())
                              : client().Post(path.c_str(), body.dump(), "application/json");
    }

    // Exit status after SIGTERM, -1 if it did not exit normally within the limit.
    int terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    // The service's warnings, for the trace of a failure.
    std::string warnings() const {
        std::ifstream file(root_ / "debug_frames" / "tavik.log");
        std::string line, text;
        while (std::getline(file, line)) {
            if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) text += line + "\n";
        }
        return text;
    }

    std::string errors() const {
        std::ifstream file(root_ / "stderr.txt");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    httplib::Client client() {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5, 0);
        // The state document waits while the engine calibrates.
        client.set_read_timeout(600, 0);
        return client;
    }

    fs::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

bool camerasReady(const json& state) {
    return state.is_object() && state["cameras"].value("ready", false);
}

// Scene seconds shown by camera 1, unwrapped over the video's loops: the capture seeks past the
// lead-in, so its n-th frame shows scene time (n - 1) / fps.
double sceneTime(const json& state) {
    const std::int64_t sequence = state["cameras"]["cameras"][0].value("sequence", std::int64_t{0});
    return static_cast<double>(std::max<std::int64_t>(sequence - 1, 0)) / kFps;
}

// One scripted round on the unwrapped scene clock.
struct Round {
    std::vector<std::string> scores;
    std::vector<json> tips;  // true tip pixel per camera, per throw
    double first_throw = 0;
    double removal_end = 0;
    double previous_removal_end = -std::numeric_limits<double>::infinity();
};

std::vector<Round> scriptedRounds(const json& truth, int passes) {
    const double period = truth["duration_s"];
    std::vector<Round> rounds;
    double previous = -std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < passes; ++pass) {
        for (const json& removal : truth["removals"]) {
            Round round;
            for (const json& dart : truth["throws"]) {
                if (dart["round"] != removal["round"]) continue;
                if (round.scores.empty()) round.first_throw = dart["time_s"].get<double>() + pass * period;
                round.scores.push_back(dart["score"]);
                round.tips.push_back(dart["tip_px"]);
            }
            round.removal_end = removal["end_s"].get<double>() + pass * period;
            round.previous_removal_end = previous;
            previous = round.removal_end;
            rounds.push_back(round);
        }
    }
    return rounds;
}

struct SeenEntry {
    json entry;
    double scene = 0;  // scene time of the poll that first saw it
};

bool isDetectedDart(const json& entry) {
    return entry["type"] == "dart" && entry["message"].get<std::string>().rfind("Detekterat kast: ", 0) == 0;
}

bool isCleared(const json& entry) { return entry["type"] == "dart" && entry["message"] == "Tavlan är tom"; }

}  // namespace

// Plays the default videos in real time: about two minutes.
TEST(EndToEnd, CalibratesAndScoresTheScriptedThrows) {
    const fs::path mocks = defaultMocks();
    json truth;
    std::ifstream(mocks / "truth.json") >> truth;
    ASSERT_TRUE(truth.is_object());
    const double period = truth["duration_s"];

    Service service(mocks);
    ASSERT_TRUE(service.serving()) << service.errors();
    ASSERT_TRUE(waitFor([&] { return camerasReady(service.state()); }, 60)) << "cameras not ready";

    // Calibrate on the empty board: after the last sweep or early in the scene.
    ASSERT_TRUE(waitFor(
        [&] {
            const double scene = std::fmod(sceneTime(service.state()), period);
            return scene >= period - 4.0 || scene < 1.0;
        },
        120));
    const auto calibration = service.post("/api/calibration/start");
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->status, 202);
    EXPECT_EQ(json::parse(calibration->body)["message"], "Kalibrering startad");

    json status;
    ASSERT_TRUE(waitFor(
        [&] {
            status = service.state()["calibration"];
            return status["state"] == "ready" || status["state"] == "error";
        },
        600));
    ASSERT_EQ(status["state"], "ready") << status.dump();
    EXPECT_EQ(status["message"], "Alla kameror är kalibrerade");
    int oriented = 0;
    for (const json& camera : status["cameras"]) {
        EXPECT_TRUE(camera["valid"].get<bool>()) << camera;
        oriented += camera["oriented"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(status["cameras"].size(), 3u);
    EXPECT_GE(oriented, 1);

    // Nobody starts the engine: a successful calibration does.
    json state;
    ASSERT_TRUE(waitFor(
        [&] {
            state = service.state();
            return state["engine"]["running"].get<bool>();
        },
        30));
    const double engine_started = sceneTime(state);

    // Judge the first rounds begun after the engine started; a round it saw only in part is not
    // judged, and its sweep leaves the board empty again for the next.
    const std::vector<Round> all_rounds = scriptedRounds(truth, static_cast<int>(engine_started / period) + 4);
    std::vector<Round> judged;
    for (const Round& round : all_rounds) {
        if (judged.size() < kJudgedRounds && round.first_throw >= engine_started + 1.0) judged.push_back(round);
    }
    ASSERT_EQ(judged.size(), static_cast<std::size_t>(kJudgedRounds));
    const double window_start = std::max(engine_started, judged.front().previous_removal_end + kRoundTailSeconds);
    const double observe_until = judged.back().removal_end + kRoundTailSeconds;

    // The game starts on the empty board before the first judged round, once a round the engine
    // saw only in part has been swept away, so that its darts do not run into the judged turns.
    const double game_start = std::max(engine_started, judged.front().previous_removal_end + 2.0);

    // Every journal entry, with the scene time at which it first showed up.
    std::vector<SeenEntry> seen;
    std::uint64_t newest_id = 0;
    std::uint64_t game_start_id = 0;  // entries after this one happened in the game
    bool game_started = false;
    double scene = engine_started;
    const auto collect = [&] {
        state = service.state();
        if (!state.is_object()) return false;
        scene = sceneTime(state);
        const json& events = state["events"];
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            const std::uint64_t id = (*it)["id"];
            if (id <= newest_id) continue;
            newest_id = id;
            seen.push_back({*it, scene});
        }
        return true;
    };
    const auto poll = [&] {
        if (!collect()) return false;
        if (!game_started && scene >= game_start) {
            const auto game = service.post("/api/game/start", {{"players", {"Anna", "Bo"}}});
            EXPECT_TRUE(game && game->status == 200);
            game_started = true;
            collect();
            game_start_id = newest_id;
        }
        return scene >= observe_until;
    };
    ASSERT_TRUE(waitFor(poll, static_cast<int>(observe_until - engine_started) * 4 + 120))
        << "the videos stalled at scene time " << scene;
    ASSERT_TRUE(game_started);
    std::string journal;
    for (const SeenEntry& item : seen) {
        journal += "  " + std::to_string(item.scene) + " s: " + item.entry["type"].get<std::string>() + " " +
                   item.entry["message"].get<std::string>() + "\n";
    }
    SCOPED_TRACE("journal:\n" + journal + "service warnings:\n" + service.warnings());

    // Per judged round: three detected darts, then the board cleared.
    int thrown = 0;
    int right = 0;
    for (std::size_t r = 0; r < judged.size(); ++r) {
        const Round& round = judged[r];
        const double from = r == 0 ? window_start : judged[r - 1].removal_end + kRoundTailSeconds;
        const double to = round.removal_end + kRoundTailSeconds;
        std::vector<json> darts;
        std::vector<json> cleared;
        for (const SeenEntry& item : seen) {
            if (item.scene < from || item.scene >= to) continue;
            if (isDetectedDart(item.entry)) darts.push_back(item.entry);
            if (isCleared(item.entry)) cleared.push_back(item.entry);
        }
        SCOPED_TRACE("round from scene " + std::to_string(from) + " s to " + std::to_string(to) + " s");
        EXPECT_EQ(darts.size(), round.scores.size()) << "detections do not match the throws";
        ASSERT_EQ(cleared.size(), 1u) << "\"Tavlan är tom\" missing or repeated";
        EXPECT_TRUE(cleared[0]["details"]["accepted"].get<bool>());
        EXPECT_EQ(cleared[0]["details"]["detection"]["score"], "END");

        for (std::size_t k = 0; k < round.scores.size(); ++k) {
            ++thrown;
            if (k >= darts.size()) continue;
            const json& details = darts[k]["details"];
            const json& detection = details["detection"];
            const std::string score = detection["score"];
            EXPECT_EQ(darts[k]["message"], "Detekterat kast: " + score);
            // The next player may throw once the board was cleared.
            EXPECT_TRUE(details["accepted"].get<bool>()) << darts[k];
            for (const char* key : {"camera", "confidence", "position", "processing_time", "timestamp"}) {
                EXPECT_TRUE(detection.contains(key)) << key;
            }
            if (score == round.scores[k]) {
                ++right;
            } else {
                ADD_FAILURE() << "throw " << k + 1 << ": detected " << score << " by camera " << detection["camera"]
                              << " at " << detection["position"] << ", thrown " << round.scores[k]
                              << " with the tip at " << round.tips[k]
                              << " (not fatal alone; the share is judged below)";
            }
        }
    }
    RecordProperty("throws", thrown);
    RecordProperty("scored_right", right);
    EXPECT_GE(right * 10, thrown * 9) << right << " of " << thrown << " scored right";

    // The game follows the journal: replaying the detections gives the same scores and turn.
    Game501 replay;
    replay.start({"Anna", "Bo"});
    for (const SeenEntry& item : seen) {
        if (item.entry["id"].get<std::uint64_t>() <= game_start_id) continue;
        json response;
        if (isDetectedDart(item.entry)) {
            response = replay.addDart(item.entry["details"]["detection"]["score"], "detector");
        } else if (isCleared(item.entry)) {
            response = replay.markBoardClear();
        } else {
            continue;
        }
        EXPECT_EQ(response["accepted"], item.entry["details"]["accepted"]) << item.entry;
    }
    state = service.state();
    const json expected = replay.state();
    for (std::size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(state["game"]["players"][p]["score"], expected["players"][p]["score"]) << "player " << p;
    }
    EXPECT_EQ(state["game"]["active_player"], expected["active_player"]);
    EXPECT_LT(state["game"]["players"][0]["score"].get<int>() + state["game"]["players"][1]["score"].get<int>(),
              1002);

    // SIGTERM while the engine runs.
    EXPECT_TRUE(service.state()["engine"]["running"].get<bool>());
    EXPECT_EQ(service.terminate(), 0) << service.errors();
}

TEST(EndToEnd, SigtermDuringCalibrationOrDetectionEndsWithStatus0) {
    const fs::path mocks = defaultMocks();
    struct Case {
        const char* name;
        int delay_ms;           // after the calibration started
        bool until_engine_runs;  // then wait for the engine the calibration starts
    };
    const Case cases[] = {
        {"while the frames are averaged", 0, false},
        {"a few seconds into the calibration", 3000, false},
        {"while the engine runs", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service(mocks);
        ASSERT_TRUE(service.serving()) << service.errors();
        ASSERT_TRUE(waitFor([&] { return camerasReady(service.state()); }, 60));
        const auto calibration = service.post("/api/calibration/start");
        ASSERT_TRUE(calibration);
        ASSERT_EQ(calibration->status, 202);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        if (c.until_engine_runs) {
            ASSERT_TRUE(waitFor([&] { return service.state()["engine"].value("running", false); }, 600))
                << service.state()["calibration"].dump();
        }
        EXPECT_EQ(service.terminate(), 0) << service.errors();
    }
}
