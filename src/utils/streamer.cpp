/*
 * Serves the latest pushed picture to HTTP clients as an endless multipart JPEG stream. push()
 * encodes a picture and swaps it into lastJPEG_ under mut_; one thread accepts connections and
 * starts a further thread per client, which copies that JPEG and sends it at its own pace.
 * Shutdown runs through stop_: the waiting loops check it between short polls, the accept thread
 * joins the clients, and the destructor joins the accept thread.
 */
#include "streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>

namespace {

// Steady clock, so a change of the wall clock cannot distort the latencies.
std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The boundary name must match the "--frame" line that client() writes before each picture.
const char kHead[] =
    "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";

// Waits in short slices so that a stop request is noticed promptly.
constexpr int kPollSliceMs = 100;
// A client that sends no request within this time is served anyway.
constexpr int kRequestWaitMs = 1000;

}  // namespace

// An fps below 1 counts as 1, which avoids a division by zero; 30 fps gives a period of 33333
// microseconds.
streamer::streamer(std::uint16_t port, int fps)
    : port_(port), periodUs_(1000000 / (fps < 1 ? 1 : fps)), lastReport_(std::chrono::steady_clock::now()) {
    std::cout << "[streamer] start on port " << port << ", fps " << fps << std::endl;

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ >= 0) {
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port_);
        socklen_t len = sizeof(addr);
        // getsockname reads back the real port, which matters when port_ is 0 and the system picks
        // a free one.
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(listenFd_, 10) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            boundPort_ = ntohs(addr.sin_port);
        } else {
            // No listener: the stream simply has no clients.
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
    // Started last, because serve() reads listenFd_ without a lock and from here on is the one to
    // close it.
    srvThread_ = std::thread(&streamer::serve, this);
}

streamer::~streamer() {
    stop_ = true;
    if (srvThread_.joinable()) srvThread_.join();
    std::cout << "[streamer] stopped" << std::endl;
}

void streamer::push(const cv::Mat& picture) {
    // Taken before encoding, so the latency measured in client() includes the encoding time.
    lastPushMs_ = monotonicMs();
    std::vector<unsigned char> jpeg;
    if (!picture.empty()) cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    {
        std::lock_guard<std::mutex> lock(mut_);
        // Encoding happens outside the lock, which is held just for the swap. An empty picture
        // swaps in an empty buffer: connected clients go on repeating their last copy, and new
        // ones wait for the next real picture.
        lastJPEG_.swap(jpeg);
    }
    ++pushCount_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ > std::chrono::seconds(1)) {
        pushCount_ = 0;
        sendCount_ = 0;
        {
            std::lock_guard<std::mutex> lock(mut_);
            latencyAcc_.clear();
        }
        lastReport_ = now;
    }
}

void streamer::serve() {
    while (!stop_) {
        if (listenFd_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        pollfd pfd{listenFd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kPollSliceMs);
        // Runs on each pass, connection or not, so finished client threads are joined within about
        // one poll slice.
        reapClients(false);
        if (ready <= 0 || !(pfd.revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        clients_.emplace_back();
        // The thread keeps this reference while more slots are added and others erased, so
        // clients_ must be a container that leaves its elements in place, as std::list does.
        ClientSlot& slot = clients_.back();
        slot.thread = std::thread([this, fd, &slot] {
            client(fd);
            slot.done = true;
        });
    }
    // Closed before the clients are joined, so no new connection can queue up while their threads
    // wind down.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    reapClients(true);
}

void streamer::reapClients(bool all) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (all || it->done) {
            // The join must come before the erase: destroying a std::thread that is still joinable
            // ends the program.
            if (it->thread.joinable()) it->thread.join();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void streamer::client(int socket) {
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // The request is read once and ignored; a silent client must not hold up a stop.
    for (int waited = 0; waited < kRequestWaitMs && !stop_; waited += kPollSliceMs) {
        pollfd pfd{socket, POLLIN, 0};
        if (::poll(&pfd, 1, kPollSliceMs) > 0) {
            char request[1024];
            (void)::recv(socket, request, sizeof(request), MSG_DONTWAIT);
            break;
        }
    }

    // The -1 leaves out the string's terminating zero, which is not part of the header.
    if (stop_ || !sendAll(socket, kHead, sizeof(kHead) - 1)) {
        ::close(socket);
        return;
    }

    // Set one period back so that the first picture goes out without a wait.
    auto lastSent = std::chrono::steady_clock::now() - std::chrono::microseconds(periodUs_);
    std::vector<unsigned char> jpeg;
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mut_);
            // Copied under the lock and sent after it is released, so a slow client holds up
            // neither push() nor other clients.
            if (!lastJPEG_.empty()) jpeg = lastJPEG_;
        }
        const auto now = std::chrono::steady_clock::now();
        // Time alone decides, not a new push: a client gets the same picture again when nothing
        // newer has come.
        if (!jpeg.empty() && now - lastSent >= std::chrono::microseconds(periodUs_)) {
            const std::string partHead = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(jpeg.size()) + "\r\n\r\n";
            if (!sendAll(socket, partHead.data(), partHead.size()) ||
                !sendAll(socket, reinterpret_cast<const char*>(jpeg.data()), jpeg.size()) ||
                !sendAll(socket, "\r\n", 2)) {
                break;
            }
            lastSent = now;
            ++sendCount_;
            // Measured from the latest push, which may be newer than the picture just sent.
            const int latency = static_cast<int>(monotonicMs() - lastPushMs_.load());
            std::lock_guard<std::mutex> lock(mut_);
            latencyAcc_.push_back(latency);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(socket);
}

// Returns true once the socket has taken all bytes; a stop request, a closed connection or an
// error gives false, and the caller then drops the client.
bool streamer::sendAll(int socket, const char* bytes, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        if (stop_) return false;
        // A client that stops reading must not block the thread past a stop request.
        pollfd pfd{socket, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would by default end the process. The call may take just part of the bytes, so the
        // loop goes on from sent.
        const ssize_t n = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
