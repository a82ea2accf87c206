#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "camera_manager.h"
#include "detection_engine.h"
#include "event_stream.h"
#include "game_501.h"
#include "hand_calibration.h"

// Owns the service's components for the life of the process and offers the operations the HTTP
// routes call. Every refusal is an answer document with a false flag and a Swedish message.
class Application {
public:
    // Progress of the last calibration, shown under "calibration" in the state document.
    struct CalibrationStatus {
        std::string state = "idle";                           // idle, capturing, analyzing, ready, error
        std::string message = "Anslut och rikta tre kameror";  // shown to the user
        std::int64_t started_at = 0;                           // ms since the epoch; 0 when none
        std::int64_t finished_at = 0;                          // ms since the epoch; 0 while running
    };

    static constexpr std::size_t kMaxEvents = 50;

    // Throws when the data directory cannot be created.
    Application(int width, int height, int fps, std::array<std::string, 3> sources,
                std::string data_directory);
    ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The state document serialised once per change and shared by every reader until the next.
    struct StateText {
        std::string text;
        std::uint64_t version = 0;                     // state version it was built at
        std::chrono::steady_clock::time_point built;   // when it was built
        std::uint64_t last_event_id = 0;               // newest journal entry it holds; 0 for none
    };

    // ---- core ----
    nlohmann::json state() const;
    // The state document as sent; rebuilt only after a change, or when older than one camera
    // frame period (the cameras' frame counters move on without telling anyone).
    std::shared_ptr<const StateText> stateText() const;
    // Idempotent; never joins the thread it runs on.
    void shutdown();
    void addEvent(const std::string& type, const std::string& message,
                  const nlohmann::json& details = nullptr);
    static std::int64_t nowMillis();
    const std::string& dataDirectory() const { return data_directory_; }

    // ---- live events ----
    // A new event stream: the state document, then the journal entries after `last_event_id`
    // (after those the state document holds when none is given). nullptr when too many
    // streams are open or the service stops. `socket` is the connection's descriptor or -1.
    EventStream::Client* openEventStream(std::optional<std::uint64_t> last_event_id, int socket);
    void closeEventStream(EventStream::Client* client);
    // Ends the open streams (the server stops); shutdown also refuses new ones.
    void endEventStreams();
    std::size_t openEventStreams() const { return stream_.clients(); }

    // ---- game: each returns the game's {"accepted", "message", "game"} and journals it ----
    nlohmann::json startGame(const std::vector<std::string>& players);
    nlohmann::json submitDart(const std::string& score, const std::string& source);
    nlohmann::json undoDart();
    nlohmann::json markBoardClear();
    nlohmann::json resetGame();

    // ---- cameras: {"ok", "message", "cameras"} or {"ok": false, "message"} ----
    nlohmann::json availableCameraSources() const;
    nlohmann::json configureCameras(const std::array<std::string, CameraManager::CameraCount>& sources);
    nlohmann::json updateCameraView(std::size_t index, const CameraManager::View& view);
    // Newest view-applied frame, with the calibration drawn when asked; empty without a frame.
    cv::Mat cameraSnapshot(std::size_t index, bool overlay) const;
    // The calibration drawn over a given picture; the picture itself while that camera is not calibrated.
    cv::Mat drawCalibration(std::size_t index, const cv::Mat& picture) const;

    // ---- calibration by hand ----
    // Whether four points fit this service's processing picture; else false with a Swedish message.
    bool checkCalibrationPoints(const std::vector<cv::Point2d>& points, std::string& message) const;
    // Saves checked points for one camera: {"ok", "message", "points"}; refused while calibrating.
    nlohmann::json setCalibrationPoints(std::size_t index, const hand_calibration::HandPoints& points);
    // Back to automatic calibration for one camera: {"ok", "message", "points": null}.
    nlohmann::json clearCalibrationPoints(std::size_t index);
    // {"ok", "points" (saved, or null), "current" (where the current calibration puts them, or
    // null), "width", "height"}.
    nlohmann::json calibrationPoints(std::size_t index) const;

    // ---- calibration ----
    // {"ok", "message"}; the work continues on the calibration thread.
    nlohmann::json startCalibration();
    nlohmann::json calibrationStatusJson() const;

    // ---- detection ----
    nlohmann::json startDetection();
    nlohmann::json stopDetection();

private:
    // ---- cameras and saved configuration ----
    std::string configurationPath() const;
    void loadConfiguration(std::array<std::string, CameraManager::CameraCount>& sources);
    void saveConfiguration() const;
    // The points of one camera as JSON ([[x, y], ...] or null).
    nlohmann::json pointsJson(std::size_t index) const;
    // Drops a camera's hand points, with a journal entry naming why; false when it had none.
    bool dropCalibrationPoints(std::size_t index, const std::string& reason);

    // ---- calibration ----
    void calibrationWorker();
    void invalidateCalibration(const std::string& message);
    void setCalibrationStatus(const CalibrationStatus& status);

    // ---- detection ----
    void processingLoop();

    // ---- live events ----
    nlohmann::json buildState(std::uint64_t& last_event_id) const;
    // Called after every change the state document shows.
    void markStateChanged();
    // The state version, first counting a change of the cameras' status (frame counters aside),
    // which the capture thread does not announce.
    std::uint64_t watchedStateVersion();

    CameraManager cameras_;
    DetectionEngine detector_;
    // Guards hand_points_.
    mutable std::mutex hand_points_mutex_;
    hand_calibration::CameraHandPoints hand_points_;
    Game501 game_;
    std::string data_directory_;
    std::atomic<bool> shutting_down_{false};

    std::atomic<bool> processing_{false};
    std::thread processing_thread_;
    // Serialises starting and stopping the processing thread (guards the thread object).
    std::mutex processing_control_mutex_;

    // Guards calibration_status_.
    mutable std::mutex calibration_mutex_;
    CalibrationStatus calibration_status_;
    std::atomic<bool> calibration_running_{false};
    std::thread calibration_thread_;
    // Serialises starting and joining the calibration thread (guards the thread object).
    std::mutex calibration_control_mutex_;

    // Guards events_, last_detection_ and next_event_id_.
    mutable std::mutex event_mutex_;
    std::deque<nlohmann::json> events_;
    nlohmann::json last_detection_;
    std::uint64_t next_event_id_ = 1;

    // Counts the changes of the state document.
    std::atomic<std::uint64_t> state_version_{1};
    // Guards state_text_.
    mutable std::mutex state_text_mutex_;
    mutable std::shared_ptr<const StateText> state_text_;
    // Serialises rebuilding, so readers arriving together build the document once.
    mutable std::mutex state_build_mutex_;
    static constexpr std::chrono::seconds kFrameCountInterval{1};
    // Guards the three below: the camera status (without frame counters) last seen by
    // watchedStateVersion, the sum of the frame counters last announced and when.
    std::mutex camera_watch_mutex_;
    nlohmann::json watched_cameras_;
    std::uint64_t watched_frames_ = 0;
    std::chrono::steady_clock::time_point watched_frames_at_;

    // Last, so it is destroyed first: its thread calls back into the members above.
    EventStream stream_;
};
