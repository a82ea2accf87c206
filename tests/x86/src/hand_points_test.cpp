// Calibration points placed by hand: the routes that take and drop them, their place in
// config.json over a restart, and their end when the camera's source or view changes.
#include "application.h"
#include "http_server.h"
#include "x86/src/camera_test_support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board_sim.h"
#include "detection_engine.h"
#include "support/loopback.h"

namespace fs = std::filesystem;
using nlohmann::json;
using camera_test::TempDir;
using camera_test::writeVideo;

namespace {

// Four corners in clockwise order as seen in the picture, where y grows downwards: top, right,
// bottom, left. All are whole numbers that a float holds exactly, so they still compare equal
// after a trip through cv::Point2f.
const json kPoints = json::array({json::array({700.0, 100.0}), json::array({900.0, 360.0}),
                                  json::array({640.0, 600.0}), json::array({400.0, 360.0})});

// The same corners as kPoints in the type setCalibrationPoints takes. kPoints needs at least as
// many entries as HandPoints, because reading past the end of a const JSON array is undefined.
hand_calibration::HandPoints handPoints() {
    hand_calibration::HandPoints points{};
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = cv::Point2f(kPoints[i][0].get<float>(), kPoints[i][1].get<float>());
    }
    return points;
}

// Keeps the journal's order, newest first, so [0] is the latest calibration message. An empty
// array means that nothing about calibration was logged.
json calibrationMessages(const Application& app) {
    json found = json::array();
    const json state = app.state();
    for (const json& event : state["events"]) {
        if (event["type"] == "calibration") found.push_back(event["message"]);
    }
    return found;
}

// Runs an Application behind a real server, so that the routes are tested with their parsing,
// status codes and messages.
class HandPointRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "web");
        // 1280×720 is the size that the points are checked against and that the error messages
        // quote. The three sources are empty, so no camera is needed.
        application_ = std::make_unique<Application>(1280, 720, 50, std::array<std::string, 3>{}, dir_.file("data"));
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) startServer();
        ASSERT_TRUE(ready_) << "server did not come up";
    }

    void TearDown() override {
        // The server has to stop and its thread be joined before either it or the Application is
        // taken down, since the thread runs inside the server.
        if (server_) server_->stop();
        if (server_thread_.joinable()) server_thread_.join();
        server_.reset();
        if (application_) application_->shutdown();
    }

    void startServer() {
        port_ = freeLoopbackPort();
        if (port_ == 0) return;
        server_ = std::make_unique<HttpServer>(*application_, "127.0.0.1", port_, dir_.file("web"));
        // Cleared before the thread starts, so that a true from an earlier attempt does not end
        // the wait below.
        run_done_ = false;
        server_thread_ = std::thread([this] {
            server_->run();
            run_done_ = true;
        });
        // Waits for the server to answer, not for a time.
        for (int i = 0; i < 500 && !run_done_; ++i) {
            httplib::Client client("127.0.0.1", port_);
            if (auto result = client.Get("/api/health"); result && result->status == 200) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (server_thread_.joinable()) server_thread_.join();
    }

    // Sends one request on a new connection and returns status and parsed body. Any method other
    // than PUT and DELETE becomes a GET, and the body is sent with PUT alone. With no answer it
    // records a failure and returns status 0 with a null body.
    std::pair<int, json> send(const char* method, const std::string& path, const std::string& body = "") {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        httplib::Result result = std::string(method) == "PUT"      ? client.Put(path.c_str(), body, "application/json")
                                 : std::string(method) == "DELETE" ? client.Delete(path.c_str())
                                                                   : client.Get(path.c_str());
        if (!result) {
            ADD_FAILURE() << "no answer from " << method << " " << path;
            return {0, json()};
        }
        return {result->status, json::parse(result->body)};
    }

    // Declared first and so destroyed last: the directory object outlives the Application, which
    // keeps its data there.
    TempDir dir_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::thread server_thread_;
    std::atomic<bool> run_done_{false};
    bool ready_ = false;
    int port_ = 0;
};

TEST_F(HandPointRoutes, BadBodiesAreRefusedInSwedish) {
    const std::string shape = "Ange \"points\" som fyra punkter [x, y]: 20|1, 6|10, 3|19, 11|14";
    const std::string convex = "Punkterna måste bilda en konvex fyrhörning i tavlans ordning: 20|1, 6|10, 3|19, 11|14 medurs";
    // The cases go from form to geometry: JSON, shape, finite numbers, picture bounds, then order
    // and convexity. 1e999 is well-formed JSON but too large for a double, so it gets the message
    // about finite numbers. y = 720 is refused in a picture 720 high, so the lower edge is
    // exclusive. In "not convex" the fourth point, (700, 350), lies inside the triangle of the
    // other three.
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"empty body", "", shape},
        {"not JSON", "{points", "Förfrågan är inte giltig JSON"},
        {"not an object", "[1, 2]", shape},
        {"no points", R"({"punkter": []})", shape},
        {"points not a list", R"({"points": "20|1"})", shape},
        {"three points", R"({"points": [[700, 100], [900, 360], [640, 600]]})", shape},
        {"five points", R"({"points": [[700, 100], [900, 360], [640, 600], [400, 360], [1, 1]]})", shape},
        {"a point of three numbers", R"({"points": [[700, 100, 1], [900, 360], [640, 600], [400, 360]]})", shape},
        {"a point as text", R"({"points": [[700, "100"], [900, 360], [640, 600], [400, 360]]})", shape},
        {"a point as an object", R"({"points": [{"x": 700, "y": 100}, [900, 360], [640, 600], [400, 360]]})", shape},
        {"null", R"({"points": [[700, 100], [900, null], [640, 600], [400, 360]]})", shape},
        {"infinite", R"({"points": [[700, 100], [900, 360], [1e999, 600], [400, 360]]})", "Punkterna måste vara ändliga tal"},
        {"left of the picture", R"({"points": [[700, 100], [900, 360], [640, 600], [-0.5, 360]]})",
         "Punkt 4 ligger utanför bilden (1280×720)"},
        {"below the picture", R"({"points": [[700, 100], [900, 360], [640, 720], [400, 360]]})",
         "Punkt 3 ligger utanför bilden (1280×720)"},
        {"anticlockwise", R"({"points": [[700, 100], [400, 360], [640, 600], [900, 360]]})", convex},
        {"crossed", R"({"points": [[700, 100], [640, 600], [900, 360], [400, 360]]})", convex},
        {"not convex", R"({"points": [[700, 100], [900, 360], [640, 600], [700, 350]]})", convex},
        {"on one line", R"({"points": [[100, 100], [200, 100], [300, 100], [400, 100]]})", convex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, body] = send("PUT", "/api/cameras/0/calibration-points", c.body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body["ok"], false);
        // The message counts points from 1: -0.5 is at index 3 and is reported as "Punkt 4".
        EXPECT_EQ(body["message"], c.message);
    }
    // The points are good here but the camera is not: indexes run from 0 to 2.
    EXPECT_EQ(send("PUT", "/api/cameras/3/calibration-points", json({{"points", kPoints}}).dump()).first, 400);
    // Nothing was saved by any of them.
    EXPECT_TRUE(send("GET", "/api/cameras/0/calibration-points").second["points"].is_null());
    // A refused request leaves no calibration entry in the journal either.
    EXPECT_EQ(calibrationMessages(*application_), json::array());
}

TEST_F(HandPointRoutes, SaveShowAndGoBackToAutomatic) {
    auto [status, body] = send("PUT", "/api/cameras/2/calibration-points", json({{"points", kPoints}}).dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["points"], kPoints);
    // Index 2 in the path is "Kamera 3" in the messages, which count cameras from 1.
    EXPECT_EQ(body["message"], "Kamera 3: kalibreringspunkterna sparades – kalibrera för att använda dem");

    // std::tie assigns the new answer to the same two variables, so the checks below read this
    // request and not the PUT.
    std::tie(status, body) = send("GET", "/api/cameras/2/calibration-points");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["points"], kPoints);
    // Saving points does not calibrate: "points" holds what was placed by hand, while "current"
    // stays null until a calibration exists.
    EXPECT_TRUE(body["current"].is_null());  // not calibrated
    EXPECT_EQ(body["width"], 1280);
    EXPECT_EQ(body["height"], 720);
    const json cameras = send("GET", "/api/state").second["cameras"]["cameras"];
    EXPECT_EQ(cameras[2]["calibration_points"], kPoints);
    EXPECT_TRUE(cameras[0]["calibration_points"].is_null());

    std::tie(status, body) = send("DELETE", "/api/cameras/2/calibration-points");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["message"], "Kamera 3 kalibreras automatiskt");
    EXPECT_TRUE(body["points"].is_null());
    EXPECT_TRUE(send("GET", "/api/cameras/2/calibration-points").second["points"].is_null());
    const json saved = json::parse(std::ifstream(dir_.file("data/config.json")));
    // The key is removed from the file, not stored as null, so contains() is the right check.
    EXPECT_FALSE(saved["cameras"][2].contains("calibration_points"));
    // Newest first: the removal, then the save. The journal's text for the save is shorter than
    // the route's answer, which adds a reminder to calibrate.
    EXPECT_EQ(calibrationMessages(*application_),
              json({"Kamera 3 kalibreras automatiskt", "Kamera 3: kalibreringspunkterna sparades"}));
}

// Calls Application directly, without a server. Instances started one after another share data_,
// so what the first one saved is what the next one loads.
class HandPointsSaved : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.file("data");
        for (int i = 0; i < 3; ++i) {
            // Three separate files, so that swapping or dropping one counts as a change of source.
            videos_[i] = writeVideo(dir_.file("cam_" + std::to_string(i + 1) + ".avi"), 40, i + 1);
        }
    }

    // Empty sources, the default, do not count as a change: KeptOverARestart starts again that way
    // and keeps its points.
    std::unique_ptr<Application> start(const std::array<std::string, 3>& sources = {}) {
        return std::make_unique<Application>(1280, 720, 50, sources, data_);
    }

    // Gives null for a camera without hand-placed points.
    static json points(const Application& app, std::size_t camera) {
        return app.state()["cameras"]["cameras"][camera]["calibration_points"];
    }

    TempDir dir_;
    std::string data_;
    std::array<std::string, 3> videos_;
};

TEST_F(HandPointsSaved, KeptOverARestart) {
    {
        auto app = start();
        // The sources are set before the points, because a later change of source would drop them.
        EXPECT_EQ(app->configureCameras(videos_)["ok"], true);
        EXPECT_EQ(app->setCalibrationPoints(1, handPoints())["ok"], true);
        app->shutdown();
    }
    // Read between the two runs, which shows that the points reached the disk. A missing or
    // half-written file would make the parse throw.
    const json saved = json::parse(std::ifstream(data_ + "/config.json"));
    EXPECT_EQ(saved["cameras"][1]["calibration_points"], kPoints);
    auto app = start();
    EXPECT_EQ(points(*app, 1), kPoints);
    EXPECT_TRUE(points(*app, 0).is_null());
    // Points that still apply are loaded without a word in the journal.
    EXPECT_EQ(calibrationMessages(*app), json::array());
    // The same sources from the command line keep them too.
    app->shutdown();
    // The new Application is built before the assignment destroys the old one, so the old one must
    // be shut down first or both would work on the same data directory.
    app = start(videos_);
    EXPECT_EQ(points(*app, 1), kPoints);
}

TEST_F(HandPointsSaved, DroppedWhenTheSourceChanges) {
    auto app = start();
    EXPECT_EQ(app->configureCameras(videos_)["ok"], true);
    EXPECT_EQ(app->setCalibrationPoints(0, handPoints())["ok"], true);
    EXPECT_EQ(app->setCalibrationPoints(2, handPoints())["ok"], true);
    // Camera 1 keeps its source: its points stay.
    EXPECT_EQ(app->configureCameras({videos_[0], videos_[1], ""})["ok"], false);
    EXPECT_EQ(points(*app, 0), kPoints);
    // The call above answers ok = false for the empty third source, yet the change takes effect:
    // camera index 2 loses its points and index 0 keeps them.
    EXPECT_TRUE(points(*app, 2).is_null());
    EXPECT_EQ(calibrationMessages(*app)[0], "Kamera 3 bytte källa – de handplacerade kalibreringspunkterna togs bort");
    // The Application is still running here, so the removal has to be written at once and not at
    // shutdown.
    const json saved = json::parse(std::ifstream(data_ + "/config.json"));
    EXPECT_FALSE(saved["cameras"][2].contains("calibration_points"));
    EXPECT_EQ(saved["cameras"][0]["calibration_points"], kPoints);
}

TEST_F(HandPointsSaved, DroppedWhenTheViewChanges) {
    auto app = start(videos_);
    EXPECT_EQ(app->setCalibrationPoints(1, handPoints())["ok"], true);
    // The same view again changes nothing.
    EXPECT_EQ(app->updateCameraView(1, {1.0, 0.0, 0.0})["ok"], true);
    EXPECT_EQ(points(*app, 1), kPoints);
    // A first value of 1.5 instead of 1.0 is a real change of view: the picture shows the board
    // elsewhere, and the old pixel positions no longer fit.
    EXPECT_EQ(app->updateCameraView(1, {1.5, 0.0, 0.0})["ok"], true);
    EXPECT_TRUE(points(*app, 1).is_null());
    EXPECT_EQ(calibrationMessages(*app)[0],
              "Zoom eller utsnitt för kamera 2 ändrades – de handplacerade kalibreringspunkterna togs bort");
    app->shutdown();
    // A restart must not bring the points back, which it would if the removal had been made in
    // memory alone.
    app = start();
    EXPECT_TRUE(points(*app, 1).is_null());
}

TEST_F(HandPointsSaved, DroppedAtStartWhenTheCommandLineNamesAnotherSource) {
    {
        auto app = start(videos_);
        EXPECT_EQ(app->setCalibrationPoints(0, handPoints())["ok"], true);
        app->shutdown();
    }
    // Cameras 0 and 2 swap files while camera 1 keeps its own. The points were placed on the first
    // file, so they go as soon as the new Application starts.
    auto app = start({videos_[2], videos_[1], videos_[0]});
    EXPECT_TRUE(points(*app, 0).is_null());
    EXPECT_EQ(calibrationMessages(*app)[0],
              "Kamera 1: de sparade kalibreringspunkterna gäller inte längre och togs bort");
}

TEST_F(HandPointsSaved, DroppedAtStartWhenThePictureSizeChanged) {
    {
        auto app = start();
        EXPECT_EQ(app->setCalibrationPoints(2, handPoints())["ok"], true);
        app->shutdown();
    }
    const json saved = json::parse(std::ifstream(data_ + "/config.json"));
    // The picture size is saved next to the points, and a later start has this to compare its own
    // size with.
    EXPECT_EQ(saved["cameras"][2]["calibration_size"], json({1280, 720}));
    // Still inside a larger picture, but no longer where the board was.
    auto app = std::make_unique<Application>(1600, 900, 50, std::array<std::string, 3>{}, data_);
    EXPECT_TRUE(points(*app, 2).is_null());
    // Exactly one message: the cameras that had no points stay silent.
    EXPECT_EQ(calibrationMessages(*app).size(), 1u);
}

TEST_F(HandPointsSaved, BrokenSavedPointsAreDroppedNotFatal) {
    fs::create_directories(data_);
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // start() reads it. The four points lie on one line, so they form no quadrilateral.
    std::ofstream(data_ + "/config.json")
        << json({{"version", 1},
                 {"cameras", {{{"source", ""}, {"calibration_points", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}}}}}})
               .dump();
    auto app = start();
    EXPECT_TRUE(points(*app, 0).is_null());
    // The start goes through in spite of the bad points, and the journal mentions them once.
    EXPECT_EQ(calibrationMessages(*app).size(), 1u);
}

// The engine takes a camera's points at calibration and reports its orientation as "manual";
// the other cameras calibrate as before.
TEST(HandPointsEngine, CalibrationUsesThePoints) {
    // The renderer draws the pictures and can also tell where a point of the board lands in them,
    // which gives exact positions to compare the engine's result with.
    board_sim::Renderer renderer{board_sim::SceneConfig()};
    std::vector<cv::Mat> frames;
    for (int cam = 0; cam < 3; ++cam) frames.push_back(renderer.render(cam, {}));
    hand_calibration::CameraHandPoints hand;
    hand_calibration::HandPoints points{};
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Taken from the renderer's own geometry for camera 1, so the points fit its frame apart
        // from rounding to float.
        const cv::Point2d p = renderer.wirePoint(1, hand_calibration::kPointWires[i] - 1, 170.0);
        points[i] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    // Cameras 0 and 2 get no points and so go through the automatic calibration.
    hand[1] = points;
    DetectionEngine engine(1280, 720);
    std::string error;
    ASSERT_TRUE(engine.calibrate(frames, error, hand)) << error;
    const json info = engine.calibrationInfo();
    EXPECT_EQ(info["cameras"][1]["orientation"], "manual");
    EXPECT_EQ(info["cameras"][1]["oriented"], true);
    EXPECT_NE(info["cameras"][0]["orientation"], "manual");
    EXPECT_NE(info["cameras"][2]["orientation"], "manual");
    // The board's origin as the renderer projects it. The engine's bull may be up to two pixels
    // off, since it comes from a calibration.
    const cv::Point2d bull = renderer.project(1, cv::Point3d(0, 0, 0));
    EXPECT_NEAR(info["cameras"][1]["bull"]["x"].get<double>(), bull.x, 2.0);
    EXPECT_NEAR(info["cameras"][1]["bull"]["y"].get<double>(), bull.y, 2.0);
    hand_calibration::HandPoints back{};
    // Goes the other way and gets the four points back from the finished calibration. It must
    // succeed, or the loop below would compare against zeros.
    ASSERT_TRUE(hand_calibration::pointsFromRecord(engine.calibrations()[1], back));
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_LT(cv::norm(back[i] - points[i]), 2.0) << i;
}

}  // namespace
