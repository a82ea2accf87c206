/*
 * Turns the command line into settings, builds the application and a server around it, and serves
 * on the main thread until a signal or failure ends the run. SIGINT and SIGTERM pass through a
 * pipe to a watcher thread, which finds its targets through two global atomic pointers. Those must
 * be set before the watcher starts and cleared only after it is joined. Startup errors travel as
 * exceptions and end in exit status 1.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "application.h"
#include "http_server.h"

namespace {

const char* const kVersion = "1.0.0";
const char* const kDefaultWebRoot = "/app/x86/web";

// The help text repeats most of these defaults as plain text, so change both together.
struct Settings {
    std::string host = "0.0.0.0";
    int port = 13520;
    int width = 1280;
    int height = 720;
    int fps = 15;
    std::string web_root = kDefaultWebRoot;
    std::string data_directory = "/app/x86/data";
    std::array<std::string, 3> sources{};
};

void printUsage() {
    std::cout << "Tavik x86 " << kVersion << " (Linux x86_64)\n"
              << "\n"
              << "Användning: tavik-x86 [flaggor]\n"
              << "  --host ADDRESS       Bind-adress (standard 0.0.0.0)\n"
              << "  --port PORT          Webbport (standard 13520)\n"
              << "  --cams A,B,C         Tre /dev/video*-enheter eller videofiler\n"
              << "  --mocks              Använd projektets tre testvideor\n"
              << "  --width PIXLAR       Behandlingsbredd (standard 1280)\n"
              << "  --height PIXLAR      Behandlingshöjd (standard 720)\n"
              << "  --fps FPS            Kamerafrekvens (standard 15)\n"
              << "  --web-root KATALOG   Katalog med webbgränssnittet\n"
              << "  --data-dir KATALOG   Sparad konfiguration\n"
              << "  --version            Visa version\n"
              << "  --help               Visa denna hjälp\n"
              << std::flush;
}

// A trailing comma adds no part, an empty part between two commas does.
std::array<std::string, 3> splitSources(const std::string& value) {
    // "a,b,c," gives three parts and passes, "a,b," gives two and throws, and "a,,c" passes with
    // an empty middle source.
    std::vector<std::string> parts;
    std::istringstream stream(value);
    std::string part;
    while (std::getline(stream, part, ',')) parts.push_back(part);
    if (parts.size() != 3) {
        throw std::invalid_argument("--cams kräver exakt tre kommaseparerade källor");
    }
    return {parts[0], parts[1], parts[2]};
}

// Two levels up from /app/x86/web is /app, so the first video is /app/mocks/cam_1.mp4.
std::array<std::string, 3> mockSources() {
    // Fixed to the installed layout, whatever --web-root says.
    const auto project = std::filesystem::path(kDefaultWebRoot).parent_path().parent_path();
    return {(project / "mocks/cam_1.mp4").string(), (project / "mocks/cam_2.mp4").string(),
            (project / "mocks/cam_3.mp4").string()};
}

// Returns an exit status when the command line asks to end at once (--help, --version).
std::optional<int> parseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Options act in the order given: --version or --help ends parsing at once and leaves
        // later arguments unchecked, while a bad argument before it still throws.
        if (option == "--version") {
            std::cout << kVersion << "\n" << std::flush;
            return 0;
        }
        if (option == "--help" || option == "-h") {
            printUsage();
            return 0;
        }
        if (option == "--mocks") {
            settings.sources = mockSources();
            continue;
        }
        // Tested before the value is fetched, so an unknown flag in last place is reported as
        // unknown, not as lacking a value.
        const bool takes_value = option == "--host" || option == "--port" ||
                                 option == "--width" || option == "--height" ||
                                 option == "--fps" || option == "--web-root" ||
                                 option == "--data-dir" || option == "--cams";
        if (!takes_value) throw std::invalid_argument("Okänd flagga: " + option);
        if (i + 1 >= argc) throw std::invalid_argument("Värde saknas efter " + option);
        const std::string value = argv[++i];
        // std::stoi throws when no number can be read or it exceeds int. The last branch stands
        // for --cams, so a new option needs its own branch above it and a place in takes_value.
        if (option == "--host") settings.host = value;
        else if (option == "--port") settings.port = std::stoi(value);
        else if (option == "--width") settings.width = std::stoi(value);
        else if (option == "--height") settings.height = std::stoi(value);
        else if (option == "--fps") settings.fps = std::stoi(value);
        else if (option == "--web-root") settings.web_root = value;
        else if (option == "--data-dir") settings.data_directory = value;
        else settings.sources = splitSources(value);
    }
    if (settings.port < 1 || settings.port > 65535 || settings.width < 320 ||
        settings.height < 240 || settings.fps < 1 || settings.fps > 120) {
        throw std::invalid_argument("Ogiltig port, upplösning eller FPS");
    }
    return std::nullopt;
}

std::atomic<Application*> active_application{nullptr};
std::atomic<HttpServer*> active_server{nullptr};

// Self-pipe: the handler only writes a byte; the watcher thread does the real work.
// Kept open for the life of the process so a late signal never writes into a reused descriptor.
int signal_pipe[2] = {-1, -1};
constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

extern "C" void handleSignal(int) {
    // write may change errno, and the interrupted code could be about to read it.
    const int saved_errno = errno;
    const char byte = kSignalByte;
    [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

// Receives SIGINT/SIGTERM on a normal thread: stops the server, then shuts the application down.
class SignalWatcher {
public:
    SignalWatcher() {
        if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        // Only the write end is non-blocking: when the pipe is full the handler drops its byte
        // instead of hanging the interrupted thread, and the bytes already waiting still wake the
        // watcher.
        fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { watch(); });
        struct sigaction action {};
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    // Covers a run() that leaves by exception; after an explicit finish() the thread is no longer
    // joinable and nothing happens.
    ~SignalWatcher() { finish(); }

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Called once the server's run has returned; waits for a shutdown in progress to end.
    void finish() {
        if (!thread_.joinable()) return;
        // Set before the quit byte is written, so a watcher that reads that byte inside its stop
        // loop also sees the flag and leaves the loop.
        run_finished_ = true;
        const char byte = kQuitByte;
        while (write(signal_pipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

private:
    // One byte from the pipe, waiting at most timeout_ms (-1: without limit).
    static bool readByte(int timeout_ms, char& byte) {
        for (;;) {
            pollfd entry{signal_pipe[0], POLLIN, 0};
            const int ready = poll(&entry, 1, timeout_ms);
            // SA_RESTART does not resume poll, so an interrupted wait starts over with the full
            // timeout.
            if (ready < 0 && errno == EINTR) continue;
            // On a timeout or error byte keeps its old value, which watch() relies on when it
            // tests byte after the inner loop.
            if (ready <= 0) return false;
            const ssize_t n = read(signal_pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            return n == 1;
        }
    }

    void watch() {
        char byte = 0;
        while (readByte(-1, byte) && byte != kQuitByte) {
            // The signal may land just before run() starts listening; keep asking until it returns.
            while (!run_finished_) {
                if (HttpServer* server = active_server.load()) server->stop();
                // Serves as a pause of up to 10 ms between stop requests, and may pick up the quit
                // byte.
                readByte(10, byte);
            }
            if (Application* application = active_application.load()) application->shutdown();
            // If the quit byte is still in the pipe, byte holds 's' here and the outer loop goes
            // round again to fetch it.
            if (byte == kQuitByte) return;
        }
    }

    std::atomic<bool> run_finished_{false};
    std::thread thread_;
};

int serve(Application& application, HttpServer& server, const Settings& settings) {
    active_application = &application;
    active_server = &server;
    SignalWatcher watcher;

    std::cout << "Tavik x86 " << kVersion << " kör på http://" << settings.host << ":"
              << settings.port << "\n"
              << "Öppna http://localhost:" << settings.port << " i webbläsaren.\n"
              << std::flush;

    const bool stopped_normally = server.run();

    // Joins the watcher before the pointers are cleared, so it cannot be midway through a call on
    // either object.
    watcher.finish();
    // After a signal the watcher has already called this; a run that ended without one gets its
    // shutdown here.
    application.shutdown();
    active_server = nullptr;
    active_application = nullptr;
    return stopped_normally ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        if (const auto status = parseArguments(argc, argv, settings)) return *status;
        Application application(settings.width, settings.height, settings.fps, settings.sources,
                                settings.data_directory);
        HttpServer server(application, settings.host, settings.port, settings.web_root);
        return serve(application, server, settings);
    } catch (const std::exception& error) {
        std::cerr << "Fel: " << error.what() << "\n" << std::flush;
        return 1;
    }
}
