// The real service binary under faults: camera files that vanish, bad saved configurations, a
// read-only data directory, a busy port, connections that hold workers, and SIGTERM while the
// calibration pipeline or detection works.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include <opencv2/videoio.hpp>

#include "board_sim.h"

#include "support/service_child.h"

namespace fs = std::filesystem;
using nlohmann::json;
using service_child::ServiceChild;
using service_child::waitFor;

namespace {

// The same journal message is expected for each kind of unreadable file.
constexpr const char* kConfigError = "Kunde inte läsa sparad kamerakonfiguration";

// Returns an existing, empty directory. The process id keeps parallel runs apart, and removing the
// path first clears what an earlier process with the same id may have left.
fs::path scratch(const std::string& name) {
    const fs::path path = fs::temp_directory_path() / ("tavik_fault_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// Owns a scratch directory for one test or case. Tests declare it before the service, so that the
// service is destroyed first and no longer writes when the files are removed.
struct Scratch {
    explicit Scratch(const std::string& name) : path(scratch(name)) {}
    ~Scratch() {
        // The calls with an error code do not throw on file errors, which matters in a destructor
        // that may run while another failure is being handled.
        std::error_code ec;
        // A read-only directory inside must be opened up again before it can go.
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            // Deleting an entry needs write permission on its directory. The permission is added
            // before the iterator steps into it, and an error while walking ends the loop but
            // still leaves remove_all to try.
            if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A short Motion-JPEG video of a noise picture; `seed` makes each camera's file differ.
fs::path writeVideo(const fs::path& path, int seed, int frames = 45) {
    // The matrix takes rows before columns, so this is a picture 320 wide and 240 high, the size
    // that smallServiceArguments asks for.
    cv::Mat picture(240, 320, CV_8UC3);
    cv::RNG random(static_cast<std::uint64_t>(seed));
    // The seed sets both the noise and its brightness: seed 1 gives values from 60 up to 140, seed
    // 3 from 100 up to 180.
    random.fill(picture, cv::RNG::UNIFORM, cv::Scalar::all(40 + 20 * seed), cv::Scalar::all(120 + 20 * seed));
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15,
                           picture.size());
    // A function that returns a value cannot use ASSERT, so a writer that fails to open is only
    // reported here.
    EXPECT_TRUE(writer.isOpened()) << path;
    // The same picture is written each time; 45 frames at 15 per second make a video of three
    // seconds.
    for (int i = 0; i < frames; ++i) writer.write(picture);
    // Releasing finishes the file, so it is complete before a caller opens, damages or renames it.
    writer.release();
    return path;
}

// The file names count from 1 and the list from 0, so videos[1] is cam_2.avi and belongs to camera
// 1 in the requests.
std::vector<fs::path> writeVideos(const fs::path& root) {
    std::vector<fs::path> videos;
    for (int i = 0; i < 3; ++i) videos.push_back(writeVideo(root / ("cam_" + std::to_string(i + 1) + ".avi"), i + 1));
    return videos;
}

std::vector<std::string> smallServiceArguments(const std::vector<fs::path>& videos, const fs::path& data) {
    std::vector<std::string> arguments = {"--width", "320", "--height", "240", "--data-dir", data.string()};
    // An empty list leaves the --cams option out and starts the service without chosen cameras.
    // Otherwise the list must hold at least three paths.
    if (!videos.empty()) {
        arguments.push_back("--cams");
        arguments.push_back(service_child::joinSources(videos[0], videos[1], videos[2]));
    }
    return arguments;
}

json cameraEntry(const json& state, std::size_t index) {
    // A state that is not an object, such as one that could not be fetched, gives a null value.
    // Callers that poll check is_object() and simply try again.
    if (!state.is_object()) return json();
    return state["cameras"]["cameras"][index];
}

std::uint64_t sequence(const json& state, std::size_t index) {
    // A missing camera or counter reads as 0, so a poll comparing counters treats it as no
    // progress instead of failing.
    const json camera = cameraEntry(state, index);
    return camera.is_object() ? camera.value("sequence", std::uint64_t{0}) : 0;
}

// Checks the status, the content type and that the bytes really decode, since a cut-off picture
// can still arrive with the right headers.
bool isJpeg(const httplib::Result& result) {
    if (!result || result->status != 200 || result->get_header_value("Content-Type") != "image/jpeg") return false;
    const std::vector<unsigned char> bytes(result->body.begin(), result->body.end());
    return !cv::imdecode(bytes, cv::IMREAD_COLOR).empty();
}

std::string slurp(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which then fails the comparison or the
    // parse in the calling test.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// a camera's video file disappears or shrinks while it is captured
// ---------------------------------------------------------------------------------------------

TEST(FaultVideoFile, LostFileTakesOnlyItsCameraOffline) {
    struct Case {
        // The name goes into the failure trace; the function harms the one video file it is given
        // while the service is playing it.
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& file) { fs::remove(file); }},
        {"truncated to nothing", [](const fs::path& file) { fs::resize_file(file, 0); }},
        {"cut in half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"replaced by another file",
         [](const fs::path& file) {
             // The new file is written beside the old one and renamed over it. The path then leads
             // to a different file, while a process that had the old one open still holds the old
             // data.
             const fs::path other = file.parent_path() / "other.avi";
             writeVideo(other, 7);
             fs::rename(other, file);
         }},
    };
    // Index 1 stands for cam_2.avi and for /api/cameras/1 in the requests below; cameras 0 and 2
    // are the ones that must carry on.
    constexpr std::size_t kLost = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the case. A copy would make this meaningless.
        Scratch root(std::string("video_") + std::to_string(&c - cases));
        const std::vector<fs::path> videos = writeVideos(root.path);
        ServiceChild service(root.path, {smallServiceArguments(videos, root.path / "data")});
        ASSERT_TRUE(service.serving()) << service.err();
        // The damage comes only after all three cameras deliver, so the test covers a loss during
        // capture and not a failure to open.
        ASSERT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));

        c.damage(videos[kLost]);
        json camera;
        ASSERT_TRUE(waitFor(
            [&] {
                // The latest entry is kept outside the lambda so that the message of a failed wait
                // can show it, and so that the error text can be checked afterwards.
                camera = cameraEntry(service.state(), kLost);
                // A missing "online" field counts as online here, so only an explicit false ends
                // the wait.
                return camera.is_object() && !camera.value("online", true);
            },
            120))
            << camera;
        EXPECT_EQ(camera["error"], "Ingen bild från kameran");

        // The other two keep delivering, the lost one stays away.
        const json before = service.state();
        ASSERT_TRUE(waitFor(
            [&] {
                const json now = service.state();
                // Both counters must advance by at least five from a state read after the loss, so
                // frames captured earlier do not count.
                return sequence(now, 0) >= sequence(before, 0) + 5 && sequence(now, 2) >= sequence(before, 2) + 5;
            },
            120));
        const json after = service.state();
        // The default in each of these checks is the value that fails it, so a field missing from
        // the document cannot pass unnoticed.
        EXPECT_FALSE(cameraEntry(after, kLost).value("online", true));
        EXPECT_TRUE(cameraEntry(after, 0).value("online", false));
        EXPECT_TRUE(cameraEntry(after, 2).value("online", false));
        EXPECT_FALSE(after["cameras"].value("ready", true));

        // Requests go on: the lost camera's picture, a refused calibration, the health check.
        auto client = service.client();
        // The offline camera must still answer with a picture that decodes, not with an error.
        EXPECT_TRUE(isJpeg(client.Get("/api/cameras/1/snapshot.jpg")));
        const auto calibration = client.Post("/api/calibration/start");
        ASSERT_TRUE(calibration);
        // Calibration needs three working cameras, so the request is refused with a conflict while
        // one of them is lost.
        EXPECT_EQ(calibration->status, 409);
        EXPECT_EQ(json::parse(calibration->body)["message"], "Tre fungerande kameror krävs före kalibrering");
        const auto health = client.Get("/api/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);

        EXPECT_EQ(service.terminate(), 0) << service.err();
    }
}

// ---------------------------------------------------------------------------------------------
// a saved configuration that cannot be read
// ---------------------------------------------------------------------------------------------

TEST(FaultConfig, UnreadableSavedFileIsJournaledAndTheServiceWorks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // given the path of config.json
        bool replaced_by_save;                      // a later save can write a good file
    };
    // The zoom of 2.0 differs from the 1.0 expected later, which would reveal a damaged file whose
    // contents were partly applied.
    const std::string good =
        R"({"cameras":[{"source":"","view":{"pan_x":0.0,"pan_y":0.0,"zoom":2.0}}],"version":1})";
    // The last two cases are not regular files. A file cannot be renamed over a directory that has
    // something in it, and opening a named pipe for reading normally blocks until a writer comes,
    // so the service must get past both to start at all.
    const Case cases[] = {
        {"truncated", [&](const fs::path& file) { std::ofstream(file) << good.substr(0, good.size() / 2); }, true},
        {"binary",
         [](const fs::path& file) {
             // A fixed seed gives the same 4096 bytes in each run, so a failure can be repeated.
             std::mt19937 random(3);
             std::string bytes(4096, '\0');
             for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
             std::ofstream(file, std::ios::binary) << bytes;
         },
         true},
        {"huge (50 MB of valid JSON)",
         [](const fs::path& file) {
             std::ofstream out(file, std::ios::binary);
             out << R"({"cameras":[],"padding":[)";
             const std::string chunk(1 << 20, ' ');
             // Each round adds an empty object and 1 MiB of spaces, with a comma before all but
             // the first. After 50 rounds the text is still valid JSON, so only its size sets it
             // apart.
             for (int i = 0; i < 50; ++i) out << (i ? ",{}" : "{}") << chunk;
             out << "]}";
         },
         true},
        {"huge (50 MB of nesting)",
         [](const fs::path& file) {
             std::ofstream out(file, std::ios::binary);
             // 50 chunks of 1,048,576 opening brackets nest over 52 million levels deep, which
             // would exhaust the stack of a parser that recurses once per level.
             const std::string chunk(1 << 20, '[');
             for (int i = 0; i < 50; ++i) out << chunk;
         },
         true},
        {"a directory", [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
        {"a named pipe", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch root(std::string("config_") + std::to_string(&c - cases));
        const std::vector<fs::path> videos = writeVideos(root.path);
        const fs::path data = root.path / "data";
        fs::create_directories(data);
        // The bad file is in place before the service starts, since the journal is checked for
        // what happened at the start.
        c.make(data / "config.json");

        // No cameras are given on the command line, so those in use later come only from the PUT
        // request.
        ServiceChild service(root.path, {smallServiceArguments({}, data)});
        ASSERT_TRUE(service.serving()) << service.err();
        const json state = service.state();
        const std::vector<json> config = service_child::journal(state, "config");
        // Exactly one entry: the failure is reported once and not again for each camera.
        ASSERT_EQ(config.size(), 1u) << state["events"];
        EXPECT_EQ(config[0]["message"], kConfigError);
        EXPECT_FALSE(config[0].contains("details"));
        // With the file unreadable, the view falls back to a zoom of 1.0.
        EXPECT_EQ(cameraEntry(state, 0)["view"]["zoom"], 1.0);

        // Choosing cameras works and, where it can, writes a good file over the bad one.
        auto client = service.client();
        // Choosing cameras is what makes the service save its configuration, so this request both
        // tests the selection and triggers the write over the bad file.
        const json body = {{"sources", {videos[0].string(), videos[1].string(), videos[2].string()}}};
        const auto configured = client.Put("/api/cameras", body.dump(), "application/json");
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->status, 200) << configured->body;
        // For the directory and the named pipe only the answer and the cameras are checked.
        // Reading the path here would fail on the one and could block on the other.
        if (c.replaced_by_save) {
            const json saved = json::parse(slurp(data / "config.json"), nullptr, false);
            EXPECT_EQ(saved.value("version", 0), 1) << saved;
            // The good file now lists all three cameras.
            EXPECT_EQ(saved["cameras"].size(), 3u);
        }
        EXPECT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));
        EXPECT_EQ(service.terminate(), 0) << service.err();
    }
}

// ---------------------------------------------------------------------------------------------
// a data directory the service may read but not write
// ---------------------------------------------------------------------------------------------

TEST(FaultDataDirectory, ReadOnlyDirectorySkipsSavingAndEverythingElseWorks) {
    Scratch root("readonly");
    // The unprivileged service writes its log beside itself.
    fs::permissions(root.path, fs::perms::all);
    const std::vector<fs::path> videos = writeVideos(root.path);
    const fs::path data = root.path / "data";
    fs::create_directories(data);
    // The text is kept exactly as written, final newline included, because it is later compared
    // with the file byte for byte.
    const std::string saved =
        R"({"cameras":[{"source":"","view":{"pan_x":0.5,"pan_y":0.0,"zoom":2.0}}],"version":1})"
        "\n";
    std::ofstream(data / "config.json") << saved;
    // Everyone may read and enter the directory, but no one may create, rename or delete in it, so
    // neither a direct write nor a temporary file that is renamed can succeed there.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    ServiceChild::Options options{smallServiceArguments(videos, data)};
    // A process running as root ignores these permission bits, so the test means something only if
    // the service runs without those rights.
    options.unprivileged = true;
    ServiceChild service(root.path, options);
    ASSERT_TRUE(service.serving()) << service.err();
    ASSERT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));
    const json state = service.state();
    // Reading the file works, so nothing about the configuration may be journaled.
    EXPECT_TRUE(service_child::journal(state, "config").empty()) << state["events"];
    // The view comes from the saved file although the camera sources are given on the command
    // line.
    EXPECT_EQ(cameraEntry(state, 0)["view"], (json{{"pan_x", 0.5}, {"pan_y", 0.0}, {"zoom", 2.0}}));

    auto client = service.client();
    const auto view = client.Put("/api/cameras/1/view", R"({"zoom":1.5})", "application/json");
    ASSERT_TRUE(view);
    // The change counts as a success although it cannot be saved; it then lives only in the
    // running service.
    EXPECT_EQ(view->status, 200) << view->body;
    EXPECT_EQ(json::parse(view->body)["message"], "Kamerautsikt uppdaterad");
    const json body = {{"sources", {videos[0].string(), videos[1].string(), videos[2].string()}}};
    const auto configured = client.Put("/api/cameras", body.dump(), "application/json");
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->status, 200) << configured->body;
    EXPECT_EQ(json::parse(configured->body)["message"], "Tre kameror är anslutna");

    // Nothing was written: the file is as it was and nothing lies beside it.
    EXPECT_EQ(slurp(data / "config.json"), saved);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
    // The list must hold that single name, so a temporary file left behind by an attempt to save
    // would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});

    EXPECT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));
    // The zoom set before the cameras were configured again is still in force, and since the file
    // was never changed it must have been kept in memory.
    EXPECT_EQ(cameraEntry(service.state(), 1)["view"]["zoom"], 1.5);
    EXPECT_EQ(service.terminate(), 0) << service.err();
}

// ---------------------------------------------------------------------------------------------
// the port is taken by another running service
// ---------------------------------------------------------------------------------------------

TEST(FaultPort, SecondServiceOnABusyPortExitsWithStatus1) {
    Scratch root("port");
    // Separate directories keep the logs and data of the two services apart, so the port is all
    // they compete for.
    fs::create_directories(root.path / "first");
    fs::create_directories(root.path / "second");
    ServiceChild first(root.path / "first", {smallServiceArguments({}, root.path / "first" / "data")});
    ASSERT_TRUE(first.serving()) << first.err();

    ServiceChild::Options options{smallServiceArguments({}, root.path / "second" / "data")};
    // The port is read from the first service after it has begun to serve, so it is certainly
    // taken when the second one starts.
    options.port = first.port();
    ServiceChild second(root.path / "second", options);
    EXPECT_EQ(second.waitExit(120), 1);
    EXPECT_EQ(second.err(), "");
    // The address line is printed even though the second service never gets the port, so seeing
    // this line does not prove that a service is listening.
    EXPECT_NE(second.out().find("kör på http://127.0.0.1:" + std::to_string(first.port())), std::string::npos);

    // The first one was not disturbed.
    const auto health = first.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(first.terminate(), 0) << first.err();
}

// ---------------------------------------------------------------------------------------------
// connections that hold a worker without finishing a request
// ---------------------------------------------------------------------------------------------

namespace {

int connectLoopback(int port) {
    // Close-on-exec keeps a child process started meanwhile from inheriting the socket, which
    // would hold the connection open after this process had closed it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the socket and has to close it; -1 means that no connection was made and
    // there is nothing to close.
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, so the loop continues from what was accepted.
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The server hung up (or the socket broke); pending response bytes are drained first.
bool closedByServer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout of 0 only asks and never waits. The loop goes on while there is data, because the
    // end of the connection becomes visible only once the bytes before it have been read.
    while (poll(&entry, 1, 0) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero bytes mean that the other side closed in an orderly way. An error such as a reset
        // counts as closed too, while "would block" means the connection is still there.
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// Silent connects and sends nothing. Trickle starts a request and adds a byte to it about once a
// second. KeepAlive sends one complete request and then leaves the connection idle.
enum class Pressure { Silent, Trickle, KeepAlive };

// Keeps `count` connections open that each hold a server worker in their own way, opening a new
// one whenever the server drops one, until destroyed.
class Pressurer {
public:
    Pressurer(int port, Pressure kind, int count) : port_(port), kind_(kind) {
        // The first connections are made on the calling thread, so the list has its final size
        // before the other thread starts and is never resized after that.
        for (int i = 0; i < count; ++i) sockets_.push_back(open());
        thread_ = std::thread([this] { run(); });
    }

    ~Pressurer() {
        // The thread must have ended before the sockets are closed; otherwise it could take them
        // for lost and open new ones.
        stop_ = true;
        thread_.join();
        for (int fd : sockets_) {
            if (fd >= 0) close(fd);
        }
    }

    // Connection attempts the server's listen queue turned away, so the client sent its SYN again.
    int retransmittedConnects() const { return retransmitted_connects_; }
    // How many of the first connections the server has dropped so far.
    int droppedOriginals() const { return dropped_originals_; }
    int open_count() const {
        // The other thread replaces entries while a test polls this. A failed connection is stored
        // as -1 and is not counted.
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [](int fd) { return fd >= 0; }));
    }

private:
    int open() {
        const int fd = connectLoopback(port_);
        if (fd < 0) return fd;
        tcp_info info{};
        socklen_t length = sizeof info;
        // At this point the socket has sent nothing but the handshake, so a retransmission must be
        // a repeated SYN. That is why this is read before any request bytes go out.
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0) {
            ++retransmitted_connects_;
        }
        // The header line has no end, so the server keeps reading a request that never becomes
        // complete, and each later "a" only makes the value longer.
        if (kind_ == Pressure::Trickle) sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: tavik\r\nX-Slow: ");
        if (kind_ == Pressure::KeepAlive) {
            // This request is complete and gets its answer, after which the connection stays open
            // without a further request. closedByServer reads the answer away.
            sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: tavik\r\nConnection: keep-alive\r\n\r\n");
        }
        return fd;
    }

    void run() {
        // Remembers which slots still hold their first connection, so each of them is counted at
        // most once, however often its replacements are dropped too.
        std::vector<bool> original(sockets_.size(), true);
        auto last_trickle = std::chrono::steady_clock::now();
        while (!stop_) {
            // Decided once per round, so each connection gets its byte in the same round. A check
            // per socket would let only the first one trickle after the time is reset.
            const bool trickle = std::chrono::steady_clock::now() - last_trickle > std::chrono::seconds(1);
            if (trickle) last_trickle = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                // Read without the mutex because this thread is the only one that writes to the
                // list once it runs.
                int fd = sockets_[i];
                bool lost = fd < 0 || closedByServer(fd);
                // A failed send shows a lost connection just as a hang-up does, and the slot is
                // then filled again in the same round.
                if (!lost && trickle && kind_ == Pressure::Trickle) lost = !sendAll(fd, "a");
                if (!lost) continue;
                if (fd >= 0) close(fd);
                if (original[i]) ++dropped_originals_;
                original[i] = false;
                // The new connection is made before the mutex is taken, because connecting can
                // take a while and open_count() must not wait for it. If it fails, the slot holds
                // -1 and is tried again in the next round.
                const int fresh = open();
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_[i] = fresh;
            }
            // The pause keeps the loop from using a whole core, yet dropped connections are
            // replaced almost at once, so the pressure stays nearly constant.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    int port_;
    Pressure kind_;
    // Guards sockets_ between the thread that replaces entries and the tests that count them; it
    // is mutable so that the const count can lock it.
    mutable std::mutex mutex_;
    std::vector<int> sockets_;
    std::atomic<int> dropped_originals_{0};
    std::atomic<int> retransmitted_connects_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(FaultClients, ConnectionsThatHoldWorkersDoNotStarveOtherRequests) {
    struct Case {
        const char* name;
        Pressure kind;
    };
    const Case cases[] = {
        {"50 connections that send nothing", Pressure::Silent},
        {"50 requests that trickle in a byte a second", Pressure::Trickle},
        {"50 keep-alive connections left open", Pressure::KeepAlive},
    };
    constexpr int kConnections = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch root(std::string("clients_") + std::to_string(&c - cases));
        ServiceChild service(root.path, {smallServiceArguments({}, root.path / "data")});
        ASSERT_TRUE(service.serving()) << service.err();
        {
            // The inner block limits how long the connections live: they are closed before the
            // service is told to stop.
            Pressurer pressure(service.port(), c.kind, kConnections);
            // The count has to reach all 50 before anything is measured, since a request sent
            // earlier could still find a free worker.
            ASSERT_TRUE(waitFor([&] { return pressure.open_count() == kConnections; }, 60));
            // A burst of connections fits the listen queue; none waits for a second attempt.
            EXPECT_EQ(pressure.retransmittedConnects(), 0);

            // A trickled or idle connection is never finished, so a worker it holds stays held; the
            // read limit here only guards against waiting for ever.
            auto client = service.client(90);
            const auto health = client.Get("/api/health");
            // Read straight after the answer, because the other thread goes on counting and a
            // later value would include drops that happened after the request was served.
            const int dropped_when_served = pressure.droppedOriginals();
            ASSERT_TRUE(health) << httplib::to_string(health.error());
            EXPECT_EQ(health->status, 200);
            // Served without waiting for the server to give up on the connections holding workers.
            EXPECT_LT(dropped_when_served, kConnections / 2);
            // The number for each case goes into the test report. The limit above is 25 of the 50
            // first connections; a server that first had to drop most of them would exceed it.
            RecordProperty(std::string("dropped_before_served_") + std::to_string(&c - cases), dropped_when_served);

            // The same pressure continues, so a document, a change to the game and a picture must
            // also get through, not only the short health answer.
            const auto state = client.Get("/api/state");
            ASSERT_TRUE(state);
            EXPECT_EQ(state->status, 200);
            EXPECT_TRUE(json::parse(state->body, nullptr, false).is_object());
            const auto game = client.Post("/api/game/start", R"({"players":["Anna","Bo"]})", "application/json");
            ASSERT_TRUE(game);
            EXPECT_EQ(game->status, 200);
            EXPECT_TRUE(isJpeg(client.Get("/api/cameras/0/snapshot.jpg")));
        }
        // Stopping while such connections were open a moment ago ends normally.
        EXPECT_EQ(service.terminate(), 0) << service.err();
    }
}

// Here the connections stay open across the signal, unlike in the test before, so the stop has to
// cope with requests that never finish.
TEST(FaultClients, SigtermWithWorkersHeldByTricklingRequestsEndsWithStatus0) {
    Scratch root("clients_sigterm");
    ServiceChild service(root.path, {smallServiceArguments({}, root.path / "data")});
    ASSERT_TRUE(service.serving()) << service.err();
    Pressurer pressure(service.port(), Pressure::Trickle, 20);
    ASSERT_TRUE(waitFor([&] { return pressure.open_count() == 20; }, 60));
    // An answered request shows that the service is at work under the pressure before it is told
    // to stop.
    ASSERT_TRUE(service.client(90).Get("/api/health"));
    EXPECT_EQ(service.terminate(), 0) << service.err();
}

// ---------------------------------------------------------------------------------------------
// SIGTERM while the service works hard
// ---------------------------------------------------------------------------------------------

TEST(FaultSignals, SigtermWhileThePipelineOrTheEngineWorksEndsWithStatus0) {
    // The videos lie outside the scratch directory of each case, so both cases can use the same
    // set and neither removes it.
    const fs::path videos = service_child::emptyBoardVideos();
    struct Case {
        const char* name;
        // Selects the moment of the signal: while the pipeline is still calculating, or after
        // calibration when the engine runs.
        bool wait_for_engine;  // else SIGTERM as soon as the pipeline reports its first camera
        int request_threads;   // clients asking for state and pictures meanwhile
    };
    const Case cases[] = {
        {"inside the calibration pipeline, with requests waiting for it", false, 4},
        {"while the engine runs, with requests in flight", true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch root(std::string("signals_") + std::to_string(&c - cases));
        ServiceChild service(
            root.path, {{"--data-dir", (root.path / "data").string(), "--cams",
                         service_child::joinSources(videos / "cam_1.mp4", videos / "cam_2.mp4", videos / "cam_3.mp4")}});
        ASSERT_TRUE(service.serving()) << service.err();
        ASSERT_TRUE(waitFor([&] { return service_child::camerasReady(service.state()); }, 120));
        const auto started = service.client().Post("/api/calibration/start");
        ASSERT_TRUE(started);
        // 202 means that the calibration was accepted and goes on in the background, so the test
        // has to look for signs of its progress.
        ASSERT_EQ(started->status, 202);

        if (c.wait_for_engine) {
            json state;
            ASSERT_TRUE(service_child::engineRunsAfterCalibration(service, state)) << state["calibration"];
        } else {
            // The line that the pipeline prints for a camera is used as the sign that it is inside
            // its work; rewording that output would leave this wait to time out.
            ASSERT_TRUE(waitFor([&] { return service.out().find("Calibrating camera") != std::string::npos; }, 600));
        }

        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < c.request_threads; ++i) {
            // The index is copied because the loop changes it, while the rest is captured by
            // reference and stays valid until the threads are joined at the end of this round.
            clients.emplace_back([&, i] {
                // The long limit lets a request wait for the pipeline, so it is still pending when
                // the signal arrives.
                auto client = service.client(600);
                while (!stop) {
                    // Odd threads ask for the state and even ones for a picture, so both kinds of
                    // request are under way at the moment of the signal.
                    const auto result = i % 2 ? client.Get("/api/state") : client.Get("/api/cameras/0/snapshot.jpg");
                    // Once the service is gone, requests fail and the thread ends by itself; that
                    // is expected and not reported as an error.
                    if (!result) break;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the requests land
        // This must not be an ASSERT: returning here would destroy threads that have not been
        // joined, which terminates the test program. The long limit leaves room for work that
        // cannot be broken off at once.
        EXPECT_EQ(service.terminate(600), 0) << service.err();
        stop = true;
        for (std::thread& client : clients) client.join();
    }
}
