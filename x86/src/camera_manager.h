#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// The three board cameras: opening, one capture thread, digital view, averaging, discovery and status.
class CameraManager {
public:
    static constexpr std::size_t CameraCount = 3;

    // Digital zoom and pan of one camera.
    struct View {
        double zoom = 1.0;   // 1 to 4; the window is 1/zoom of the frame per axis
        double pan_x = 0.0;  // -1 left edge, 0 centre, 1 right edge
        double pan_y = 0.0;  // -1 top edge, 0 centre, 1 bottom edge
    };

    // Where discovery looks for devices; tests point these at a fake tree.
    struct DiscoveryRoots {
        std::string dev = "/dev";                      // holds video0 .. video63
        std::string by_id = "/dev/v4l/by-id";          // stable links to the nodes
        std::string sysfs = "/sys/class/video4linux";  // <node>/name holds the device name
    };

    CameraManager(int width, int height, int fps);
    ~CameraManager();

    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    bool configureSources(const std::array<std::string, CameraCount>& sources, std::string& error);
    void stop();

    cv::Mat frame(std::size_t index, bool apply_view) const;
    std::vector<cv::Mat> frames(bool apply_view) const;
    // Waits until the capture has stored a round of frames after round `after`, or `timeout`
    // passed; returns the number of the last round stored (0 before the first).
    std::uint64_t waitForRound(std::uint64_t after, std::chrono::milliseconds timeout) const;
    bool ready() const;
    std::array<std::string, CameraCount> sources() const;

    int width() const { return width_; }
    int height() const { return height_; }
    int fps() const { return fps_; }

    bool updateView(std::size_t index, const View& view, std::string& error);
    std::vector<cv::Mat> averageFrames(int samples, int interval_ms, std::string& error) const;
    // How much more the view-applied frames stretch each camera's picture across than down (a
    // 640 x 480 webcam in a 1280 x 720 frame: 4/3); 1 for a camera without a frame yet.
    std::vector<double> pixelAspects() const;

    nlohmann::json status() const;
    nlohmann::json availableSources() const;
    nlohmann::json availableSources(const DiscoveryRoots& roots) const;

private:
    friend struct CameraManagerPeer;  // white-box access for the unit tests

    static bool isVideoFile(const std::string& source);
    static cv::Rect viewWindow(int cols, int rows, const View& view);
    static cv::Mat applyDigitalView(const cv::Mat& input, const View& view, int output_width,
                                    int output_height);
    static std::string deviceLabel(const std::string& device_path);
    static std::string deviceLabel(const std::string& device_path, const std::string& sysfs_root);
    static int cyclePeriodMs(int fps);

    bool openSource(std::size_t slot, const std::string& source);
    void startCapture();
    void stopCapture();
    void captureLoop();

    int width_;
    int height_;
    int fps_;

    // Guards sources_, views_, latest_frames_, online_, errors_, sequences_, rounds_.
    mutable std::mutex mutex_;
    std::array<std::string, CameraCount> sources_;
    std::array<View, CameraCount> views_;
    std::array<cv::Mat, CameraCount> latest_frames_;
    std::array<bool, CameraCount> online_{};
    std::array<std::string, CameraCount> errors_;
    std::array<std::uint64_t, CameraCount> sequences_{};
    std::uint64_t rounds_ = 0;                 // capture rounds that stored a frame
    mutable std::condition_variable stored_;  // a round was stored (with mutex_)

    // Serialises configureSources and stop, which both own captures_ while the thread is down.
    std::mutex control_mutex_;
    std::array<cv::VideoCapture, CameraCount> captures_;

    std::atomic<bool> running_{false};
    // Lets stop() cut the capture thread's sleep short instead of waiting out a long period.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread capture_thread_;
};
