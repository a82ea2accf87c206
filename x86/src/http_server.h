#pragma once

#include <atomic>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

class Application;

// Puts the Application on the network: the JSON API under /api and the web interface at "/".
class HttpServer {
public:
    static constexpr std::size_t kWorkerThreads = 8;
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

private:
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
};
