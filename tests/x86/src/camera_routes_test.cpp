/*
 * Tests the camera routes over real HTTP, with an Application and an HttpServer running inside the
 * test process. SetUp writes three videos, starts the application with no usable source and brings
 * the server up on a free loopback port; requests then go through put() and get(), which turn an
 * answer into a Reply. Tests that need live pictures first call configure() and wait until
 * /api/state reports ready. The server runs on its own thread and refers to the application, so it
 * has to be stopped and joined before the application goes.
 */
#include "application.h"
#include "http_server.h"
#include "x86/src/camera_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;
using camera_test::TempDir;
using camera_test::waitFor;
using camera_test::writeVideo;

namespace {


// A status of 0 means that no answer arrived. The body is filled just for JSON answers, while raw
// holds the bytes as received, which is where pictures are read from.
struct Reply {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;
};

class CameraRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "web");
        for (int i = 0; i < 3; ++i) {
            videos_[i] = writeVideo(dir_.file("cam_" + std::to_string(i + 1) + ".avi"), 40, i + 1);
        }
        const std::string missing = dir_.file("missing.mp4");
        // The first source names a file that does not exist and the others are empty, so no camera
        // delivers a frame until a test configures some. The placeholder test depends on this.
        application_ = std::make_unique<Application>(640, 480, 50, std::array<std::string, 3>{missing, "", ""},
                                                     dir_.file("data"));
        // A port that was free when looked up can be taken by another process before the server
        // binds it, so a failed start is tried again on a new port, up to five times.
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) startServer();
        ASSERT_TRUE(ready_) << "server did not come up";
    }

    // Also runs when SetUp has failed half-way, hence the check for a missing application. The
    // server goes first because its request handlers use the application.
    void TearDown() override {
        stopServer();
        if (application_) application_->shutdown();
        application_.reset();
    }

    void startServer() {
        // Clears what a failed attempt left behind. Assigning to server_thread_ while it is still
        // joinable would end the program.
        stopServer();
        port_ = freeLoopbackPort();
        if (port_ == 0) return;
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, dir_.file("web"));
        // Has to be reset before the thread starts, or a quick return from run() could be
        // overwritten and go unseen.
        run_done_ = false;
        server_thread_ = std::thread([this] {
            server_->run();
            run_done_ = true;
        });
        // Polls for about five seconds at most, plus the time of the requests. If run() returns
        // early, the flag ends the loop at once and the next attempt can begin.
        for (int i = 0; i < 500 && !run_done_; ++i) {
            httplib::Client client("127.0.0.1", port_);
            if (auto result = client.Get("/api/health"); result && result->status == 200) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Stopping makes run() return so that the join can finish, and the object is freed after that
    // because the thread still uses it. Calling this with nothing started does nothing.
    void stopServer() {
        if (server_) server_->stop();
        if (server_thread_.joinable()) server_thread_.join();
        server_.reset();
    }

    Reply finish(const httplib::Result& result, const std::string& what) {
        Reply reply;
        if (!result) {
            ADD_FAILURE() << "no answer from " << what;
            return reply;
        }
        reply.status = result->status;
        reply.headers = result->headers;
        reply.raw = result->body;
        // Compared as a prefix, so a charset after the type is accepted. JPEG answers skip the
        // parser, which would throw on them.
        if (result->get_header_value("Content-Type").rfind("application/json", 0) == 0) {
            reply.body = json::parse(result->body);
        }
        return reply;
    }

    // Generous read time-outs: a first snapshot on an instrumented build can take seconds.
    Reply put(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        return finish(client.Put(path.c_str(), body, "application/json"), path);
    }

    Reply get(const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        return finish(client.Get(path.c_str()), path);
    }

    Reply configure(const std::array<std::string, 3>& sources) {
        return put("/api/cameras", json({{"sources", sources}}).dump());
    }

    // A missing header comes back as empty text, so the comparison in a test fails with a readable
    // message instead of going past the end of the map.
    static std::string header(const Reply& reply, const std::string& name) {
        const auto it = reply.headers.find(name);
        return it == reply.headers.end() ? std::string() : it->second;
    }

    TempDir dir_;
    std::array<std::string, 3> videos_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::thread server_thread_;
    std::atomic<bool> run_done_{false};
    bool ready_ = false;
    int port_ = 0;
};

TEST_F(CameraRoutes, ConfigureThreeFilesThenRefuseADuplicate) {
    Reply reply = configure(videos_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["ok"], true);
    EXPECT_EQ(reply.body["message"], "Tre kameror är anslutna");
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reply.body["cameras"]["cameras"][i]["source"], videos_[i]);
    EXPECT_TRUE(waitFor([&] { return get("/api/state").body["cameras"]["ready"] == true; }));

    // The repeated source sits in the outer slots with an empty one between, so comparing
    // neighbours would not be enough to catch it.
    reply = configure({videos_[2], "", videos_[2]});
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["ok"], false);
    EXPECT_EQ(reply.body["message"], "Samma kamerakälla kan inte användas två gånger: " + videos_[2]);
    const json state = get("/api/state").body;
    // The refusal must leave the earlier configuration running, not just answer with an error.
    EXPECT_EQ(state["cameras"]["ready"], true);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(state["cameras"]["cameras"][i]["source"], videos_[i]);
}

TEST_F(CameraRoutes, ConfigureRefusals) {
    const std::string written = dir_.file("pwned.mp4");
    const std::string pipeline = "videotestsrc num-buffers=5 ! tee name=t ! queue ! videoconvert ! appsink "
                                 "t. ! queue ! jpegenc ! avimux ! filesink location=" + written;
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;  // empty: the JSON library's text, checked by prefix
    };
    // Two kinds of refusal: 400 when the body has the wrong form, and 409 when the form is right
    // but a source cannot be opened. An empty body gets the same message as a wrong count, not a
    // parser error.
    const Case cases[] = {
        {"two sources", R"({"sources":["a.mp4","b.mp4"]})", 400, "Exakt tre kamerakällor krävs"},
        {"four sources", R"({"sources":["a","b","c","d"]})", 400, "Exakt tre kamerakällor krävs"},
        {"sources not an array", R"({"sources":"a,b,c"})", 400, "Exakt tre kamerakällor krävs"},
        {"empty body", "", 400, "Exakt tre kamerakällor krävs"},
        {"body an array", R"(["a","b","c"])", 400, "Exakt tre kamerakällor krävs"},
        {"a source not a text", R"({"sources":["a.mp4",2,"c.mp4"]})", 400, ""},
        {"malformed JSON", R"({"sources":[)", 400, ""},
        {"one cannot be opened", json({{"sources", {videos_[0], videos_[1], dir_.file("nope.avi")}}}).dump(), 409,
         "Kamera 3: kunde inte öppna " + dir_.file("nope.avi") + ". "},
        {"pipeline text", json({{"sources", {videos_[0], videos_[1], pipeline}}}).dump(), 409,
         "Kamera 3: kunde inte öppna " + pipeline + ". "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = put("/api/cameras", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body["ok"], false);
        if (c.message.empty()) {
            EXPECT_EQ(reply.body["message"].get<std::string>().rfind("[json.exception.", 0), 0u);
        } else {
            EXPECT_EQ(reply.body["message"], c.message);
        }
        // With 409 the answer carries the camera status, so a client can show which slot failed.
        // With 400 the cameras were not touched and the key is left out.
        EXPECT_EQ(reply.body.contains("cameras"), c.status == 409);
    }
    EXPECT_FALSE(fs::exists(written));
}

TEST_F(CameraRoutes, ViewRoute) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string message;  // empty: the JSON library's text
        json view;            // expected view of the camera afterwards
    };
    const json defaults = {{"zoom", 1.0}, {"pan_x", 0.0}, {"pan_y", 0.0}};
    const json zoomed = {{"zoom", 2.5}, {"pan_x", -1.0}, {"pan_y", 0.5}};
    // The order of the cases matters. The first one sets a view, the refusals after it must leave
    // that view in place, and the last one resets it. A missing field takes its default and not
    // the current value, which is why an empty body means zoom 1 and no pan. The text "stoi" is
    // what std::stoi reports for a number too large for int.
    const Case cases[] = {
        {"full view", "/api/cameras/1/view", R"({"zoom":2.5,"pan_x":-1,"pan_y":0.5})", 200,
         "Kamerautsikt uppdaterad", zoomed},
        {"zoom out of range", "/api/cameras/1/view", R"({"zoom":9})", 409, "Zoom måste vara 1–4 och panorering -1–1",
         zoomed},
        {"pan out of range", "/api/cameras/1/view", R"({"pan_y":-1.5})", 409,
         "Zoom måste vara 1–4 och panorering -1–1", zoomed},
        {"zoom as text", "/api/cameras/1/view", R"({"zoom":"2"})", 400, "", zoomed},
        {"zoom as boolean", "/api/cameras/1/view", R"({"zoom":true})", 400, "", zoomed},
        {"body an array", "/api/cameras/1/view", "[]", 400, "", zoomed},
        {"index 3", "/api/cameras/3/view", "{}", 400, "Ogiltigt kameraindex", zoomed},
        {"index too large for int", "/api/cameras/99999999999/view", "{}", 400, "stoi", zoomed},
        {"empty body resets", "/api/cameras/1/view", "", 200, "Kamerautsikt uppdaterad", defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = put(c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body["ok"], c.status == 200);
        if (c.message.empty()) {
            EXPECT_EQ(reply.body["message"].get<std::string>().rfind("[json.exception.type_error", 0), 0u);
        } else {
            EXPECT_EQ(reply.body["message"], c.message);
        }
        // Camera 1 is checked even when the request named another index, to show that a bad index
        // does not change a neighbour.
        EXPECT_EQ(get("/api/state").body["cameras"]["cameras"][1]["view"], c.view);
    }
    // The accepted change reached the saved file.
    std::ifstream file(dir_.file("data/config.json"));
    EXPECT_EQ(json::parse(file)["cameras"][1]["view"], defaults);
}

TEST_F(CameraRoutes, SnapshotWithoutFramesIsThePlaceholder) {
    struct Case {
        const char* query;
        int status;
        cv::Size size;
    };
    // The width defaults to 640 and is clamped to 320–1280, and the height follows from 16:9: 800
    // gives 800 * 9 / 16 = 450, and 100 is raised to 320 and gives 180. Text that is not a number
    // is refused, not replaced by the default.
    const Case cases[] = {
        {"", 200, {640, 360}},          {"?width=100", 200, {320, 180}},  {"?width=5000", 200, {1280, 720}},
        {"?width=800", 200, {800, 450}}, {"?overlay=0", 200, {640, 360}}, {"?overlay=false&width=320", 200, {320, 180}},
        {"?width=abc", 400, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Reply reply = get(std::string("/api/cameras/0/snapshot.jpg") + c.query);
        ASSERT_EQ(reply.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(reply.body, json({{"ok", false}, {"message", "stoi"}}));
            continue;
        }
        EXPECT_EQ(header(reply, "Content-Type"), "image/jpeg");
        EXPECT_EQ(header(reply, "Cache-Control"), "no-store, max-age=0");
        EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
        const std::vector<unsigned char> bytes(reply.raw.begin(), reply.raw.end());
        const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture.size(), c.size);
        // Black with grey text.
        double low = 0.0, high = 0.0;
        // minMaxLoc takes one channel, so the picture is viewed as a single channel three times as
        // wide. The limits leave room for JPEG loss.
        cv::minMaxLoc(picture.reshape(1), &low, &high);
        EXPECT_LT(low, 20.0);
        EXPECT_GT(high, 150.0);
        EXPECT_LT(cv::mean(picture)[0], 40.0);
    }
    const Reply bad = get("/api/cameras/3/snapshot.jpg");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, json({{"ok", false}, {"message", "Ogiltigt kameraindex"}}));
}

TEST_F(CameraRoutes, SnapshotOfALiveCameraHasTheAskedWidth) {
    ASSERT_EQ(configure(videos_).status, 200);
    // Without this wait a snapshot could still be the placeholder, whose shape and colour differ
    // from what is expected below.
    ASSERT_TRUE(waitFor([&] { return get("/api/state").body["cameras"]["ready"] == true; }));
    struct Case {
        const char* query;
        cv::Size size;
    };
    // Live pictures keep the 4:3 shape of the 640x480 application size, so 320 gives a height of
    // 240 and 1280 gives 960, where the placeholder would give 180 and 720.
    const Case cases[] = {{"", {640, 480}}, {"?width=320", {320, 240}}, {"?width=1280&overlay=0", {1280, 960}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Reply reply = get(std::string("/api/cameras/2/snapshot.jpg") + c.query);
        ASSERT_EQ(reply.status, 200);
        const std::vector<unsigned char> bytes(reply.raw.begin(), reply.raw.end());
        const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture.size(), c.size);
        // Camera 3's video has green 180, the placeholder none.
        EXPECT_NEAR(cv::mean(picture)[1], 180.0, 12.0);
    }
}

TEST_F(CameraRoutes, AvailableSourcesListsConfiguredFiles) {
    ASSERT_EQ(configure(videos_).status, 200);
    const Reply reply = get("/api/cameras/available");
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.body["sources"].is_array());
    // The machine running the test may have cameras of its own, so device entries are left out
    // before counting. The files keep the order of their slots, which makes entry 1 the second
    // video.
    json files = json::array();
    for (const json& item : reply.body["sources"]) {
        if (item["type"] == "file") files.push_back(item);
    }
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1], json({{"source", videos_[1]}, {"label", "cam_2.avi (testvideo)"}, {"type", "file"}}));
    EXPECT_EQ(reply.body["configured"]["cameras"][1]["source"], videos_[1]);
}

}  // namespace
