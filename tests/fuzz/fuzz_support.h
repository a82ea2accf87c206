#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/utils/logger.hpp>

// A broken promise aborts, so libFuzzer keeps the input that caused it as a crash file.
#define FUZZ_CHECK(condition, detail)                                                            \
    do {                                                                                         \
        if (!(condition)) fuzzFailure(#condition, __FILE__, __LINE__, (detail));                \
    } while (false)

[[noreturn]] inline void fuzzFailure(const char* condition, const char* file, int line,
                                     const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  with: %s\n", file, line, condition,
                 nlohmann::json(detail).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    std::abort();
}

// A fresh directory below $TMPDIR for one harness process; scripts/fuzz.sh removes $TMPDIR.
inline std::filesystem::path fuzzScratchDirectory(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

// Camera sources that cannot be opened make OpenCV warn on every attempt.
inline void quietOpenCv() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

inline bool isValidUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// A request as the server's worker hands it over after parsing the request line.
inline httplib::Request makeRequest(const std::string& method, const std::string& target,
                                    const std::string& body) {
    httplib::Request request;
    request.method = method;
    const std::size_t question = target.find('?');
    request.path = httplib::detail::decode_url(target.substr(0, question), false);
    if (question != std::string::npos) {
        httplib::detail::parse_query_text(target.substr(question + 1), request.params);
    }
    request.body = body;
    return request;
}
