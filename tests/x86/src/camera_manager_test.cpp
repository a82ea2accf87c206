/*
 * Exercises CameraManager against small generated videos and a made-up device tree, so no real
 * camera is needed. The usual path is configureSources, then frames arriving on their own while
 * the test polls with waitFor, then reading back through status, frame, frames or averageFrames.
 * Because capture runs alongside the test, live checks use ranges or growing sequence numbers, and
 * stop comes first where two reads must see the same pictures. Window arithmetic, file-name checks
 * and device labels are tested on plain values through CameraManagerPeer. Messages are Swedish and
 * compared word for word.
 */
#include "camera_manager.h"
#include "x86/src/camera_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Sources = std::array<std::string, CameraManager::CameraCount>;

// Forwards to static helpers of CameraManager, so their arithmetic and string rules can be tested
// without opening a source.
struct CameraManagerPeer {
    static cv::Rect window(int cols, int rows, const CameraManager::View& view) {
        return CameraManager::viewWindow(cols, rows, view);
    }
    static cv::Mat apply(const cv::Mat& input, const CameraManager::View& view, int w, int h) {
        return CameraManager::applyDigitalView(input, view, w, h);
    }
    static int period(int fps) { return CameraManager::cyclePeriodMs(fps); }
    static bool isVideoFile(const std::string& source) { return CameraManager::isVideoFile(source); }
    static std::string label(const std::string& device, const std::string& sysfs) {
        return CameraManager::deviceLabel(device, sysfs);
    }
};

namespace {

using camera_test::frameIndex;
using camera_test::kVideoHeight;
using camera_test::kVideoWidth;
using camera_test::TempDir;
using camera_test::videoId;
using camera_test::waitFor;
using camera_test::writeVideo;

// Takes a fresh status snapshot on each call, so comparing two results shows whether a camera has
// progressed in between.
std::uint64_t sequenceOf(const CameraManager& manager, std::size_t index) {
    return manager.status()["cameras"][index]["sequence"].get<std::uint64_t>();
}

// Gives each test three 40-frame videos with the ids 1, 2 and 3, which lets videoId tell which
// source a frame came from. Managers are local to the test bodies and therefore destroyed before
// dir_.
class CameraFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            videos_[i] = writeVideo(dir_.file("cam_" + std::to_string(i + 1) + ".avi"), 40, i + 1);
        }
    }
    TempDir dir_;
    Sources videos_;
};

TEST(CameraManagerBasics, FreshManagerStatus) {
    CameraManager manager(320, 240, 0);
    // Template for one slot. The JSON library compares numbers by value, so the plain 0 matches an
    // unsigned counter as well.
    const json camera = {{"index", 0},
                         {"source", ""},
                         {"online", false},
                         {"error", ""},
                         {"sequence", 0},
                         {"frame_width", 0},
                         {"frame_height", 0},
                         {"view", {{"zoom", 1.0}, {"pan_x", 0.0}, {"pan_y", 0.0}}}};
    json cameras = json::array();
    for (int i = 0; i < 3; ++i) {
        json entry = camera;
        entry["index"] = i;
        cameras.push_back(entry);
    }
    // The rate passed in was 0, yet 1 is reported, because the constructor raises it to the
    // minimum.
    const json expected = {{"ready", false}, {"width", 320}, {"height", 240}, {"fps", 1}, {"cameras", cameras}};
    EXPECT_EQ(manager.status(), expected);
    EXPECT_FALSE(manager.ready());
    // A valid slot without a picture and the index one past the last slot both give an empty image
    // instead of an exception.
    EXPECT_TRUE(manager.frame(0, false).empty());
    EXPECT_TRUE(manager.frame(3, true).empty());
    // The list keeps one entry per slot even before anything is captured, so callers can index it
    // by camera.
    EXPECT_EQ(manager.frames(true).size(), 3u);
}

TEST(CameraManagerBasics, FrameRateAndCyclePeriod) {
    struct Case {
        int fps;
        int stored;
        int period_ms;
    };
    // The period is 1000 / fps in whole milliseconds, at least 1: 30 gives 33, while 2000 would
    // give 0 and is lifted to 1. Rates below 1 are stored as 1, which also keeps the division away
    // from zero.
    const Case cases[] = {{0, 1, 1000}, {-5, 1, 1000}, {1, 1, 1000}, {30, 30, 33}, {1000, 1000, 1}, {2000, 2000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fps " + std::to_string(c.fps));
        CameraManager manager(64, 48, c.fps);
        EXPECT_EQ(manager.fps(), c.stored);
        EXPECT_EQ(CameraManagerPeer::period(manager.fps()), c.period_ms);
    }
}

TEST(CameraManagerBasics, VideoFileTest) {
    struct Case {
        const char* source;
        bool file;
    };
    // Only the name is judged, since these files need not exist. The last extension decides, in
    // any letter case, so "clip.mp4.txt" fails, and so does "mp4" because it has no dot.
    const Case cases[] = {{"a.MP4", true},         {"b.avi", true},       {"c.mkv", true},
                          {"d.MoV", true},         {"e.webm", true},      {"/dev/video0", false},
                          {"clip.mp4.txt", false}, {"mp4", false},        {"", false},
                          {"/dev/v4l/by-id/usb-cam-video-index0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(CameraManagerPeer::isVideoFile(c.source), c.file);
    }
}

TEST_F(CameraFiles, ThreeFilesOpenDeliverAndStartAtTheirSeekPoints) {
    // A 1 s cycle makes the first stored frame easy to catch.
    CameraManager manager(32, 24, 1);
    // Starts non-empty to prove that a successful call clears the caller's old message.
    std::string error = "stale";
    ASSERT_TRUE(manager.configureSources(videos_, error));
    EXPECT_EQ(error, "");
    ASSERT_TRUE(waitFor([&] { return manager.ready(); }));

    // Frames are fetched before the status on purpose: the sequence read afterwards is then at
    // least as new as the picture, which the upper bound below relies on.
    const std::vector<cv::Mat> raw = manager.frames(false);
    const json status = manager.status();
    // Seeks of 3.0 s, 2.82 s and 2.64 s at 10 fps; one more frame per extra cycle already run.
    const int seek_frames[] = {30, 28, 26};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("camera " + std::to_string(i));
        ASSERT_EQ(raw[i].size(), cv::Size(kVideoWidth, kVideoHeight));
        EXPECT_EQ(videoId(raw[i]), static_cast<int>(i) + 1);
        const auto sequence = status["cameras"][i]["sequence"].get<int>();
        // The lower bound leaves one frame of slack for seek rounding. Camera 2 seeks to 2.82 s,
        // about frame 28, so with sequence 1 anything from 27 to 29 passes.
        EXPECT_GE(frameIndex(raw[i]), seek_frames[i] - 1);
        EXPECT_LE(frameIndex(raw[i]), seek_frames[i] + sequence);
        const json& camera = status["cameras"][i];
        EXPECT_EQ(camera["source"], videos_[i]);
        EXPECT_EQ(camera["online"], true);
        EXPECT_EQ(camera["error"], "");
        EXPECT_EQ(camera["frame_width"], kVideoWidth);
        EXPECT_EQ(camera["frame_height"], kVideoHeight);
    }
    EXPECT_EQ(status["ready"], true);
    // With the view applied, images come out in the manager's own 32 x 24, whereas the raw frames
    // above keep the size of the video.
    for (const cv::Mat& viewed : manager.frames(true)) EXPECT_EQ(viewed.size(), cv::Size(32, 24));
    EXPECT_EQ(manager.sources(), videos_);

    // Handed-out frames are private copies.
    cv::Mat mine = manager.frame(0, false);
    // Copying a cv::Mat normally shares its pixels, so painting this one white would show up in
    // the next fetch if the manager had handed out its own buffer.
    mine.setTo(cv::Scalar(255, 255, 255));
    EXPECT_NE(videoId(manager.frame(0, false)), videoId(mine));
}

TEST_F(CameraFiles, DuplicateSourceLeavesTheRunningCaptureAlone) {
    CameraManager manager(32, 24, 100);
    std::string error;
    ASSERT_TRUE(manager.configureSources(videos_, error));
    ASSERT_TRUE(waitFor([&] { return manager.ready(); }));

    // Neither list may reach the opening stage. The second has an empty slot beside the repeated
    // file, which shows that the comparison covers slots 2 and 3 too.
    const Sources duplicates[] = {{"/dev/video0", "/dev/video0", ""}, {"", videos_[1], videos_[1]}};
    for (const Sources& sources : duplicates) {
        const std::uint64_t before = sequenceOf(manager, 0);
        std::string message;
        EXPECT_FALSE(manager.configureSources(sources, message));
        // Picks the repeated path for the expected text: slot 1 in the first list, slot 2 in the
        // second, where slot 1 is empty.
        EXPECT_EQ(message, "Samma kamerakälla kan inte användas två gånger: " + (sources[0].empty() ? sources[1] : sources[0]));
        EXPECT_EQ(manager.sources(), videos_);
        // More than two new frames are required, so a single frame already under way when the call
        // was rejected cannot pass for a capture that is still running.
        EXPECT_TRUE(waitFor([&] { return sequenceOf(manager, 0) > before + 2; }));
        EXPECT_TRUE(manager.ready());
    }
}

TEST_F(CameraFiles, EmptySlotsAndMissingFilesGiveTheirMessages) {
    // The copy has real video content under an upper-case extension, so it must open and not
    // merely be recognised by name.
    const std::string upper = dir_.file("a.MP4");
    fs::copy_file(videos_[0], upper);
    const std::string missing = dir_.file("missing.mp4");
    struct Case {
        const char* name;
        Sources sources;
        bool all_open;
        std::string message;
        // Per-camera status texts. They carry the same reasons as the combined message, but
        // without the "Kamera N: " prefix and the closing ". ".
        std::array<std::string, 3> errors;
    };
    const Case cases[] = {
        {"upper-case file, file, empty", {upper, videos_[1], ""}, false, "Kamera 3: ingen källa vald. ",
         {"", "", "Ingen källa vald"}},
        {"missing file, empty, file", {missing, "", videos_[2]}, false,
         "Kamera 1: kunde inte öppna " + missing + ". Kamera 2: ingen källa vald. ",
         {"Kunde inte öppna " + missing, "Ingen källa vald", ""}},
        {"all empty (no duplicate)", {"", "", ""}, false,
         "Kamera 1: ingen källa vald. Kamera 2: ingen källa vald. Kamera 3: ingen källa vald. ",
         {"Ingen källa vald", "Ingen källa vald", "Ingen källa vald"}},
        {"device that is not a camera", {dir_.file("video7"), videos_[1], videos_[2]}, false,
         "Kamera 1: kunde inte öppna " + dir_.file("video7") + ". ",
         {"Kunde inte öppna " + dir_.file("video7"), "", ""}},
    };
    // One manager serves all the cases, so every configuration replaces the one before it and
    // leftover errors would be noticed. Camera 2, for example, goes from no error to "Ingen källa
    // vald" in the second case.
    CameraManager manager(32, 24, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(manager.configureSources(c.sources, error), c.all_open);
        EXPECT_EQ(error, c.message);
        // The new list is kept even if some sources fail to open. That differs from a duplicate,
        // which is refused as a whole and leaves the old list in place.
        EXPECT_EQ(manager.sources(), c.sources);
        const json status = manager.status();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(status["cameras"][i]["error"], c.errors[i]) << i;
        // Cameras that did open are captured all the same.
        for (std::size_t i = 0; i < 3; ++i) {
            if (!c.errors[i].empty()) continue;
            EXPECT_TRUE(waitFor([&] { return sequenceOf(manager, i) > 0; })) << i;
        }
        // Every case has at least one slot without a working source, and one is enough to hold
        // readiness back.
        EXPECT_FALSE(manager.ready());
    }
}

TEST_F(CameraFiles, FileRewindsAtItsEndAndKeepsCounting) {
    CameraManager manager(32, 24, 100);
    std::string error;
    // The result is ignored because the two empty slots make it false although camera 1 opens and
    // runs.
    manager.configureSources({videos_[0], "", ""}, error);
    // Camera 1 starts at frame 30 of 40, so any frame below 25 proves a rewind.
    bool seen_rewind = false;
    EXPECT_TRUE(waitFor([&] {
        const cv::Mat image = manager.frame(0, false);
        // The empty check has to come first, since frameIndex needs pixels to read and no frame
        // may have arrived yet.
        seen_rewind = !image.empty() && frameIndex(image) < 25;
        return seen_rewind;
    }));
    EXPECT_TRUE(seen_rewind);
    const json camera = manager.status()["cameras"][0];
    // Frames 30 to 39 are ten deliveries before the first rewind, so a count below 10 would mean
    // that the rewind had reset the sequence.
    EXPECT_GE(camera["sequence"].get<int>(), 10);
    // Reaching the end of a file is normal operation and must not leave the camera offline or with
    // an error.
    EXPECT_EQ(camera["online"], true);
    EXPECT_EQ(camera["error"], "");
}

TEST_F(CameraFiles, NotReadyUntilEveryCameraHasAFrame) {
    // A video with zero frames opens but has nothing to read, which separates a successful open
    // from a successful capture.
    const std::string silent = writeVideo(dir_.file("silent.avi"), 0, 3);
    CameraManager manager(32, 24, 100);
    std::string error;
    // All three open, but the third never delivers a frame.
    ASSERT_TRUE(manager.configureSources({videos_[0], videos_[1], silent}, error));
    EXPECT_EQ(error, "");
    // Waiting for the third camera's error as well makes sure its reads have been tried; otherwise
    // the checks below could pass merely because it was early.
    ASSERT_TRUE(waitFor([&] {
        const json status = manager.status();
        return status["cameras"][0]["sequence"] > 0 && status["cameras"][1]["sequence"] > 0 &&
               status["cameras"][2]["error"] == "Ingen bild från kameran";
    }));
    EXPECT_FALSE(manager.ready());
    const json status = manager.status();
    EXPECT_EQ(status["ready"], false);
    // Being online depends on delivered pictures, as this source did open.
    EXPECT_EQ(status["cameras"][2]["online"], false);
    EXPECT_EQ(status["cameras"][2]["sequence"], 0);

    std::string average_error;
    // One camera without a picture makes the whole average fail with an empty list, not a list
    // holding two usable images.
    EXPECT_TRUE(manager.averageFrames(3, 0, average_error).empty());
    EXPECT_EQ(average_error, "Kunde inte hämta kompletta bilder från alla tre kameror");
}

// The detection loop waits for the next round of frames instead of polling: a stored round
// ends the wait at once, and a stopped capture lets it run out with the last round's number.
TEST_F(CameraFiles, WaitingForARoundEndsWhenOneIsStored) {
    CameraManager manager(32, 24, 2);  // a round every half second
    // Nothing is configured yet, so the wait runs out and returns 0, the number before any round.
    EXPECT_EQ(manager.waitForRound(0, std::chrono::milliseconds(10)), 0u);
    std::string error;
    ASSERT_TRUE(manager.configureSources(videos_, error));
    const std::uint64_t first = manager.waitForRound(0, std::chrono::seconds(20));
    ASSERT_GE(first, 1u);
    const auto start = std::chrono::steady_clock::now();
    // Passing the last seen number asks for a later round, so a round that was already handled
    // cannot end the wait.
    const std::uint64_t next = manager.waitForRound(first, std::chrono::seconds(20));
    EXPECT_GT(next, first);
    // Ended by the round, not by the timeout (a round takes half a second).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    manager.stop();
    const std::uint64_t last = manager.waitForRound(0, std::chrono::milliseconds(10));
    // With capture stopped, no round can exceed the number just read, so this call must use up its
    // 300 ms and return the same value.
    EXPECT_EQ(manager.waitForRound(last, std::chrono::milliseconds(300)), last);
}

TEST_F(CameraFiles, StopKeepsTheLastFramesAndAveragingOfStillFramesIsExact) {
    CameraManager manager(40, 30, 100);
    std::string error;
    ASSERT_TRUE(manager.configureSources(videos_, error));
    ASSERT_TRUE(waitFor([&] { return manager.ready(); }));
    std::string view_error;
    // Gives one camera a view of its own, so the comparison below also proves that averaging
    // applies views the way frames(true) does.
    ASSERT_TRUE(manager.updateView(1, {2.0, 1.0, -1.0}, view_error));
    // Freezes the pictures. With capture still running, the two reads compared below could come
    // from different frames.
    manager.stop();

    EXPECT_FALSE(manager.ready());
    const json status = manager.status();
    EXPECT_EQ(status["ready"], false);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(status["cameras"][i]["online"], false);
        EXPECT_GT(status["cameras"][i]["sequence"].get<int>(), 0);
        EXPECT_EQ(status["cameras"][i]["source"], videos_[i]);
    }

    const std::vector<cv::Mat> viewed = manager.frames(true);
    for (const int samples : {1, 5}) {
        SCOPED_TRACE("samples " + std::to_string(samples));
        std::string average_error;
        // This succeeds although ready() is false, so averaging depends on stored frames and not
        // on a running capture.
        const std::vector<cv::Mat> averaged = manager.averageFrames(samples, 0, average_error);
        ASSERT_EQ(averaged.size(), 3u);
        EXPECT_EQ(average_error, "");
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(averaged[i].type(), CV_8UC3);
            ASSERT_EQ(averaged[i].size(), cv::Size(40, 30));
            // NORM_INF is the largest difference in any channel of any pixel, so 0 demands
            // identical images. The mean of five equal frames must therefore not drift through
            // rounding.
            EXPECT_EQ(cv::norm(averaged[i], viewed[i], cv::NORM_INF), 0.0) << i;
        }
    }
}

// The capture stretches a 4:3 source into the frame it was given: the pixels' shape follows the
// source window the view cuts (zoom cuts both axes alike, so it keeps the shape), and a camera
// without a frame counts as square.
TEST_F(CameraFiles, PixelAspectsFollowTheSourcesShape) {
    struct Case {
        int width, height;  // the processing frame; the sources are 64 x 48
        // Source pixels covered vertically divided by those covered horizontally. For 64 x 36 that
        // is (48 / 36) / (64 / 64) = 4/3, and for 48 x 48 it is (48 / 48) / (64 / 48) = 0.75.
        double aspect;
    };
    for (const Case c : {Case{40, 30, 1.0}, Case{64, 36, 4.0 / 3.0}, Case{48, 48, 0.75}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        CameraManager manager(c.width, c.height, 100);
        EXPECT_EQ(manager.pixelAspects(), std::vector<double>(3, 1.0));
        std::string error;
        ASSERT_TRUE(manager.configureSources(videos_, error)) << error;
        ASSERT_TRUE(waitFor([&] { return manager.ready(); }));
        // Zoom 2 cuts a 32 x 24 window, still 4:3, so camera 2 must report the same aspect as the
        // two cameras without zoom.
        ASSERT_TRUE(manager.updateView(1, {2.0, 1.0, -1.0}, error)) << error;
        const std::vector<double> aspects = manager.pixelAspects();
        ASSERT_EQ(aspects.size(), 3u);
        for (const double a : aspects) EXPECT_NEAR(a, c.aspect, 1e-9);
        manager.stop();
    }
}

TEST(CameraManagerView, UpdateViewChecksIndexAndRanges) {
    // Each ordered comparison with NaN is false, so a check written as "reject if below or above"
    // would let it through. The limits have to be tested so that NaN fails.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::size_t index;
        CameraManager::View view;
        bool accepted;
    };
    // Both limits are inclusive: 1 and 4 for zoom, -1 and 1 for pan are accepted, while a step of
    // 0.001 outside is refused. The last case has a valid view, so only its index can be the
    // reason.
    const Case cases[] = {
        {0, {1.0, -1.0, -1.0}, true},   {2, {4.0, 1.0, 1.0}, true},   {1, {2.5, 0.25, -0.5}, true},
        {1, {0.999, 0.0, 0.0}, false},  {1, {4.001, 0.0, 0.0}, false}, {1, {2.0, 1.001, 0.0}, false},
        {1, {2.0, 0.0, -1.001}, false}, {0, {nan, 0.0, 0.0}, false},   {0, {1.0, nan, 0.0}, false},
        {3, {1.0, 0.0, 0.0}, false},
    };
    CameraManager manager(64, 48, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " zoom " + std::to_string(c.view.zoom) + " pan " +
                     std::to_string(c.view.pan_x) + "," + std::to_string(c.view.pan_y));
        // Snapshot for the rejected cases, which must leave the whole status unchanged, including
        // views accepted in earlier rounds of the loop.
        const json before = manager.status();
        std::string error;
        EXPECT_EQ(manager.updateView(c.index, c.view, error), c.accepted);
        if (c.accepted) {
            const json view = manager.status()["cameras"][c.index]["view"];
            EXPECT_EQ(view, json({{"zoom", c.view.zoom}, {"pan_x", c.view.pan_x}, {"pan_y", c.view.pan_y}}));
        } else {
            EXPECT_EQ(error, c.index >= 3 ? "Ogiltigt kameraindex" : "Zoom måste vara 1–4 och panorering -1–1");
            EXPECT_EQ(manager.status(), before);
        }
    }
}

struct WindowCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    int cols, rows;
    double zoom, pan_x, pan_y;
    cv::Rect window;
};

class DigitalViewWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DigitalViewWindow, CutsTheExpectedWindow) {
    const WindowCase& c = GetParam();
    const CameraManager::View view{c.zoom, c.pan_x, c.pan_y};
    // The expected sizes are cols / zoom and rows / zoom, truncated, and the offset is half the
    // leftover times (1 + pan). For 1280 at zoom 3 and pan 0.5: width 426, leftover 854, x = 427 *
    // 1.5 = 640.5, cut to 640.
    EXPECT_EQ(CameraManagerPeer::window(c.cols, c.rows, view), c.window);

    // Scaling to the window's own size must return exactly that window of the input.
    cv::Mat input(c.rows, c.cols, CV_8UC3);
    // The fixed seed makes failures repeatable, and noise makes a window shifted by a single pixel
    // visible, which a flat image would hide.
    cv::RNG rng(1234);
    rng.fill(input, cv::RNG::UNIFORM, 0, 256);
    // A clone is needed because plain assignment would share pixels with input and hide any change
    // made to it.
    const cv::Mat original = input.clone();
    const cv::Mat output = CameraManagerPeer::apply(input, view, c.window.width, c.window.height);
    ASSERT_EQ(output.size(), c.window.size());
    EXPECT_EQ(cv::norm(output, input(c.window), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(input, original, cv::NORM_INF), 0.0);

    // Here the target differs from the window size, so real scaling takes place and only the
    // resulting size can be predicted.
    const cv::Mat scaled = CameraManagerPeer::apply(input, view, 96, 54);
    EXPECT_EQ(scaled.size(), cv::Size(96, 54));
}

// Besides ordinary windows, the cases cover the clamps: zoom 8 acts as 4, zoom 0.5 as 1, and pans
// of -3 and 5 as -1 and 1. In the 7 x 7 frame, 7 / 4 would truncate to 1, so the minimum of 2
// applies.
INSTANTIATE_TEST_SUITE_P(
    Windows, DigitalViewWindow,
    ::testing::Values(WindowCase{"hd_zoom2_top_right", 1280, 720, 2.0, 1.0, -1.0, {640, 0, 640, 360}},
                      WindowCase{"hd_zoom2_centre", 1280, 720, 2.0, 0.0, 0.0, {320, 180, 640, 360}},
                      WindowCase{"hd_zoom2_bottom_left", 1280, 720, 2.0, -1.0, 1.0, {0, 360, 640, 360}},
                      WindowCase{"hd_zoom1_whole", 1280, 720, 1.0, 0.7, -0.3, {0, 0, 1280, 720}},
                      WindowCase{"hd_zoom3_truncates", 1280, 720, 3.0, 0.5, -0.5, {640, 120, 426, 240}},
                      WindowCase{"vga_zoom4_corner", 640, 480, 4.0, 1.0, 1.0, {480, 360, 160, 120}},
                      WindowCase{"zoom_above_4_clamped", 1280, 720, 8.0, 0.0, 0.0, {480, 270, 320, 180}},
                      WindowCase{"zoom_below_1_clamped", 1280, 720, 0.5, 1.0, 1.0, {0, 0, 1280, 720}},
                      WindowCase{"pan_beyond_edges", 1280, 720, 2.0, -3.0, 5.0, {0, 360, 640, 360}},
                      WindowCase{"odd_size_truncation", 101, 51, 3.0, 0.3, 0.3, {44, 22, 33, 17}},
                      WindowCase{"tiny_frame_minimum_2x2", 7, 7, 4.0, 0.0, 0.0, {2, 2, 2, 2}}),
    [](const ::testing::TestParamInfo<WindowCase>& param_info) { return std::string(param_info.param.name); });

TEST(CameraManagerView, EmptyInputGivesEmptyOutput) {
    // OpenCV's resize throws on an empty image, so this case has to be caught before any scaling.
    EXPECT_TRUE(CameraManagerPeer::apply(cv::Mat(), {}, 64, 48).empty());
}

// Builds a temporary copy of the directory layout that discovery scans, passed in through
// DiscoveryRoots so the machine's own devices have no influence.
class FakeDeviceTree : public ::testing::Test {
protected:
    void SetUp() override {
        roots_.dev = dir_.file("dev");
        roots_.by_id = dir_.file("dev/v4l/by-id");
        roots_.sysfs = dir_.file("sys");
        // The by-id directory lies below dev, so this call creates the dev directory as well.
        fs::create_directories(roots_.by_id);
        fs::create_directories(roots_.sysfs);
    }
    // Creates an ordinary file, which is enough because discovery lists entries without requiring
    // a device node.
    void node(const std::string& name) { std::ofstream(roots_.dev + "/" + name).put('\n'); }
    void sysfsName(const std::string& node_name, const std::string& content) {
        fs::create_directories(roots_.sysfs + "/" + node_name);
        std::ofstream(roots_.sysfs + "/" + node_name + "/name") << content;
    }
    TempDir dir_;
    CameraManager::DiscoveryRoots roots_;
};

TEST_F(FakeDeviceTree, ListsLinksNodesAndConfiguredFiles) {
    node("video0");
    node("video1");
    node("video4");
    node("video64");  // beyond the scanned range
    sysfsName("video0", "Cam A\n");
    sysfsName("video1", "HD Webcam C270\nsecond line\n");
    // A relative link target is resolved from the directory of the link, so ../../video0 leads
    // from v4l/by-id back to dev/video0.
    fs::create_symlink("../../video0", roots_.by_id + "/usb-Cam_A-video-index0");
    fs::create_symlink("../../video9", roots_.by_id + "/usb-Gone-video-index0");  // dangling, still listed

    CameraManager manager(64, 48, 10);
    std::string error;
    // Opening is not the point here, so the result is ignored. The call makes the manager remember
    // a file, which discovery adds, and video1, which must not be listed twice.
    manager.configureSources({"mocks/cam_1.mp4", "", roots_.dev + "/video1"}, error);

    // Array order counts: by-id links first, then nodes, then configured files. Node video0 is
    // missing because a link already leads to it, and video4 has no name file, so its node name
    // appears twice in the label.
    const json expected = json::array({
        {{"source", roots_.by_id + "/usb-Cam_A-video-index0"}, {"label", "usb-Cam_A-video-index0"}, {"type", "camera"}},
        {{"source", roots_.by_id + "/usb-Gone-video-index0"}, {"label", "usb-Gone-video-index0"}, {"type", "camera"}},
        {{"source", roots_.dev + "/video1"}, {"label", "HD Webcam C270 (video1)"}, {"type", "camera"}},
        {{"source", roots_.dev + "/video4"}, {"label", "video4 (video4)"}, {"type", "camera"}},
        {{"source", "mocks/cam_1.mp4"}, {"label", "cam_1.mp4 (testvideo)"}, {"type", "file"}},
    });
    EXPECT_EQ(manager.availableSources(roots_), expected);
}

TEST_F(FakeDeviceTree, EmptyTreeWithoutFilesGivesEmptyList) {
    // Removes only the by-id directory, leaving dev and sysfs in place, so a missing link
    // directory must be tolerated by itself.
    fs::remove_all(roots_.by_id);
    CameraManager manager(64, 48, 10);
    // An empty array differs from the JSON library's default null, so the result has to be created
    // as an array even with no entries.
    EXPECT_EQ(manager.availableSources(roots_), json::array());

    CameraManager::DiscoveryRoots nowhere{dir_.file("none"), dir_.file("none/by-id"), dir_.file("none/sys")};
    EXPECT_EQ(manager.availableSources(nowhere), json::array());
}

TEST_F(FakeDeviceTree, DeviceLabelTakesTheFirstLineUntrimmed) {
    sysfsName("video2", "  Board Cam  \nrest");
    sysfsName("video3", "");
    struct Case {
        const char* device;
        const char* label;
    };
    // The lookup uses just the last part of the device path, which is why /dev names work with the
    // temporary sysfs. An empty name file and an absent one both fall back to the node name.
    const Case cases[] = {{"/dev/video2", "  Board Cam  "}, {"/dev/video3", "video3"}, {"/dev/video5", "video5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(CameraManagerPeer::label(c.device, roots_.sysfs), c.label);
    }
}

// Loopback listener that records whether anybody connected.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, which getsockname reads back below, so
        // parallel runs do not collide.
        address.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 4);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // The kernel completes connections to a listening socket without accept, and a pending one
    // makes it readable. Waiting up to 200 ms also catches a connection that arrives slightly
    // late.
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(CameraManagerSafety, PipelinesAndUrlsDoNotOpen) {
    TempDir dir;
    Listener listener;
    const std::string written = dir.file("pwned.mp4");
    // Given to GStreamer, this text would create the file.
    const std::string pipeline =
        "videotestsrc num-buffers=5 ! tee name=t ! queue ! videoconvert ! appsink "
        "t. ! queue ! jpegenc ! avimux ! filesink location=" + written;
    // A real listening port is used so that an attempt to fetch the address would leave a trace,
    // even if opening it failed afterwards.
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/clip.mp4";
    // The two sources above end in .mp4 and count as video files by name; this one does not, so
    // both answers of isVideoFile are covered.
    const std::string device_pipeline = "videotestsrc ! videoconvert ! appsink";

    CameraManager manager(64, 48, 10);
    std::string error;
    EXPECT_FALSE(manager.configureSources({pipeline, url, device_pipeline}, error));
    EXPECT_EQ(error, "Kamera 1: kunde inte öppna " + pipeline + ". Kamera 2: kunde inte öppna " + url +
                         ". Kamera 3: kunde inte öppna " + device_pipeline + ". ");
    const json status = manager.status();
    EXPECT_EQ(status["cameras"][0]["error"], "Kunde inte öppna " + pipeline);
    EXPECT_EQ(status["cameras"][1]["error"], "Kunde inte öppna " + url);
    // A reported failure alone would not show that the text was never run or the address never
    // contacted, so the side effects are checked too.
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(listener.connected());
}

}  // namespace
