// JSON bodies of every API route, handed to the server's own routing in process (no sockets).
// Input: requests separated by the byte 0xFF (never part of UTF-8 text). A request's first byte
// picks the route and, for camera paths, the camera number 0 to 3; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "in_process_service.h"

using nlohmann::json;

namespace {

// Cuts one fuzz input into requests, sends them in order through the server's routing and aborts
// on the first answer that breaks its route's contract. The route table ties each method and path
// to an answer class, and the checker turns that class into allowed statuses and body shapes. One
// service lives for the whole process, so what a request changes is still there for later requests
// and inputs. The checks therefore accept success as well as refusal, as long as status and body
// agree.
enum class Answer { Health, State, Sources, Ok, OkAccepted, AlwaysOk, Game, AlwaysGame, Picture, Points };

struct Route {
    const char* method;
    const char* path;  // "#" stands for the camera number
    Answer answer;
};

// Row order is part of the input format: inserting or moving a row makes stored inputs decode to
// other requests.
const Route kRoutes[] = {
    {"GET", "/api/health", Answer::Health},
    {"GET", "/api/state", Answer::State},
    {"GET", "/api/cameras/available", Answer::Sources},
    {"PUT", "/api/cameras", Answer::Ok},
    {"PUT", "/api/cameras/#/view", Answer::Ok},
    {"GET", "/api/cameras/#/snapshot.jpg", Answer::Picture},
    {"POST", "/api/calibration/start", Answer::OkAccepted},
    {"POST", "/api/engine/start", Answer::Ok},
    {"POST", "/api/engine/stop", Answer::AlwaysOk},
    {"POST", "/api/game/start", Answer::Game},
    {"POST", "/api/game/dart", Answer::Game},
    {"POST", "/api/game/undo", Answer::Game},
    {"POST", "/api/game/board-clear", Answer::AlwaysGame},
    {"POST", "/api/game/reset", Answer::AlwaysGame},
    {"PUT", "/api/cameras/#/calibration-points", Answer::Points},
    {"GET", "/api/cameras/#/calibration-points", Answer::Points},
    {"DELETE", "/api/cameras/#/calibration-points", Answer::Ok},
};
constexpr std::size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

InProcessService& service() {
    static InProcessService instance("http");
    return instance;
}

// A missing key or a non-boolean value counts as false instead of throwing. The body must already
// be known to be an object.
bool flagOf(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Malformed JSON or a missing key throws out of here uncaught, which ends the process and so
// counts as a finding just like a failed check.
void checkAnswer(const Route& route, const httplib::Response& response, const std::string& trace) {
    if (route.answer == Answer::Picture && response.status == 200) {
        FUZZ_CHECK(response.get_header_value("Content-Type") == "image/jpeg", trace);
        FUZZ_CHECK(response.get_header_value("Cache-Control") == "no-store, max-age=0", trace);
        // The cast matters where char is signed: the byte 0xFF would otherwise compare as -1 and
        // never equal 255.
        FUZZ_CHECK(response.body.size() > 2 && static_cast<unsigned char>(response.body[0]) == 0xFF, trace);
        return;
    }
    FUZZ_CHECK(response.get_header_value("Content-Type") == "application/json; charset=utf-8", trace);
    FUZZ_CHECK(response.get_header_value("Cache-Control") == "no-store", trace);
    // Whatever the client sent, the answer is strict JSON (and so valid UTF-8).
    const json body = json::parse(response.body);
    FUZZ_CHECK(body.is_object(), trace);
    // Any route may answer 400, so it is settled before the switch; the cases below only see other
    // statuses.
    if (response.status == 400) {
        FUZZ_CHECK(body.at("message").is_string() && !body.at("message").get<std::string>().empty(), trace);
        // A refusal needs "ok" or "accepted", and it must not be true. {"message":"x"} alone
        // fails, while {"accepted":false,"message":"x"} passes.
        FUZZ_CHECK(body.contains("ok") ? !flagOf(body, "ok") : body.contains("accepted") && !flagOf(body, "accepted"),
                   trace);
        return;
    }
    switch (route.answer) {
        case Answer::Health:
            // dump() writes keys in sorted order without spaces, so the comparison doesn't depend
            // on how the server laid out the text.
            FUZZ_CHECK(response.status == 200 && body.dump() ==
                           R"({"platform":"linux-x86_64","service":"Tavik x86","status":"ok"})",
                       trace);
            break;
        case Answer::State:
            FUZZ_CHECK(response.status == 200 && body.at("events").size() <= Application::kMaxEvents, trace);
            break;
        case Answer::Sources:
            FUZZ_CHECK(response.status == 200 && body.at("sources").is_array(), trace);
            break;
        case Answer::Ok:
            // The flag decides the expected status: true demands 200, false or absent demands 409.
            FUZZ_CHECK(response.status == (flagOf(body, "ok") ? 200 : 409), trace);
            FUZZ_CHECK(body.at("message").is_string(), trace);
            break;
        case Answer::OkAccepted:
            FUZZ_CHECK(response.status == (flagOf(body, "ok") ? 202 : 409), trace);
            break;
        case Answer::AlwaysOk:
            FUZZ_CHECK(response.status == 200, trace);
            break;
        case Answer::Game:
            FUZZ_CHECK(response.status == (flagOf(body, "accepted") ? 200 : 409), trace);
            FUZZ_CHECK(body.at("game").is_object() && body.at("message").is_string(), trace);
            break;
        case Answer::AlwaysGame:
            FUZZ_CHECK(response.status == 200 && body.at("game").is_object(), trace);
            break;
        case Answer::Picture:
            // Pictures with 200 and refusals with 400 have already returned, so any other status
            // fails here.
            FUZZ_CHECK(false, trace);
            break;
        case Answer::Points: {
            // Saved points are always four pairs inside the picture; refusals say why.
            FUZZ_CHECK(response.status == (flagOf(body, "ok") ? 200 : 409), trace);
            // A refusal need not carry "points", so leave before at() would throw on it.
            if (response.status == 409) {
                FUZZ_CHECK(body.at("message").is_string(), trace);
                break;
            }
            const json& points = body.at("points");
            FUZZ_CHECK(points.is_null() || (points.is_array() && points.size() == 4), trace);
            if (points.is_array()) {
                for (const json& p : points) {
                    FUZZ_CHECK(p.size() == 2 && p[0].get<double>() >= 0.0 && p[1].get<double>() >= 0.0, trace);
                }
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietOpenCv();
    // Builds the service before the first input, once OpenCV's logging is off.
    service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    // A separator at the very end adds no empty request, and empty input sends nothing.
    while (begin < input.size()) {
        std::size_t end = input.find('\xff', begin);
        if (end == std::string::npos) end = input.size();
        const unsigned char selector = static_cast<unsigned char>(input[begin]);
        const Route& route = kRoutes[selector % kRouteCount];
        std::string path = route.path;
        const std::size_t hash = path.find('#');
        // With 17 routes, byte 38 gives 38 % 17 = 4, the view route, and 38 / 17 % 4 = 2, so the
        // path is /api/cameras/2/view.
        if (hash != std::string::npos) path.replace(hash, 1, std::to_string(selector / kRouteCount % 4));
        const std::string body = input.substr(begin + 1, end - begin - 1);
        begin = end + 1;

        httplib::Request request = makeRequest(route.method, path, body);
        httplib::Response response;
        const std::string trace = std::string(route.method) + " " + path + " " + body;
        // Every path built from the table must find a route, even with camera number 3; refusing
        // the number is the handler's job.
        FUZZ_CHECK(service().server.dispatch(request, response), trace);
        checkAnswer(route, response, trace);
    }
    return 0;
}
