#pragma once

#include <string>

namespace logging {

enum class LogLevel { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3 };

// Relative to the working directory; the logger never creates the directory.
extern const char* const logFilePath;

void log(const std::string& message, LogLevel level, const std::string& moduleName);
std::string extractModuleName(const std::string& signature);
std::string getCurrentTimestamp();

}  // namespace logging

// Module name from the calling function's signature, as the compiler spells it.
#define TAVIK_MODULE ::logging::extractModuleName(__PRETTY_FUNCTION__)
#define LOG_INFO(msg) ::logging::log((msg), ::logging::LogLevel::INFO, TAVIK_MODULE)
#define LOG_WARN(msg) ::logging::log((msg), ::logging::LogLevel::WARNING, TAVIK_MODULE)
#define LOG_ERROR(msg) ::logging::log((msg), ::logging::LogLevel::ERROR, TAVIK_MODULE)
#define LOG_DEBUG(msg) ::logging::log((msg), ::logging::LogLevel::DEBUG, TAVIK_MODULE)
