/*
 * Sends real HTTP requests over loopback to a server inside the test process and checks the
 * status, JSON and headers that the 501 game routes answer with, plus the journal in /api/state.
 * The fixture builds a fresh Application on a temporary directory, runs HttpServer on its own
 * thread and waits for /api/health to answer. Requests within a test share one game, so an
 * expected answer depends on the requests before it and their order matters. Teardown goes the
 * other way: the server thread ends before the Application it was built on.
 */
#include "application.h"
#include "http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

using nlohmann::json;

namespace {

// A loopback port the kernel just handed out; the server binds it right after.

struct Reply {
    // Stays 0 when no answer came, so a status check in the calling test fails as well.
    int status = 0;
    json body;
    httplib::Headers headers;
};

class GameRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/tavik_game_routes_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ / "web");
        // Nothing creates this file, so none of the three camera sources can be opened and the
        // game runs without pictures.
        const std::string missing = (root_ / "missing.mp4").string();
        application_ = std::make_unique<Application>(640, 480, 15,
                                                     std::array<std::string, 3>{missing, missing, missing},
                                                     (root_ / "data").string());
        // The port is free when it is picked but not reserved, so another process may bind it
        // first. Each new attempt picks a new port.
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) startServer();
        ASSERT_TRUE(ready_) << "server did not come up";
    }

    // Runs even when an ASSERT in SetUp failed, so it has to cope with a server or Application
    // that was never made.
    void TearDown() override {
        stopServer();
        if (application_) application_->shutdown();
        application_.reset();
        // With an error_code, remove_all reports a failed cleanup here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void startServer() {
        // Ends the previous attempt first: assigning to server_thread_ while it is still joinable
        // would terminate the whole test program.
        stopServer();
        port_ = freeLoopbackPort();
        if (port_ == 0) return;
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, (root_ / "web").string());
        // Must be cleared before the thread starts. A true left from a failed attempt would end
        // the polling at once, and clearing it later could wipe out the new thread's own signal.
        run_done_ = false;
        server_thread_ = std::thread([this] {
            server_->run();
            run_done_ = true;
        });
        // Poll until the server answers, or give up when run() returned (port taken meanwhile).
        for (int i = 0; i < 500 && !run_done_; ++i) {
            // Up to 500 rounds with a 10 ms pause give the server about five seconds, plus the
            // time the requests take. If run() returns early, ready_ stays false and SetUp tries
            // again.
            httplib::Client client("127.0.0.1", port_);
            if (auto result = client.Get("/api/health"); result && result->status == 200) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // stop() makes run() return, join() waits for that, and only then is the server destroyed,
    // because the thread is still inside server_->run() until it ends. Calling this with no
    // server, or twice, does nothing.
    void stopServer() {
        if (server_) server_->stop();
        if (server_thread_.joinable()) server_thread_.join();
        server_.reset();
    }

    Reply post(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Post(path.c_str(), body, "application/json");
        Reply reply;
        if (!result) {
            // ADD_FAILURE records the failure and carries on; the ASSERT macros can't be used here
            // because they return without a value.
            ADD_FAILURE() << "no answer from " << path;
            return reply;
        }
        reply.status = result->status;
        reply.headers = result->headers;
        // Throws when the body is not valid JSON, an empty one included, and the test then fails
        // with that exception.
        reply.body = json::parse(result->body);
        return reply;
    }

    // What "curl -X POST" sends: no Content-Length and no body.
    std::string rawPostWithoutLength(const std::string& path) {
        // Goes through a plain socket because the request has to leave with exactly the headers
        // written here. If a step fails, the answer stays empty and the caller's status line check
        // fails.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        std::string answer;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string request =
                "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                // Reads until the server closes the connection, which "Connection: close" asks
                // for. On a connection kept alive, recv would go on waiting after the full answer.
                ssize_t n = 0;
                while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (fd >= 0) close(fd);
        return answer;
    }

    json state() {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get("/api/state");
        if (!result || result->status != 200) {
            ADD_FAILURE() << "state not readable";
            return json::object();
        }
        return json::parse(result->body);
    }

    // Posts darts that must all be accepted with 200.
    void darts(const std::vector<std::string>& scores) {
        // The ASSERT below leaves this helper but not the test that called it, so the calling test
        // goes on after a refused dart.
        for (const std::string& score : scores) {
            const Reply reply = post("/api/game/dart", json{{"score", score}}.dump());
            ASSERT_EQ(reply.status, 200) << score << ": " << reply.body.dump();
        }
    }

    std::filesystem::path root_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::thread server_thread_;
    // Written by the server thread and read by the polling loop in the test thread, hence atomic.
    // ready_ and port_ stay on the test thread.
    std::atomic<bool> run_done_{false};
    bool ready_ = false;
    int port_ = 0;
};

struct RouteCase {
    const char* path;
    const char* body;
    // Also decides the flag: expectCase wants it true for 200 and false for all other statuses.
    int status;
    const char* flag_key;  // "accepted" for game answers and the start route's own shape error, "ok" for errors
    const char* message;   // exact text, or a prefix when ending in '*'
};

// A header that is missing gives an empty string, so the comparison fails with a readable message.
std::string header(const Reply& reply, const char* name) {
    const auto it = reply.headers.find(name);
    return it == reply.headers.end() ? std::string() : it->second;
}

// Checks one answer in full: status, flag, message, number of keys and headers. After a failed
// ASSERT it returns early, and the loop in the test goes on with the next case.
void expectCase(const RouteCase& c, const Reply& reply) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(reply.status, c.status);
    ASSERT_TRUE(reply.body.is_object());
    // An answer carries one of the two flags, so finding the other one means that the wrong branch
    // of the server replied.
    const std::string other = std::string(c.flag_key) == "ok" ? "accepted" : "ok";
    EXPECT_FALSE(reply.body.contains(other));
    ASSERT_TRUE(reply.body.contains(c.flag_key));
    EXPECT_EQ(reply.body.at(c.flag_key).get<bool>(), c.status == 200);
    const std::string message = reply.body.at("message").get<std::string>();
    const std::string expected = c.message;
    // rfind(prefix, 0) can match at position 0 alone, so this is a "starts with" test.
    // "[json.exception.type_error.302] *" fixes the error number and leaves the library's wording
    // after it open.
    if (!expected.empty() && expected.back() == '*') {
        EXPECT_EQ(message.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
    // Answers from the game have three keys: flag, message and game. The start route's own 400
    // answer uses "accepted" too but has no game, so like the "ok" errors it has two.
    if (std::string(c.flag_key) == "accepted" && c.status != 400) {
        EXPECT_EQ(reply.body.size(), 3u);
        EXPECT_TRUE(reply.body.at("game").is_object());
    } else {
        EXPECT_EQ(reply.body.size(), 2u);
    }
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(reply, "Content-Type"),
              "application/json; charset=utf-8");
}

TEST_F(GameRoutesTest, EdgeCasesInOrder) {
    // The rows are one continuous session. Zero and nine players are refused with 409, while a
    // malformed list gets 400. After the start, T20, t20 and T20 fill the three-dart turn, since
    // the refused "60" between them does not count; S1 is then refused until the board is cleared
    // or a dart undone. Moving or removing a row changes the answers after it.
    const RouteCase cases[] = {
        {"/api/game/dart", R"({"score":"T20"})", 409, "accepted", "Inget aktivt 501-spel"},
        {"/api/game/undo", "", 409, "accepted", "Det finns inget kast att ångra"},
        {"/api/game/board-clear", "", 200, "accepted", "Tavlan är redo för nästa spelare"},
        {"/api/game/reset", "", 200, "accepted", "Spelet nollställdes"},
        {"/api/game/start", R"({"players":"A"})", 400, "accepted", "En lista med spelare krävs"},
        {"/api/game/start", "{}", 400, "accepted", "En lista med spelare krävs"},
        {"/api/game/start", "", 400, "accepted", "En lista med spelare krävs"},
        {"/api/game/start", R"(["A","B"])", 400, "accepted", "En lista med spelare krävs"},
        {"/api/game/start", R"({"players":null})", 400, "accepted", "En lista med spelare krävs"},
        {"/api/game/start", R"({"players":[1]})", 400, "ok", "[json.exception.type_error.302] *"},
        {"/api/game/start", R"({"players":["A",null]})", 400, "ok", "[json.exception.type_error.302] *"},
        {"/api/game/start", "{", 400, "ok", "[json.exception.parse_error.101] *"},
        {"/api/game/start", R"({"players":[]})", 409, "accepted", "Välj mellan 1 och 8 spelare"},
        {"/api/game/start", R"({"players":["1","2","3","4","5","6","7","8","9"]})", 409, "accepted",
         "Välj mellan 1 och 8 spelare"},
        {"/api/game/start", R"({"players":["Anna","Bo"]})", 200, "accepted", "501-spelet har startat"},
        {"/api/game/dart", R"({"score":20})", 400, "ok", "[json.exception.type_error.302] *"},
        {"/api/game/dart", R"({"score":"T20","source":7})", 400, "ok", "[json.exception.type_error.302] *"},
        {"/api/game/dart", "[]", 400, "ok", "[json.exception.type_error.306] *"},
        {"/api/game/dart", "{\"score\":\"T20\"} x", 400, "ok", "[json.exception.parse_error.101] *"},
        {"/api/game/dart", "{}", 409, "accepted", "Ogiltigt kast: "},
        {"/api/game/dart", "", 409, "accepted", "Ogiltigt kast: "},
        {"/api/game/dart", R"({"score":" T21 "})", 409, "accepted", "Ogiltigt kast:  T21 "},
        {"/api/game/dart", R"({"score":"T20"})", 200, "accepted", "T20 registrerad"},
        {"/api/game/dart", R"({"score":"t20","source":"detector"})", 200, "accepted", "T20 registrerad"},
        {"/api/game/dart", R"({"score":"60"})", 409, "accepted", "Ogiltigt kast: 60"},
        {"/api/game/dart", R"({"score":"T20"})", 200, "accepted", "Tur klar – ta bort pilarna"},
        {"/api/game/dart", R"({"score":"S1"})", 409, "accepted", "Ta bort pilarna och bekräfta att tavlan är tom"},
        {"/api/game/undo", "", 200, "accepted", "Senaste kastet ångrades"},
        {"/api/game/reset", "", 200, "accepted", "Spelet nollställdes"},
        {"/api/game/undo", "", 409, "accepted", "Det finns inget kast att ångra"},
    };
    for (const RouteCase& c : cases) {
        expectCase(c, post(c.path, c.body));
    }
    // Shape errors and parse errors never reach the game, so they leave no journal entry.
    const json events = state().at("events");
    ASSERT_GE(events.size(), 2u);
    // The journal has the newest entry first: index 0 is the refused undo that ended the table,
    // index 1 the reset before it. Refused game actions are thus logged too.
    EXPECT_EQ(events.at(0).at("message"), "Det finns inget kast att ångra");
    EXPECT_EQ(events.at(1).at("message"), "Spelet nollställdes");
}

TEST_F(GameRoutesTest, ManualDartDocumentAndJournal) {
    ASSERT_EQ(post("/api/game/start", R"({"players":["Anna","Bo"]})").status, 200);
    Reply reply = post("/api/game/dart", R"({"score":"T20"})");
    ASSERT_EQ(reply.status, 200);
    // game and dart refer into reply.body, so they may be used only until reply is assigned again
    // further down.
    const json& game = reply.body.at("game");
    EXPECT_EQ(game.at("status"), "playing");
    const json& dart = game.at("current_turn").at("darts").at(0);
    // The request named no source, and "manual" is filled in for it.
    EXPECT_EQ(dart.at("source"), "manual");
    EXPECT_EQ(dart.at("notation"), "T20");
    // 501 - 60 = 441; the score drops with the dart, before the turn is over.
    EXPECT_EQ(game.at("players").at(0).at("score"), 441);

    reply = post("/api/game/dart", R"({"score":"x","source":"pekskärm"})");
    ASSERT_EQ(reply.status, 409);
    json document = state();
    // A refused dart still answers with the current game, the same one that /api/state shows.
    EXPECT_EQ(document.at("game"), reply.body.at("game"));
    const json& entry = document.at("events").at(0);
    EXPECT_EQ(entry.at("type"), "dart");
    EXPECT_EQ(entry.at("message"), "Ogiltigt kast: x");
    // Compared as JSON values, so key order plays no part. The refused score and the source come
    // back exactly as sent, with the non-ASCII letter intact.
    EXPECT_EQ(entry.at("details"), json::parse(R"({"accepted":false,"score":"x","source":"pekskärm"})"));
    const json& accepted = document.at("events").at(1);
    EXPECT_EQ(accepted.at("type"), "dart");
    EXPECT_EQ(accepted.at("message"), "T20 registrerad");
    EXPECT_EQ(accepted.at("details"), json::parse(R"({"accepted":true,"score":"T20","source":"manual"})"));
    const json& started = document.at("events").at(2);
    EXPECT_EQ(started.at("type"), "game");
    EXPECT_EQ(started.at("message"), "501-spelet har startat");
    EXPECT_FALSE(started.contains("details"));

    ASSERT_EQ(post("/api/game/board-clear", "").status, 200);
    document = state();
    EXPECT_EQ(document.at("events").at(0).at("type"), "game");
    EXPECT_EQ(document.at("events").at(0).at("message"), "Tavlan är redo för nästa spelare");
}

TEST_F(GameRoutesTest, PostWithoutContentLengthIsAnEmptyBody) {
    struct Case {
        const char* path;
        const char* status_line;
        const char* message;
    };
    // No game is started here: start is refused for its empty body, so the dart after it still
    // finds no active game.
    const Case cases[] = {
        {"/api/game/board-clear", "HTTP/1.1 200", "Tavlan är redo för nästa spelare"},
        {"/api/game/undo", "HTTP/1.1 409", "Det finns inget kast att ångra"},
        {"/api/game/start", "HTTP/1.1 400", "En lista med spelare krävs"},
        {"/api/game/dart", "HTTP/1.1 409", "Inget aktivt 501-spel"},
        {"/api/game/reset", "HTTP/1.1 200", "Spelet nollställdes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string answer = rawPostWithoutLength(c.path);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
    }
}

TEST_F(GameRoutesTest, LongUtf8NameStaysValid) {
    std::string name;
    for (int i = 0; i < 17; ++i) name += "Å";  // 34 bytes
    // The inner braces become a JSON array because they hold plain strings; the outer pair, led by
    // a string key, becomes an object.
    const Reply reply = post("/api/game/start", json{{"players", {name, "  "}}}.dump());
    ASSERT_EQ(reply.status, 200);
    std::string expected;
    for (int i = 0; i < 16; ++i) expected += "Å";
    // 17 letters of two bytes each come back as 16 letters, 32 bytes. A cut in the middle of a
    // letter would be invalid UTF-8, which json::parse in post() rejects.
    EXPECT_EQ(reply.body.at("game").at("players").at(0).at("name"), expected);
    // A name of nothing but spaces is replaced by one made from the player's place in the list,
    // counted from 1.
    EXPECT_EQ(reply.body.at("game").at("players").at(1).at("name"), "Spelare 2");
    EXPECT_EQ(state().at("game").at("players").at(0).at("name"), expected);
}

TEST_F(GameRoutesTest, ScriptedGameWithBustUndoAndCheckout) {
    ASSERT_EQ(post("/api/game/start", R"({"players":["Anna","Bo"]})").status, 200);
    // 501 - 3 × 60 = 321. Each full turn needs a board-clear before the next player's darts are
    // accepted.
    darts({"T20", "T20", "T20"});  // Anna 321
    ASSERT_EQ(post("/api/game/board-clear", "").status, 200);
    darts({"S1", "S1", "S1"});  // Bo 498
    ASSERT_EQ(post("/api/game/board-clear", "").status, 200);
    darts({"T20", "T20", "T20"});  // Anna 141
    ASSERT_EQ(post("/api/game/board-clear", "").status, 200);
    darts({"S1", "S1", "S1"});  // Bo 495
    ASSERT_EQ(post("/api/game/board-clear", "").status, 200);
    // 141 - 60 - 57 = 24, with one dart left in the turn.
    darts({"T20", "T19"});  // Anna 24

    Reply reply = post("/api/game/dart", R"({"score":"T20"})");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.at("message"), "Bust – turens poäng återställdes");
    // A copy and not a reference, so it stays valid when reply is assigned again.
    json game = reply.body.at("game");
    // T20 takes 60 from 24, which is a bust: the score returns to 141, where the turn began, and
    // not to 24. The turn passes to Bo at once, although the board still has to be cleared.
    EXPECT_EQ(game.at("players").at(0).at("score"), 141);
    EXPECT_EQ(game.at("active_player"), 1);
    EXPECT_EQ(game.at("awaiting_clear"), true);
    EXPECT_EQ(game.at("history").at(0).at("outcome"), "bust");
    EXPECT_EQ(game.at("history").at(0).at("darts").at(2).at("bust"), true);

    reply = post("/api/game/dart", R"({"score":"S5"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body.at("message"), "Ta bort pilarna och bekräfta att tavlan är tom");

    reply = post("/api/game/undo", "");
    ASSERT_EQ(reply.status, 200);
    game = reply.body.at("game");
    // Undo takes back the busting dart alone. The two darts before it count again, so Anna is on
    // 24 with the turn still hers.
    EXPECT_EQ(game.at("players").at(0).at("score"), 24);
    EXPECT_EQ(game.at("active_player"), 0);
    EXPECT_EQ(game.at("awaiting_clear"), false);
    EXPECT_EQ(game.at("current_turn").at("darts").size(), 2u);

    // D12 is worth 24 and brings the score to exactly 0 on a double.
    reply = post("/api/game/dart", R"({"score":"D12"})");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.at("message"), "Anna vann med D12");
    game = reply.body.at("game");
    EXPECT_EQ(game.at("status"), "finished");
    EXPECT_EQ(game.at("winner"), 0);
    EXPECT_EQ(game.at("history").at(0).at("outcome"), "checkout");
    EXPECT_EQ(game.at("history").at(0).at("end_score"), 0);
    EXPECT_EQ(state().at("game"), game);

    reply = post("/api/game/dart", R"({"score":"S5"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body.at("message"), "Inget aktivt 501-spel");

    // Undo also reopens a finished game; winner goes back to -1, which stands for no winner.
    reply = post("/api/game/undo", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.at("game").at("status"), "playing");
    EXPECT_EQ(reply.body.at("game").at("winner"), -1);

    reply = post("/api/game/reset", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.at("game").at("status"), "idle");
    EXPECT_EQ(reply.body.at("game").at("players"), json::array());
}

}  // namespace
