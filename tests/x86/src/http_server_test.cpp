/*
 * Tests HttpServer over real loopback connections, and its static helpers on hand-made requests
 * and responses. The fixture creates a small web root and an Application; a test then calls
 * startServer, which runs the blocking run() on a second thread and polls the health route until
 * it answers. Requests go through httplib clients, or through a raw socket where the exact bytes
 * or an unfinished request matter. Shutdown has a fixed order: stop, join, destroy the server,
 * then the Application, then the directory.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application.h"

#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared byte for byte, so a new field, another key order or added white space in the health
// answer fails the tests.
const char* const kHealthBody = R"({"platform":"linux-x86_64","service":"Tavik x86","status":"ok"})";
const char* const kCsp =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'";


// Result is checked first because it holds no response after a transport error, and the lines
// below dereference it.
void expectDefaultHeaders(const httplib::Result& result) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"), kCsp);
}

void expectJsonHeaders(const httplib::Result& result) {
    expectDefaultHeaders(result);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
}

// Raw request on a fresh connection; returns everything the server sent until it closed
// (requests carry "Connection: close").
std::string rawExchange(int port, const std::string& request) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connection yields an empty string, which no status line check can match.
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return {};
    }
    // The server may close before it has taken the whole request; without MSG_NOSIGNAL the
    // resulting SIGPIPE would kill the test process.
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // recv gives 0 when the peer closes and a negative value on error. Both end the loop, and
    // whatever arrived before is kept.
    ssize_t n;
    while ((n = recv(sock, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    close(sock);
    return answer;
}

// SetUp does not start the server, so tests can also construct it themselves, call stop before
// run, or never have one.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = fs::temp_directory_path() /
                ("tavik_http_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "web" / "sub");
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before a server can read them.
        std::ofstream(root_ / "web" / "index.html") << "<p>Tavik</p>";
        std::ofstream(root_ / "web" / "app.js") << "export {};";
        std::ofstream(root_ / "web" / "sub" / "index.html") << "<p>under</p>";
        application_ = std::make_unique<Application>(320, 240, 15, std::array<std::string, 3>{},
                                                     (root_ / "data").string());
    }

    void TearDown() override {
        stopServer();
        application_.reset();
        fs::remove_all(root_);
    }

    // port_ and server_ are set before the thread starts, since the thread uses server_ and the
    // polling uses port_. run_result_ is written by that thread and may be read only after joining
    // it.
    void startServer() {
        port_ = freeLoopbackPort();
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_,
                                               (root_ / "web").string());
        thread_ = std::thread([this] { run_result_ = server_->run(); });
        waitUntilServing();
    }

    // Any HTTP answer counts as serving, whatever its status. The sleeps add up to 5 s before the
    // test is marked as failed; FAIL leaves only this method, not the calling test.
    void waitUntilServing() {
        httplib::Client client("127.0.0.1", port_);
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (client.Get("/api/health")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "server did not start";
    }

    // Stop makes run() return, the join waits for that, and only then may the object the thread is
    // using be destroyed. The null and joinable checks let TearDown call this again after a test
    // that already stopped or joined.
    void stopServer() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }

    // Each call makes a new client, so successive client() requests do not share a connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        return c;
    }

    fs::path root_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    bool run_result_ = false;
    int port_ = 0;
};

TEST_F(HttpServerTest, HealthBodyIsExact) {
    startServer();
    const auto result = client().Get("/api/health");
    expectJsonHeaders(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, kHealthBody);
}

TEST_F(HttpServerTest, StateIsTheApplicationDocument) {
    startServer();
    // Goes straight to the Application while the server is running, which shows that the state
    // route reads the live object. The newest event is expected at the front of the list.
    application_->addEvent("game", "Hälsning från testet");
    const auto result = client().Get("/api/state");
    expectJsonHeaders(result);
    EXPECT_EQ(result->status, 200);
    const json state = json::parse(result->body);
    EXPECT_EQ(state["service"], "Tavik x86");
    EXPECT_EQ(state["events"].front()["message"], "Hälsning från testet");
    // UTF-8 goes out as bytes, not \u escapes, with compact separators.
    EXPECT_NE(result->body.find("\"message\":\"Hälsning från testet\""), std::string::npos);
}

TEST_F(HttpServerTest, UnknownApiPathIsPlain404WithDefaultHeaders) {
    startServer();
    for (const char* path : {"/api/nothing", "/api/health/x", "/missing.html"}) {
        SCOPED_TRACE(path);
        const auto result = client().Get(path);
        expectDefaultHeaders(result);
        EXPECT_EQ(result->status, 404);
        // JSON answers carry Cache-Control: no-store; its absence tells this plain 404 apart from
        // them.
        EXPECT_FALSE(result->has_header("Cache-Control"));
    }
    // A method the route does not have.
    const auto result = client().Post("/api/health", "", "application/json");
    expectDefaultHeaders(result);
    EXPECT_EQ(result->status, 404);
}

TEST_F(HttpServerTest, StaticFilesFromWebRoot) {
    startServer();
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // Paths ending in a slash are answered with the index.html of that directory, at the root and
    // below it.
    const Case cases[] = {
        {"/", "<p>Tavik</p>", "text/html"},
        {"/index.html", "<p>Tavik</p>", "text/html"},
        {"/app.js", "export {};", "text/javascript"},
        {"/sub/", "<p>under</p>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = client().Get(c.path);
        expectDefaultHeaders(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
    }
    // Nothing outside the web root.
    const auto result = client().Get("/../data/config.json");
    // The data directory is a sibling of web under root_, so this path climbs out of the web root.
    // The exact refusal is left open; only 200 is ruled out.
    ASSERT_TRUE(result);
    EXPECT_NE(result->status, 200);
}

TEST_F(HttpServerTest, MalformedJsonIs400WithLibraryText) {
    startServer();
    // The expected text is taken from the linked JSON library itself, so a change in its wording
    // does not break the comparison.
    std::string expected;
    try {
        const json ignored = json::parse("{");
    } catch (const json::parse_error& e) {
        expected = e.what();
    }
    // Still empty would mean that the parser accepted the unterminated object and nothing was
    // thrown.
    ASSERT_FALSE(expected.empty());

    const auto result = client().Post("/api/game/dart", "{", "application/json");
    expectJsonHeaders(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(json::parse(result->body), (json{{"ok", false}, {"message", expected}}));
}

TEST_F(HttpServerTest, ParseErrorQuotingInvalidUtf8StillAnswers400) {
    startServer();
    // The byte 0xFF never occurs in valid UTF-8. The parser's error text quotes the input it
    // stopped at, and sendJson throws type_error on invalid UTF-8, so the error path has to cope
    // with a message it cannot serialise as it stands.
    const auto result = client().Post("/api/game/dart", "{\"score\":\"\xff\"}", "application/json");
    expectJsonHeaders(result);
    EXPECT_EQ(result->status, 400);
    const json body = json::parse(result->body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_NE(body["message"].get<std::string>().find("parse error"), std::string::npos);
    // And the server is still there.
    EXPECT_EQ(client().Get("/api/health")->body, kHealthBody);
}

TEST_F(HttpServerTest, BodyLimitIsOneMebibyte) {
    startServer();
    // "{}" padded with white space: valid JSON of exactly the given size.
    std::string body = "{}";
    // A body of exactly the limit must get past both the size check (413) and the parser (400).
    // Which other status the dart route gives is not tested here.
    body.resize(HttpServer::kMaxBodyBytes, ' ');
    const auto accepted = client().Post("/api/game/dart", body, "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_NE(accepted->status, 413);
    EXPECT_NE(accepted->status, 400);

    body.push_back(' ');
    // The length is written by hand and must stay one above the limit: 1024 * 1024 + 1 = 1048577.
    // Change it together with kMaxBodyBytes.
    const std::string answer = rawExchange(
        port_, "POST /api/game/dart HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Connection: close\r\nContent-Length: 1048577\r\n\r\n" + body);
    // rfind with position 0 can match only at the start, so this is a prefix test on the status
    // line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    for (const char* header : {"X-Content-Type-Options: nosniff", "X-Frame-Options: SAMEORIGIN",
                               "Referrer-Policy: same-origin"}) {
        EXPECT_NE(answer.find(header), std::string::npos) << header;
    }
    EXPECT_NE(answer.find(std::string("Content-Security-Policy: ") + kCsp), std::string::npos);
}

TEST_F(HttpServerTest, StopBeforeRunAndTwiceHasNoEffect) {
    port_ = freeLoopbackPort();
    server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_,
                                           (root_ / "web").string());
    // A stop before run must not be remembered: the run() started below still has to serve.
    server_->stop();
    server_->stop();
    EXPECT_FALSE(server_->isRunning());
    thread_ = std::thread([this] { run_result_ = server_->run(); });
    waitUntilServing();
    EXPECT_TRUE(server_->isRunning());
    EXPECT_EQ(client().Get("/api/health")->status, 200);
    server_->stop();
    server_->stop();
    // Joined directly rather than through stopServer, so that server_ survives for the checks
    // below. TearDown then finds the thread no longer joinable and skips the join.
    thread_.join();
    EXPECT_TRUE(run_result_);
    EXPECT_FALSE(server_->isRunning());
    server_->stop();
}

TEST_F(HttpServerTest, StopEndsIdleKeepAliveAndUnfinishedRequests) {
    startServer();
    // One idle keep-alive connection and one request whose body never arrives.
    httplib::Client keep_alive("127.0.0.1", port_);
    keep_alive.set_keep_alive(true);
    ASSERT_EQ(keep_alive.Get("/api/health")->status, 200);
    // Announces 100 body bytes but sends one, leaving the server waiting for the rest. rawExchange
    // returns only once the server ends the connection.
    std::thread partial([this] {
        rawExchange(port_, "POST /api/game/dart HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    });
    // Gives the partial request time to reach the server, so that stop meets it in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Joins the serving thread, so the test gets past this line only if run() returns although one
    // client is idle and the other unfinished.
    stopServer();
    partial.join();
    EXPECT_TRUE(run_result_);
}

TEST_F(HttpServerTest, BusyPortMakesRunReturnFalse) {
    startServer();
    // Constructing a server on a taken port succeeds; the conflict shows up only as the return
    // value of run(), and the first server must keep answering.
    HttpServer second(*application_, "127.0.0.1", port_, (root_ / "web").string());
    EXPECT_FALSE(second.run());
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(client().Get("/api/health")->status, 200);
}

TEST_F(HttpServerTest, MissingWebRootThrows) {
    struct Case {
        const char* name;
        std::string web_root;
    };
    fs::create_directories(root_);
    std::ofstream(root_ / "plain-file") << "x";
    // A path that exists but is no directory is refused with the same text as one that does not
    // exist.
    const Case cases[] = {
        {"missing", (root_ / "nowhere").string()},
        {"regular file", (root_ / "plain-file").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            HttpServer server(*application_, "127.0.0.1", freeLoopbackPort(), c.web_root);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Webbkatalogen finns inte: " + c.web_root);
        }
    }
}

TEST(HttpServerHelpers, SendJsonIsCompactSortedUtf8) {
    httplib::Response response;
    // Keys go in as ö, b, a and come out as a, b, ö: the order is by bytes, and ö starts with 0xC3
    // in UTF-8, after the ASCII letters.
    HttpServer::sendJson(response, json{{"ö", "å"}, {"b", {1, 2}}, {"a", nullptr}}, 409);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, "{\"a\":null,\"b\":[1,2],\"ö\":\"å\"}");
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");

    httplib::Response bad;
    // A lone 0xFF cannot be serialised; the exception reaches the caller instead of the byte being
    // replaced.
    EXPECT_THROW(HttpServer::sendJson(bad, json{{"m", "\xff"}}, 200), json::type_error);
}

TEST(HttpServerHelpers, ParseJson) {
    struct Case {
        const char* name;
        std::string body;
        bool fails;
        json value;
    };
    // Only a body of zero length stands for an empty object. A single space is handed to the
    // parser and fails, as do comments and text after the value.
    const Case cases[] = {
        {"empty body is an empty object", "", false, json::object()},
        {"object", "{\"a\":1}", false, json{{"a", 1}}},
        {"array", " [1] ", false, json::array({1})},
        {"unterminated", "{", true, nullptr},
        {"trailing text", "{} x", true, nullptr},
        {"comment", "/* c */ {}", true, nullptr},
        {"white space only", " ", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Request request;
        request.body = c.body;
        if (c.fails) {
            EXPECT_THROW(HttpServer::parseJson(request), json::parse_error);
        } else {
            EXPECT_EQ(HttpServer::parseJson(request), c.value);
        }
    }
}

TEST(HttpServerHelpers, CameraIndex) {
    struct Case {
        std::string path;
        int index;  // -1: error
        const char* error;
    };
    // Leading zeros are read as decimal, so 002 gives 2. The last two cases both match the route
    // and fail later: 3 in the range check, 99999999999 in std::stoi because it does not fit an
    // int.
    const Case cases[] = {
        {"/api/cameras/0/view", 0, ""},
        {"/api/cameras/2/view", 2, ""},
        {"/api/cameras/002/view", 2, ""},
        {"/api/cameras/3/view", -1, "Ogiltigt kameraindex"},
        {"/api/cameras/99999999999/view", -1, "stoi"},
    };
    const std::regex route(R"(/api/cameras/(\d+)/view)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        httplib::Request request;
        request.path = c.path;
        // Fills request.matches as routing would. The matches hold iterators into request.path, so
        // the path must stay alive and unchanged until cameraIndex has read them.
        ASSERT_TRUE(std::regex_match(request.path, request.matches, route));
        if (c.index >= 0) {
            EXPECT_EQ(HttpServer::cameraIndex(request), static_cast<unsigned>(c.index));
        } else {
            try {
                HttpServer::cameraIndex(request);
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    httplib::Request without_group;
    without_group.path = "/api/cameras";
    // This pattern has no capture group, so matches holds only the whole path and there is no
    // index to read. That must give its own error rather than a number.
    ASSERT_TRUE(std::regex_match(without_group.path, without_group.matches, std::regex("/api/cameras")));
    try {
        HttpServer::cameraIndex(without_group);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Kameraindex saknas");
    }
}

}  // namespace
