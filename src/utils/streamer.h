#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

// A minimal Motion-JPEG server for live debug pictures: one TCP port, every connected
// client gets the newest pushed picture at a fixed rate.
class streamer {
public:
    streamer(std::uint16_t port, int fps);
    ~streamer();

    streamer(const streamer&) = delete;
    streamer& operator=(const streamer&) = delete;

    void push(const cv::Mat& picture);

    // Port actually listened on (differs from the requested one only when that was 0);
    // 0 when the listening socket could not be set up.
    std::uint16_t boundPort() const { return boundPort_; }

private:
    struct ClientSlot {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void serve();
    void client(int socket);
    bool sendAll(int socket, const char* bytes, std::size_t length);
    void reapClients(bool all);

    std::uint16_t port_;
    int periodUs_;
    std::atomic<bool> stop_{false};
    std::thread srvThread_;
    // Guards lastJPEG_ and latencyAcc_.
    std::mutex mut_;
    std::vector<unsigned char> lastJPEG_;
    std::atomic<int> pushCount_{0};
    std::atomic<int> sendCount_{0};
    std::vector<int> latencyAcc_;
    std::atomic<std::int64_t> lastPushMs_{0};
    std::chrono::steady_clock::time_point lastReport_;

    // Listening socket, opened in the constructor so that boundPort() is known at once.
    int listenFd_ = -1;
    std::uint16_t boundPort_ = 0;
    // Client threads; only the server thread touches this list, and it joins every
    // client before it ends, so no client outlives the object.
    std::list<ClientSlot> clients_;
};
