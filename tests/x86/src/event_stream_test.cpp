/*
 * Exercises a server-sent event stream at three levels: the fan-out object on its own, the
 * /api/events route on a real HTTP server inside the test process, and the whole service in a
 * child process that is ended by SIGTERM. For the route, a reader thread per stream collects
 * chunks, cuts them into events and stores them under a mutex, while the test thread waits for a
 * condition on what has arrived. The fixture builds the application first and the server on top of
 * it, and takes them down in reverse. Changes are made through HTTP requests or directly on the
 * application, then compared with what the streams and the state document show.
 */
#include "event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "application.h"
#include "http_server.h"

#include "support/loopback.h"
#include "support/service_child.h"
#include "x86/src/camera_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using service_child::waitFor;

// ---- the fan-out on its own ----

EventStream::Source fixedSource() {
    // Both callbacks give constant answers, so the text these tests expect comes from subscribe
    // and publish and not from a changing source.
    return {[] { return std::uint64_t{1}; }, [] { return std::string("{}"); }};
}

// Everything a client has been given so far, without waiting for more.
std::string drain(EventStream::Client& client) {
    // One take is enough to empty the client: the tests compare its result with several published
    // texts joined together. Any outcome other than Text leaves the result empty.
    std::string all;
    std::string text;
    // A first take never blocks here: the callers pushed text or ended the stream first.
    if (client.take(text) == EventStream::Client::Take::Text) all += text;
    return all;
}

// Publishing happens before anyone takes, so the texts must queue up per client. The opening text
// given to subscribe comes ahead of them, which gives "start;0;1;2;3;4;" for each of the three.
TEST(EventStreamFanOut, EveryClientGetsEveryTextInOrder) {
    EventStream stream(fixedSource());
    std::vector<EventStream::Client*> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(stream.subscribe("start;", -1));
    for (int i = 0; i < 5; ++i) stream.publish(std::to_string(i) + ";");
    for (EventStream::Client* client : clients) EXPECT_EQ(drain(*client), "start;0;1;2;3;4;");
    for (EventStream::Client* client : clients) stream.unsubscribe(client);
    // The stream owns the bookkeeping of its clients, so each successful subscribe in these tests
    // is paired with one unsubscribe, after which the pointer is not used again.
    EXPECT_EQ(stream.clients(), 0u);
}

// With a limit of 2, a third subscribe must return null and not disturb the first two. Callers
// therefore have to check the pointer before using it.
TEST(EventStreamFanOut, LimitOfOpenStreams) {
    EventStream::Settings settings;
    settings.max_clients = 2;
    EventStream stream(fixedSource(), settings);
    EventStream::Client* a = stream.subscribe("", -1);
    EventStream::Client* b = stream.subscribe("", -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stream.subscribe("", -1), nullptr);
    // A closed stream frees its place.
    stream.unsubscribe(a);
    EventStream::Client* c = stream.subscribe("", -1);
    EXPECT_NE(c, nullptr);
    stream.unsubscribe(b);
    stream.unsubscribe(c);
}

// The buffer holds 100 bytes and each text has 40. A client that never takes would have 80 bytes
// after two texts and 120 after the third, so it cannot hold all 400. The other client is emptied
// after each publish and never has more than 40 waiting.
TEST(EventStreamFanOut, FullBufferDropsOnlyThatClient) {
    EventStream::Settings settings;
    settings.buffer_bytes = 100;
    EventStream stream(fixedSource(), settings);
    EventStream::Client* reader = stream.subscribe("", -1);
    EventStream::Client* stalled = stream.subscribe("", -1);
    const std::string text(40, 'x');
    std::string received;
    for (int i = 0; i < 10; ++i) {
        stream.publish(text);
        // The reader keeps up; the stalled one never takes anything.
        received += drain(*reader);
    }
    // 10 texts of 40 bytes make 400, so the reader lost nothing although the other client
    // overflowed.
    EXPECT_EQ(received.size(), 10 * text.size());
    std::string ignored;
    // A dropped client still exists and reports Dropped from take; it has to be unsubscribed like
    // the others.
    EXPECT_EQ(stalled->take(ignored), EventStream::Client::Take::Dropped);
    stream.unsubscribe(reader);
    stream.unsubscribe(stalled);
}

TEST(EventStreamFanOut, CloseEndsWaitingClientsAndRefusesNewOnes) {
    EventStream stream(fixedSource());
    EventStream::Client* client = stream.subscribe("", -1);
    std::atomic<int> outcome{-1};
    // The thread may reach take before or after close runs, and both orders must end with Ended.
    // The client is unsubscribed on this thread because this is where it is last used.
    std::thread waiter([&] {
        std::string text;
        outcome = static_cast<int>(client->take(text));
        stream.unsubscribe(client);
    });
    stream.close();
    // Joining before the outcome is read makes sure take has returned; a close that failed to wake
    // the waiter would hang here.
    waiter.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(EventStream::Client::Take::Ended));
    EXPECT_EQ(stream.subscribe("", -1), nullptr);
}

// An empty id leaves the id line out altogether instead of sending an empty one. The blank line at
// the end is what closes an event in this format, and the reader below splits on it.
TEST(EventStreamFanOut, FormatOfAnEvent) {
    EXPECT_EQ(EventStream::format("journal", "7", "{\"a\":1}"), "event: journal\nid: 7\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(EventStream::format("state", "", "{}"), "event: state\ndata: {}\n\n");
}

// ---- the route, on a real server ----

struct Event {
    // One parsed event. A field whose line was absent stays empty, so a state event sent without
    // an id has an empty id here.
    std::string name;
    std::string id;
    std::string data;
};

// A streaming client on a thread of its own; parses the events as they come.
class SseReader {
public:
    SseReader(int port, const std::string& last_event_id = "") : client_("127.0.0.1", port) {
        // The limit applies to silence between reads, so a stream may be quiet for up to two
        // minutes before the client gives up.
        client_.set_read_timeout(120, 0);
        // As browsers send it; a compressed stream would hold events back.
        httplib::Headers headers = {{"Accept-Encoding", "gzip, deflate"}};
        // Without an id the header is left out, which is how a client that connects for the first
        // time looks to the server.
        if (!last_event_id.empty()) headers.emplace("Last-Event-ID", last_event_id);
        // The headers are copied into the lambda because the local variable is gone once the
        // constructor returns. The thread starts in the constructor body, when the members it uses
        // have been initialised.
        thread_ = std::thread([this, headers] {
            // Get blocks for as long as the stream is open. The first callback runs when the
            // headers are in, the second for each piece of the body, and returning true from
            // either keeps the transfer going.
            const auto result = client_.Get(
                "/api/events", headers,
                [this](const httplib::Response& response) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    status_ = response.status;
                    content_type_ = response.get_header_value("Content-Type");
                    changed_.notify_all();
                    return true;
                },
                [this](const char* data, std::size_t length) {
                    add(std::string(data, length));
                    return true;
                });
            std::lock_guard<std::mutex> lock(mutex_);
            // The status is normally stored by the header callback; this covers a finished request
            // in which that callback left it at 0. A failed connection keeps the 0.
            if (result && status_ == 0) status_ = result->status;
            // Set for a normal end, an abort and a failed connection alike, so a waiting test can
            // tell that no more events will come.
            ended_ = true;
            changed_.notify_all();
        });
    }

    // The thread uses the members, so it has to be joined before they are destroyed.
    ~SseReader() { stop(); }

    void stop() {
        // Stopping the client breaks off the blocking Get, and only then can the join finish. A
        // second call, as from the destructor after an explicit stop, finds nothing left to join.
        client_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Waits (with a limit against hangs) until the condition holds on the events so far.
    bool waitUntil(const std::function<bool(const std::vector<Event>&, bool ended)>& condition, int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition runs with the mutex held, so it must work on the arguments it is given:
        // calling journal(), status() or contentType() from inside it would lock the same mutex
        // twice. On a timeout the result is the condition's last value.
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return condition(events_, ended_); });
    }

    // Returns a copy, so the test can walk through the entries while the thread goes on adding
    // events.
    std::vector<Event> journal() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> entries;
        for (const Event& event : events_) {
            if (event.name == "journal") entries.push_back(event);
        }
        return entries;
    }

    int status() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    std::string contentType() {
        std::lock_guard<std::mutex> lock(mutex_);
        return content_type_;
    }

private:
    void add(const std::string& chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Network chunks can end anywhere, so text waits here until its blank line arrives. If
        // "event: st" comes first and "ate" with the rest later, the first call stores no event
        // and the second stores one named "state".
        pending_ += chunk;
        std::size_t end;
        while ((end = pending_.find("\n\n")) != std::string::npos) {
            const std::string block = pending_.substr(0, end);
            // The two extra characters are the separator itself; left in place, they would be
            // found again at once as an empty block.
            pending_.erase(0, end + 2);
            Event event;
            std::size_t start = 0;
            // For the block "id: 7" of 5 characters, no newline is found, the line ends at 5 and
            // the next start is 6, which ends the loop. A start equal to the size is still allowed
            // and only yields an empty line.
            while (start <= block.size()) {
                std::size_t stop = block.find('\n', start);
                if (stop == std::string::npos) stop = block.size();
                const std::string line = block.substr(start, stop - start);
                // rfind with position 0 tests whether the line begins with the prefix. The offsets
                // 7, 4 and 6 are the lengths of the three prefixes, including the space after the
                // colon.
                if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
                if (line.rfind("id: ", 0) == 0) event.id = line.substr(4);
                if (line.rfind("data: ", 0) == 0) event.data = line.substr(6);
                start = stop + 1;
            }
            // Comment blocks (keep-alive) have no event name.
            if (!event.name.empty()) events_.push_back(event);
        }
        // Notified once per chunk, after all its complete events are stored, so a waiter sees them
        // together.
        changed_.notify_all();
    }

    httplib::Client client_;
    std::thread thread_;
    // Guards every field below.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::vector<Event> events_;
    int status_ = 0;
    std::string content_type_;
    bool ended_ = false;
};

// Takes the event list as an argument so that it can be used inside a waitUntil condition, where
// the reader's own journal() would lock the mutex again.
std::size_t journalCount(const std::vector<Event>& events) {
    std::size_t count = 0;
    for (const Event& event : events) count += event.name == "journal";
    return count;
}

// Gives each test a fresh application with its own data directory and a server on a free loopback
// port. Tests reach it over HTTP through client(), or call application_ directly where many
// entries are needed.
class EventRoute : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id and the test name keep directories apart when test processes run side by
        // side, and what an earlier run left under the same name is removed first.
        root_ = fs::temp_directory_path() / ("tavik_events_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "web");
        std::ofstream(root_ / "web" / "index.html") << "<p>Tavik</p>";
        application_ = std::make_unique<Application>(320, 240, 15, sources(), (root_ / "data").string());
        port_ = freeLoopbackPort();
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, (root_ / "web").string());
        thread_ = std::thread([this] { server_->run(); });
        // The server starts on another thread, so the fixture polls until a request is answered.
        // If that fails, the assertion keeps the test body from running.
        ASSERT_TRUE(waitFor([this] { return static_cast<bool>(client().Get("/api/health")); }, 30, 10));
    }

    // Called from SetUp rather than from a constructor, so an override in a derived fixture takes
    // effect. root_ exists by then, which lets an override write files below it.
    virtual std::array<std::string, 3> sources() const { return {}; }

    void TearDown() override {
        // The server uses the application, so it is stopped, its thread joined and the object
        // destroyed before the application goes. The checks cover a SetUp that failed halfway. The
        // directory goes last because the application keeps its data there.
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        application_.reset();
        fs::remove_all(root_);
    }

    // Makes a new client for each call, so threads calling it at the same time share no
    // connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }

    // Requires only that some answer came, not that its status was a success; callers check the
    // effect in the state document. A failed assertion here leaves this helper but not the calling
    // test.
    void post(const std::string& path, const json& body) {
        const auto result = client().Post(path.c_str(), body.dump(), "application/json");
        ASSERT_TRUE(result);
    }

    fs::path root_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// Id of the newest journal entry (the service without cameras starts with one).
std::uint64_t newestId(const json& state) {
    // The state document lists entries newest first, so the front one has the highest id. An empty
    // journal gives 0, which is below the ids compared against it.
    return state["events"].empty() ? 0 : state["events"].front()["id"].get<std::uint64_t>();
}

TEST_F(EventRoute, StreamsStartWithTheStateAndGetEveryEntryOnceInOrder) {
    // Entries written before the readers connect are not sent to new streams, so the comparison
    // covers only ids above this one.
    const std::uint64_t before = newestId(json::parse(client().Get("/api/state")->body));
    std::vector<std::unique_ptr<SseReader>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<SseReader>(port_));
    // Each stream opens with the state document.
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
        EXPECT_EQ(reader->status(), 200);
        EXPECT_EQ(reader->contentType(), "text/event-stream; charset=utf-8");
    }
    post("/api/game/start", {{"players", {"Anna", "Bo"}}});
    const std::vector<std::string> darts = {"T20", "S5", "D12", "BULL"};
    for (const std::string& dart : darts) post("/api/game/dart", {{"score", dart}});

    const json state = json::parse(client().Get("/api/state")->body);
    std::vector<json> expected;  // oldest first
    for (const json& entry : state["events"]) {
        // Inserting at the front turns the newest-first order of the document into the order in
        // which the stream sends entries.
        if (entry["id"].get<std::uint64_t>() > before) expected.insert(expected.begin(), entry);
    }
    // One entry for the start of the game and one for each of the four darts, five in all.
    ASSERT_EQ(expected.size(), 1 + darts.size());

    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitUntil(
            [&](const std::vector<Event>& events, bool) { return journalCount(events) >= expected.size(); }));
        const std::vector<Event> journal = reader->journal();
        // The wait accepts more entries than expected, and this exact comparison then catches one
        // sent twice.
        ASSERT_EQ(journal.size(), expected.size());
        for (std::size_t i = 0; i < journal.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(journal[i].id, std::to_string(expected[i]["id"].get<std::uint64_t>()));
            // The entry as the state document has it.
            EXPECT_EQ(json::parse(journal[i].data), expected[i]);
        }
    }
    // A state event follows the changes, with the game as it stands.
    for (auto& reader : readers) {
        EXPECT_TRUE(reader->waitUntil([&](const std::vector<Event>& events, bool) {
            // All events are searched, because state events sent between the requests can show a
            // half-finished sequence. The sought one has both players and the five new entries,
            // hence before + 5.
            for (const Event& event : events) {
                if (event.name != "state") continue;
                const json document = json::parse(event.data);
                if (document["game"]["players"].size() == 2 && newestId(document) == before + 5) return true;
            }
            return false;
        }));
    }
}

TEST_F(EventRoute, LastEventIdResumesWithTheMissedEntries) {
    struct Case {
        const char* name;
        std::string last_event_id;  // sent by the reconnecting client
        std::uint64_t first_id;     // first entry it gets again
    };
    // The five entries come on top of those the service wrote at its start. If it wrote one, the
    // newest id is 6, and the "three missed" case sends 3 and expects 4, 5 and 6 back.
    for (int i = 0; i < 5; ++i) application_->addEvent("game", "Händelse " + std::to_string(i + 1));
    const std::uint64_t newest = newestId(json::parse(client().Get("/api/state")->body));
    const std::vector<Case> cases = {
        {"three missed", std::to_string(newest - 3), newest - 2},
        {"after the newest: nothing missed", std::to_string(newest), newest + 1},
        {"from an earlier run of the service", "900", 1},
        {"malformed: as a new client", "x1", newest + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SseReader reader(port_, c.last_event_id);
        // The state event comes first, so once it is there every replayed entry is too.
        ASSERT_TRUE(reader.waitUntil([](const std::vector<Event>& events, bool) {
            return !events.empty() && events.front().name == "state";
        }));
        ASSERT_TRUE(reader.waitUntil(
            [&](const std::vector<Event>& events, bool) { return journalCount(events) >= newest + 1 - c.first_id; }));
        const std::vector<Event> journal = reader.journal();
        // The count is newest + 1 - first_id. With a newest id of 6, the old-run case expects 6
        // entries from id 1, and a first_id of 7 expects none. In that last case the wait above is
        // met at once, and this line checks that nothing was replayed.
        ASSERT_EQ(journal.size(), newest + 1 - c.first_id);
        for (std::size_t i = 0; i < journal.size(); ++i) EXPECT_EQ(journal[i].id, std::to_string(c.first_id + i));
    }
}

TEST_F(EventRoute, ThirtyThirdStreamIsRefusedWhileOrdinaryRequestsAreServed) {
    std::vector<std::unique_ptr<SseReader>> readers;
    // Each reader must have received an event before the next step, since only then is it certain
    // that all 32 places are taken.
    for (int i = 0; i < 32; ++i) readers.push_back(std::make_unique<SseReader>(port_));
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
    }
    // A plain Get is enough here because a refusal is an ordinary JSON answer with an end, whereas
    // an accepted stream would keep this call waiting.
    const auto refused = client().Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(refused->get_header_value("X-Content-Type-Options"), "nosniff");
    const json body = json::parse(refused->body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["message"], "För många öppna händelseströmmar, försök igen senare");

    // Ordinary requests from many clients at once still get workers.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 16; ++i) {
        // Each thread makes its own connection while the 32 streams stay open, so streams that
        // used up all the workers would leave these requests unanswered.
        clients.emplace_back([&] {
            if (const auto result = client().Get("/api/state"); result && result->status == 200) ++answered;
        });
    }
    for (std::thread& thread : clients) thread.join();
    EXPECT_EQ(answered.load(), 16);

    // A closed stream frees its place.
    readers.back()->stop();
    readers.pop_back();
    // The server may notice the closed connection only after a while, so opening is tried again
    // until it works. Each failed attempt destroys its reader before the next one starts.
    EXPECT_TRUE(waitFor([&] {
        SseReader again(port_);
        const bool opened = again.waitUntil([](const std::vector<Event>& events, bool ended) {
            // A refused attempt ends without events; waiting for the end as well keeps it from
            // using up the full time limit.
            return !events.empty() || ended;
        });
        return opened && again.status() == 200;
    }, 30));
}

// A client that asks for the stream and then never reads.
int stalledClient(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // A small receive buffer, set before connecting, fills quickly and makes the unread data back
    // up on the server's side.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    // The caller owns the returned socket and closes it. A failed connection has already been
    // closed and gives -1.
    return sock;
}

TEST_F(EventRoute, StalledClientIsDroppedWithoutHoldingUpTheOthers) {
    const int stalled = stalledClient(port_);
    ASSERT_GE(stalled, 0);
    SseReader reader(port_);
    ASSERT_TRUE(reader.waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
    // Both streams have to be counted as open first; otherwise the later wait for one stream could
    // be met before the stalled client was ever attached.
    ASSERT_TRUE(waitFor([&] { return application_->openEventStreams() == 2; }, 30));

    // Entries far beyond what the socket buffers (4 MiB at most here) and the stream's own
    // buffer hold, in batches the reader takes in before the next, as a live reader would.
    const std::string filler(4096, 'x');
    const int batch = 64;
    // 40 batches of 64 make 2560 entries of at least 4096 bytes each, a little over 10 MB in
    // total.
    const int entries = 40 * batch;
    for (int i = 0; i < entries; ++i) {
        application_->addEvent("game", "Fyllnad", {{"text", filler}});
        // Waiting only after each full batch lets the reader fall behind by at most 64 entries,
        // about 256 KiB of filler, so it is not the one that gets dropped.
        if ((i + 1) % batch != 0) continue;
        ASSERT_TRUE(reader.waitUntil(
            [&](const std::vector<Event>& events, bool) { return journalCount(events) >= std::size_t(i + 1); }));
    }

    // The reader got all of them, the stalled client is gone.
    EXPECT_TRUE(reader.waitUntil(
        [&](const std::vector<Event>& events, bool) { return journalCount(events) >= std::size_t(entries); }));
    EXPECT_EQ(reader.journal().size(), std::size_t(entries));
    EXPECT_TRUE(waitFor([&] { return application_->openEventStreams() == 1; }, 60));
    // The socket stays open up to here, so the drop seen above was the server's doing and not the
    // result of the client hanging up.
    close(stalled);
}

TEST_F(EventRoute, StoppingTheServerEndsEveryStream) {
    std::vector<std::unique_ptr<SseReader>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<SseReader>(port_));
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
    }
    // The readers are still connected, so the server must end their responses itself; the join
    // below would wait for ever if one of them kept it running.
    server_->stop();
    for (auto& reader : readers) {
        EXPECT_TRUE(reader->waitUntil([](const std::vector<Event>&, bool ended) { return ended; }));
    }
    // The thread has to be joined before thread_ is assigned again, because assigning to a
    // std::thread that is still joinable terminates the program.
    thread_.join();

    // A server started again on the same service streams again.
    port_ = freeLoopbackPort();
    // Only the server is replaced. The application stays, so this checks that ending the streams
    // did not close them for good.
    server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, (root_ / "web").string());
    thread_ = std::thread([this] { server_->run(); });
    ASSERT_TRUE(waitFor([this] { return static_cast<bool>(client().Get("/api/health")); }, 30, 10));
    SseReader again(port_);
    EXPECT_TRUE(again.waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
    EXPECT_EQ(again.status(), 200);
}

TEST_F(EventRoute, StateAnswerShowsEveryChangeAtOnce) {
    // Each change is made and then looked for in the next state answer. They run in order on one
    // service: the dart needs the started game, and the undo takes back that dart.
    struct Change {
        const char* name;
        std::function<void()> make;
        std::function<bool(const json&)> shown;
    };
    // The scores follow from a start at 501: T20 is worth 60, which leaves 441, and the undo
    // brings 501 back. The view change writes no journal entry, so an answer refreshed only by new
    // entries would miss it.
    const std::vector<Change> changes = {
        {"game started", [&] { post("/api/game/start", {{"players", {"Anna"}}}); },
         [](const json& s) { return s["game"]["players"].size() == 1; }},
        {"dart", [&] { post("/api/game/dart", {{"score", "T20"}}); },
         [](const json& s) { return s["game"]["players"][0]["score"] == 441; }},
        {"view changed without a journal entry",
         [&] {
             ASSERT_TRUE(client().Put("/api/cameras/1/view", R"({"zoom":2})", "application/json"));
         },
         [](const json& s) { return s["cameras"]["cameras"][1]["view"]["zoom"] == 2.0; }},
        {"undo", [&] { post("/api/game/undo", json::object()); },
         [](const json& s) { return s["game"]["players"][0]["score"] == 501; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Read once before, so the answer after comes from a document built before the change.
        ASSERT_TRUE(client().Get("/api/state"));
        change.make();
        // Read once, without polling: the very first answer after the change has to show it.
        const auto result = client().Get("/api/state");
        ASSERT_TRUE(result);
        EXPECT_TRUE(change.shown(json::parse(result->body)));
    }
}

class EventRouteOddSources : public EventRoute {
protected:
    std::array<std::string, 3> sources() const override {
        // The first name holds two bytes that cannot occur in UTF-8, and the second ends in a lead
        // byte with nothing after it. JSON text must be valid UTF-8, so both have to be converted
        // before they can be sent.
        return {(root_ / "kam\xff\xfe.mp4").string(), "/dev/video\xc3", ""};
    }
};

TEST_F(EventRouteOddSources, SourcesThatAreNotUtf8StillGiveReadableDocuments) {
    SseReader reader(port_);
    ASSERT_TRUE(reader.waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
    for (const char* path : {"/api/state", "/api/cameras/available"}) {
        SCOPED_TRACE(path);
        const auto result = client().Get(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        // Parsing without exceptions returns a discarded value for broken text, so the test can
        // name the failing path and go on.
        EXPECT_FALSE(json::parse(result->body, nullptr, false).is_discarded());
    }
    const json state = json::parse(client().Get("/api/state")->body);
    // EF BF BD is the replacement character U+FFFD in UTF-8. The lone lead byte becomes one of
    // them, and the two bad bytes in the other name become two.
    EXPECT_EQ(state["cameras"]["cameras"][1]["source"], "/dev/video\xEF\xBF\xBD");
    EXPECT_NE(state["cameras"]["cameras"][0]["source"].get<std::string>().find("kam\xEF\xBF\xBD\xEF\xBF\xBD.mp4"),
              std::string::npos);
}

class EventRouteWithCameras : public EventRoute {
protected:
    std::array<std::string, 3> sources() const override {
        std::array<std::string, 3> videos;
        for (int i = 0; i < 3; ++i) {
            // The files are written under root_, which SetUp has created before it asks for the
            // sources. The last argument differs for each camera.
            videos[i] = camera_test::writeVideo((root_ / ("cam_" + std::to_string(i) + ".avi")).string(), 40, i + 1);
        }
        return videos;
    }
};

TEST_F(EventRouteWithCameras, RunningCamerasBringStateEventsWithNewFrameCounters) {
    SseReader reader(port_);
    // Once all three cameras are ready nothing else changes: only the frame counters move on.
    EXPECT_TRUE(reader.waitUntil([&](const std::vector<Event>& events, bool) {
        std::vector<std::uint64_t> seen;
        for (const Event& event : events) {
            if (event.name != "state") continue;
            const json document = json::parse(event.data);
            // Documents from before all cameras are ready are skipped, so a change of readiness
            // does not count as one of the three.
            if (!document["cameras"].value("ready", false)) continue;
            seen.push_back(document["cameras"]["cameras"][0].value("sequence", std::uint64_t{0}));
        }
        // At least three documents with a counter that rises from first to last show that frames
        // alone cause new state events. Two neighbouring documents may carry the same number.
        return seen.size() >= 3 && seen.front() < seen.back();
    }));
}

// ---- the real service and its signal ----

TEST(EventService, SigtermEndsEveryStreamAndTheService) {
    const fs::path root = fs::temp_directory_path() / ("tavik_events_sigterm_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    {
        // The inner block destroys the readers and then the service before the directory they
        // depend on is removed.
        service_child::ServiceChild service(root, {{"--data-dir", (root / "data").string()}});
        ASSERT_TRUE(service.serving());
        std::vector<std::unique_ptr<SseReader>> readers;
        for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<SseReader>(service.port()));
        for (auto& reader : readers) {
            ASSERT_TRUE(reader->waitUntil([](const std::vector<Event>& events, bool) { return !events.empty(); }));
        }
        // Exit status 0 while three streams are open means that the signal led to an orderly stop
        // and that no stream held the process back.
        EXPECT_EQ(service.terminate(), 0);
        for (auto& reader : readers) {
            EXPECT_TRUE(reader->waitUntil([](const std::vector<Event>&, bool ended) { return ended; }));
        }
    }
    fs::remove_all(root);
}

}  // namespace
