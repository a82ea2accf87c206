#include "streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "debug.h"

namespace {

const std::string kHead =
    "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";

// A plain blocking TCP client on the loopback interface.
class Client {
public:
    explicit Client(std::uint16_t port, bool sendRequest = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (connected_ && sendRequest) {
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
        }
    }
    ~Client() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool connected() const { return connected_; }

    // Appends whatever arrives within `ms` to buffer_; false on end of stream.
    bool readFor(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, left > 0 ? left : 0) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the buffer holds at least `bytes` bytes or `ms` pass.
    void readAtLeast(std::size_t bytes, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (buffer_.size() < bytes && std::chrono::steady_clock::now() < until) {
            if (!readFor(20)) break;
        }
    }

    std::string& buffer() { return buffer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

struct Part {
    std::size_t length = 0;
    std::string jpeg;
};

// Parses every complete part in `data` (which starts right after the head).
std::vector<Part> parseParts(const std::string& data) {
    std::vector<Part> parts;
    const std::string prefix = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    std::size_t pos = 0;
    while (data.compare(pos, prefix.size(), prefix) == 0) {
        const std::size_t lengthEnd = data.find("\r\n\r\n", pos + prefix.size());
        if (lengthEnd == std::string::npos) break;
        Part part;
        part.length = std::stoul(data.substr(pos + prefix.size(), lengthEnd - pos - prefix.size()));
        const std::size_t body = lengthEnd + 4;
        if (data.size() < body + part.length + 2) break;
        part.jpeg = data.substr(body, part.length);
        if (data.compare(body + part.length, 2, "\r\n") != 0) break;
        parts.push_back(part);
        pos = body + part.length + 2;
    }
    return parts;
}

cv::Mat testPicture(int seed) {
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(20, 40 + seed, 60));
    cv::circle(picture, {32, 24}, 10, cv::Scalar(255, 255, 255), cv::FILLED);
    return picture;
}

TEST(Streamer, ListensOnAFreePortWhenAskedForPortZero) {
    streamer s(0, 15);
    EXPECT_GT(s.boundPort(), 0);
}

TEST(Streamer, ClientGetsHeadThenNothingUntilAPush) {
    streamer s(0, 30);
    Client client(s.boundPort());
    ASSERT_TRUE(client.connected());
    client.readAtLeast(kHead.size(), 2000);
    ASSERT_GE(client.buffer().size(), kHead.size());
    EXPECT_EQ(client.buffer().substr(0, kHead.size()), kHead);

    client.readFor(300);
    EXPECT_EQ(client.buffer().size(), kHead.size()) << "no part before the first push";

    const cv::Mat picture = testPicture(0);
    s.push(picture);
    client.readFor(500);
    const auto parts = parseParts(client.buffer().substr(kHead.size()));
    ASSERT_GE(parts.size(), 2u) << "the same picture is sent again at the frame rate";
    for (const auto& part : parts) {
        EXPECT_EQ(part.jpeg.size(), part.length);
        const cv::Mat decoded =
            cv::imdecode(std::vector<unsigned char>(part.jpeg.begin(), part.jpeg.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded.size(), picture.size());
    }
}

TEST(Streamer, ClientWithoutRequestIsServedToo) {
    streamer s(0, 30);
    s.push(testPicture(1));
    Client client(s.boundPort(), false);
    ASSERT_TRUE(client.connected());
    client.readAtLeast(kHead.size() + 100, 3000);
    ASSERT_GE(client.buffer().size(), kHead.size());
    EXPECT_EQ(client.buffer().substr(0, kHead.size()), kHead);
    EXPECT_FALSE(parseParts(client.buffer().substr(kHead.size())).empty());
}

// With one frame per second (and fps 0 counting as 1) a client gets at most one part per
// second, however often pictures are pushed.
class SlowStream : public ::testing::TestWithParam<int> {};

TEST_P(SlowStream, AtMostOnePartPerSecond) {
    streamer s(0, GetParam());
    Client client(s.boundPort());
    ASSERT_TRUE(client.connected());
    // A fixed number of pushes, about 30 a second; the bound follows the time they really took,
    // so a slow (instrumented, loaded) build does not fail by the clock.
    const auto start = std::chrono::steady_clock::now();
    for (int pushed = 0; pushed < 42; ++pushed) {
        s.push(testPicture(pushed % 50));
        client.readFor(33);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(client.buffer().size(), kHead.size());
    const auto parts = parseParts(client.buffer().substr(kHead.size()));
    EXPECT_GE(parts.size(), 1u);
    // One part at once, then at most one per whole second.
    EXPECT_LE(parts.size(), 1u + static_cast<std::size_t>(seconds)) << seconds << " s at one part per second";
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowStream, ::testing::Values(1, 0),
                         [](const auto& info) { return "fps_" + std::to_string(info.param); });

TEST(Streamer, DestroyedWhileClientsAreConnected) {
    auto s = std::make_unique<streamer>(0, 30);
    const std::uint16_t port = s->boundPort();
    Client reader(port);
    Client sleeper(port);            // never reads: its socket buffer fills up
    Client mute(port, false);        // never sends a request
    ASSERT_TRUE(reader.connected() && sleeper.connected() && mute.connected());
    cv::Mat big(480, 640, CV_8UC3);
    cv::randu(big, 0, 255);  // noise compresses badly: large parts
    for (int i = 0; i < 20; ++i) {
        s->push(big);
        reader.readFor(30);
    }
    ASSERT_GT(reader.buffer().size(), kHead.size());
    s.reset();  // must return although clients are connected and one is stuck
    // The server closed every connection. Reading ends at the close; the bound only has to
    // cover draining the frames still queued on the socket on a slow (instrumented) build.
    EXPECT_FALSE(reader.readFor(10000));
}

TEST(Streamer, VanishingClientDoesNotStopTheOthers) {
    streamer s(0, 60);
    cv::Mat big(480, 640, CV_8UC3);
    cv::randu(big, 0, 255);
    s.push(big);
    Client stays(s.boundPort());
    {
        Client leaves(s.boundPort());
        leaves.readFor(100);
        leaves.close();  // sends to it now fail (without a broken-pipe signal killing us)
    }
    stays.readFor(100);
    const std::size_t before = stays.buffer().size();
    for (int i = 0; i < 5; ++i) {
        s.push(big);
        stays.readFor(50);
    }
    EXPECT_GT(stays.buffer().size(), before);
}

TEST(CombinedFrame, EmptyListGivesEmptyImage) {
    EXPECT_TRUE(debug::createCombinedFrame({}, "x").empty());
}

struct TilingCase {
    const char* name;
    int count;
    int width;
    int expected_width;
};

class Tiling : public ::testing::TestWithParam<TilingCase> {};

TEST_P(Tiling, CanvasSize) {
    const auto& c = GetParam();
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < c.count; ++i) pictures.emplace_back(480, c.width, CV_8UC3, cv::Scalar(50, 60, 70));
    const cv::Mat canvas = debug::createCombinedFrame(pictures, "diff");
    EXPECT_EQ(canvas.cols, c.expected_width);
    EXPECT_EQ(canvas.rows, 480);
    EXPECT_EQ(canvas.type(), CV_8UC3);
}

const TilingCase kTilingCases[] = {
    {"one", 1, 640, 640},
    {"two", 2, 640, 1280},
    {"three", 3, 640, 1920},
    {"four_keeps_three", 4, 640, 1920},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Tiling, ::testing::ValuesIn(kTilingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CombinedFrame, TilesCaptionsAndBlackGaps) {
    const cv::Mat grey(120, 200, CV_8UC1, cv::Scalar(128));
    const cv::Mat canvas = debug::createCombinedFrame({grey, cv::Mat(), grey}, "thresh");
    ASSERT_EQ(canvas.size(), cv::Size(600, 120));
    ASSERT_EQ(canvas.type(), CV_8UC1);
    // Below the captions: pictures copied in, the empty middle one black.
    EXPECT_EQ(canvas.at<unsigned char>(100, 100), 128);
    EXPECT_EQ(canvas.at<unsigned char>(100, 300), 0);
    EXPECT_EQ(canvas.at<unsigned char>(100, 500), 128);
    // The middle tile still carries its caption.
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(200, 0, 200, 70))), 50);

    // Colour canvas: the camera caption is green, the label white.
    const cv::Mat colour(120, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Mat tiled = debug::createCombinedFrame({colour}, "dart_tips");
    const cv::Mat caption = tiled(cv::Rect(0, 10, 200, 25));
    cv::Mat green;
    cv::inRange(caption, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    EXPECT_GT(cv::countNonZero(green), 50);
    cv::Mat white;
    cv::inRange(tiled(cv::Rect(0, 45, 200, 20)), cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 50);
}

}  // namespace
