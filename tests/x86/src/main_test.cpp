// Runs the real service binary: command line, banner, exit status and signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/loopback.h"

namespace fs = std::filesystem;

namespace {

// The help rows compare this text in full with what the process prints, so a changed space,
// default or line break fails them. The defaults it names for size and rate, 1280, 720 and 15, are
// checked against a running service in SettingsReachTheService.
const std::string kUsage =
    "Tavik x86 1.0.0 (Linux x86_64)\n"
    "\n"
    "Användning: tavik-x86 [flaggor]\n"
    "  --host ADDRESS       Bind-adress (standard 0.0.0.0)\n"
    "  --port PORT          Webbport (standard 13520)\n"
    "  --cams A,B,C         Tre /dev/video*-enheter eller videofiler\n"
    "  --mocks              Använd projektets tre testvideor\n"
    "  --width PIXLAR       Behandlingsbredd (standard 1280)\n"
    "  --height PIXLAR      Behandlingshöjd (standard 720)\n"
    "  --fps FPS            Kamerafrekvens (standard 15)\n"
    "  --web-root KATALOG   Katalog med webbgränssnittet\n"
    "  --data-dir KATALOG   Sparad konfiguration\n"
    "  --version            Visa version\n"
    "  --help               Visa denna hjälp\n";

// One message covers port, width, height and FPS, so it does not tell which value was refused. The
// rows that expect it therefore put only one setting out of range.
const std::string kRange = "Fel: Ogiltig port, upplösning eller FPS\n";
// Expected both for too few and for too many sources.
const std::string kCams = "Fel: --cams kräver exakt tre kommaseparerade källor\n";


// The service as a child process with its standard output and error captured.
class Service {
public:
    // Starts the binary at once. The argument array is complete before the fork, so the child only
    // has to call dup2, execv and _exit, which are allowed even if the test process has other
    // threads.
    explicit Service(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        // Close-on-exec keeps these descriptors, and those of other Service objects alive at the
        // same time, out of the started program. dup2 clears the flag on its copies, so
        // descriptors 1 and 2 survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> words{TAVIK_SERVICE_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in words, which must not change or go away before
        // execv. The array has to end with a null pointer.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // copied from the test process, and finish() then returns 127, a status no test
            // expects.
            _exit(127);
        }
        // The parent must give up its write ends. While one stays open, read never reports end of
        // file and finish() would wait for its timeouts.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    // Covers a test that returns early on a failed ASSERT: the child is killed, then waited for so
    // that no zombie remains. After finish() the process number may belong to another process, so
    // reaped_ prevents the kill.
    ~Service() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads standard output until it holds `lines` lines or the child closes it.
    bool readLines(int lines) {
        // Counts line breaks in everything read since the start, not in new text only. A call with
        // 2 returns at once if two lines have already been collected.
        while (static_cast<int>(std::count(stdout_.begin(), stdout_.end(), '\n')) < lines) {
            // The 30 seconds apply to each wait for more data, not to the whole call. A timeout
            // gives false, just as a closed stream does.
            if (!pump(out_, stdout_, 30000)) return false;
        }
        return true;
    }

    // Use only before finish(), because the process number is no longer the child's once it has
    // been reaped.
    void signal(int number) { kill(pid_, number); }

    // Collects the rest of both streams and the exit status (-1 if it did not exit normally).
    int finish() {
        // Standard output is read to its end first. Error text waits in its pipe meanwhile, so it
        // has to fit in the pipe's buffer or the child would block while writing.
        while (pump(out_, stdout_, 60000)) {
        }
        while (pump(err_, stderr_, 60000)) {
        }
        int status = 0;
        // End of file on the pipes can come before the process has ended, so the status needs this
        // wait, which has no time limit of its own.
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // A child that dies from a signal gives -1. A test that sends SIGTERM and expects 0 thus
        // proves that the service handled the signal and left by a normal exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    // Moves one chunk of at most 4096 bytes into the string. False stands for a timeout, an error
    // or end of file alike, and callers treat each of them as the end of the stream.
    static bool pump(int fd, std::string& into, int timeout_ms) {
        pollfd entry{fd, POLLIN, 0};
        // poll also returns when the writer has closed its end. The read below then gives 0, which
        // ends the caller's loop.
        if (poll(&entry, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    // Grows through readLines() and finish() and is never cleared, so out() after finish() holds
    // the complete output from the start.
    std::string stdout_;
    std::string stderr_;
};

// Gives each test a scratch directory of its own and the paths passed to the service.
class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process number and test name keep test processes that run side by side apart. Leftovers
        // from an earlier process with the same number are removed first.
        root_ = fs::temp_directory_path() / ("tavik_main_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        web_root_ = std::string(TAVIK_SOURCE_DIR) + "/x86/web";
        data_dir_ = (root_ / "data").string();
        // Neither this path nor data_dir_ is created here. This one has to stay missing, since
        // rows use it to provoke the web root error.
        missing_web_root_ = (root_ / "no-web").string();
    }
    // Runs after the test body, when its Service objects are gone and their children have ended,
    // so no child still uses the directory.
    void TearDown() override { fs::remove_all(root_); }

    // The first line shows the bind address, the second says localhost whatever the host is. Being
    // two lines long, it is complete after readLines(2).
    std::string banner(int port, const std::string& host = "127.0.0.1") const {
        return "Tavik x86 1.0.0 kör på http://" + host + ":" + std::to_string(port) +
               "\nÖppna http://localhost:" + std::to_string(port) + " i webbläsaren.\n";
    }

    fs::path root_;
    std::string web_root_;
    std::string data_dir_;
    std::string missing_web_root_;
};

// Rows that end before serving: the process exits on its own.
TEST_F(MainTest, CommandLineTable) {
    // Doubles as the sign that parsing succeeded: a row that expects it got through the options
    // and range checks and was stopped before any banner or port was used.
    const std::string web_error = "Fel: Webbkatalogen finns inte: " + missing_web_root_ + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        int status;
        // Decides both whether the extra directory options are added and whether the data
        // directory must exist afterwards.
        bool reaches_web_root;
    };
    // Number rows follow std::stoi: "80abc" is read as 80 and " +640" as 640, while no digits and
    // overflow both give the exception text "stoi". For --cams one trailing comma adds no part, so
    // "a,b,c," has three, but "a,b,c,," has a fourth, empty one and is refused. Options are
    // handled from left to right, so the first one that fails or prints help or version settles
    // the result. Ranges are checked on the final values, after the last option.
    const Case cases[] = {
        {"help", {"--help"}, kUsage, "", 0, false},
        {"short help", {"-h"}, kUsage, "", 0, false},
        {"version", {"--version"}, "1.0.0\n", "", 0, false},
        {"option after help is not examined", {"--help", "--bogus", "--port"}, kUsage, "", 0, false},
        {"help after valid options", {"--port", "80", "--help"}, kUsage, "", 0, false},
        {"version before help", {"--version", "--help"}, "1.0.0\n", "", 0, false},
        {"unknown before help", {"--bogus", "--help"}, "", "Fel: Okänd flagga: --bogus\n", 1, false},
        {"error before help wins", {"--port", "x", "--help"}, "", "Fel: stoi\n", 1, false},
        {"option names are case-sensitive", {"--Port", "1"}, "", "Fel: Okänd flagga: --Port\n", 1, false},
        {"single dash", {"-p"}, "", "Fel: Okänd flagga: -p\n", 1, false},
        {"bare word", {"serve"}, "", "Fel: Okänd flagga: serve\n", 1, false},
        {"port without value", {"--port"}, "", "Fel: Värde saknas efter --port\n", 1, false},
        {"host without value", {"--fps", "15", "--host"}, "", "Fel: Värde saknas efter --host\n", 1, false},
        {"cams without value", {"--cams"}, "", "Fel: Värde saknas efter --cams\n", 1, false},
        {"web-root without value", {"--web-root"}, "", "Fel: Värde saknas efter --web-root\n", 1, false},
        {"data-dir without value", {"--data-dir"}, "", "Fel: Värde saknas efter --data-dir\n", 1, false},
        {"width without value", {"--width"}, "", "Fel: Värde saknas efter --width\n", 1, false},
        {"height without value", {"--height"}, "", "Fel: Värde saknas efter --height\n", 1, false},
        {"port 0", {"--port", "0"}, "", kRange, 1, false},
        {"port 65536", {"--port", "65536"}, "", kRange, 1, false},
        {"negative port", {"--port", "-5"}, "", kRange, 1, false},
        {"fps 0", {"--fps", "0"}, "", kRange, 1, false},
        {"fps 121", {"--fps", "121"}, "", kRange, 1, false},
        {"width 319", {"--width", "319"}, "", kRange, 1, false},
        {"height 239", {"--height", "239"}, "", kRange, 1, false},
        {"range checked after all options", {"--fps", "0", "--bogus"}, "", "Fel: Okänd flagga: --bogus\n", 1, false},
        {"later value wins", {"--port", "0", "--port", "65535"}, "", web_error, 1, true},
        {"later value wins for range", {"--port", "80", "--port", "0"}, "", kRange, 1, false},
        {"letters", {"--port", "abc"}, "", "Fel: stoi\n", 1, false},
        {"empty number", {"--width", ""}, "", "Fel: stoi\n", 1, false},
        {"too large for int", {"--fps", "99999999999"}, "", "Fel: stoi\n", 1, false},
        {"cams with two parts", {"--cams", "a,b"}, "", kCams, 1, false},
        {"cams with four parts", {"--cams", "a,b,c,d"}, "", kCams, 1, false},
        {"cams empty", {"--cams", ""}, "", kCams, 1, false},
        {"cams with two trailing commas", {"--cams", "a,b,c,,"}, "", kCams, 1, false},
        {"boundaries accepted", {"--port", "65535", "--fps", "120", "--width", "320", "--height", "240"},
         "", web_error, 1, true},
        {"other boundaries accepted", {"--port", "1", "--fps", "1"}, "", web_error, 1, true},
        {"digits then letters", {"--port", "80abc"}, "", web_error, 1, true},
        {"leading white space and sign", {"--width", " +640"}, "", web_error, 1, true},
        {"value may start with a dash", {"--host", "--port"}, "", web_error, 1, true},
        {"cams with trailing comma", {"--cams", "a,b,c,"}, "", web_error, 1, true},
        {"cams with empty middle", {"--cams", "a,,c"}, "", web_error, 1, true},
        {"mocks", {"--mocks"}, "", web_error, 1, true},
        {"mocks then cams", {"--mocks", "--cams", "a,b,c"}, "", web_error, 1, true},
    };
    // Start-up of the binary dominates, so the rows run a batch at a time, each with its own
    // data directory.
    constexpr std::size_t kBatch = 8;
    const std::size_t count = sizeof cases / sizeof cases[0];
    // The 44 rows give five batches of eight and a last one of four, which is why the inner loops
    // stop at the smaller of the two limits.
    for (std::size_t first = 0; first < count; first += kBatch) {
        std::vector<std::unique_ptr<Service>> services;
        // All children of a batch are started here before any is waited for. Joining this loop
        // with the next would run them one after another.
        for (std::size_t i = first; i < std::min(count, first + kBatch); ++i) {
            std::vector<std::string> arguments = cases[i].arguments;
            if (cases[i].reaches_web_root) {
                // Appended to rows that pass parsing: construction then stops at the web root.
                const std::string data = (root_ / ("data" + std::to_string(i))).string();
                // Adding these last leaves the row's own options in front. In the row with "--host
                // --port", the word --port is taken as the host, so parsing goes on cleanly with
                // --data-dir.
                arguments.insert(arguments.end(), {"--data-dir", data, "--web-root", missing_web_root_});
            }
            services.push_back(std::make_unique<Service>(arguments));
        }
        for (std::size_t i = first; i < std::min(count, first + kBatch); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            Service& service = *services[i - first];
            // Must come before the comparisons, because out() and err() hold only what has been
            // read so far.
            const int status = service.finish();
            EXPECT_EQ(service.out(), c.out);
            EXPECT_EQ(service.err(), c.err);
            EXPECT_EQ(status, c.status);
            // Only a row that got past parsing built the application, which made its data directory.
            EXPECT_EQ(fs::is_directory(root_ / ("data" + std::to_string(i))), c.reaches_web_root);
        }
    }
}

TEST_F(MainTest, DataDirectoryThatCannotBeCreated) {
    // A regular file stands where a parent directory is needed, so creating root_/file/data fails
    // whatever rights the test runs with.
    std::ofstream(root_ / "file") << "x";
    Service service({"--data-dir", (root_ / "file" / "data").string(), "--web-root", web_root_,
                     "--port", std::to_string(freeLoopbackPort())});
    EXPECT_EQ(service.finish(), 1);
    EXPECT_EQ(service.out(), "");
    // Only the prefix and the single line are fixed, since the rest of the message may depend on
    // library and system. rfind with position 0 matches only at the very start.
    EXPECT_EQ(service.err().rfind("Fel: ", 0), 0u) << service.err();
    EXPECT_EQ(std::count(service.err().begin(), service.err().end(), '\n'), 1);
}

TEST_F(MainTest, ServesUntilSigtermThenExitsZero) {
    struct Case {
        const char* name;
        int signal;
        bool with_requests;
    };
    const Case cases[] = {
        {"SIGTERM while idle", SIGTERM, false},
        {"SIGINT while idle", SIGINT, false},
        {"SIGTERM with requests in flight", SIGTERM, true},
    };
    // The rows share data_dir_, so the second and third service start on the directory left by the
    // one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freeLoopbackPort();
        Service service({"--host", "127.0.0.1", "--port", std::to_string(port), "--web-root",
                         web_root_, "--data-dir", data_dir_});
        ASSERT_TRUE(service.readLines(2));
        EXPECT_EQ(service.out(), banner(port));

        httplib::Client client("127.0.0.1", port);
        std::string health;
        // The banner is printed before the port is known to be open, as
        // BusyPortPrintsBannerAndExitsOne shows, so the first requests may be refused. After 500
        // tries with 10 ms pauses the body stays empty and the check below fails instead of
        // hanging.
        for (int attempt = 0; attempt < 500 && health.empty(); ++attempt) {
            if (const auto result = client.Get("/api/health")) {
                health = result->body;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Compared as text, so key order and spacing count too.
        EXPECT_EQ(health, R"({"platform":"linux-x86_64","service":"Tavik x86","status":"ok"})");

        std::vector<std::thread> requests;
        std::vector<httplib::Client> keep_alive;
        if (c.with_requests) {
            // Idle keep-alive connections plus requests arriving while the signal lands.
            for (int i = 0; i < 3; ++i) {
                keep_alive.emplace_back("127.0.0.1", port);
                keep_alive.back().set_keep_alive(true);
                // The client connects on its first request, so one must complete for the
                // connection to be open and idle. A failed ASSERT returns here before any thread
                // exists, which matters because destroying an unjoined thread ends the program.
                ASSERT_TRUE(keep_alive.back().Get("/api/state"));
            }
            for (int i = 0; i < 6; ++i) {
                requests.emplace_back([port] {
                    httplib::Client worker("127.0.0.1", port);
                    for (int k = 0; k < 20; ++k) {
                        // Once the service has shut down, requests fail. That is expected here, so
                        // the worker just stops and reports no error.
                        if (!worker.Get("/api/state")) break;
                    }
                });
            }
        }
        service.signal(c.signal);
        for (auto& request : requests) request.join();
        EXPECT_EQ(service.finish(), 0);
        // The text is cumulative, so equality with the banner also shows that nothing was printed
        // during shutdown.
        EXPECT_EQ(service.out(), banner(port));
        EXPECT_EQ(service.err(), "");
    }
}

// What the command line chose, as the running service reports it in its state document.
TEST_F(MainTest, SettingsReachTheService) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> sources;
        int width, height, fps;
    };
    // Source names such as x and a are placeholders; the rows look only at how the service reports
    // them. Between --mocks and --cams the later option decides all three sources.
    const Case cases[] = {
        {"defaults", {}, {"", "", ""}, 1280, 720, 15},
        {"size, rate and an empty middle source",
         {"--cams", "x,,z", "--width", "640", "--height", "480", "--fps", "30"},
         {"x", "", "z"}, 640, 480, 30},
        {"trailing comma", {"--cams", "a,b,c,"}, {"a", "b", "c"}, 1280, 720, 15},
        {"cams after mocks wins", {"--mocks", "--cams", "a,b,c"}, {"a", "b", "c"}, 1280, 720, 15},
        {"mocks after cams wins",
         {"--cams", "a,b,c", "--mocks"},
         {"/app/mocks/cam_1.mp4", "/app/mocks/cam_2.mp4", "/app/mocks/cam_3.mp4"}, 1280, 720, 15},
    };
    // Numbers a fresh data directory for each row, so that configuration saved by one service
    // cannot change the settings seen in the next.
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freeLoopbackPort();
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(),
                         {"--host", "127.0.0.1", "--port", std::to_string(port), "--web-root",
                          web_root_, "--data-dir", data_dir_ + std::to_string(row++)});
        Service service(arguments);
        ASSERT_TRUE(service.readLines(2));

        httplib::Client client("127.0.0.1", port);
        std::string body;
        for (int attempt = 0; attempt < 500 && body.empty(); ++attempt) {
            if (const auto result = client.Get("/api/state")) {
                body = result->body;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // If no answer ever came, parsing the empty body throws, which fails the test, and the
        // Service destructor ends the child.
        const auto state = nlohmann::json::parse(body);
        const auto& cameras = state.at("cameras");
        EXPECT_EQ(cameras.at("width"), c.width);
        EXPECT_EQ(cameras.at("height"), c.height);
        EXPECT_EQ(cameras.at("fps"), c.fps);
        // Has to be an ASSERT, since the loop below indexes three entries without a bounds check.
        ASSERT_EQ(cameras.at("cameras").size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cameras.at("cameras")[i].at("source"), c.sources[i]) << i;
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.finish(), 0);
    }
}

TEST_F(MainTest, LaterPortWinsAndDefaultHostIsAllAddresses) {
    const int port = freeLoopbackPort();
    // Port 0 alone is out of range, yet the service starts, because only the last value is
    // checked. No --host is given, so the banner must show the default address.
    Service service({"--port", "0", "--port", std::to_string(port), "--web-root", web_root_,
                     "--data-dir", data_dir_});
    ASSERT_TRUE(service.readLines(2));
    EXPECT_EQ(service.out(), banner(port, "0.0.0.0"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(service.err(), "");
}

TEST_F(MainTest, BusyPortPrintsBannerAndExitsOne) {
    // Hold the port with a plain listening socket.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    Service service({"--host", "127.0.0.1", "--port", std::to_string(port), "--web-root",
                     web_root_, "--data-dir", data_dir_});
    // The service prints its banner before it finds the port taken, so the failure shows only in
    // the exit status, with nothing on standard error.
    EXPECT_EQ(service.finish(), 1);
    EXPECT_EQ(service.out(), banner(port));
    EXPECT_EQ(service.err(), "");
    // The socket must stay open until the child has ended, or the service could get the port after
    // all.
    close(holder);
}

}  // namespace
