#pragma once

// Small helpers shared by the camera tests: a scratch directory, numbered test videos, polling.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace camera_test {

constexpr int kVideoWidth = 64;
constexpr int kVideoHeight = 48;
constexpr int kVideoFps = 10;
// Frame i of a test video carries blue = kIndexStep * i; green = 60 * video id tells videos apart.
constexpr int kIndexStep = 6;

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tavik_camera_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Motion-JPEG AVI with numbered frames; frames == 0 gives a file that opens but never delivers.
inline std::string writeVideo(const std::string& path, int frames, int video_id) {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kVideoFps,
                           cv::Size(kVideoWidth, kVideoHeight));
    EXPECT_TRUE(writer.isOpened()) << path;
    for (int i = 0; i < frames; ++i) {
        cv::Mat image(kVideoHeight, kVideoWidth, CV_8UC3, cv::Scalar(kIndexStep * i, 60 * video_id, 128));
        writer.write(image);
    }
    writer.release();
    return path;
}

inline int frameIndex(const cv::Mat& image) {
    return static_cast<int>(std::lround(cv::mean(image)[0] / kIndexStep));
}

inline int videoId(const cv::Mat& image) { return static_cast<int>(std::lround(cv::mean(image)[1] / 60.0)); }

// Polls a condition; the limit only guards against a hang, it is not a speed requirement.
inline bool waitFor(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace camera_test
