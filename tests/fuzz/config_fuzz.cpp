// config.json as found in the data directory, read by the real loader while the service starts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "application.h"
#include "fuzz_support.h"

using nlohmann::json;

namespace {

const std::filesystem::path& dataDirectory() {
    static const std::filesystem::path directory = fuzzScratchDirectory("config");
    return directory;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietOpenCv();
    dataDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(dataDirectory() / "config.json", std::ios::binary | std::ios::trunc);
        file.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    Application application(320, 240, 15, {"", "", ""}, dataDirectory().string());
    const json state = application.state();
    // Saved texts end up in the state document, which must serialise strictly.
    (void)state.dump();

    // Whatever the file held, every view stays in range.
    const json& cameras = state.at("cameras").at("cameras");
    FUZZ_CHECK(cameras.size() == 3, input);
    for (const json& camera : cameras) {
        const json& view = camera.at("view");
        const double zoom = view.at("zoom").get<double>();
        const double pan_x = view.at("pan_x").get<double>();
        const double pan_y = view.at("pan_y").get<double>();
        FUZZ_CHECK(zoom >= 1.0 && zoom <= 4.0, input);
        FUZZ_CHECK(pan_x >= -1.0 && pan_x <= 1.0 && pan_y >= -1.0 && pan_y <= 1.0, input);
    }

    // At most one complaint about the file, and only for a file that is not a valid document.
    int complaints = 0;
    for (const json& event : state.at("events")) {
        if (event.at("type") == "config") ++complaints;
    }
    FUZZ_CHECK(complaints <= 1, input);
    if (json::accept(input)) {
        const json document = json::parse(input);
        if (!document.is_object()) FUZZ_CHECK(complaints == 1, input);
    } else {
        FUZZ_CHECK(complaints == 1, input);
    }
    return 0;
}
