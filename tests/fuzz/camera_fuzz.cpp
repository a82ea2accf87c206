// The camera number in the camera paths and the snapshot's query string, through the server's
// own routing in process. Input: the request target after "/api/cameras/", for example
// "1/snapshot.jpg?width=400&overlay=0" or "7/view". Paths ending in "/view" are PUT with an empty
// body, all others GET.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "in_process_service.h"

using nlohmann::json;

namespace {

InProcessService& service() {
    static InProcessService instance("camera");
    return instance;
}

// Width and height from the JPEG's start-of-frame segment; false when there is none.
bool jpegSize(const std::string& jpeg, int& width, int& height) {
    std::size_t at = 2;
    while (at + 9 < jpeg.size()) {
        if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return false;
        const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) * 256u +
                                   static_cast<unsigned char>(jpeg[at + 3]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            height = static_cast<unsigned char>(jpeg[at + 5]) * 256 + static_cast<unsigned char>(jpeg[at + 6]);
            width = static_cast<unsigned char>(jpeg[at + 7]) * 256 + static_cast<unsigned char>(jpeg[at + 8]);
            return true;
        }
        at += 2 + length;
    }
    return false;
}

// The camera number as the route reads it: 0 to 2, 3 for "too large", 4 for "not an int".
int cameraNumber(const std::string& digits) {
    long long value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return 4;
    }
    return value > 2 ? 3 : static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietOpenCv();
    service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The server refuses a target with two question marks before routing.
    const std::size_t question = input.find('?');
    if (question != std::string::npos && input.find('?', question + 1) != std::string::npos) return 0;

    httplib::Request probe = makeRequest("GET", "/api/cameras/" + input, "");
    const bool view = probe.path.size() >= 5 && probe.path.compare(probe.path.size() - 5, 5, "/view") == 0;
    httplib::Request request = makeRequest(view ? "PUT" : "GET", "/api/cameras/" + input, "");
    httplib::Response response;
    const bool routed = service().server.dispatch(request, response);

    static const std::regex kCameraPath(R"(/api/cameras/(\d+)/(view|snapshot\.jpg))");
    std::smatch match;
    const bool camera_path = std::regex_match(request.path, match, kCameraPath);
    if (!camera_path) {
        // Only the listing route matches without a number.
        FUZZ_CHECK(!routed || request.path == "/api/cameras/available", input);
        return 0;
    }
    FUZZ_CHECK(routed, input);

    const int number = cameraNumber(match[1].str());
    if (number > 2) {
        FUZZ_CHECK(response.status == 400, input);
        const json body = json::parse(response.body);
        FUZZ_CHECK(body.at("message") == (number == 3 ? "Ogiltigt kameraindex" : "stoi"), input);
        return 0;
    }
    if (view) {
        FUZZ_CHECK(response.status == 200, input);
        return 0;
    }
    if (response.status == 400) {
        // Only a width that is not a number is refused.
        const json body = json::parse(response.body);
        FUZZ_CHECK(request.has_param("width") && body.at("message") == "stoi", input);
        return 0;
    }
    FUZZ_CHECK(response.status == 200, input);
    FUZZ_CHECK(response.get_header_value("Content-Type") == "image/jpeg", input);
    int width = 0;
    int height = 0;
    FUZZ_CHECK(jpegSize(response.body, width, height), input);
    FUZZ_CHECK(width >= 320 && width <= 1280 && height >= 1, input);
    if (!request.has_param("width")) FUZZ_CHECK(width == 640, input);
    return 0;
}
