/*
 * Keeps one background thread reading every opened source in turn and hands out copies of the
 * newest frame of each, cropped and scaled on request. configureSources stops that thread, reopens
 * the captures and starts it again; stop ends it. The captures have no lock of their own: they
 * belong to the thread while it runs and to the configuring call once it has been joined. Frames,
 * errors, views and counters are shared under mutex_, while control_mutex_ serialises configuring
 * and stopping and is taken before mutex_. Stored frames are raw, so a changed view applies to the
 * next picture asked for without touching the capture.
 */
#include "camera_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include <opencv2/imgproc.hpp>

#include "utf8_text.h"

namespace fs = std::filesystem;

namespace {

// These texts end up in errors_ and so in the status document; kOpenError is a prefix that gets
// the source appended.
constexpr const char* kNoFrameError = "Ingen bild från kameran";
constexpr const char* kNoSourceError = "Ingen källa vald";
constexpr const char* kOpenError = "Kunde inte öppna ";

// The file a capture was opened on. An open descriptor keeps a deleted or replaced file readable,
// so the capture alone would go on showing a video that no longer exists.
struct FileIdentity {
    // Stays false when the path was not a regular file, and fileGone then reports the file as gone
    // whatever the path holds later.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
};

// stat follows symbolic links, so the identity is that of the link's target; pointing the link at
// another file counts as a replacement.
FileIdentity fileIdentity(const std::string& path) {
    FileIdentity identity;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return identity;
    identity.present = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    return identity;
}

// Deleted, replaced by another file, or cut shorter than it was when the capture started.
bool fileGone(const FileIdentity& opened, const std::string& path) {
    // Only shrinking counts as a change of size: a file opened at 1000 bytes is gone at 400 but
    // still accepted at 1500.
    const FileIdentity now = fileIdentity(path);
    return !opened.present || !now.present || now.device != opened.device || now.inode != opened.inode ||
           now.size < opened.size;
}

}  // namespace

// A frame rate of zero or less becomes 1. Width and height are taken as given; applyDigitalView
// leaves the picture unscaled when either is not positive.
CameraManager::CameraManager(int width, int height, int fps)
    : width_(width), height_(height), fps_(fps <= 0 ? 1 : fps) {}

// The capture thread uses the members, so it has to be joined before they are destroyed.
CameraManager::~CameraManager() { stop(); }

// Decides by the ending alone, without looking at the disk: "CLIP.MP4" is a video file,
// "/dev/video0" is not. The answer selects the back-end in openSource and the rewinding in
// captureLoop.
bool CameraManager::isVideoFile(const std::string& source) {
    std::string lower = source;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const extensions[] = {".mp4", ".avi", ".mkv", ".mov", ".webm"};
    for (const char* extension : extensions) {
        const std::string ext(extension);
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
            return true;
        }
    }
    return false;
}

// Whole milliseconds, rounded down: 30 fps gives 33. Above 1000 fps the division gives 0, which is
// raised to 1 so the loop still has a period.
int CameraManager::cyclePeriodMs(int fps) { return std::max(1, 1000 / std::max(1, fps)); }

// Returns true only when every slot opened. False does not mean that nothing runs: with two of
// three sources open, capture starts for those two and error names the third. A duplicate is the
// exception, refused before anything is touched, so the earlier sources go on running.
bool CameraManager::configureSources(const std::array<std::string, CameraCount>& sources,
                                     std::string& error) {
    std::lock_guard<std::mutex> control(control_mutex_);

    std::set<std::string> seen;
    for (const std::string& source : sources) {
        // Empty slots are left out of the duplicate check, so several cameras may be unset at
        // once.
        if (source.empty()) continue;
        if (!seen.insert(source).second) {
            error = "Samma kamerakälla kan inte användas två gånger: " + utf8_text::validUtf8(source);
            return false;
        }
    }

    // The thread must be joined before the captures are released, since captureLoop reads them
    // without a lock.
    stopCapture();
    for (cv::VideoCapture& capture : captures_) capture.release();

    {
        // Old frames are dropped so that no picture from a former source shows under a new one.
        // The views are kept, and rounds_ goes on counting, so a number held by a waitForRound
        // caller stays usable.
        std::lock_guard<std::mutex> lock(mutex_);
        sources_ = sources;
        online_.fill(false);
        for (std::string& text : errors_) text.clear();
        sequences_.fill(0);
        for (cv::Mat& image : latest_frames_) image.release();
    }

    std::string message;
    std::size_t opened = 0;
    for (std::size_t slot = 0; slot < CameraCount; ++slot) {
        const std::string& source = sources[slot];
        const std::string number = std::to_string(slot + 1);
        if (source.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_[slot] = kNoSourceError;
            message += "Kamera " + number + ": ingen källa vald. ";
            continue;
        }
        // Opened without holding mutex_, so readers are not blocked by a slow device; until then
        // they see the slot as offline.
        if (!openSource(slot, source)) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The raw bytes open the device; the texts go into JSON documents.
            const std::string shown = utf8_text::validUtf8(source);
            errors_[slot] = kOpenError + shown;
            message += "Kamera " + number + ": kunde inte öppna " + shown + ". ";
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before any frame has arrived; ready and status also require a stored frame before
        // they count the camera as online.
        online_[slot] = true;
        ++opened;
    }

    // Started only after the last slot has been handled, because from here on the thread owns the
    // captures.
    if (opened > 0) startCapture();
    error = message;
    return opened == CameraCount;
}

// Must run while the capture thread is stopped. On failure the capture is left released, which
// makes captureLoop skip the slot and keep its error text.
bool CameraManager::openSource(std::size_t slot, const std::string& source) {
    cv::VideoCapture& capture = captures_[slot];
    try {
        if (isVideoFile(source)) {
            // Only plain files, and only through FFmpeg: the automatic back-end choice would hand a
            // crafted text to GStreamer as a pipeline, and FFmpeg itself would follow URLs.
            std::error_code ec;
            if (!fs::is_regular_file(fs::path(source), ec) || ec) return false;
            // An absolute path cannot be mistaken for a "protocol:" prefix.
            const fs::path absolute = fs::absolute(fs::path(source), ec);
            if (ec) return false;
            if (!capture.open(absolute.string(), cv::CAP_FFMPEG) || !capture.isOpened()) {
                capture.release();
                return false;
            }
            const double rate = capture.get(cv::CAP_PROP_FPS);
            // The position is in frames, so seconds are multiplied by the rate: at 30 fps the
            // slots start at frames 90, 84.6 and 79.2. A file that reports no rate starts at its
            // beginning.
            if (rate > 0) {
                // Staggered start so the three test videos do not show the same moment.
                capture.set(cv::CAP_PROP_POS_FRAMES, rate * (3.0 - 0.18 * static_cast<double>(slot)));
            }
            return true;
        }
        if (!capture.open(source, cv::CAP_V4L2) || !capture.isOpened()) {
            capture.release();
            return false;
        }
        // The results of these settings are not checked: a device that delivers another size still
        // counts as open, and applyDigitalView scales its frames to the configured size.
        capture.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
        capture.set(cv::CAP_PROP_FRAME_WIDTH, width_);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, height_);
        capture.set(cv::CAP_PROP_FPS, fps_);
        // Keep only the newest frame so detection never works on a stale queue.
        capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
        return true;
    } catch (const std::exception&) {
        capture.release();
        return false;
    }
}

// The last frames are kept, so frame can still return a picture afterwards while ready answers
// false. Repeated calls do no harm.
void CameraManager::stop() {
    std::lock_guard<std::mutex> control(control_mutex_);
    stopCapture();
    for (cv::VideoCapture& capture : captures_) capture.release();
    // Taken only after the join: captureLoop needs mutex_ to finish its round, so joining while
    // holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    online_.fill(false);
}

// The caller holds control_mutex_, which keeps two threads from being started at once.
void CameraManager::startCapture() {
    if (running_) return;
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (capture_thread_.joinable()) capture_thread_.join();
    running_ = true;
    capture_thread_ = std::thread(&CameraManager::captureLoop, this);
}

// Called under control_mutex_, also when no thread exists. It returns only after a read in
// progress has finished, so a slow device delays it.
void CameraManager::stopCapture() {
    running_ = false;
    {
        // Taking the lock orders the flag change before the loop's next predicate check.
        std::lock_guard<std::mutex> lock(wake_mutex_);
    }
    wake_.notify_all();
    if (capture_thread_.joinable()) capture_thread_.join();
}

void CameraManager::captureLoop() {
    const auto period = std::chrono::milliseconds(cyclePeriodMs(fps_));
    std::array<bool, CameraCount> is_file{};
    std::array<std::string, CameraCount> paths;
    {
        // One copy is enough for the thread's lifetime, because configureSources joins it before
        // changing sources_.
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < CameraCount; ++i) {
            is_file[i] = isVideoFile(sources_[i]);
            paths[i] = sources_[i];
        }
    }
    std::array<FileIdentity, CameraCount> opened_files;
    for (std::size_t i = 0; i < CameraCount; ++i) {
        if (is_file[i]) opened_files[i] = fileIdentity(paths[i]);
    }

    while (running_) {
        // Measured before the reads, so their time is part of the period: at 33 ms, reads taking
        // 20 ms leave a wait of 13, and reads taking 40 leave none.
        const auto cycle_start = std::chrono::steady_clock::now();
        bool stored = false;
        // running_ is checked before each camera too, so a stop does not have to wait for the
        // remaining reads of the round.
        for (std::size_t i = 0; i < CameraCount && running_; ++i) {
            cv::VideoCapture& capture = captures_[i];
            if (!capture.isOpened()) continue;

            cv::Mat image;
            bool ok = false;
            try {
                // A video file that is gone delivers nothing, even though its descriptor still reads.
                if (!is_file[i] || !fileGone(opened_files[i], paths[i])) {
                    ok = capture.read(image);
                    // At the end of a video the position goes back to frame 0 and one more read is
                    // tried, which makes it loop. A single retry keeps an unreadable file from
                    // holding up the other cameras.
                    if ((!ok || image.empty()) && is_file[i]) {
                        capture.set(cv::CAP_PROP_POS_FRAMES, 0);
                        image = cv::Mat();
                        ok = capture.read(image);
                    }
                }
            } catch (const std::exception&) {
                ok = false;
            }
            const bool good = ok && !image.empty();
            // The backend may reuse its buffer; the stored frame must be ours alone.
            cv::Mat copy = good ? image.clone() : cv::Mat();

            std::lock_guard<std::mutex> lock(mutex_);
            // A failed read leaves the last good frame and its sequence number in place; frame
            // goes on returning that picture while the camera is reported offline.
            if (!good) {
                online_[i] = false;
                errors_[i] = kNoFrameError;
            } else {
                latest_frames_[i] = std::move(copy);
                online_[i] = true;
                errors_[i].clear();
                ++sequences_[i];
                stored = true;
            }
        }
        // A round counts once however many cameras delivered, and not at all when none did, so
        // waitForRound sleeps through rounds without pictures.
        if (stored) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++rounds_;
            }
            stored_.notify_all();
        }

        std::unique_lock<std::mutex> lock(wake_mutex_);
        // The predicate lets stopCapture end the wait early and ignores spurious wake-ups.
        wake_.wait_until(lock, cycle_start + period, [this] { return !running_; });
    }
}

// Returns the count as it stands, so the caller detects a timeout by comparing: with after = 7, a
// result of 7 means nothing new and 9 means two rounds have passed. Passing the result back in
// waits for the next round.
std::uint64_t CameraManager::waitForRound(std::uint64_t after, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    stored_.wait_for(lock, timeout, [&] { return rounds_ > after; });
    return rounds_;
}

// Gives an empty picture for an index out of range or a camera without a frame. Cropping and
// scaling happen after mutex_ is released, so they do not hold up the capture thread.
cv::Mat CameraManager::frame(std::size_t index, bool apply_view) const {
    if (index >= CameraCount) return cv::Mat();
    cv::Mat copy;
    View view;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (latest_frames_[index].empty()) return cv::Mat();
        // Assigning a cv::Mat would share its pixels; the clone gives the caller a picture of its
        // own.
        copy = latest_frames_[index].clone();
        view = views_[index];
    }
    if (!apply_view) return copy;
    return applyDigitalView(copy, view, width_, height_);
}

// The position in the result is the camera index, so a missing picture stays in the list as an
// empty one. The lock is taken per camera, so the pictures can come from different rounds.
std::vector<cv::Mat> CameraManager::frames(bool apply_view) const {
    std::vector<cv::Mat> result;
    result.reserve(CameraCount);
    for (std::size_t i = 0; i < CameraCount; ++i) result.push_back(frame(i, apply_view));
    return result;
}

bool CameraManager::ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < CameraCount; ++i) {
        if (!online_[i] || latest_frames_[i].empty()) return false;
    }
    return true;
}

std::array<std::string, CameraManager::CameraCount> CameraManager::sources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
}

// The view is replaced whole or, when any value is out of range, not at all.
bool CameraManager::updateView(std::size_t index, const View& view, std::string& error) {
    if (index >= CameraCount) {
        error = "Ogiltigt kameraindex";
        return false;
    }
    // Written as "inside the range" so that NaN is refused too.
    const bool zoom_ok = view.zoom >= 1.0 && view.zoom <= 4.0;
    const bool pan_ok = view.pan_x >= -1.0 && view.pan_x <= 1.0 && view.pan_y >= -1.0 && view.pan_y <= 1.0;
    if (!zoom_ok || !pan_ok) {
        error = "Zoom måste vara 1–4 och panorering -1–1";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    views_[index] = view;
    return true;
}

// Zoom sets the window's size and pan its place in the margin left over. For 1280 x 720 with zoom
// 2, pan_x 0.5 and pan_y -1, the window is 640 x 360, the margins are 640 and 360, and the corner
// lands at x = 640 * 0.75 = 480, y = 0.
cv::Rect CameraManager::viewWindow(int cols, int rows, const View& view) {
    // std::clamp passes NaN through, and converting that to int below would be undefined, so NaN
    // is treated as no zoom.
    const double zoom = std::isnan(view.zoom) ? 1.0 : std::clamp(view.zoom, 1.0, 4.0);
    // At least 2 x 2 so the scaled picture never degenerates to one pixel; never beyond the frame.
    const int w = std::min(cols, std::max(2, static_cast<int>(cols / zoom)));
    const int h = std::min(rows, std::max(2, static_cast<int>(rows / zoom)));
    const int mx = std::max(0, cols - w);
    const int my = std::max(0, rows - h);
    // Maps pan from -1..1 to a share of the margin from 0 to 1; 0 and NaN both give the centre.
    auto fraction = [](double pan) {
        if (std::isnan(pan)) return 0.5;
        if (pan < -1.0) return 0.0;
        if (pan > 1.0) return 1.0;
        return (pan + 1.0) * 0.5;
    };
    const int x = std::clamp(static_cast<int>(mx * fraction(view.pan_x)), 0, mx);
    const int y = std::clamp(static_cast<int>(my * fraction(view.pan_y)), 0, my);
    return cv::Rect(x, y, w, h);
}

// Width and height are scaled independently, so the picture can be stretched; pixelAspects reports
// by how much. Both branches return pixels separate from the input, which is why the unscaled
// window is cloned.
cv::Mat CameraManager::applyDigitalView(const cv::Mat& input, const View& view, int output_width,
                                        int output_height) {
    if (input.empty()) return cv::Mat();
    const cv::Rect window = viewWindow(input.cols, input.rows, view);
    cv::Mat output;
    if (output_width <= 0 || output_height <= 0) {
        output = input(window).clone();
    } else {
        cv::resize(input(window), output, cv::Size(output_width, output_height), 0, 0, cv::INTER_LINEAR);
    }
    return output;
}

std::vector<double> CameraManager::pixelAspects() const {
    std::vector<double> aspects(CameraCount, 1.0);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < CameraCount; ++i) {
        const cv::Mat& raw = latest_frames_[i];
        if (raw.empty() || width_ <= 0 || height_ <= 0) continue;
        const cv::Rect window = viewWindow(raw.cols, raw.rows, views_[i]);
        // Horizontal scale divided by vertical scale. A 640 x 480 frame without zoom shown at 1280
        // x 720 gives 2 / 1.5 = 1.33, so a circle comes out a third wider than it is tall. Cameras
        // without a frame keep 1.0.
        aspects[i] = (static_cast<double>(width_) / window.width) / (static_cast<double>(height_) / window.height);
    }
    return aspects;
}

// Blocks the caller for roughly samples times interval. It takes whatever frame is newest at each
// step, so an interval shorter than the capture period can add the same frame twice. An empty
// result means failure, and error is written only then.
std::vector<cv::Mat> CameraManager::averageFrames(int samples, int interval_ms, std::string& error) const {
    const int count = std::clamp(samples, 1, 120);
    const int interval = std::max(0, interval_ms);

    std::array<cv::Mat, CameraCount> sums;
    int complete = 0;
    for (int sample = 0; sample < count; ++sample) {
        const std::vector<cv::Mat> current = frames(true);
        const bool whole = current.size() == CameraCount &&
                           std::none_of(current.begin(), current.end(), [](const cv::Mat& m) { return m.empty(); });
        // A sample missing any camera is dropped for all of them, so every sum holds the same
        // number of pictures and one divisor serves all.
        if (whole) {
            for (std::size_t i = 0; i < CameraCount; ++i) {
                cv::Mat converted;
                // Summed as floating point because 8-bit values would saturate at 255 after a
                // picture or two.
                current[i].convertTo(converted, CV_32F, 1.0, 0.0);
                if (sums[i].empty()) {
                    sums[i] = converted;
                } else {
                    cv::add(sums[i], converted, sums[i]);
                }
            }
            ++complete;
        }
        if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }

    if (complete == 0) {
        error = "Kunde inte hämta kompletta bilder från alla tre kameror";
        return {};
    }
    std::vector<cv::Mat> result;
    result.reserve(CameraCount);
    for (const cv::Mat& sum : sums) {
        cv::Mat averaged;
        // Divides by the samples actually added: if 2 of 30 were incomplete, the factor is 1/28
        // and the brightness stays right.
        sum.convertTo(averaged, CV_8U, 1.0 / complete);
        result.push_back(averaged);
    }
    return result;
}

std::string CameraManager::deviceLabel(const std::string& device_path) {
    return deviceLabel(device_path, DiscoveryRoots().sysfs);
}

// Reads the first line of the node's "name" file under sysfs_root, for example <root>/video0/name,
// and falls back to "video0" when that is missing or empty.
std::string CameraManager::deviceLabel(const std::string& device_path, const std::string& sysfs_root) {
    const std::string name = fs::path(device_path).filename().string();
    std::string line;
    std::ifstream file(sysfs_root + "/" + name + "/name");
    if (file) std::getline(file, line);
    return line.empty() ? name : line;
}

nlohmann::json CameraManager::availableSources() const { return availableSources(DiscoveryRoots()); }

// Lists the links under by_id first, then device nodes no link led to, then configured video
// files, so a camera with a link is not repeated under its node name.
nlohmann::json CameraManager::availableSources(const DiscoveryRoots& roots) const {
    nlohmann::json list = nlohmann::json::array();
    std::set<std::string> seen_devices;
    std::error_code ec;

    if (fs::exists(roots.by_id, ec) && !ec) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(roots.by_id, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
        }
        // Directory iteration has no defined order; sorting keeps the list the same from call to
        // call.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            std::error_code canon_ec;
            const fs::path target = fs::weakly_canonical(entry, canon_ec);
            if (canon_ec) continue;
            // The resolved target is remembered, not the link, so that the node loop below can
            // recognise the same device.
            seen_devices.insert(target.string());
            list.push_back({{"source", entry.string()}, {"label", entry.filename().string()}, {"type", "camera"}});
        }
    }

    std::vector<fs::path> nodes;
    // Probing by number gives numeric order, with video2 before video10, and tolerates gaps in the
    // numbering.
    for (int n = 0; n < 64; ++n) {
        const fs::path node = fs::path(roots.dev) / ("video" + std::to_string(n));
        std::error_code exists_ec;
        if (fs::exists(node, exists_ec) && !exists_ec) nodes.push_back(node);
    }
    for (const fs::path& node : nodes) {
        std::error_code canon_ec;
        const fs::path target = fs::weakly_canonical(node, canon_ec);
        if (canon_ec || seen_devices.count(target.string()) > 0) continue;
        const std::string label =
            deviceLabel(node.string(), roots.sysfs) + " (" + node.filename().string() + ")";
        list.push_back({{"source", node.string()}, {"label", label}, {"type", "camera"}});
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& source : sources_) {
        if (source.empty() || !isVideoFile(source)) continue;
        // Compares the raw bytes of both sides, which is why the conversion to valid UTF-8 has to
        // wait until the list is complete.
        const bool listed = std::any_of(list.begin(), list.end(), [&](const nlohmann::json& item) {
            return item.at("source").get<std::string>() == source;
        });
        if (listed) continue;
        list.push_back({{"source", source},
                        {"label", fs::path(source).filename().string() + " (testvideo)"},
                        {"type", "file"}});
    }
    // Device links and file names are bytes, not necessarily UTF-8.
    for (nlohmann::json& item : list) {
        item["source"] = utf8_text::validUtf8(item["source"].get<std::string>());
        item["label"] = utf8_text::validUtf8(item["label"].get<std::string>());
    }
    return list;
}

// Built under one lock, so the fields of all cameras belong to the same moment. The frame sizes
// are those of the raw picture, before the view is applied, and 0 when there is none.
nlohmann::json CameraManager::status() const {
    nlohmann::json cameras = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < CameraCount; ++i) {
        const cv::Mat& latest = latest_frames_[i];
        const View& view = views_[i];
        cameras.push_back({{"index", static_cast<int>(i)},
                           {"source", utf8_text::validUtf8(sources_[i])},
                           {"online", online_[i] && !latest.empty()},
                           {"error", errors_[i]},
                           {"sequence", sequences_[i]},
                           {"frame_width", latest.cols},
                           {"frame_height", latest.rows},
                           {"view", {{"zoom", view.zoom}, {"pan_x", view.pan_x}, {"pan_y", view.pan_y}}}});
    }
    // Worked out from the entries just built; calling ready here would lock mutex_ a second time
    // on the same thread.
    bool all_online = true;
    for (const nlohmann::json& camera : cameras) all_online = all_online && camera.at("online").get<bool>();
    return {{"ready", all_online}, {"width", width_}, {"height", height_}, {"fps", fps_}, {"cameras", cameras}};
}
