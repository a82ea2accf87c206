#include "http_server.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "application.h"

using nlohmann::json;

namespace {

// Ends the reading side of every connection accepted on `port`. The library otherwise keeps a
// worker on an idle keep-alive connection (5 s) or a slow request body (read time-out) after
// stop(), and its pool is joined before run() returns. Responses still being written are not cut.
void shutdownClientReads(int port) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
            listening != 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t address_length = sizeof address;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address),
                        &address_length) != 0) {
            continue;
        }
        int local_port = -1;
        if (address.ss_family == AF_INET) {
            local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        } else if (address.ss_family == AF_INET6) {
            local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        }
        if (local_port == port) shutdown(static_cast<int>(fd), SHUT_RD);
    }
    closedir(directory);
}

// The descriptor of the connection a request came on, found by its two ends; -1 when none
// matches. The library does not hand it to handlers.
int connectionSocket(const httplib::Request& request) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    const int own = dirfd(directory);
    int found = -1;
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_length = sizeof local;
        socklen_t peer_length = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
            continue;
        }
        char local_host[NI_MAXHOST];
        char local_port[NI_MAXSERV];
        char peer_host[NI_MAXHOST];
        char peer_port[NI_MAXSERV];
        // Numeric forms, as the library fills the request's addresses.
        if (getnameinfo(reinterpret_cast<sockaddr*>(&local), local_length, local_host, sizeof local_host,
                        local_port, sizeof local_port, NI_NUMERICHOST | NI_NUMERICSERV) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_length, peer_host, sizeof peer_host, peer_port,
                        sizeof peer_port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            continue;
        }
        if (std::atoi(local_port) == request.local_port && std::atoi(peer_port) == request.remote_port &&
            request.remote_addr == peer_host && request.local_addr == local_host) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(directory);
    return found;
}

// The library gives each connection to one worker until it closes, also while the client sends
// nothing (the keep-alive wait, 5 s) or trickles its request (the read time-out). With a fixed
// pool, a few idle sockets or browser keep-alive connections held every worker and stalled all
// other requests. This pool keeps `core` workers and adds temporary ones while all are taken,
// up to `limit`; a temporary worker leaves after a short idle spell.
class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(std::size_t core, std::size_t limit) : limit_(std::max(core, limit)) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < core; ++i) startWorkerLocked(false);
    }

    ~WorkerPool() override { shutdown(); }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            reapLocked();
            if (!stopping_ && jobs_.size() > idle_ && live_ < limit_) startWorkerLocked(true);
        }
        ready_.notify_one();
    }

    // Runs what is queued, then joins every worker.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        // The server enqueues nothing once it has asked for the shutdown, so the list stays put.
        for (Worker& worker : workers_) {
            if (worker.thread.joinable()) worker.thread.join();
        }
    }

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    static constexpr std::chrono::seconds kLinger{2};

    void startWorkerLocked(bool temporary) {
        workers_.emplace_back();
        Worker* worker = &workers_.back();
        ++live_;
        worker->thread = std::thread([this, worker, temporary] { work(*worker, temporary); });
    }

    // Joins temporary workers that have left; they no longer need the lock.
    void reapLocked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            if (it->thread.joinable()) it->thread.join();
            it = workers_.erase(it);
        }
    }

    void work(Worker& self, bool temporary) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto has_work = [this] { return stopping_ || !jobs_.empty(); };
        for (;;) {
            ++idle_;
            bool woken = true;
            if (temporary) {
                woken = ready_.wait_for(lock, kLinger, has_work);
            } else {
                ready_.wait(lock, has_work);
            }
            --idle_;
            if (jobs_.empty()) {
                if (stopping_ || !woken) break;
                continue;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        --live_;
        self.done = true;
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::list<Worker> workers_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

}  // namespace

HttpServer::HttpServer(Application& application, std::string host, int port, std::string web_root)
    : application_(application),
      host_(std::move(host)),
      port_(port),
      web_root_(std::move(web_root)) {
    // A client that hangs up mid-response must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    registerRoutes();
}

bool HttpServer::run() {
    running_ = true;
    bool ok = server_.bind_to_port(host_, port_);
    if (ok) {
        // The library listens with a queue of 5: a burst of clients connecting at once saw their
        // attempts dropped and retried only a second or more later. Listening again widens it.
        ::listen(listen_socket_, SOMAXCONN);
        ok = server_.listen_after_bind();
    }
    running_ = false;
    return ok;
}

void HttpServer::stop() {
    if (!running_) return;
    // run() may sit between binding and accepting; the library ignores stop() until it accepts.
    while (running_ && !server_.is_running()) std::this_thread::yield();
    // Their workers wait for events, and run() joins every worker before it returns. First, so
    // they can still send the closing chunk: the library takes a connection whose reading side
    // is shut for one the client has left.
    application_.endEventStreams();
    server_.stop();
    shutdownClientReads(port_);
}

void HttpServer::sendJson(httplib::Response& response, const json& document, int status) {
    response.status = status;
    response.set_content(document.dump(), "application/json; charset=utf-8");
    response.set_header("Cache-Control", "no-store");
}

json HttpServer::parseJson(const httplib::Request& request) {
    if (request.body.empty()) return json::object();
    return json::parse(request.body);
}

unsigned HttpServer::cameraIndex(const httplib::Request& request) {
    if (request.matches.size() < 2) throw std::invalid_argument("Kameraindex saknas");
    const int index = std::stoi(request.matches[1].str());
    if (index > 2) throw std::out_of_range("Ogiltigt kameraindex");
    return static_cast<unsigned>(index);
}

void HttpServer::registerRoutes() {
    server_.new_task_queue = [] { return new WorkerPool(kWorkerThreads, kMaxWorkerThreads); };

    server_.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Referrer-Policy", "same-origin"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'"},
    });

    // The library's default adds SO_REUSEPORT, which lets a second service share a busy port
    // instead of failing to bind. SO_REUSEADDR alone still allows a quick restart.
    server_.set_socket_options([this](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // A connection is handed over only once its request starts to arrive, so clients that
        // connect and say nothing do not hold workers.
        int seconds = static_cast<int>(kReadTimeoutSeconds);
        setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        listen_socket_ = sock;
    });
    // The library writes a response's head and body separately; with Nagle's algorithm the body
    // then waits for the client's delayed ACK, about 40 ms on every request.
    server_.set_tcp_nodelay(true);

    server_.set_payload_max_length(kMaxBodyBytes);
    server_.set_read_timeout(kReadTimeoutSeconds, 0);
    server_.set_write_timeout(kWriteTimeoutSeconds, 0);

    // A request with neither Content-Length nor Transfer-Encoding has an empty body (RFC 7230
    // 3.3.3), but this library version waits for one until the read time-out and answers 400;
    // "curl -X POST" sends exactly that. The request object is the server's own, not a const one.
    server_.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
            const_cast<httplib::Request&>(request).headers.emplace("Content-Length", "0");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            sendError(response, error);
        });

    registerStateRoutes();
    registerCameraRoutes();
    registerCalibrationRoutes();
    registerEngineRoutes();
    registerGameRoutes();

    mountWebRoot();
}

void HttpServer::sendError(httplib::Response& response, std::exception_ptr error) {
    std::string text = "Okänt fel";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    const json body = {{"ok", false}, {"message", text}};
    try {
        sendJson(response, body, 400);
    } catch (const json::exception&) {
        // The parse error quotes the offending bytes, which may not be UTF-8 themselves.
        response.status = 400;
        response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                             "application/json; charset=utf-8");
        response.set_header("Cache-Control", "no-store");
    }
}

void HttpServer::addRoute(const char* method, const char* pattern, httplib::Server::Handler handler) {
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
    // The library matches the same pattern, so unmatched requests keep its own 404; the handler
    // then runs through dispatch(), as it does in process.
    const auto run = [this](const httplib::Request& request, httplib::Response& response) {
        // The worker's own request object; dispatch() stores the route's captures in it.
        dispatch(const_cast<httplib::Request&>(request), response);
    };
    const std::string verb = method;
    if (verb == "GET") {
        server_.Get(pattern, run);
    } else if (verb == "PUT") {
        server_.Put(pattern, run);
    } else if (verb == "DELETE") {
        server_.Delete(pattern, run);
    } else {
        server_.Post(pattern, run);
    }
}

bool HttpServer::dispatch(httplib::Request& request, httplib::Response& response) const {
    // HEAD is answered like GET, as the library does for its own routes.
    const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
    for (const Route& route : routes_) {
        if (route.method != method || !std::regex_match(request.path, request.matches, route.pattern)) {
            continue;
        }
        try {
            route.handler(request, response);
        } catch (...) {
            sendError(response, std::current_exception());
        }
        return true;
    }
    response.status = 404;
    return false;
}

void HttpServer::registerStateRoutes() {
    addRoute("GET", "/api/health", [](const httplib::Request&, httplib::Response& response) {
        sendJson(response,
                 {{"status", "ok"}, {"service", "Tavik x86"}, {"platform", "linux-x86_64"}}, 200);
    });
    addRoute("GET", "/api/state", [this](const httplib::Request&, httplib::Response& response) {
        // Serialised once per change, not once per request.
        const auto state = application_.stateText();
        response.status = 200;
        response.set_content(state->text, "application/json; charset=utf-8");
        response.set_header("Cache-Control", "no-store");
    });
    addRoute("GET", "/api/events", [this](const httplib::Request& request, httplib::Response& response) {
        // A malformed Last-Event-ID counts as none.
        std::optional<std::uint64_t> last_event_id;
        const std::string last = request.get_header_value("Last-Event-ID");
        if (!last.empty() && last.size() <= 19 &&
            std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            last_event_id = std::stoull(last);
        }
        EventStream::Client* client = application_.openEventStream(last_event_id, connectionSocket(request));
        if (client == nullptr) {
            sendJson(response, {{"ok", false}, {"message", "För många öppna händelseströmmar, försök igen senare"}},
                     503);
            response.set_header("Retry-After", "5");
            return;
        }
        response.status = 200;
        response.set_header("Cache-Control", "no-store");
        // The library gzips text/* streams for clients that accept it (browsers do), and its
        // compressor holds events back until enough piles up. The worker's own request object.
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        response.set_chunked_content_provider(
            "text/event-stream; charset=utf-8",
            [client](std::size_t, httplib::DataSink& sink) {
                std::string text;
                // A reader that left would otherwise hold its place until the next write.
                switch (client->take(text, std::chrono::seconds(1))) {
                    case EventStream::Client::Take::Text:
                        return sink.write(text.data(), text.size());
                    case EventStream::Client::Take::Idle:
                        return !client->readerGone();
                    case EventStream::Client::Take::Ended:
                        sink.done();
                        return true;
                    case EventStream::Client::Take::Dropped:
                        break;
                }
                return false;
            },
            // Runs before the library closes the connection, so the stream never touches a
            // descriptor that was closed and reused.
            [this, client](bool) { application_.closeEventStream(client); });
    });
}

namespace {

int okStatus(const json& response) {
    const auto ok = response.find("ok");
    return ok != response.end() && ok->is_boolean() && ok->get<bool>() ? 200 : 409;
}

// Any JSON number; another type is the library's own type error, as for the other routes.
// value() already refuses a body that is not an object.
double viewNumber(const json& body, const char* key, double fallback) {
    const json member = body.value(key, json(fallback));
    if (!member.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + member.type_name(),
                                       &member);
    }
    return member.get<double>();
}

// {"points": [[x, y] x 4]} into points; false with a Swedish message for any other shape. The
// numbers themselves (finite, inside the picture, the shape) are checked by the application.
bool calibrationPointsFromBody(const json& body, std::vector<cv::Point2d>& points, std::string& message) {
    message = "Ange \"points\" som fyra punkter [x, y]: 20|1, 6|10, 3|19, 11|14";
    if (!body.is_object()) return false;
    const auto list = body.find("points");
    if (list == body.end() || !list->is_array() || list->size() != 4) return false;
    for (const json& point : *list) {
        if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) return false;
        points.emplace_back(point[0].get<double>(), point[1].get<double>());
    }
    message.clear();
    return true;
}

cv::Mat placeholderPicture() {
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(0));
    cv::putText(picture, "Ingen kamerabild", cv::Point(420, 370), cv::FONT_HERSHEY_SIMPLEX, 1.6,
                cv::Scalar(190, 190, 190), 3, cv::LINE_8);
    return picture;
}

}  // namespace

void HttpServer::registerCameraRoutes() {
    addRoute("GET", "/api/cameras/available", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.availableCameraSources(), 200);
    });
    addRoute("PUT", "/api/cameras", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        if (body.is_object()) {
            const auto sources = body.find("sources");
            if (sources != body.end() && sources->is_array() && sources->size() == 3) {
                std::array<std::string, 3> chosen;
                // A non-text element throws the library's type error (400).
                for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = (*sources)[i].get<std::string>();
                const json result = application_.configureCameras(chosen);
                sendJson(response, result, okStatus(result));
                return;
            }
        }
        sendJson(response, {{"ok", false}, {"message", "Exakt tre kamerakällor krävs"}}, 400);
    });
    addRoute("PUT", R"(/api/cameras/(\d+)/view)", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        CameraManager::View view;
        view.zoom = viewNumber(body, "zoom", 1.0);
        view.pan_x = viewNumber(body, "pan_x", 0.0);
        view.pan_y = viewNumber(body, "pan_y", 0.0);
        const unsigned index = cameraIndex(request);
        const json result = application_.updateCameraView(index, view);
        sendJson(response, result, okStatus(result));
    });
    addRoute("GET", R"(/api/cameras/(\d+)/calibration-points)", [this](const httplib::Request& request,
                                                                  httplib::Response& response) {
        sendJson(response, application_.calibrationPoints(cameraIndex(request)), 200);
    });
    addRoute("PUT", R"(/api/cameras/(\d+)/calibration-points)", [this](const httplib::Request& request,
                                                                  httplib::Response& response) {
        const unsigned index = cameraIndex(request);
        std::string message;
        std::vector<cv::Point2d> points;
        json body;
        try {
            body = parseJson(request);
        } catch (const json::exception& e) {
            // Numbers beyond a double's range are the JSON spelling of an infinite point.
            const bool overflow = e.id == 406;
            sendJson(response,
                     {{"ok", false},
                      {"message", overflow ? "Punkterna måste vara ändliga tal" : "Förfrågan är inte giltig JSON"}},
                     400);
            return;
        }
        if (!calibrationPointsFromBody(body, points, message) ||
            !application_.checkCalibrationPoints(points, message)) {
            sendJson(response, {{"ok", false}, {"message", message}}, 400);
            return;
        }
        hand_calibration::HandPoints chosen{};
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            chosen[i] = cv::Point2f(static_cast<float>(points[i].x), static_cast<float>(points[i].y));
        }
        const json result = application_.setCalibrationPoints(index, chosen);
        sendJson(response, result, okStatus(result));
    });
    addRoute("DELETE", R"(/api/cameras/(\d+)/calibration-points)", [this](const httplib::Request& request,
                                                                     httplib::Response& response) {
        const json result = application_.clearCalibrationPoints(cameraIndex(request));
        sendJson(response, result, okStatus(result));
    });
    addRoute("GET", R"(/api/cameras/(\d+)/snapshot\.jpg)", [this](const httplib::Request& request,
                                                           httplib::Response& response) {
        const bool overlay = !(request.has_param("overlay") && request.get_param_value("overlay") == "0");
        const unsigned index = cameraIndex(request);
        cv::Mat picture = application_.cameraSnapshot(index, overlay);
        if (picture.empty()) picture = placeholderPicture();

        int width = 640;
        if (request.has_param("width")) width = std::clamp(std::stoi(request.get_param_value("width")), 320, 1280);
        if (width != picture.cols) {
            const int height = std::max(1, picture.rows * width / picture.cols);
            cv::Mat scaled;
            cv::resize(picture, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
            picture = scaled;
        }

        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 78});
        response.status = 200;
        response.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
        response.set_header("Cache-Control", "no-store, max-age=0");
    });
}

void HttpServer::registerCalibrationRoutes() {
    // 202: the calibration goes on by itself; its progress is in the state document.
    addRoute("POST", "/api/calibration/start", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.startCalibration();
        sendJson(response, result, okStatus(result) == 200 ? 202 : 409);
    });
}

void HttpServer::registerEngineRoutes() {
    addRoute("POST", "/api/engine/start", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.startDetection();
        sendJson(response, result, okStatus(result));
    });
    addRoute("POST", "/api/engine/stop", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.stopDetection(), 200);
    });
}

namespace {

// A missing or non-boolean "accepted" counts as a refusal.
int gameStatus(const json& response) {
    const auto accepted = response.find("accepted");
    return accepted != response.end() && accepted->is_boolean() && accepted->get<bool>() ? 200 : 409;
}

}  // namespace

void HttpServer::registerGameRoutes() {
    addRoute("POST", "/api/game/start", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        if (body.is_object()) {
            const auto players = body.find("players");
            if (players != body.end() && players->is_array()) {
                // A non-text element throws the library's type error (400 with "ok").
                const json result = application_.startGame(players->get<std::vector<std::string>>());
                sendJson(response, result, gameStatus(result));
                return;
            }
        }
        sendJson(response, {{"accepted", false}, {"message", "En lista med spelare krävs"}}, 400);
    });
    addRoute("POST", "/api/game/dart", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        // value() throws the library's type error for a non-object body or a non-text member.
        const std::string source = body.value("source", std::string("manual"));
        const std::string score = body.value("score", std::string());
        const json result = application_.submitDart(score, source);
        sendJson(response, result, gameStatus(result));
    });
    addRoute("POST", "/api/game/undo", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.undoDart();
        sendJson(response, result, gameStatus(result));
    });
    addRoute("POST", "/api/game/board-clear", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.markBoardClear(), 200);
    });
    addRoute("POST", "/api/game/reset", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.resetGame(), 200);
    });
}

void HttpServer::mountWebRoot() {
    std::error_code error;
    if (!std::filesystem::is_directory(web_root_, error)) {
        throw std::runtime_error("Webbkatalogen finns inte: " + web_root_);
    }
    if (!server_.set_mount_point("/", web_root_)) {
        throw std::runtime_error("Kunde inte publicera webbkatalogen: " + web_root_);
    }
}
