/*
 * Writes each log message twice: coloured to the console, then with a timestamp and without
 * colours to the end of the log file. The LOG macros derive the module name from the caller's
 * signature and pass it to log(), which drops levels above INFO. No state is kept between calls.
 */
#include "logging.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace logging {

// A namespace-scope const is local to its source file by default; the extern declaration in the
// header gives this one external linkage, so the include must stay.
const char* const logFilePath = "debug_frames/tavik.log";

namespace {

const char* const kWhite = "\033[37m";
const char* const kGrey = "\033[90m";
const char* const kReset = "\033[0m";

const char* levelWord(LogLevel level) {
    switch (level) {
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::WARNING: return "WARN";
        case LogLevel::INFO: return "INFO";
        default: return "UNKNOWN";
    }
}

const char* levelColour(LogLevel level) {
    switch (level) {
        case LogLevel::ERROR: return "\033[91m";
        case LogLevel::WARNING: return "\033[33m";
        case LogLevel::INFO: return "\033[92m";
        default: return "";
    }
}

// Cuts from each "\033[" through the next 'm', so "\033[91mhot\033[0m" becomes "hot". A sequence
// with no closing 'm' stays and ends the search.
std::string stripEscapes(std::string text) {
    for (;;) {
        const auto start = text.find("\033[");
        if (start == std::string::npos) break;
        const auto end = text.find('m', start);
        if (end == std::string::npos) break;
        text.erase(start, end - start + 1);
    }
    return text;
}

}  // namespace

// The word that ends at the first "::" is the module: "void streamer::serve()" gives "STREAMER". A
// signature without "::", such as a free function's, gives "SYSTEM".
std::string extractModuleName(const std::string& signature) {
    if (signature.find("logging::") != std::string::npos ||
        signature.find("extractModuleName") != std::string::npos) {
        return "SYSTEM";
    }
    const auto colons = signature.find("::");
    if (colons == std::string::npos) return "SYSTEM";
    const auto space = signature.rfind(' ', colons);
    std::string name = space == std::string::npos ? signature.substr(0, colons)
                                                  : signature.substr(space + 1, colons - space - 1);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string getCurrentTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return buffer;
}

void log(const std::string& message, LogLevel level, const std::string& moduleName) {
    if (static_cast<int>(level) > static_cast<int>(LogLevel::INFO)) return;
    const char* word = levelWord(level);
    std::string line;
    // The 48 covers the fixed parts: 34 characters of colour codes, up to 5 for the level word and
    // 8 for brackets, separator and newline.
    line.reserve(message.size() + moduleName.size() + 48);
    line += kWhite; line += "["; line += levelColour(level); line += word; line += kWhite; line += "]";
    line += kWhite; line += "["; line += kGrey; line += moduleName; line += kWhite; line += "]";
    line += kReset; line += " - "; line += message; line += "\n";
    std::cout << line << std::flush;

    // Opened anew for each message in append mode. If that fails, for instance because the
    // directory does not exist, the message has still reached the console.
    std::ofstream file(logFilePath, std::ios::app);
    if (!file) return;
    file << "[" << getCurrentTimestamp() << "][" << word << "][" << moduleName << "] - "
         << stripEscapes(message) << "\n";
    file.flush();
}

}  // namespace logging
