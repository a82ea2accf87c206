/*
 * Checks that HttpServer::dispatch can answer a request object directly, with no socket, and that
 * requests over loopback get matching answers. The fixture builds a directory tree, an Application
 * on its data path and an HttpServer on top of that Application. The in-process tests fill in an
 * httplib::Request by hand and read the return value and the Response. The network test runs the
 * server on its own thread, which has to be stopped and joined before the fixture is torn down.
 */
#include "http_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application.h"

#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class HttpDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process id plus test name gives tests running side by side separate trees; remove_all
        // then clears what an earlier run with the same id may have left.
        root_ = fs::temp_directory_path() / ("tavik_dispatch_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
        // The web root must exist before the HttpServer is constructed, because its constructor
        // throws on a missing directory.
        fs::create_directories(root_ / "web");
        application_ = std::make_unique<Application>(320, 240, 15, std::array<std::string, 3>{},
                                                     (root_ / "data").string());
        port_ = freeLoopbackPort();
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, (root_ / "web").string());
    }

    void TearDown() override {
        // The server was constructed on *application_, so it goes first; the directories go last,
        // when neither object exists.
        server_.reset();
        application_.reset();
        fs::remove_all(root_);
    }

    // The request as a worker sees it after reading the request line.
    static httplib::Request request(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
        httplib::Request r;
        r.method = method;
        r.path = path;
        r.body = body;
        return r;
    }

    fs::path root_;
    int port_ = 0;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
};

struct DispatchCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // Expected return value of dispatch: true once a route matches, even if its handler refuses
    // the request with 400 or 409.
    bool routed;
    int status;
    const char* message;  // nullptr: not checked
};

TEST_F(HttpDispatchTest, RoutesInProcessWithTheServersAnswers) {
    // Index 3 is the first beyond the three cameras. 99999999999 matches the route's digits but
    // exceeds the int maximum 2147483647, so std::stoi throws and its text becomes the message.
    const DispatchCase cases[] = {
        {"health", "GET", "/api/health", "", true, 200, nullptr},
        {"head like get", "HEAD", "/api/health", "", true, 200, nullptr},
        {"unknown path", "GET", "/api/nothing", "", false, 404, nullptr},
        {"wrong method", "POST", "/api/health", "", false, 404, nullptr},
        {"partial path", "GET", "/api/health/x", "", false, 404, nullptr},
        {"camera 3", "PUT", "/api/cameras/3/view", "", true, 400, "Ogiltigt kameraindex"},
        {"camera too large", "GET", "/api/cameras/99999999999/snapshot.jpg", "", true, 400, "stoi"},
        {"players not a list", "POST", "/api/game/start", R"({"players":"A"})", true, 400,
         "En lista med spelare krävs"},
        {"dart without game", "POST", "/api/game/dart", R"({"score":"T20"})", true, 409,
         "Inget aktivt 501-spel"},
        {"three sources needed", "PUT", "/api/cameras", R"({"sources":["a"]})", true, 400,
         "Exakt tre kamerakällor krävs"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Request r = request(c.method, c.path, c.body);
        httplib::Response response;
        EXPECT_EQ(server_->dispatch(r, response), c.routed);
        EXPECT_EQ(response.status, c.status);
        if (c.message != nullptr) {
            EXPECT_EQ(json::parse(response.body).at("message"), c.message);
        }
    }
}

TEST_F(HttpDispatchTest, HandlerErrorsBecomeTheJsonErrorAnswer) {
    // The unterminated object makes the JSON parser throw inside the handler; dispatch must still
    // return true with a finished answer instead of letting the exception out.
    httplib::Request r = request("POST", "/api/game/start", "{");
    httplib::Response response;
    ASSERT_TRUE(server_->dispatch(r, response));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");
    const json body = json::parse(response.body);
    EXPECT_EQ(body.at("ok"), false);
    EXPECT_NE(body.at("message").get<std::string>().find("parse_error"), std::string::npos);
}

TEST_F(HttpDispatchTest, NetworkRequestsTakeTheSameRoutes) {
    // Fatal checks belong before the thread starts or after it is joined: an early return with a
    // joinable std::thread calls std::terminate.
    ASSERT_NE(port_, 0);
    std::thread serving([this] { server_->run(); });
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    // Polls until the server answers, sleeping 5 s in total at most (500 times 10 ms). Running out
    // of attempts is not reported here; the checks on the results below catch it.
    for (int attempt = 0; attempt < 500 && !client.Get("/api/health"); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const auto state = client.Get("/api/state");
    const auto missing = client.Get("/api/nothing");
    const auto wrong_method = client.Get("/api/game/start");
    const auto camera = client.Put("/api/cameras/7/view", "", "application/json");
    // All answers are collected before stopping, and asserted on only after the join.
    server_->stop();
    serving.join();

    ASSERT_TRUE(state && missing && wrong_method && camera);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(wrong_method->status, 404);
    EXPECT_EQ(camera->status, 400);
    EXPECT_EQ(json::parse(camera->body).at("message"), "Ogiltigt kameraindex");
}

}  // namespace
