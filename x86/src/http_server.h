#pragma once

#include <atomic>
#include <exception>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

class Application;

// Puts the Application on the network: the JSON API under /api and the web interface at "/".
class HttpServer {
public:
    static constexpr std::size_t kWorkerThreads = 8;
    // Temporary workers join while idle or slow connections hold the regular ones. Each open
    // event stream holds a worker for its whole life: at most 32 of them (EventStream's limit)
    // leave 96 workers for ordinary requests and keep-alive connections, twelve times the
    // regular pool, so streams never starve the API.
    static constexpr std::size_t kMaxWorkerThreads = 128;
    static constexpr std::size_t kMaxBodyBytes = 1048576;
    static constexpr time_t kReadTimeoutSeconds = 10;
    static constexpr time_t kWriteTimeoutSeconds = 30;

    // Throws std::runtime_error when the web root cannot be served.
    HttpServer(Application& application, std::string host, int port, std::string web_root);

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves until stopped. True when stopped, false when binding or listening failed.
    bool run();
    // Safe from any thread; does nothing unless run() is serving.
    void stop();
    bool isRunning() const { return running_; }

    // Shared by the route groups.
    static void sendJson(httplib::Response& response, const nlohmann::json& document, int status);
    // Empty body -> empty object; anything else strict JSON (throws the library's parse error).
    static nlohmann::json parseJson(const httplib::Request& request);
    // Camera number from the route's single capture group; throws on a missing or bad index.
    static unsigned cameraIndex(const httplib::Request& request);
    // 400 with {"ok": false, "message": the exception's text}.
    static void sendError(httplib::Response& response, std::exception_ptr error);

    // Runs the API route that matches the request's method and path on the calling thread, with
    // the server's error answers; the server's workers run every route through here too.
    // Sets 404 and returns false when no route matches.
    bool dispatch(httplib::Request& request, httplib::Response& response) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        httplib::Server::Handler handler;
    };

    // Routes keep their registration order; the first match of the method wins.
    void addRoute(const char* method, const char* pattern, httplib::Server::Handler handler);
    void registerRoutes();
    void registerStateRoutes();
    void registerCameraRoutes();
    void registerCalibrationRoutes();
    void registerEngineRoutes();
    void registerGameRoutes();
    void mountWebRoot();

    Application& application_;
    std::string host_;
    int port_;
    std::string web_root_;
    httplib::Server server_;
    std::atomic<bool> running_{false};
    // The socket being bound by run(), so its listen queue can be widened.
    int listen_socket_ = -1;
    std::vector<Route> routes_;
};
