// Calibration and engine control through the real routes: refusals, simultaneous requests,
// invalidation and shutdown while a calibration runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "application.h"
#include "board_sim.h"
#include "http_server.h"

#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


// The process id and the counter keep directories apart between processes and within one. Anything
// left under the same name by an earlier process is cleared first. The web directory is created
// because Service passes it to the HttpServer; the data directory is left to the Application.
fs::path scratchDirectory(const std::string& name) {
    static std::atomic<int> counter{0};
    const fs::path path = fs::temp_directory_path() /
                          ("tavik_control_" + std::to_string(getpid()) + "_" + name + "_" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path / "web");
    return path;
}

// Every frame is the same picture, so two reads of a camera give identical images and a still
// board never moves. Motion-JPEG at full quality keeps the board's edges for calibration.
std::string writeStillVideo(const fs::path& path, const cv::Mat& picture, int frames) {
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15,
                           picture.size());
    // An ASSERT cannot be used in a function that returns a value, so a writer that fails to open
    // is recorded here and the function goes on.
    EXPECT_TRUE(writer.isOpened()) << path;
    writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
    for (int i = 0; i < frames; ++i) writer.write(picture);
    writer.release();
    return path.string();
}

// Polls a condition; the limit only guards against a hang, it is not a speed requirement.
bool waitFor(const std::function<bool()>& condition, int seconds) {
    // The steady clock keeps the limit right when the system time is changed. The limit is looked
    // at between calls, so a condition that blocks, such as a request waiting for the engine, can
    // run past it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try, for a condition that came true during the final sleep.
    return condition();
}

// Releases every waiting thread at once, so the requests really meet.
class StartLine {
public:
    // The count must equal the number of threads that will call arriveAndWait, and an object
    // serves one start. With fewer arrivals everyone waits forever, and an arrival after the start
    // takes the count to -1 and never gets past the wait.
    explicit StartLine(int count) : waiting_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a count of 2, the first thread lowers it to 1 and waits; the second lowers it to 0,
        // wakes the first and goes straight on.
        if (--waiting_ == 0) {
            changed_.notify_all();
            return;
        }
        // The predicate sends a thread that wakes up without a notification back to waiting.
        changed_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_;
};

// A status of 0 with a null body means that no answer arrived.
struct Reply {
    int status = 0;
    json body;
};

// Application and HttpServer in this process, served on a free loopback port.
class Service {
public:
    // The Application comes first because the HttpServer is given a reference to it. The server
    // runs on its own thread so that the test can act as the client, and the constructor returns
    // once a request has been answered or the limit has passed.
    Service(const fs::path& root, std::array<std::string, 3> sources, int width, int height)
        : root_(root) {
        application_ = std::make_unique<Application>(width, height, 15, std::move(sources),
                                                     (root_ / "data").string());
        port_ = freeLoopbackPort();
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, (root_ / "web").string());
        thread_ = std::thread([this] { server_->run(); });
        httplib::Client client("127.0.0.1", port_);
        // A result is true as soon as a response arrives, whatever its status, so this waits for
        // the port to answer and does not judge the health report.
        const bool serving = waitFor([&] { return static_cast<bool>(client.Get("/api/health")); }, 20);
        EXPECT_TRUE(serving) << "server did not start";
    }

    // The order matters: stop ends run(), the join waits for it, and only then may the server go,
    // followed by the Application it refers to. The directory goes last because the videos and the
    // data directory lie inside it. The error code keeps a failed removal from throwing out of a
    // destructor.
    ~Service() {
        server_->stop();
        thread_.join();
        server_.reset();
        application_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // For what the tests do without a route, such as shutting down while the server still answers.
    Application& application() { return *application_; }

    Reply post(const std::string& path) { return answer(client().Post(path.c_str())); }
    Reply put(const std::string& path, const json& body) {
        return answer(client().Put(path.c_str(), body.dump(), "application/json"));
    }
    json state() { return answer(client().Get("/api/state")).body; }

    // A camera counts once it is online and has delivered a frame, which shows as a sequence above
    // 0. A field that is absent counts as not ready, so polling can begin before the cameras are
    // up.
    bool camerasReady() {
        const json cameras = state()["cameras"]["cameras"];
        return cameras.size() == 3 && std::all_of(cameras.begin(), cameras.end(), [](const json& camera) {
                   return camera.value("online", false) && camera.value("sequence", 0) > 0;
               });
    }

    // Journal entries of one type, oldest first.
    std::vector<json> journal(const std::string& type) {
        std::vector<json> entries;
        const json document = state();
        for (const json& entry : document["events"]) {
            // The state document lists the newest entry first; inserting at the front turns c, b,
            // a into a, b, c.
            if (entry["type"] == type) entries.insert(entries.begin(), entry);
        }
        return entries;
    }

    // Lets a test compare a whole journal in one expectation, so an extra entry fails as surely as
    // a lacking one.
    static std::vector<std::string> messages(const std::vector<json>& entries) {
        std::vector<std::string> texts;
        for (const json& entry : entries) texts.push_back(entry["message"]);
        return texts;
    }

private:
    // Every request gets a client of its own. Threads sharing one client could have their requests
    // sent one after the other, and the tests of simultaneous requests would then prove nothing.
    httplib::Client client() {
        httplib::Client client("127.0.0.1", port_);
        // A calibration holds the engine for a while, and the state document waits for it.
        client.set_read_timeout(600, 0);
        return client;
    }

    // A request without a response is recorded as a failure here, so callers need no check of
    // their own. Parsing is told not to throw: a body that is not JSON becomes a discarded value
    // that matches no expected document.
    static Reply answer(const httplib::Result& result) {
        Reply reply;
        if (!result) {
            ADD_FAILURE() << "request failed: " << httplib::to_string(result.error());
            return reply;
        }
        reply.status = result->status;
        reply.body = json::parse(result->body, nullptr, false);
        return reply;
    }

    fs::path root_;
    std::unique_ptr<Application> application_;
    int port_ = 0;
    std::unique_ptr<HttpServer> server_;
    // Must be joined before the object goes, as destroying a std::thread that is still joinable
    // ends the process.
    std::thread thread_;
};

// Three distinct grey noise videos: working cameras that show no dartboard.
std::array<std::string, 3> writeBoardlessVideos(const fs::path& root) {
    std::array<std::string, 3> sources;
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    cv::RNG random(7);
    for (int i = 0; i < 3; ++i) {
        cv::Mat picture(240, 320, CV_8UC3);
        // The upper bound is exclusive: camera 0 gets values from 90 to 119, camera 1 from 100 to
        // 129 and camera 2 from 110 to 139. The pictures therefore differ in brightness as well as
        // in noise.
        random.fill(picture, cv::RNG::UNIFORM, cv::Scalar::all(90 + 10 * i), cv::Scalar::all(120 + 10 * i));
        sources[static_cast<std::size_t>(i)] =
            writeStillVideo(root / ("grey_" + std::to_string(i + 1) + ".avi"), picture, 60);
    }
    return sources;
}

// Asks over HTTP each time, so the answer can be held up while the calibration has the engine.
std::string calibrationState(Service& service) { return service.state()["calibration"]["state"]; }

// Both outcomes end the wait, and the caller then checks which one it was. "idle" does not count,
// so waiting for a calibration that never started lasts until the limit.
bool calibrationFinished(Service& service) {
    const std::string state = calibrationState(service);
    return state == "ready" || state == "error";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// refusals without cameras
// ---------------------------------------------------------------------------------------------

TEST(ControlWithoutCameras, RefusalsLeaveEverythingAsItWas) {
    // Three empty sources give a service that runs and answers but has no working camera.
    Service service(scratchDirectory("nocams"), {"", "", ""}, 320, 240);
    struct Case {
        const char* path;
        int status;
        bool ok;
        const char* message;
    };
    // Starting is refused with 409 because something is lacking, while stopping an engine that
    // does not run succeeds with 200: the wanted state is already reached.
    const Case cases[] = {
        {"/api/calibration/start", 409, false, "Tre fungerande kameror krävs före kalibrering"},
        {"/api/engine/start", 409, false, "Kalibrera kamerorna först"},
        {"/api/engine/stop", 200, true, "Dartmotorn var redan stoppad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply reply = service.post(c.path);
        EXPECT_EQ(reply.status, c.status);
        // Whole documents are compared, so an unexpected field fails too. The extra parentheses
        // keep the macro from splitting its arguments at the commas inside the braces.
        EXPECT_EQ(reply.body, (json{{"ok", c.ok}, {"message", c.message}}));
    }

    const json state = service.state();
    EXPECT_EQ(state["engine"], (json{{"last_detection", nullptr}, {"running", false}}));
    EXPECT_EQ(state["calibration"], (json{{"cameras", json::array()},
                                          {"finished_at", 0},
                                          {"message", "Anslut och rikta tre kameror"},
                                          {"ready", false},
                                          {"started_at", 0},
                                          {"state", "idle"}}));
    // A refused request must not be journaled, and neither must a stop that had nothing to stop.
    EXPECT_TRUE(service.journal("calibration").empty());
    EXPECT_TRUE(service.journal("engine").empty());
}

// ---------------------------------------------------------------------------------------------
// three working cameras that show no board
// ---------------------------------------------------------------------------------------------

class ControlWithoutBoard : public ::testing::Test {
protected:
    // The test name goes into the directory name, which tells the directories of different tests
    // apart. The wait is needed because a calibration is refused until three cameras work; if it
    // fails, GoogleTest skips the test body.
    void SetUp() override {
        root_ = scratchDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        service_ = std::make_unique<Service>(root_, writeBoardlessVideos(root_), 320, 240);
        ASSERT_TRUE(waitFor([this] { return service_->camerasReady(); }, 60)) << "cameras did not start";
    }

    fs::path root_;
    std::unique_ptr<Service> service_;
};

// With the cameras working, the lack of a calibration is the one thing left to refuse the start.
TEST_F(ControlWithoutBoard, EngineRefusedBeforeCalibrationEvenWithCameras) {
    const Reply reply = service_->post("/api/engine/start");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["message"], "Kalibrera kamerorna först");
    EXPECT_FALSE(service_->state()["engine"]["running"].get<bool>());
}

TEST_F(ControlWithoutBoard, TwoSimultaneousCalibrationRequestsStartOneWorker) {
    StartLine line(2);
    // Each thread writes its own element, and both are read after the join, so no lock is needed.
    Reply replies[2];
    std::thread other([&] {
        line.arriveAndWait();
        replies[1] = service_->post("/api/calibration/start");
    });
    line.arriveAndWait();
    replies[0] = service_->post("/api/calibration/start");
    other.join();

    // Either thread may win, so the statuses are sorted before the comparison and the two replies
    // are then told apart by status.
    std::vector<int> statuses = {replies[0].status, replies[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
    const Reply& accepted = replies[0].status == 202 ? replies[0] : replies[1];
    const Reply& refused = replies[0].status == 202 ? replies[1] : replies[0];
    EXPECT_EQ(accepted.body, (json{{"ok", true}, {"message", "Kalibrering startad"}}));
    EXPECT_EQ(refused.body, (json{{"ok", false}, {"message", "Kalibrering pågår redan"}}));

    // 202 just means that the work has begun; the outcome follows later and is what the poll waits
    // for.
    ASSERT_TRUE(waitFor([&] { return calibrationFinished(*service_); }, 300));
    const std::vector<std::string> journaled = Service::messages(service_->journal("calibration"));
    // One entry for the start and one for the outcome. A second worker would have added more.
    ASSERT_EQ(journaled.size(), 2u) << service_->state().dump();
    EXPECT_EQ(journaled.front(), "Kalibrering startad");
}

TEST_F(ControlWithoutBoard, CamerasCannotChangeWhileCalibrating) {
    ASSERT_EQ(service_->post("/api/calibration/start").status, 202);
    // Averaging alone takes more than a second, so these meet a running calibration.
    const Reply view = service_->put("/api/cameras/1/view", json::object());
    const Reply sources = service_->put("/api/cameras", {{"sources", {"a.avi", "b.avi", "c.avi"}}});
    EXPECT_EQ(view.status, 409);
    EXPECT_EQ(view.body, (json{{"ok", false}, {"message", "Zoom kan inte ändras under kalibrering"}}));
    EXPECT_EQ(sources.status, 409);
    EXPECT_EQ(sources.body, (json{{"ok", false}, {"message", "Vänta tills kalibreringen är klar"}}));
    // The sources are read after the calibration has ended, so a change that had merely been put
    // off until then would show up too.
    ASSERT_TRUE(waitFor([&] { return calibrationFinished(*service_); }, 300));
    // The refused change did not touch the sources.
    EXPECT_NE(service_->state()["cameras"]["cameras"][0]["source"], "a.avi");
}

// Follows one failing calibration from start to end: the status while it runs, the final status,
// the journal entry that must agree with it, and the engine that stays off.
TEST_F(ControlWithoutBoard, BoardNotFoundEndsInErrorWithTheEngineDocument) {
    ASSERT_EQ(service_->post("/api/calibration/start").status, 202);
    const json running = service_->state()["calibration"];
    // The request may arrive in either phase, so both are accepted. The start time is set from the
    // beginning, while the finish time stays 0 until there is an outcome.
    EXPECT_TRUE(running["state"] == "capturing" || running["state"] == "analyzing") << running;
    EXPECT_GT(running["started_at"].get<std::int64_t>(), 0);
    EXPECT_EQ(running["finished_at"], 0);

    ASSERT_TRUE(waitFor([&] { return calibrationFinished(*service_); }, 300));
    const json status = service_->state()["calibration"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_FALSE(status["ready"].get<bool>());
    EXPECT_GE(status["finished_at"].get<std::int64_t>(), status["started_at"].get<std::int64_t>());
    const std::string message = status["message"];
    // Noise may fail at different steps of the calibration, so any of the three messages will do,
    // as long as the journal repeats the same one.
    EXPECT_TRUE(message == "En eller flera kameror kunde inte hitta tavlans ringar och trådar" ||
                message == "Ingen kamera kunde bestämma var 20-segmentet sitter" ||
                message == "Geometrikalibreringen gav inte resultat för alla tre kameror")
        << message;

    const std::vector<json> entries = service_->journal("calibration");
    // The start is entry 0 and the outcome entry 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["message"], message);
    EXPECT_FALSE(entries[1]["details"]["ready"].get<bool>());
    // The journal keeps the same results for the single cameras as the status document.
    EXPECT_EQ(entries[1]["details"]["cameras"], status["cameras"]);

    EXPECT_EQ(service_->post("/api/engine/start").body["message"], "Kalibrera kamerorna först");
    EXPECT_FALSE(service_->state()["engine"]["running"].get<bool>());
    // A finished attempt does not block the next one.
    EXPECT_EQ(service_->post("/api/calibration/start").status, 202);
    ASSERT_TRUE(waitFor([&] { return calibrationFinished(*service_); }, 300));
}

TEST_F(ControlWithoutBoard, ShutdownDuringAveragingEndsWithServernStoppas) {
    ASSERT_EQ(service_->post("/api/calibration/start").status, 202);
    // Called on the Application directly, so the HTTP server stays up and can still be asked for
    // the journal and the engine state below.
    service_->application().shutdown();
    // Read at once, without polling: when shutdown returns, the worker must already have ended and
    // left its final status.
    const json status = service_->application().calibrationStatusJson();
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["message"], "Servern stoppas");
    EXPECT_GT(status["finished_at"].get<std::int64_t>(), 0);
    EXPECT_GE(status["finished_at"].get<std::int64_t>(), status["started_at"].get<std::int64_t>());
    // The stopped worker journals nothing and starts no engine.
    EXPECT_EQ(Service::messages(service_->journal("calibration")), std::vector<std::string>{"Kalibrering startad"});
    EXPECT_FALSE(service_->state()["engine"]["running"].get<bool>());
}

// No engine has run here, so no request can be the one that stops it; all four get the same answer
// and nothing is journaled.
TEST_F(ControlWithoutBoard, SimultaneousEngineStopsAllAnswer200) {
    constexpr int kRequests = 4;
    StartLine line(kRequests);
    // Sized before the threads start, so that no reallocation moves an element while another
    // thread writes to its own.
    std::vector<Reply> replies(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the rest is shared by reference.
        threads.emplace_back([&, i] {
            line.arriveAndWait();
            replies[static_cast<std::size_t>(i)] = service_->post("/api/engine/stop");
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Reply& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["message"], "Dartmotorn var redan stoppad");
    }
    EXPECT_TRUE(service_->journal("engine").empty());
}

// ---------------------------------------------------------------------------------------------
// a calibrated service on the simulator's empty board (one calibration for the whole suite)
// ---------------------------------------------------------------------------------------------

class CalibratedControl : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since a calibration takes long. The Service
    // lives in static members, and the tests below therefore see the engine state and the journal
    // that earlier ones left behind.
    static void SetUpTestSuite() {
        root_ = new fs::path(scratchDirectory("calibrated"));
        const board_sim::SceneConfig scene;
        board_sim::Renderer renderer(scene);
        std::array<std::string, 3> sources;
        for (int i = 0; i < 3; ++i) {
            // The fixed scene seed gives the same pictures in each run, and the two empty
            // arguments leave the board without darts.
            sources[static_cast<std::size_t>(i)] = writeStillVideo(
                *root_ / ("board_" + std::to_string(i + 1) + ".avi"), renderer.render(i, {}, {}, scene.seed), 30);
        }
        service_ = new Service(*root_, sources, scene.width, scene.height);
        // An early return leaves the Service in place but not calibrated. Nothing is reported
        // here, because SetUp checks the status before every test; that is also why the result of
        // the last wait is not used.
        if (!waitFor([] { return service_->camerasReady(); }, 60)) return;
        if (service_->post("/api/calibration/start").status != 202) return;
        waitFor([] { return calibrationFinished(*service_); }, 600);
    }

    static void TearDownTestSuite() {
        // Deleting the Service stops the server and removes the directory, using its own copy of
        // the path.
        delete service_;
        service_ = nullptr;
        delete root_;
        root_ = nullptr;
    }

    // Stops each test with the full status when the shared calibration is not there. A test placed
    // after the one that drops the calibration would fail here.
    void SetUp() override {
        const json status = service_->state()["calibration"];
        ASSERT_EQ(status["state"], "ready") << "calibration of the simulated board failed: " << status.dump();
    }

    static fs::path* root_;
    static Service* service_;
};

fs::path* CalibratedControl::root_ = nullptr;
Service* CalibratedControl::service_ = nullptr;

// Has to come first in the suite: it expects exactly one start and one outcome for the calibration
// and a single engine entry, and later tests add to the engine journal.
TEST_F(CalibratedControl, SuccessStartsTheEngineByItself) {
    const json status = service_->state()["calibration"];
    EXPECT_EQ(status["message"], "Alla kameror är kalibrerade");
    EXPECT_TRUE(status["ready"].get<bool>());
    ASSERT_EQ(status["cameras"].size(), 3u);
    int oriented = 0;
    for (const json& camera : status["cameras"]) {
        EXPECT_TRUE(camera["valid"].get<bool>()) << camera;
        oriented += camera["oriented"].get<bool>() ? 1 : 0;
    }
    // One camera that knows how the board is turned is enough, while all three must be valid.
    EXPECT_GE(oriented, 1);

    const std::vector<json> entries = service_->journal("calibration");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["message"], "Kalibreringen lyckades");
    EXPECT_TRUE(entries[1]["details"]["ready"].get<bool>());
    // No test has asked for this start; the successful calibration made it.
    EXPECT_EQ(Service::messages(service_->journal("engine")), std::vector<std::string>{"Dartmotorn startades"});
    EXPECT_TRUE(service_->state()["engine"]["running"].get<bool>());
}

TEST_F(CalibratedControl, SnapshotCarriesTheCalibrationOnlyWhenAsked) {
    Application& application = service_->application();
    // One frame for both: the live camera may deliver a new frame between two snapshots.
    const cv::Mat plain = application.cameraSnapshot(0, false);
    // A plain cv::Mat copy shares its pixels, so without the clone a drawing made in place would
    // change both images and go unnoticed.
    const cv::Mat before = plain.clone();
    const cv::Mat drawn = application.drawCalibration(0, plain);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(plain.size(), drawn.size());
    // The largest difference being 0 means that no pixel changed; a sum above 0 on the next line
    // means that at least one did.
    EXPECT_EQ(cv::norm(plain, before, cv::NORM_INF), 0.0) << "drawing must not touch the plain picture";
    EXPECT_GT(cv::norm(plain, drawn, cv::NORM_L1), 0.0);
    // This is another snapshot, perhaps of another frame, so just its size is compared.
    EXPECT_EQ(application.cameraSnapshot(0, true).size(), plain.size());
}

TEST_F(CalibratedControl, TwoSimultaneousEngineStartsStartOneLoop) {
    // The calibration left the engine running, and the message proves it: a stopped engine would
    // have answered "Dartmotorn var redan stoppad".
    ASSERT_EQ(service_->post("/api/engine/stop").body["message"], "Dartmotorn stoppades");
    // Counted after the stop, because earlier entries stay in the shared journal. Run in order, it
    // holds the first start and this stop, so 2, and 3 are expected after the race.
    const std::size_t started_before = service_->journal("engine").size();

    StartLine line(2);
    Reply replies[2];
    std::thread other([&] {
        line.arriveAndWait();
        replies[1] = service_->post("/api/engine/start");
    });
    line.arriveAndWait();
    replies[0] = service_->post("/api/engine/start");
    other.join();

    // Unlike a second calibration request, a second engine start is no conflict: both get 200, and
    // the message tells which one started the loop.
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[1].status, 200);
    std::vector<std::string> answers = {replies[0].body["message"], replies[1].body["message"]};
    // The order of arrival is open. Sorted, the shorter text comes first because it is the
    // beginning of the longer one.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"Dartmotorn kör", "Dartmotorn kör redan"}));
    const std::vector<json> entries = service_->journal("engine");
    ASSERT_EQ(entries.size(), started_before + 1);
    EXPECT_EQ(entries.back()["message"], "Dartmotorn startades");
    EXPECT_TRUE(service_->state()["engine"]["running"].get<bool>());

    // A still board gives the running loop nothing to report.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(service_->state()["engine"]["last_detection"].is_null());
    EXPECT_TRUE(service_->journal("dart").empty());
}

// Last in the suite: it drops the calibration.
TEST_F(CalibratedControl, ViewChangeDropsTheCalibrationAndStopsTheEngine) {
    // Makes sure that an engine is running, whatever the test before left; a start is answered
    // with 200 in either case.
    ASSERT_EQ(service_->post("/api/engine/start").status, 200);
    const Reply reply = service_->put("/api/cameras/2/view", {{"zoom", 1.5}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["message"], "Kamerautsikt uppdaterad");

    // A single document serves all the checks, so they describe the same moment. The view change
    // must already have reset the calibration and stopped the engine when its answer arrives.
    const json state = service_->state();
    EXPECT_EQ(state["calibration"]["state"], "idle");
    EXPECT_EQ(state["calibration"]["message"], "Zoom eller utsnitt ändrades – kalibrera igen");
    EXPECT_EQ(state["calibration"]["started_at"], 0);
    EXPECT_EQ(state["calibration"]["finished_at"], 0);
    EXPECT_FALSE(state["calibration"]["ready"].get<bool>());
    EXPECT_EQ(state["calibration"]["cameras"], json::array());
    EXPECT_FALSE(state["engine"]["running"].get<bool>());
    // The journal helper returns the oldest entry first, so the last one is the newest: the stop
    // caused by the view change.
    EXPECT_EQ(Service::messages(service_->journal("engine")).back(), "Dartmotorn stoppades");

    EXPECT_EQ(service_->post("/api/engine/start").body["message"], "Kalibrera kamerorna först");
    // Without a calibration the overlay is the plain picture.
    Application& application = service_->application();
    // The same frame goes into the drawing and the comparison, since a new snapshot could differ
    // by itself.
    const cv::Mat frame = application.cameraSnapshot(0, false);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(cv::norm(frame, application.drawCalibration(0, frame), cv::NORM_INF), 0.0);

    // Not calibrated any more: a further view change leaves the status alone.
    ASSERT_EQ(service_->put("/api/cameras/2/view", {{"zoom", 1.0}}).status, 200);
    EXPECT_EQ(service_->state()["calibration"]["message"], "Zoom eller utsnitt ändrades – kalibrera igen");
}
