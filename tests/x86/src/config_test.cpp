/*
 * Checks how an Application loads, keeps and rewrites the config.json in its data directory. A
 * test that needs saved settings writes the file first, then builds the Application, which reads
 * it during construction; the outcome is read back from the state document and the journal entries
 * inside it. Tests of saving go the other way: they call configureCameras or updateCameraView and
 * then look at the file on disk. Every Application in a test gets the same data directory, so
 * building a second one after the first is gone stands for a restart.
 */
#include "application.h"
#include "x86/src/camera_test_support.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Sources = std::array<std::string, 3>;
using camera_test::TempDir;
using camera_test::waitFor;
using camera_test::writeVideo;

namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own scratch
// directory and no config.json carries over from another test.
class SavedConfiguration : public ::testing::Test {
protected:
    // The data directory is only named here, not created, so that a test can see the Application
    // create it. With 40 frames the blue value ends at 6 * 39 = 234, still within a byte, so the
    // frame numbers stay distinct.
    void SetUp() override {
        data_ = dir_.file("data");
        for (int i = 0; i < 3; ++i) {
            videos_[i] = writeVideo(dir_.file("cam_" + std::to_string(i + 1) + ".avi"), 40, i + 1);
        }
    }

    // Left out, the sources are three empty strings, which stands for a start with no sources
    // given. Call writeConfig before this, because the file is read while the Application is
    // built.
    std::unique_ptr<Application> start(const Sources& sources = {}) {
        return std::make_unique<Application>(64, 48, 50, sources, data_);
    }

    // The directory is created here because no Application may have run yet. The stream is a
    // temporary, so the text is flushed and the file closed before the function returns. Earlier
    // content is replaced.
    void writeConfig(const std::string& text) {
        fs::create_directories(data_);
        std::ofstream(configPath()) << text;
    }

    std::string configPath() const { return data_ + "/config.json"; }

    // Returns the exact text, so that a test can compare layout as well as values. A file that
    // cannot be opened gives an empty string, which makes the comparison fail rather than throw.
    std::string readConfig() const {
        std::ifstream file(configPath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Keeps the order of the journal, newest first. The result starts as an empty array, since a
    // default json is null and would not equal json::array() when nothing matches.
    static json eventsOfType(const Application& app, const std::string& type) {
        json found = json::array();
        // The copy must outlive the loop: ranging directly over app.state()["events"] would leave
        // a reference into a destroyed temporary.
        const json state = app.state();
        for (const json& event : state["events"]) {
            if (event["type"] == type) found.push_back(event);
        }
        return found;
    }

    // The parameters are doubles so that whole numbers are written as 1.0, not 1, which matters
    // where the saved text is compared character by character. Comparing json values does not need
    // this, as 2 and 2.0 are equal there.
    static json view(double zoom, double pan_x, double pan_y) {
        return {{"zoom", zoom}, {"pan_x", pan_x}, {"pan_y", pan_y}};
    }

    static json savedCamera(const std::string& source, const json& camera_view) {
        return {{"source", source}, {"view", camera_view}};
    }

    // Removes the directory when the fixture is destroyed. Each Application is a local of a test
    // body or a loop pass, so it is gone by then.
    TempDir dir_;
    std::string data_;
    Sources videos_;
};

// A first start is no fault: the absent file leaves no "config" entry, while the three empty
// sources are gathered into a single "camera" entry.
TEST_F(SavedConfiguration, MissingFileGivesDefaultsAndOnlyTheCameraEntry) {
    auto app = start();
    EXPECT_TRUE(fs::is_directory(data_));
    EXPECT_EQ(eventsOfType(*app, "config"), json::array());
    const json camera_events = eventsOfType(*app, "camera");
    ASSERT_EQ(camera_events.size(), 1u);
    EXPECT_EQ(camera_events[0]["message"],
              "Kamera 1: ingen källa vald. Kamera 2: ingen källa vald. Kamera 3: ingen källa vald. ");
    EXPECT_FALSE(camera_events[0].contains("details"));
    const json cameras = app->state()["cameras"];
    for (const json& camera : cameras["cameras"]) {
        EXPECT_EQ(camera["source"], "");
        EXPECT_EQ(camera["view"], view(1.0, 0.0, 0.0));
    }
    // Starting with defaults must not save them.
    EXPECT_FALSE(fs::exists(configPath()));
}

// All three saved sources open, so in contrast to a start with defaults there is no "camera" entry
// either.
TEST_F(SavedConfiguration, SavedSourcesAndViewsAreUsedWhenNoneAreGiven) {
    writeConfig(json({{"version", 1},
                      {"cameras", {savedCamera(videos_[0], view(2.0, 0.5, -0.5)),
                                   savedCamera(videos_[1], view(1.0, 0.0, 0.0)),
                                   savedCamera(videos_[2], view(4.0, -1.0, 1.0))}}})
                    .dump());
    auto app = start();
    EXPECT_EQ(eventsOfType(*app, "config"), json::array());
    EXPECT_EQ(eventsOfType(*app, "camera"), json::array());
    const json cameras = app->state()["cameras"]["cameras"];
    EXPECT_EQ(cameras[0]["source"], videos_[0]);
    EXPECT_EQ(cameras[2]["source"], videos_[2]);
    EXPECT_EQ(cameras[0]["view"], view(2.0, 0.5, -0.5));
    EXPECT_EQ(cameras[2]["view"], view(4.0, -1.0, 1.0));
    // The cameras may become ready after the constructor has returned, hence the polling.
    EXPECT_TRUE(waitFor([&] { return app->state()["cameras"]["ready"] == true; }));
}

// Sources and views are taken separately: a saved view belongs to the slot, not to the source
// saved beside it. Slot 0 therefore plays the first given video but keeps the zoom 3.0 that was
// saved for saved.avi.
TEST_F(SavedConfiguration, CommandLineSourcesWinButSavedViewsApply) {
    const std::string saved = dir_.file("saved.avi");
    writeVideo(saved, 40, 4);
    writeConfig(json({{"cameras", {savedCamera(saved, view(3.0, 0.0, 0.0)), savedCamera(saved, view(1.5, 0.1, 0.2)),
                                   savedCamera(saved, view(1.0, 1.0, 1.0))}}})
                    .dump());
    auto app = start(videos_);
    const json cameras = app->state()["cameras"]["cameras"];
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cameras[i]["source"], videos_[i]) << i;
    EXPECT_EQ(cameras[0]["view"], view(3.0, 0.0, 0.0));
    EXPECT_EQ(cameras[1]["view"], view(1.5, 0.1, 0.2));
    EXPECT_EQ(cameras[2]["view"], view(1.0, 1.0, 1.0));
}

// Damaged or partial files: what was taken over before the fault stays; one "config" entry.
TEST_F(SavedConfiguration, EdgeCasesOfTheSavedFile) {
    // Neither path exists. A source that cannot be opened still stays in its slot, so the table
    // can check loading without any video.
    const std::string a = "/nowhere/a.mp4";
    const std::string b = "/nowhere/b.mp4";
    // The flag tells whether loading must report a fault; the arrays hold the source and zoom
    // expected in each slot afterwards.
    struct Case {
        const char* name;
        std::string content;
        bool config_entry;
        Sources sources;
        std::array<double, 3> zooms;
    };
    // Entries are read in order, and within an entry the source is taken before the view. In
    // "second entry not an object", slot 0 has taken a and zoom 2.0 when the 5 stops the reading,
    // so slot 2 stays at "" and 1.0 although its own entry is sound. A value of the wrong type is
    // a reported fault, whereas a number out of range, such as zoom 9, just leaves the default
    // view.
    const Case cases[] = {
        {"two entries set slots 0 and 1",
         json({{"cameras", {savedCamera(a, view(2.0, 0, 0)), savedCamera(b, view(3.0, 0, 0))}}}).dump(), false,
         {a, b, ""}, {2.0, 3.0, 1.0}},
        {"entries after the third are ignored",
         json({{"cameras", {json::object(), json::object(), savedCamera(a, view(2, 0, 0)), "junk"}}}).dump(), false,
         {"", "", a}, {1.0, 1.0, 2.0}},
        {"zoom 9 is refused silently", json({{"cameras", {savedCamera(a, view(9.0, 0, 0))}}}).dump(), false,
         {a, "", ""}, {1.0, 1.0, 1.0}},
        {"missing keys take defaults", R"({"cameras":[{},{"view":{}},{"source":""}]})", false, {"", "", ""},
         {1.0, 1.0, 1.0}},
        {"no cameras member", R"({"version":7})", false, {"", "", ""}, {1.0, 1.0, 1.0}},
        {"top-level array", R"([{"source":"/nowhere/a.mp4"}])", true, {"", "", ""}, {1.0, 1.0, 1.0}},
        {"not JSON", "{\"cameras\": [", true, {"", "", ""}, {1.0, 1.0, 1.0}},
        {"comments are not JSON", "// saved\n{}", true, {"", "", ""}, {1.0, 1.0, 1.0}},
        {"cameras not an array", R"({"cameras":{"source":"x"}})", true, {"", "", ""}, {1.0, 1.0, 1.0}},
        {"second entry not an object",
         json({{"cameras", {savedCamera(a, view(2.0, 0, 0)), 5, savedCamera(b, view(3.0, 0, 0))}}}).dump(), true,
         {a, "", ""}, {2.0, 1.0, 1.0}},
        {"source not a text", R"({"cameras":[{"source":"/nowhere/a.mp4","view":{"zoom":2}},{"source":3}]})", true,
         {a, "", ""}, {2.0, 1.0, 1.0}},
        {"view value not a number: source kept, view not",
         R"({"cameras":[{"source":"/nowhere/a.mp4","view":{"zoom":"2"}}]})", true, {a, "", ""}, {1.0, 1.0, 1.0}},
        {"boolean is not a number", R"({"cameras":[{"view":{"zoom":2}},{"view":{"pan_x":true}}]})", true,
         {"", "", ""}, {2.0, 1.0, 1.0}},
        {"view not an object", R"({"cameras":[{"source":"/nowhere/a.mp4","view":[]}]})", true, {a, "", ""},
         {1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass replaces the file of the one before, whose Application has already been
        // destroyed at the end of its pass.
        writeConfig(c.content);
        auto app = start();
        const json config_events = eventsOfType(*app, "config");
        ASSERT_EQ(config_events.size(), c.config_entry ? 1u : 0u);
        if (c.config_entry) {
            EXPECT_EQ(config_events[0]["message"], "Kunde inte läsa sparad kamerakonfiguration");
            EXPECT_FALSE(config_events[0].contains("details"));
        }
        const json cameras = app->state()["cameras"]["cameras"];
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cameras[i]["source"], c.sources[i]) << i;
            EXPECT_EQ(cameras[i]["view"]["zoom"], c.zooms[i]) << i;
        }
        // Loading never rewrites the file.
        EXPECT_EQ(readConfig(), c.content);
    }
}

// What is saved is the choice as it was asked for, not what could be opened: the failing path and
// the empty source both go into the file.
TEST_F(SavedConfiguration, ConfigureWritesTheFileEvenWhenACameraFails) {
    auto app = start();
    const std::string missing = dir_.file("missing.mp4");
    const json answer = app->configureCameras({videos_[0], missing, ""});
    EXPECT_EQ(answer["ok"], false);
    // Camera 1 opened, so the message leaves it out and names just the two others.
    EXPECT_EQ(answer["message"],
              "Kamera 2: kunde inte öppna " + missing + ". Kamera 3: ingen källa vald. ");
    EXPECT_EQ(answer["cameras"]["cameras"][1]["error"], "Kunde inte öppna " + missing);

    const json expected = {{"version", 1},
                           {"cameras",
                            {savedCamera(videos_[0], view(1.0, 0.0, 0.0)), savedCamera(missing, view(1.0, 0.0, 0.0)),
                             savedCamera("", view(1.0, 0.0, 0.0))}}};
    // Fixes the layout too: two spaces of indentation and a final newline. The json type keeps its
    // keys sorted, which puts "cameras" before "version" whatever the order above.
    EXPECT_EQ(readConfig(), expected.dump(2) + "\n");
    EXPECT_LT(readConfig().find("\"cameras\""), readConfig().find("\"version\""));

    const json journal = eventsOfType(*app, "camera");
    // One entry comes from the start without sources and one from configureCameras; the newer is
    // at index 0.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0]["message"], answer["message"]);
}

// Covers both kinds of refusal, a view out of range and an index out of range. The single journal
// entry left at the end is the one from the start without sources.
TEST_F(SavedConfiguration, AcceptedViewIsSavedRefusedViewIsNot) {
    auto app = start();
    json answer = app->updateCameraView(1, {2.0, -0.25, 0.75});
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["message"], "Kamerautsikt uppdaterad");
    EXPECT_EQ(answer["cameras"]["cameras"][1]["view"], view(2.0, -0.25, 0.75));
    EXPECT_EQ(json::parse(readConfig())["cameras"][1]["view"], view(2.0, -0.25, 0.75));

    // With the file gone, a save made by either refused call would show up as a new file.
    fs::remove(configPath());
    answer = app->updateCameraView(1, {9.0, 0.0, 0.0});
    EXPECT_EQ(answer, json({{"ok", false}, {"message", "Zoom måste vara 1–4 och panorering -1–1"}}));
    // Indexes run from 0 to 2, so 3 is the first one past the end.
    answer = app->updateCameraView(3, {1.0, 0.0, 0.0});
    EXPECT_EQ(answer, json({{"ok", false}, {"message", "Ogiltigt kameraindex"}}));
    EXPECT_FALSE(fs::exists(configPath()));
    // The view change made no journal entry.
    EXPECT_EQ(app->state()["events"].size(), 1u);
}

TEST_F(SavedConfiguration, UnwritableFileIsIgnoredAndLeavesNoLitter) {
    fs::create_directories(data_ + "/config.json");  // a directory cannot be replaced by the file
    auto app = start();
    EXPECT_EQ(eventsOfType(*app, "config").size(), 1u);  // it could not be read either
    // A failed save does not change the answer: the cameras are connected, so the call still
    // reports success.
    const json answer = app->configureCameras(videos_);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["message"], "Tre kameror är anslutna");
    EXPECT_EQ(app->updateCameraView(0, {2.0, 0.0, 0.0})["ok"], true);
    EXPECT_TRUE(fs::is_directory(configPath()));
    // The one expected entry is the config.json directory itself; a temporary file left by a
    // failed save would make it two.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(data_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// The inner block destroys the first Application before the second opens the same data directory.
TEST_F(SavedConfiguration, RestartRestoresSourcesAndViews) {
    {
        auto app = start();
        const json answer = app->configureCameras(videos_);
        EXPECT_EQ(answer["ok"], true);
        EXPECT_EQ(answer["message"], "Tre kameror är anslutna");
        EXPECT_EQ(app->updateCameraView(2, {3.5, 1.0, -1.0})["ok"], true);
        // The refused list must not reach the file either: after the restart the slots still hold
        // the three different videos.
        EXPECT_EQ(app->configureCameras({videos_[0], videos_[0], ""})["message"],
                  "Samma kamerakälla kan inte användas två gånger: " + videos_[0]);
        app->shutdown();
    }
    auto app = start();
    EXPECT_EQ(eventsOfType(*app, "config"), json::array());
    EXPECT_EQ(eventsOfType(*app, "camera"), json::array());
    const json cameras = app->state()["cameras"]["cameras"];
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cameras[i]["source"], videos_[i]) << i;
    EXPECT_EQ(cameras[2]["view"], view(3.5, 1.0, -1.0));
    EXPECT_TRUE(waitFor([&] { return app->state()["cameras"]["ready"] == true; }));
    EXPECT_EQ(app->cameraSnapshot(0, true).size(), cv::Size(64, 48));
    // Index 3 has no camera and gives an empty image, not an exception.
    EXPECT_TRUE(app->cameraSnapshot(3, false).empty());
}

// Both ways of changing a camera are refused, each with its own message, and neither leaves a
// trace in the state or on disk.
TEST_F(SavedConfiguration, NoChangesWhileACalibrationRuns) {
    auto app = start(videos_);
    // Calibration is refused until three cameras work, so starting it at once could fail.
    ASSERT_TRUE(waitFor([&] { return app->state()["cameras"]["ready"] == true; }));
    // Makes the last check meaningful, since a save by a refused call would create the file again.
    // Removing a file that does not exist is no error here.
    fs::remove(configPath());
    // Averaging alone takes 24 x 45 ms, so the calls below land inside the calibration.
    ASSERT_EQ(app->startCalibration()["ok"], true);
    EXPECT_EQ(app->configureCameras({"", "", ""}),
              json({{"ok", false}, {"message", "Vänta tills kalibreringen är klar"}}));
    EXPECT_EQ(app->updateCameraView(0, {2.0, 0.0, 0.0}),
              json({{"ok", false}, {"message", "Zoom kan inte ändras under kalibrering"}}));
    const json cameras = app->state()["cameras"]["cameras"];
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cameras[i]["source"], videos_[i]) << i;
    EXPECT_EQ(cameras[0]["view"]["zoom"], 1.0);
    EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(SavedConfiguration, SourceListAndStateCarryTheCameras) {
    auto app = start({videos_[0], "", ""});
    const json available = app->availableCameraSources();
    ASSERT_TRUE(available["sources"].is_array());
    // The list may hold other sources of the machine, so the test searches for its own video
    // instead of expecting a position or a count.
    bool listed = false;
    for (const json& item : available["sources"]) {
        if (item["source"] == videos_[0]) {
            listed = true;
            EXPECT_EQ(item["label"], "cam_1.avi (testvideo)");
            EXPECT_EQ(item["type"], "file");
        }
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(available["configured"]["cameras"][0]["source"], videos_[0]);
    EXPECT_EQ(app->state()["cameras"]["cameras"][0]["source"], videos_[0]);
}

// The message changes even though nothing had been calibrated before, and both times read 0.
TEST_F(SavedConfiguration, ConfiguringResetsTheCalibrationStatus) {
    auto app = start();
    app->configureCameras(videos_);
    const json calibration = app->calibrationStatusJson();
    EXPECT_EQ(calibration["state"], "idle");
    EXPECT_EQ(calibration["message"], "Kamerorna ändrades – kalibrera igen");
    EXPECT_EQ(calibration["started_at"], 0);
    EXPECT_EQ(calibration["finished_at"], 0);
}

}  // namespace
