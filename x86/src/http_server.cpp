#include "http_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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
    const bool ok = server_.listen(host_, port_);
    running_ = false;
    return ok;
}

void HttpServer::stop() {
    if (!running_) return;
    // run() may sit between binding and accepting; the library ignores stop() until it accepts.
    while (running_ && !server_.is_running()) std::this_thread::yield();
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
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };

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
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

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
        });

    registerStateRoutes();
    registerCameraRoutes();
    registerCalibrationRoutes();
    registerEngineRoutes();
    registerGameRoutes();

    mountWebRoot();
}

void HttpServer::registerStateRoutes() {
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& response) {
        sendJson(response,
                 {{"status", "ok"}, {"service", "Tavik x86"}, {"platform", "linux-x86_64"}}, 200);
    });
    server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.state(), 200);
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

cv::Mat placeholderPicture() {
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(0));
    cv::putText(picture, "Ingen kamerabild", cv::Point(420, 370), cv::FONT_HERSHEY_SIMPLEX, 1.6,
                cv::Scalar(190, 190, 190), 3, cv::LINE_8);
    return picture;
}

}  // namespace

void HttpServer::registerCameraRoutes() {
    server_.Get("/api/cameras/available", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.availableCameraSources(), 200);
    });
    server_.Put("/api/cameras", [this](const httplib::Request& request, httplib::Response& response) {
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
    server_.Put(R"(/api/cameras/(\d+)/view)", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        CameraManager::View view;
        view.zoom = viewNumber(body, "zoom", 1.0);
        view.pan_x = viewNumber(body, "pan_x", 0.0);
        view.pan_y = viewNumber(body, "pan_y", 0.0);
        const unsigned index = cameraIndex(request);
        const json result = application_.updateCameraView(index, view);
        sendJson(response, result, okStatus(result));
    });
    server_.Get(R"(/api/cameras/(\d+)/snapshot\.jpg)", [this](const httplib::Request& request,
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
    server_.Post("/api/calibration/start", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.startCalibration();
        sendJson(response, result, okStatus(result) == 200 ? 202 : 409);
    });
}

void HttpServer::registerEngineRoutes() {
    server_.Post("/api/engine/start", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.startDetection();
        sendJson(response, result, okStatus(result));
    });
    server_.Post("/api/engine/stop", [this](const httplib::Request&, httplib::Response& response) {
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
    server_.Post("/api/game/start", [this](const httplib::Request& request, httplib::Response& response) {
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
    server_.Post("/api/game/dart", [this](const httplib::Request& request, httplib::Response& response) {
        const json body = parseJson(request);
        // value() throws the library's type error for a non-object body or a non-text member.
        const std::string source = body.value("source", std::string("manual"));
        const std::string score = body.value("score", std::string());
        const json result = application_.submitDart(score, source);
        sendJson(response, result, gameStatus(result));
    });
    server_.Post("/api/game/undo", [this](const httplib::Request&, httplib::Response& response) {
        const json result = application_.undoDart();
        sendJson(response, result, gameStatus(result));
    });
    server_.Post("/api/game/board-clear", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, application_.markBoardClear(), 200);
    });
    server_.Post("/api/game/reset", [this](const httplib::Request&, httplib::Response& response) {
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
