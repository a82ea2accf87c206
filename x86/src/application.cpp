/*
 * Coordinates three cameras, a dart detector, a game and a live event stream, and answers requests
 * with JSON objects. Once the cameras are open, a calibration worker averages frames and
 * calibrates the detector; on success it starts the processing loop, which turns detections into
 * game moves and journal entries. Changes raise a shared state version, and readers get a cached
 * state text that is rebuilt when its version or age no longer fits. Configuration and calibration
 * changes serialise on one control mutex, starting and stopping detection on another, taken in
 * that order when both are needed. Sources, views and hand-placed points persist in a JSON file;
 * calibration results do not, so a restart needs a new calibration.
 */
#include "application.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <utility>

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// core
// ---------------------------------------------------------------------------------------------

Application::Application(int width, int height, int fps, std::array<std::string, 3> sources,
                         std::string data_directory)
    : cameras_(width, height, fps),
      detector_(width, height),
      data_directory_(std::move(data_directory)),
      stream_(EventStream::Source{[this] { return watchedStateVersion(); }, [this] { return stateText()->text; }}) {
    // Throws std::filesystem::filesystem_error; main reports its text.
    std::filesystem::create_directories(data_directory_);

    // A modifiable copy: loadConfiguration() fills the slots the caller left empty.
    std::array<std::string, 3> initial_sources = std::move(sources);
    // Runs before the cameras are opened, so they open with the saved sources and views.
    loadConfiguration(initial_sources);
    std::string error;
    cameras_.configureSources(initial_sources, error);
    // Journaled, not thrown, so the service still starts when a camera cannot be opened and the
    // sources can be changed while it runs.
    if (!error.empty()) addEvent("camera", error);
}

Application::~Application() {
    shutdown();
    // A worker that ran the earlier shutdown itself was not joined by it.
    if (processing_thread_.joinable()) processing_thread_.join();
    // Destroying a std::thread that is still joinable terminates the process, so neither handle
    // may be left unjoined.
    if (calibration_thread_.joinable()) calibration_thread_.join();
}

void Application::shutdown() {
    // The first caller does the work. A later or simultaneous caller returns at once, possibly
    // before the first has finished.
    if (shutting_down_.exchange(true)) return;

    stream_.close();
    // The loop reads frames from the cameras, so it is stopped before them.
    stopDetection();
    cameras_.stop();

    {
        // Joining under this mutex is possible because the calibration worker itself does not take
        // it. A worker that did would deadlock here and in startCalibration().
        std::lock_guard<std::mutex> lock(calibration_control_mutex_);
        if (calibration_thread_.joinable() &&
            calibration_thread_.get_id() != std::this_thread::get_id()) {
            // A thread that joins itself gets a std::system_error, hence the comparison of ids
            // above.
            calibration_thread_.join();
        }
    }

    // A calibration worker that passed its shutdown check just before the flag was set may have
    // started detection after stopDetection() above. That worker has now been joined, so this
    // second stop also catches the loop it started.
    processing_ = false;
    std::lock_guard<std::mutex> lock(processing_control_mutex_);
    if (processing_thread_.joinable() &&
        processing_thread_.get_id() != std::this_thread::get_id()) {
        processing_thread_.join();
    }
}

void Application::addEvent(const std::string& type, const std::string& message,
                           const json& details) {
    // The entry is filled in outside the lock; the id alone has to wait for it.
    json entry = json::object();
    entry["type"] = type;
    entry["message"] = message;
    entry["timestamp"] = nowMillis();
    // Null and empty containers count as no details. A scalar such as 0 or false is kept.
    const bool empty_details =
        details.is_null() || ((details.is_object() || details.is_array()) && details.empty());
    if (!empty_details) entry["details"] = details;

    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        // Ids rise by one without gaps, which lets buildState() take the newest id as
        // next_event_id_ - 1.
        const std::uint64_t id = next_event_id_++;
        entry["id"] = id;
        // Published under the journal's lock, so every stream sees the entries in id order.
        stream_.publish(EventStream::format("journal", std::to_string(id),
                                            entry.dump(-1, ' ', false, json::error_handler_t::replace)));
        // Newest first, so trimming drops the oldest from the back. The move must follow the dump
        // above, which still needs the entry.
        events_.push_front(std::move(entry));
        while (events_.size() > kMaxEvents) events_.pop_back();
    }
    // Done after the lock is released, since building a state text takes event_mutex_ as well.
    markStateChanged();
}

// Wall-clock time, for display. It can jump when the system clock is set, so ages and intervals in
// this class use steady_clock instead.
std::int64_t Application::nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a fresh document past the cache that stateText() keeps; the event id is not needed here.
json Application::state() const {
    std::uint64_t last_event_id = 0;
    return buildState(last_event_id);
}

// Gathers the parts one after another, each under its own lock, so the document is not a single
// instant across all of them. The caller must not hold event_mutex_, hand_points_mutex_ or
// calibration_mutex_, which are taken on the way.
json Application::buildState(std::uint64_t& last_event_id) const {
    json events = json::array();
    json last_detection;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        for (const auto& entry : events_) events.push_back(entry);
        last_detection = last_detection_;
        // Read under the same lock as the copy of the journal, so it names exactly the newest
        // entry the document contains. With next_event_id_ at 8 the result is 7.
        last_event_id = next_event_id_ - 1;
    }

    json document = json::object();
    document["service"] = "Tavik x86";
    document["version"] = "1.0.0";
    document["platform"] = "linux-x86_64";
    document["timestamp"] = nowMillis();
    document["events"] = std::move(events);
    document["engine"] = {{"running", processing_.load()}, {"last_detection", last_detection}};
    document["cameras"] = cameras_.status();
    json& listed = document["cameras"]["cameras"];
    // Both bounds are needed: one keeps operator[] within the list, the other keeps the index a
    // valid camera slot. A camera without hand-placed points gets null.
    for (std::size_t i = 0; i < listed.size() && i < CameraManager::CameraCount; ++i) {
        listed[i]["calibration_points"] = pointsJson(i);
    }
    document["calibration"] = calibrationStatusJson();
    document["game"] = game_.state();
    return document;
}

// Hands out a shared text, so many readers cost one build. The pointer keeps a reader's text alive
// after a newer one has replaced it.
std::shared_ptr<const Application::StateText> Application::stateText() const {
    const auto now = std::chrono::steady_clock::now();
    // One frame's time: 30 fps gives 1000 / 30 = 33 ms. Above 1000 fps the division gives 0, which
    // max() raises to 1 so that a text can be reused at all.
    const auto max_age = std::chrono::milliseconds(std::max(1, 1000 / cameras_.fps()));
    const auto current = [&](const std::shared_ptr<const StateText>& text) {
        // The age limit covers what changes without raising the version, such as the timestamp and
        // the cameras' frame counters.
        return text && text->version == state_version_.load() && now - text->built < max_age;
    };
    {
        // Held just long enough to look at or swap the pointer, so a slow build does not block
        // readers that still find a current text.
        std::lock_guard<std::mutex> lock(state_text_mutex_);
        if (current(state_text_)) return state_text_;
    }
    // One reader builds at a time. The others wait here and then normally find its result in the
    // second check.
    std::lock_guard<std::mutex> build(state_build_mutex_);
    {
        // Another reader may have built it while this one waited.
        std::lock_guard<std::mutex> lock(state_text_mutex_);
        if (current(state_text_)) return state_text_;
    }
    auto text = std::make_shared<StateText>();
    // Read before building: a change made meanwhile leaves the new text already out of date.
    text->version = state_version_.load();
    // The age counts from before the build, so a slow build shortens the text's life rather than
    // letting old data pass as new.
    text->built = std::chrono::steady_clock::now();
    // A text the serialiser cannot encode must not make the state unreadable.
    text->text = buildState(text->last_event_id).dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(state_text_mutex_);
    state_text_ = text;
    return state_text_;
}

void Application::markStateChanged() {
    // Raised before the signal, so whoever the signal wakes already reads the new version and does
    // not accept the old text.
    ++state_version_;
    stream_.stateChanged();
}

// The stream's source for the version. Camera changes do not go through markStateChanged(), so
// they are found here by comparing the status with the one seen last.
std::uint64_t Application::watchedStateVersion() {
    json cameras = cameras_.status();
    std::uint64_t frames = 0;
    for (json& camera : cameras["cameras"]) {
        frames += camera.value("sequence", std::uint64_t{0});
        // Taken out before the comparison, or each captured frame would look like a changed
        // camera.
        camera.erase("sequence");
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(camera_watch_mutex_);
    if (cameras != watched_cameras_) {
        // The first call just records what it compares with later; nothing has changed yet.
        if (!watched_cameras_.is_null()) ++state_version_;
        watched_cameras_ = std::move(cameras);
    }
    // The frame counters count as a change once a second, as often as the page used to ask,
    // not with every frame.
    if (frames != watched_frames_ && now - watched_frames_at_ >= kFrameCountInterval) {
        // watched_frames_ is updated here and nowhere else, so frames that arrive within the
        // interval are not lost but counted by the first call after it.
        ++state_version_;
        watched_frames_ = frames;
        watched_frames_at_ = now;
    }
    return state_version_.load();
}

EventStream::Client* Application::openEventStream(std::optional<std::uint64_t> last_event_id, int socket) {
    // Must come before the journal lock: building the text takes event_mutex_ itself, and a
    // std::mutex locked twice by one thread deadlocks.
    const std::shared_ptr<const StateText> state = stateText();
    std::string initial = EventStream::format("state", "", state->text);
    std::lock_guard<std::mutex> lock(event_mutex_);
    // A new client needs what was journaled after its state text was built: with the text at id 40
    // and next_event_id_ at 43, entries 41 and 42 are replayed. A returning client that names 37
    // gets 38 to 42, as far as the journal still holds them.
    std::uint64_t after = last_event_id.value_or(state->last_event_id);
    // An id this run has not reached yet was given by an earlier run: every entry is new.
    if (after >= next_event_id_) after = 0;
    // The journal is newest first, so walking it backwards sends the ids in rising order.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        const std::uint64_t id = it->at("id").get<std::uint64_t>();
        if (id <= after) continue;
        initial += EventStream::format("journal", std::to_string(id),
                                       it->dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // Under the journal's lock: no entry falls between the replay and the live ones.
    return stream_.subscribe(initial, socket);
}

void Application::closeEventStream(EventStream::Client* client) { stream_.unsubscribe(client); }

void Application::endEventStreams() { stream_.endAll(); }

// ---------------------------------------------------------------------------------------------
// game
// ---------------------------------------------------------------------------------------------

namespace {

// Uses the game's own message when it is a string, and the fallback when it is absent or of
// another type.
std::string gameMessage(const json& response, const char* fallback) {
    const auto it = response.find("message");
    return it != response.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

// The game's lock is released before journaling, so the two never nest.
json Application::startGame(const std::vector<std::string>& players) {
    json response = game_.start(players);
    addEvent("game", gameMessage(response, "501 startat"));
    return response;
}

json Application::submitDart(const std::string& score, const std::string& source) {
    // For darts that do not come from the camera detector; processingLoop() calls the game
    // directly and journals with its own details.
    json response = game_.addDart(score, source);
    const auto accepted = response.find("accepted");
    const json details = {
        {"score", score},
        {"source", source},
        {"accepted", accepted != response.end() && accepted->is_boolean() && accepted->get<bool>()}};
    // Rejected darts are journaled too, with "accepted" false. A response without a boolean
    // "accepted" also counts as rejected.
    addEvent("dart", gameMessage(response, score.c_str()), details);
    return response;
}

json Application::undoDart() {
    json response = game_.undo();
    addEvent("game", gameMessage(response, "Kast ångrat"));
    return response;
}

json Application::markBoardClear() {
    json response = game_.markBoardClear();
    addEvent("game", gameMessage(response, "Tavlan är tom"));
    return response;
}

json Application::resetGame() {
    json response = game_.reset();
    addEvent("game", gameMessage(response, "Spelet nollställt"));
    return response;
}

// ---------------------------------------------------------------------------------------------
// cameras
// ---------------------------------------------------------------------------------------------

json Application::availableCameraSources() const {
    return {{"sources", cameras_.availableSources()}, {"configured", cameras_.status()}};
}

json Application::configureCameras(const std::array<std::string, CameraManager::CameraCount>& sources) {
    // Held throughout, so a calibration cannot start between the check and the change.
    std::lock_guard<std::mutex> control(calibration_control_mutex_);
    if (calibration_running_) return {{"ok", false}, {"message", "Vänta tills kalibreringen är klar"}};
    // Stops detection before the cameras change, so the loop does not judge pictures from a new
    // source by the old calibration.
    invalidateCalibration("Kamerorna ändrades – kalibrera igen");

    // Points placed on one camera's picture mean nothing on another's.
    const auto previous = cameras_.sources();
    // Compared before configureSources() below replaces the old list. Just the slots that differ
    // lose their points: changing the second source leaves the points of cameras 1 and 3.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (previous[i] != sources[i]) {
            dropCalibrationPoints(i, "Kamera " + std::to_string(i + 1) +
                                         " bytte källa – de handplacerade kalibreringspunkterna togs bort");
        }
    }

    std::string error;
    const bool all_open = cameras_.configureSources(sources, error);
    // Saved even when some cameras failed, so the chosen sources survive a restart.
    saveConfiguration();
    const std::string message = all_open ? "Tre kameror är anslutna" : error;
    addEvent("camera", message);
    return {{"ok", all_open}, {"message", message}, {"cameras", cameras_.status()}};
}

json Application::updateCameraView(std::size_t index, const CameraManager::View& view) {
    // Held throughout, so a calibration cannot start between the check and the change.
    std::lock_guard<std::mutex> control(calibration_control_mutex_);
    if (calibration_running_) {
        return {{"ok", false}, {"message", "Zoom kan inte ändras under kalibrering"}};
    }
    json before;
    // at() throws for an index past the end, so a bad index skips the lookup and goes on to
    // updateView(), whose error text becomes the answer when it refuses.
    if (index < CameraManager::CameraCount) before = cameras_.status().at("cameras").at(index).value("view", json());
    std::string error;
    if (!cameras_.updateView(index, view, error)) return {{"ok", false}, {"message", error}};
    // The points lie in the viewed picture; another zoom or pan moves the board under them.
    const json after = cameras_.status().at("cameras").at(index).value("view", json());
    // Both sides are the view as the camera manager reports it, so sending the same view again
    // leaves the hand-placed points in place.
    if (before != after) {
        dropCalibrationPoints(index, "Zoom eller utsnitt för kamera " + std::to_string(index + 1) +
                                         " ändrades – de handplacerade kalibreringspunkterna togs bort");
    }
    // A calibration lives in the viewed pixel frame.
    if (detector_.calibrated()) invalidateCalibration("Zoom eller utsnitt ändrades – kalibrera igen");
    // Needed even though dropping points saves as well: that save happens only if the camera had
    // points.
    saveConfiguration();
    markStateChanged();
    return {{"ok", true}, {"message", "Kamerautsikt uppdaterad"}, {"cameras", cameras_.status()}};
}

cv::Mat Application::cameraSnapshot(std::size_t index, bool overlay) const {
    const cv::Mat picture = cameras_.frame(index, true);
    return overlay ? drawCalibration(index, picture) : picture;
}

cv::Mat Application::drawCalibration(std::size_t index, const cv::Mat& picture) const {
    // Without a calibration the picture itself is returned. Copying a cv::Mat shares its pixels,
    // so a caller that draws on the result also draws on the input.
    return detector_.calibrated() ? detector_.drawOverlay(index, picture) : picture;
}

// ---------------------------------------------------------------------------------------------
// saved configuration
// ---------------------------------------------------------------------------------------------

std::string Application::configurationPath() const {
    return (std::filesystem::path(data_directory_) / "config.json").string();
}

namespace {

// The real file is a few hundred bytes. A huge or deeply nested one would take minutes and
// gigabytes to parse before the service could answer at all.
constexpr std::uintmax_t kMaxConfigurationBytes = 1048576;
// A saved file nests five levels deep: document, camera list, camera, point list, point.
constexpr int kMaxConfigurationDepth = 16;

}  // namespace

// Fills empty slots in the sources, applies saved views and restores hand-placed points. A missing
// file is normal and passes silently. A malformed value ends the load with a journal entry, but
// what was already taken over, earlier cameras included, stays in effect.
void Application::loadConfiguration(std::array<std::string, CameraManager::CameraCount>& sources) {
    const std::string path = configurationPath();
    std::error_code ec;
    const std::filesystem::file_status kind = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(kind)) return;
    // A directory, a pipe (which would block the start) or an oversized file cannot be read.
    if (!std::filesystem::is_regular_file(kind) || std::filesystem::file_size(path, ec) > kMaxConfigurationBytes ||
        ec) {
        // Also reached when the size cannot be read: file_size() then sets ec and returns the
        // largest uintmax_t.
        addEvent("config", "Kunde inte läsa sparad kamerakonfiguration");
        return;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    // The library's value() accepts true/false as numbers; the file must hold real numbers.
    auto number = [](const json& view, const char* key, double fallback) {
        // A missing key takes the fallback, but a key of another type, null included, throws and
        // ends the load in the catch below.
        const auto it = view.find(key);
        if (it == view.end()) return fallback;
        if (!it->is_number()) throw std::runtime_error("not a number");
        return it->get<double>();
    };
    try {
        const json document = json::parse(file, [](int depth, json::parse_event_t, json&) {
            // Throwing stops the parser at once. Returning false would merely discard the value
            // and read on through the rest.
            if (depth > kMaxConfigurationDepth) throw std::runtime_error("too deep");
            return true;
        });
        if (!document.is_object()) throw std::runtime_error("not an object");
        const json cameras = document.value("cameras", json::array());
        if (!cameras.is_array()) throw std::runtime_error("not an array");
        // Extra entries are ignored, and a shorter list leaves the remaining slots as they were.
        for (std::size_t i = 0; i < CameraManager::CameraCount && i < cameras.size(); ++i) {
            const json& entry = cameras[i];
            if (!entry.is_object()) throw std::runtime_error("not an object");
            // A source from the command line wins over the saved one.
            if (sources[i].empty()) sources[i] = entry.value("source", std::string());
            const json view_document = entry.value("view", json::object());
            if (!view_document.is_object()) throw std::runtime_error("not an object");
            CameraManager::View view;
            view.zoom = number(view_document, "zoom", 1.0);
            view.pan_x = number(view_document, "pan_x", 0.0);
            view.pan_y = number(view_document, "pan_y", 0.0);
            // An out-of-range view is refused by the camera manager and the slot keeps its default.
            std::string ignored;
            cameras_.updateView(i, view, ignored);

            const auto saved = entry.find("calibration_points");
            // A camera without saved points is complete here. Its source and view have already
            // been taken over.
            if (saved == entry.end() || saved->is_null()) continue;
            if (!saved->is_array()) throw std::runtime_error("not an array");
            std::vector<cv::Point2d> points;
            for (const json& point : *saved) {
                if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
                    throw std::runtime_error("not a point");
                }
                points.emplace_back(point[0].get<double>(), point[1].get<double>());
            }
            std::string message;
            // Points of another source, or of a picture of another size, are not this camera's.
            const bool same_source = sources[i] == entry.value("source", std::string());
            const json size = entry.value("calibration_size", json());
            // A file without a recorded size is accepted as matching. Points saved at 1280 by 720
            // are dropped when the service runs at 1920 by 1080.
            const bool same_size = size.is_null() || size == json::array({cameras_.width(), cameras_.height()});
            if (!same_source || !same_size || !checkCalibrationPoints(points, message)) {
                addEvent("calibration", "Kamera " + std::to_string(i + 1) +
                                            ": de sparade kalibreringspunkterna gäller inte längre och togs bort");
                continue;
            }
            hand_calibration::HandPoints kept{};
            // Indexes points by the length of HandPoints, so it relies on the check above having
            // refused a list of the wrong length.
            for (std::size_t k = 0; k < kept.size(); ++k) {
                kept[k] = cv::Point2f(static_cast<float>(points[k].x), static_cast<float>(points[k].y));
            }
            std::lock_guard<std::mutex> lock(hand_points_mutex_);
            // Assigned whole once all values are converted, so a bad point leaves the slot without
            // points rather than half filled.
            hand_points_[i] = kept;
        }
    } catch (const std::exception&) {
        addEvent("config", "Kunde inte läsa sparad kamerakonfiguration");
    }
}

// Writes the present sources, views and points. Failures are silent and leave the previous file as
// it was. The caller must not hold hand_points_mutex_, because pointsJson() locks it.
void Application::saveConfiguration() const {
    const std::string path = configurationPath();
    // Written beside the file and renamed over it, so that two saves at once or a crash
    // mid-write never leave a torn file behind: the last complete write wins.
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the counter separates calls within one, giving names
    // such as config.json.tmp-812-0. The same directory means the same file system, which rename()
    // requires.
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    try {
        // The sources as given, not as shown: a path that is not UTF-8 cannot be saved (the
        // serialiser throws) rather than be saved as another path.
        const json status = cameras_.status();
        const auto sources = cameras_.sources();
        json cameras = json::array();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            json entry = {{"source", sources[i]}, {"view", status.at("cameras").at(i).at("view")}};
            const json points = pointsJson(i);
            // Left out rather than written as null. The picture size goes with the points, so that
            // a later load can tell whether they still fit.
            if (!points.is_null()) {
                entry["calibration_points"] = points;
                entry["calibration_size"] = {cameras_.width(), cameras_.height()};
            }
            cameras.push_back(std::move(entry));
        }
        const json document = {{"version", 1}, {"cameras", cameras}};
        // Serialised completely before the file is opened, so text that cannot be encoded fails
        // without touching the disk.
        const std::string text = document.dump(2) + "\n";
        {
            std::ofstream file(temporary, std::ios::out | std::ios::trunc);
            if (!file) return;
            file << text;
            // Closed by hand so that an error in the final flush, such as a full disk, shows in
            // the stream's state. The destructor would swallow it and the rename would install a
            // short file.
            file.close();
            if (!file) throw std::runtime_error("write failed");
        }
        // On Linux this replaces the old file in one step, so a reader sees either the old content
        // or the new.
        if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
    } catch (const std::exception&) {
        // When the failure came before the file was created there is nothing to remove, and the
        // error is ignored.
        std::remove(temporary.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// calibration by hand
// ---------------------------------------------------------------------------------------------

namespace {

// Hundredths of a pixel: finer than anyone places a point, and free of float noise.
json pointJson(const cv::Point2f& p) {
    // Rounding is done in double: a float 12.34 is really about 12.3400002, which becomes 1234 and
    // then prints as 12.34. Two numbers in braces make a JSON array, so a point is saved as [x,
    // y], the form loadConfiguration() expects.
    return {std::round(static_cast<double>(p.x) * 100.0) / 100.0, std::round(static_cast<double>(p.y) * 100.0) / 100.0};
}

}  // namespace

bool Application::checkCalibrationPoints(const std::vector<cv::Point2d>& points, std::string& message) const {
    return hand_calibration::checkPoints(points, cv::Size(cameras_.width(), cameras_.height()), message);
}

json Application::pointsJson(std::size_t index) const {
    std::lock_guard<std::mutex> lock(hand_points_mutex_);
    // Null stands both for an index out of range and for a camera without hand-placed points.
    if (index >= hand_points_.size() || !hand_points_[index]) return nullptr;
    json points = json::array();
    for (const cv::Point2f& p : *hand_points_[index]) points.push_back(pointJson(p));
    return points;
}

// Stores the points as given; checking them with checkCalibrationPoints() first is the caller's
// part. The calibration in use stays as it is until startCalibration() runs again.
json Application::setCalibrationPoints(std::size_t index, const hand_calibration::HandPoints& points) {
    if (index >= CameraManager::CameraCount) return {{"ok", false}, {"message", "Ogiltigt kameraindex"}};
    // Held throughout, so a running calibration never sees half a change.
    std::lock_guard<std::mutex> control(calibration_control_mutex_);
    if (calibration_running_) return {{"ok", false}, {"message", "Vänta tills kalibreringen är klar"}};
    {
        std::lock_guard<std::mutex> lock(hand_points_mutex_);
        hand_points_[index] = points;
    }
    // Outside the block above, since saving takes hand_points_mutex_ again.
    saveConfiguration();
    const std::string message = "Kamera " + std::to_string(index + 1) + ": kalibreringspunkterna sparades";
    addEvent("calibration", message, {{"camera", index}, {"points", pointsJson(index)}});
    return {{"ok", true}, {"message", message + " – kalibrera för att använda dem"}, {"points", pointsJson(index)}};
}

json Application::clearCalibrationPoints(std::size_t index) {
    if (index >= CameraManager::CameraCount) return {{"ok", false}, {"message", "Ogiltigt kameraindex"}};
    std::lock_guard<std::mutex> control(calibration_control_mutex_);
    if (calibration_running_) return {{"ok", false}, {"message", "Vänta tills kalibreringen är klar"}};
    const std::string message = "Kamera " + std::to_string(index + 1) + " kalibreras automatiskt";
    // Dropping points raises the state version through its journal entry. When there were none to
    // drop, the version is raised here instead.
    if (!dropCalibrationPoints(index, message)) markStateChanged();
    return {{"ok", true}, {"message", message}, {"points", nullptr}};
}

// Returns whether there were points to drop; saving and journaling happen only then. Both come
// after the lock is released, because saving reads the points under the same mutex. The callers
// hold calibration_control_mutex_, so no calibration is running meanwhile.
bool Application::dropCalibrationPoints(std::size_t index, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(hand_points_mutex_);
        if (index >= hand_points_.size() || !hand_points_[index]) return false;
        hand_points_[index].reset();
    }
    saveConfiguration();
    addEvent("calibration", reason, {{"camera", index}});
    return true;
}

// Reports two sets: "points" are those placed by hand and stored, "current" those derived from the
// detector's present calibration. Either is null when there is none.
json Application::calibrationPoints(std::size_t index) const {
    json current = nullptr;
    const std::vector<DartboardCalibration> records = detector_.calibrations();
    hand_calibration::HandPoints found{};
    if (index < records.size() && hand_calibration::pointsFromRecord(records[index], found)) {
        current = json::array();
        for (const cv::Point2f& p : found) current.push_back(pointJson(p));
    }
    return {{"ok", true},
            {"points", pointsJson(index)},
            {"current", current},
            {"width", cameras_.width()},
            {"height", cameras_.height()}};
}

// ---------------------------------------------------------------------------------------------
// calibration
// ---------------------------------------------------------------------------------------------

json Application::startCalibration() {
    // Held from the check to the thread's start: two requests at once start one worker.
    std::lock_guard<std::mutex> control(calibration_control_mutex_);
    if (calibration_running_) return {{"ok", false}, {"message", "Kalibrering pågår redan"}};
    if (!cameras_.ready()) {
        return {{"ok", false}, {"message", "Tre fungerande kameror krävs före kalibrering"}};
    }
    // The previous worker may still be starting detection; it must be done before we stop it.
    if (calibration_thread_.joinable()) calibration_thread_.join();
    // Waits for the loop to end, so the detector is not processing frames while it is being
    // recalibrated.
    stopDetection();

    // The control mutex is released on return, long before the worker is done. From then on this
    // flag is what refuses camera, view and point changes.
    calibration_running_ = true;
    CalibrationStatus status;
    status.state = "capturing";
    status.message = "Samlar stabila bilder från kamerorna";
    status.started_at = nowMillis();
    setCalibrationStatus(status);
    addEvent("calibration", "Kalibrering startad");
    calibration_thread_ = std::thread(&Application::calibrationWorker, this);
    return {{"ok", true}, {"message", "Kalibrering startad"}};
}

void Application::calibrationWorker() {
    // Seconds of CPU-bound work: as a batch thread it keeps its share of the CPU but no longer
    // delays the wake-up of the HTTP workers, so state answers and snapshots come at once.
    sched_param batch{};
    // SCHED_BATCH requires priority 0, which the zeroed struct supplies. The result is ignored: on
    // failure the thread runs on with its normal scheduling.
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);

    std::string error;
    const std::vector<cv::Mat> frames = cameras_.averageFrames(24, 45, error);
    // A shutdown during the capture ends here as well, under the same "error" state but with its
    // own message.
    if (!error.empty() || shutting_down_) {
        {
            std::lock_guard<std::mutex> lock(calibration_mutex_);
            calibration_status_.state = "error";
            calibration_status_.message = error.empty() ? "Servern stoppas" : error;
            calibration_status_.finished_at = nowMillis();
        }
        // Cleared after the status is written, and this path must clear it too, or later
        // calibrations and camera changes would be refused until a restart.
        calibration_running_ = false;
        markStateChanged();
        return;
    }

    {
        std::lock_guard<std::mutex> lock(calibration_mutex_);
        calibration_status_.state = "analyzing";
        calibration_status_.message = "Identifierar ringar, trådar och 20-segment";
    }
    markStateChanged();

    bool calibrated = false;
    try {
        hand_calibration::CameraHandPoints hand;
        {
            std::lock_guard<std::mutex> lock(hand_points_mutex_);
            // Copied so that the lock is not held during the long calibration, since state
            // requests need it to list the points.
            hand = hand_points_;
        }
        calibrated = detector_.calibrate(frames, error, hand, cameras_.pixelAspects());
    } catch (const std::exception& e) {
        // An escaped exception would end the whole service and leave the status "analyzing".
        calibrated = false;
        error = std::string("Kalibreringen misslyckades: ") + e.what();
    }
    {
        std::lock_guard<std::mutex> lock(calibration_mutex_);
        calibration_status_.state = calibrated ? "ready" : "error";
        calibration_status_.message = calibrated ? "Alla kameror är kalibrerade" : error;
        calibration_status_.finished_at = nowMillis();
    }
    // Comes after the final status. In the opposite order a camera change could slip in, set the
    // status to "idle" and have it overwritten with "ready".
    calibration_running_ = false;

    addEvent("calibration", calibrated ? "Kalibreringen lyckades" : error, detector_.calibrationInfo());
    // With the flag cleared, a camera change may already have discarded the new calibration.
    // startDetection() checks again under its own lock and then refuses, so its answer can be
    // ignored here.
    if (calibrated && !shutting_down_) startDetection();
}

json Application::calibrationStatusJson() const {
    CalibrationStatus status;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex_);
        // Copied out so that calibration_mutex_ is not held while the detector is asked.
        status = calibration_status_;
    }
    json document = detector_.calibrationInfo();
    // These four keys are written last, so they win over keys of the same name in the detector's
    // own information.
    document["state"] = status.state;
    document["message"] = status.message;
    document["started_at"] = status.started_at;
    document["finished_at"] = status.finished_at;
    return document;
}

// Called with calibration_control_mutex_ held and no calibration running. The loop is stopped
// first, so it does not meet a detector whose calibration disappears in the middle of a cycle. The
// fresh status also discards the start and finish times of the old one.
void Application::invalidateCalibration(const std::string& message) {
    stopDetection();
    detector_.clearCalibration();
    CalibrationStatus status;
    status.state = "idle";
    status.message = message;
    setCalibrationStatus(status);
}

void Application::setCalibrationStatus(const CalibrationStatus& status) {
    {
        std::lock_guard<std::mutex> lock(calibration_mutex_);
        calibration_status_ = status;
    }
    // Outside the lock, since building a state text takes calibration_mutex_.
    markStateChanged();
}

// ---------------------------------------------------------------------------------------------
// detection
// ---------------------------------------------------------------------------------------------

json Application::startDetection() {
    // Held from the check to the thread's start: two requests at once start one loop.
    std::lock_guard<std::mutex> control(processing_control_mutex_);
    // Starting twice is not an error: the second request succeeds and the loop that runs is kept.
    if (processing_) return {{"ok", true}, {"message", "Dartmotorn kör redan"}};
    if (!detector_.calibrated()) return {{"ok", false}, {"message", "Kalibrera kamerorna först"}};
    if (!cameras_.ready()) return {{"ok", false}, {"message", "Alla tre kameror måste vara online"}};
    // Assigning to a std::thread that is still joinable terminates the process, so a loop that has
    // ended is joined before its handle is reused.
    if (processing_thread_.joinable()) processing_thread_.join();
    // Set before the thread exists: the loop tests it first and would otherwise end at once.
    processing_ = true;
    processing_thread_ = std::thread(&Application::processingLoop, this);
    addEvent("engine", "Dartmotorn startades");
    return {{"ok", true}, {"message", "Dartmotorn kör"}};
}

// Returns once the current detection cycle is over. The join happens under the control mutex so
// that no new loop can start in between; processingLoop() must therefore not take that mutex.
json Application::stopDetection() {
    bool was_running = false;
    {
        std::lock_guard<std::mutex> lock(processing_control_mutex_);
        // Reads and clears in one step, so of two stops in a row just the first reports and
        // journals one.
        was_running = processing_.exchange(false);
        if (processing_thread_.joinable() &&
            processing_thread_.get_id() != std::this_thread::get_id()) {
            processing_thread_.join();
        }
    }
    if (was_running) addEvent("engine", "Dartmotorn stoppades");
    return {{"ok", true},
            {"message", was_running ? "Dartmotorn stoppades" : "Dartmotorn var redan stoppad"}};
}

void Application::processingLoop() {
    const auto interval = std::chrono::milliseconds(std::max(1, 1000 / cameras_.fps()));
    std::uint64_t round = 0;
    while (processing_ && !shutting_down_) {
        // A cycle starts as soon as the capture stored a new round of frames, rather than up to
        // a frame's time after it; without new frames, once a frame's time has passed.
        round = cameras_.waitForRound(round, interval);
        // A stop may have come during the wait, so it is tested again before spending a cycle on
        // the detector.
        if (!processing_ || shutting_down_) break;
        std::optional<DetectionEngine::Event> event;
        try {
            event = detector_.process(cameras_.frames(true));
        } catch (const std::exception&) {
            // One bad cycle must not end the service; the next frames get a fresh try.
            event.reset();
        }
        if (event) {
            json detection = {
                {"score", event->score},
                {"confidence", static_cast<double>(event->confidence)},
                {"camera", event->camera_index},
                {"position",
                 {{"x", static_cast<double>(event->position.x)}, {"y", static_cast<double>(event->position.y)}}},
                {"processing_time", event->processing_time_ms},
                {"timestamp", event->timestamp}};
            // Board coordinates are optional. The tips seen by the individual cameras are reported
            // only together with them.
            if (event->board_mm) {
                detection["board_mm"] = {{"x", static_cast<double>(event->board_mm->x)},
                                         {"y", static_cast<double>(event->board_mm->y)}};
                json tips = json::array();
                for (const auto& [camera, tip] : event->camera_tips) {
                    tips.push_back({{"camera", camera}, {"x", static_cast<double>(tip.x)}, {"y", static_cast<double>(tip.y)}});
                }
                detection["tips"] = tips;
            }
            // The detector reports an emptied board as the score "END". It goes to the game as a
            // cleared board, not as a throw.
            const bool cleared = event->score == "END";
            const json response = cleared ? game_.markBoardClear() : game_.addDart(event->score, "detector");
            {
                std::lock_guard<std::mutex> lock(event_mutex_);
                // Stored before addEvent() raises the state version, so a state built because of
                // that change already contains this detection.
                last_detection_ = detection;
            }
            const auto accepted = response.find("accepted");
            addEvent("dart", cleared ? "Tavlan är tom" : "Detekterat kast: " + event->score,
                     {{"detection", detection},
                      {"accepted", accepted != response.end() && accepted->is_boolean() && accepted->get<bool>()}});
        }
    }
}
