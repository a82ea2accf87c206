#pragma once
// The real service binary as a child process in a scratch directory of its own, plus the
// simulator videos it is fed, rendered once per build tree.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "board_sim.h"

#include "support/loopback.h"

namespace service_child {

namespace fs = std::filesystem;

// Polls a condition; the limit only guards against a hang, it is not a speed requirement.
inline bool waitFor(const std::function<bool()>& condition, int seconds, int step_ms = 50) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return condition();
}

inline std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Simulator videos in the build tree below `name`, rendered by the first test process that asks
// and reused by the others while the scene's script and pictures stay the same.
inline fs::path simulatorVideos(const std::string& name, const board_sim::SceneConfig& scene,
                                const board_sim::SequenceOptions& options) {
    const fs::path videos = fs::path(TAVIK_BINARY_DIR) / name;
    const int lock = open((videos.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};

    const board_sim::Timeline timeline = board_sim::makeTimeline(scene, options);
    std::string script = std::to_string(timeline.period) + ";";
    for (const board_sim::Throw& dart : timeline.throws) script += dart.score + "@" + std::to_string(dart.time) + ";";
    std::uint64_t hash = fnv1a(script.data(), script.size(), 1469598103934665603ull);
    board_sim::Renderer renderer(scene);
    const cv::Mat first = board_sim::renderSequenceFrame(renderer, timeline, options, 0, 0);
    hash = fnv1a(first.data, first.total() * first.elemSize(), hash);
    const std::string fingerprint = std::to_string(hash);

    std::string stored;
    std::ifstream(videos / "fingerprint.txt") >> stored;
    if (stored == fingerprint && fs::exists(videos / "truth.json")) return videos;

    const fs::path partial = fs::path(TAVIK_BINARY_DIR) / (name + ".partial-" + std::to_string(getpid()));
    fs::remove_all(partial);
    std::string error;
    EXPECT_TRUE(board_sim::writeSequence(scene, options, partial.string(), error)) << error;
    std::ofstream(partial / "fingerprint.txt") << fingerprint << "\n";
    std::error_code ec;
    fs::remove_all(videos, ec);
    fs::rename(partial, videos, ec);
    if (ec) fs::remove_all(partial, ec);
    return videos;
}

// The simulator's board with nothing thrown: calibration works, the engine watches a still board.
inline fs::path emptyBoardVideos() {
    board_sim::SequenceOptions options;
    options.rounds = 0;
    options.emptyStart = 6.0;
    return simulatorVideos("empty_board_mocks", board_sim::SceneConfig{}, options);
}

inline std::string joinSources(const fs::path& a, const fs::path& b, const fs::path& c) {
    return a.string() + "," + b.string() + "," + c.string();
}

// One service process. Its working directory is `root`, where its standard output and error
// land; the caller owns `root`.
class ServiceChild {
public:
    struct Options {
        std::vector<std::string> arguments;  // besides --host, --port and --web-root
        int port = 0;                        // 0: a free one
        bool unprivileged = false;           // run as "nobody" when started by root
    };

    ServiceChild(const fs::path& root, Options options) : root_(root) {
        port_ = options.port != 0 ? options.port : freeLoopbackPort();
        std::vector<std::string> words = {TAVIK_SERVICE_BINARY, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                          "--web-root", std::string(TAVIK_SOURCE_DIR) + "/x86/web"};
        words.insert(words.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string out = (root_ / "stdout.txt").string();
        const std::string err = (root_ / "stderr.txt").string();
        const std::string dir = root_.string();
        const bool drop = options.unprivileged && geteuid() == 0;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            // Root writes anywhere; a read-only directory only means something to another user.
            if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    ~ServiceChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    int port() const { return port_; }

    // Answers /api/health; false when the process ended or never answered.
    bool serving(int seconds = 120) {
        return waitFor(
            [this] { return !exited() && static_cast<bool>(client(10).Get("/api/health")); }, seconds, 100);
    }

    bool exited() {
        if (reaped_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    // Exit status once the process ended by itself; -2 if it still runs after `seconds`.
    int waitExit(int seconds) {
        if (!waitFor([this] { return exited(); }, seconds, 20)) return -2;
        return status_;
    }

    // Exit status after SIGTERM; -1 for a crash, -2 for a hang.
    int terminate(int seconds = 120) {
        if (!reaped_) kill(pid_, SIGTERM);
        return waitExit(seconds);
    }

    nlohmann::json state() {
        const auto result = client().Get("/api/state");
        if (!result || result->status != 200) return nlohmann::json();
        return nlohmann::json::parse(result->body, nullptr, false);
    }

    // A fresh client; the read limit guards against hangs only (the state document waits while
    // the engine calibrates).
    httplib::Client client(int read_seconds = 300) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(read_seconds, 0);
        client.set_write_timeout(30, 0);
        return client;
    }

    std::string out() const { return slurp(root_ / "stdout.txt"); }
    std::string err() const { return slurp(root_ / "stderr.txt"); }

private:
    static std::string slurp(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    fs::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

inline bool camerasReady(const nlohmann::json& state) {
    return state.is_object() && state["cameras"].value("ready", false);
}

// Waits until a started calibration has started the engine or failed; the last state document
// is left in `state` for the caller's assertions.
inline bool engineRunsAfterCalibration(ServiceChild& service, nlohmann::json& state, int seconds = 600) {
    waitFor(
        [&] {
            state = service.state();
            return state.is_object() && (state["engine"].value("running", false) ||
                                         state["calibration"].value("state", "") == "error");
        },
        seconds);
    return state.is_object() && state["engine"].value("running", false);
}

// Events of one type in the journal, oldest first.
inline std::vector<nlohmann::json> journal(const nlohmann::json& state, const std::string& type) {
    std::vector<nlohmann::json> entries;
    if (!state.is_object()) return entries;
    for (const nlohmann::json& entry : state["events"]) {
        if (entry["type"] == type) entries.insert(entries.begin(), entry);
    }
    return entries;
}

}  // namespace service_child
