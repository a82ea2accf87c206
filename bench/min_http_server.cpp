// The least an HTTP answer costs here: the same library, worker pool, limits and default headers
// as the service, answering fixed JSON bodies without touching any application state.
//
//   min_http_server --port N [--host 127.0.0.1] [--state-body FILE] [--dart-body FILE]
//
// GET /api/state answers the state body, POST /api/game/dart the dart body (both default to a
// small object). SIGINT or SIGTERM stop it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
}

void answer(httplib::Response& response, const std::string& body) {
    response.status = 200;
    response.set_content(body, "application/json; charset=utf-8");
    response.set_header("Cache-Control", "no-store");
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string state_body = R"({"ok":true})";
    std::string dart_body = R"({"accepted":true})";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "Fel: Värde saknas efter " << flag << "\n";
            return 1;
        }
        const std::string value = argv[++i];
        if (flag == "--host") {
            host = value;
        } else if (flag == "--port") {
            port = std::atoi(value.c_str());
        } else if (flag == "--state-body" || flag == "--dart-body") {
            if (!readFile(value, flag == "--state-body" ? state_body : dart_body)) {
                std::cerr << "Fel: Kunde inte läsa " << value << "\n";
                return 1;
            }
        } else {
            std::cerr << "Fel: Okänd flagga: " << flag << "\n";
            return 1;
        }
    }
    if (port < 1 || port > 65535) {
        std::cerr << "Fel: Ogiltig port\n";
        return 1;
    }

    // Signals are taken by one thread with sigwait, so every other thread has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Referrer-Policy", "same-origin"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'"},
    });
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(1048576);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(30, 0);
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& response) {
        answer(response, state_body);
    });
    server.Post("/api/game/dart", [&](const httplib::Request&, httplib::Response& response) {
        answer(response, dart_body);
    });

    std::atomic<bool> listening_done{false};
    std::thread signal_thread([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (listening_done) return;
        // stop() is ignored until the server accepts; wait for that before asking.
        while (!listening_done && !server.is_running()) std::this_thread::yield();
        server.stop();
    });

    std::cout << "Lyssnar på http://" << host << ":" << port << std::endl;
    const bool ok = server.listen(host, port);
    listening_done = true;
    pthread_kill(signal_thread.native_handle(), SIGTERM);  // wakes the waiting thread if no signal came
    signal_thread.join();
    if (!ok) {
        std::cerr << "Fel: Kunde inte lyssna på " << host << ":" << port << "\n";
        return 1;
    }
    return 0;
}
