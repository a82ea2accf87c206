/*
 * Checks the logger's console line, its log file, the module name taken from a function signature,
 * and the timestamp. The fixture moves the process into a new empty directory for each of its
 * tests, and its helpers capture what one log call prints and read back what it wrote to disk.
 * Tests that inspect the file's contents create debug_frames first, since logging into a directory
 * without it leaves only console output. The module name and timestamp tests use no fixture
 * because they only look at returned strings.
 */
#include "logging.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string kEsc = "\033[";

// The log file path is relative, so every test runs in a fresh working directory.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the working directory changes, so that TearDown can go back to it.
        previous_ = fs::current_path();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id and test name keep test processes running side by side out of each
        // other's directories.
        directory_ = fs::temp_directory_path() /
                     ("tavik_logging_" + std::to_string(getpid()) + "_" + name);
        // Clears anything left under the same name by a run that ended before TearDown; an old log
        // file would otherwise be appended to.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        fs::current_path(directory_);
    }

    void TearDown() override {
        // Step out first, so the process is not left with a deleted working directory, which would
        // make the next current_path() call fail.
        fs::current_path(previous_);
        fs::remove_all(directory_);
    }

    // Gives an empty string when the file does not exist, because the unopened stream delivers no
    // characters.
    static std::string readLogFile() {
        std::ifstream file(logging::logFilePath, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static std::string logAndCapture(const std::string& message, logging::LogLevel level,
                                     const std::string& module) {
        ::testing::internal::CaptureStdout();
        logging::log(message, level, module);
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path previous_;
    fs::path directory_;
};

// With module "M" and message "m" at error level the visible text is "[ERROR][M] - m". The reset
// code comes before the message, so the message starts in the default colour. An empty colour
// leaves the level word in the brackets' own.
std::string consoleLine(const std::string& colour, const std::string& word,
                        const std::string& module, const std::string& message) {
    return kEsc + "37m[" + colour + word + kEsc + "37m]" + kEsc + "37m[" + kEsc + "90m" + module +
           kEsc + "37m]" + kEsc + "0m - " + message + "\n";
}

TEST_F(LoggingTest, ConsoleLineHasLevelColourAndModule) {
    struct Case {
        const char* name;
        logging::LogLevel level;
        std::string colour;
        std::string word;
    };
    const Case cases[] = {
        {"error", logging::LogLevel::ERROR, kEsc + "91m", "ERROR"},
        {"warning", logging::LogLevel::WARNING, kEsc + "33m", "WARN"},
        {"info", logging::LogLevel::INFO, kEsc + "92m", "INFO"},
        {"outside the enumeration", static_cast<logging::LogLevel>(-1), "", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logAndCapture("Hej", c.level, "BULL_PROCESSING"),
                  consoleLine(c.colour, c.word, "BULL_PROCESSING", "Hej"));
    }
}

TEST_F(LoggingTest, DebugAndAboveAreNeverWritten) {
    // With the directory in place, a missing log file can only come from the level being dropped,
    // not from a path that cannot be opened.
    fs::create_directory("debug_frames");
    for (int level : {3, 4, 100}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(logAndCapture("tyst", static_cast<logging::LogLevel>(level), "M"), "");
    }
    EXPECT_FALSE(fs::exists(logging::logFilePath));
}

TEST_F(LoggingTest, FileLineIsTimestampedAndWithoutColour) {
    fs::create_directory("debug_frames");
    const std::string message = "found " + kEsc + "36m" + "42" + kEsc + "0m" + " wires";
    const std::string console = logAndCapture(message, logging::LogLevel::WARNING, "WIRE_PROCESSING");
    // The console keeps the colours of the message.
    EXPECT_NE(console.find(message), std::string::npos);

    logAndCapture("second", logging::LogLevel::INFO, "CV");
    // regex_match must cover the whole text, so this also proves that the file holds exactly these
    // two lines, in this order.
    const std::regex expected(
        R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[WARN\]\[WIRE_PROCESSING\] - found 42 wires\n)"
        R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\]\[CV\] - second\n)");
    EXPECT_TRUE(std::regex_match(readLogFile(), expected)) << readLogFile();
}

TEST_F(LoggingTest, FileIsAppendedNotTruncated) {
    fs::create_directory("debug_frames");
    { std::ofstream(logging::logFilePath) << "earlier\n"; }
    logAndCapture("later", logging::LogLevel::ERROR, "X");
    const std::string text = readLogFile();
    // Searching backwards from position 0 can only match at the start, so the old line must still
    // come first, directly followed by a new entry.
    EXPECT_EQ(text.rfind("earlier\n[", 0), 0u) << text;
    EXPECT_NE(text.find("][ERROR][X] - later\n"), std::string::npos) << text;
}

TEST_F(LoggingTest, EscapeRemovalInFile) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    // Removal starts at the escape and runs through the next "m", whatever lies between: in "1;2
    // more text" that is the "m" of "more", leaving "ore text". With no "m" ahead, the rest is
    // kept as it stands.
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"two sequences", kEsc + "36m1" + kEsc + "0m/" + kEsc + "91m2" + kEsc + "0m", "1/2"},
        {"no m after the escape", "x" + kEsc + "36", "x" + kEsc + "36"},
        {"removed up to the next m anywhere", kEsc + "1;2 more text", "ore text"},
        {"sequence then unterminated", kEsc + "0mok" + kEsc + "9", "ok" + kEsc + "9"},
    };
    fs::create_directory("debug_frames");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new file, so the text checked below comes from this case alone.
        fs::remove(logging::logFilePath);
        logAndCapture(c.message, logging::LogLevel::INFO, "M");
        const std::string text = readLogFile();
        const std::string suffix = "][INFO][M] - " + c.written + "\n";
        // Stops before the unsigned subtraction below could wrap round and make substr throw.
        ASSERT_GE(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    }
}

TEST_F(LoggingTest, MissingDirectoryStillWritesConsoleAndCreatesNothing) {
    EXPECT_EQ(logAndCapture("m", logging::LogLevel::INFO, "M"),
              consoleLine(kEsc + "92m", "INFO", "M", "m"));
    EXPECT_FALSE(fs::exists("debug_frames"));
}

TEST(LoggingModuleName, FromSignature) {
    struct Case {
        const char* signature;
        const char* module;
    };
    // The name before the first "::" is upper-cased, so a qualified return type wins: "cv::Point
    // bull_processing::..." gives CV. Signatures without "::", and those of the logger's own
    // functions, give SYSTEM.
    const Case cases[] = {
        {"void wire_processing::detectMetalWires(const cv::Mat&, bool)", "WIRE_PROCESSING"},
        {"cv::Point bull_processing::processBull(const cv::Mat&, bool)", "CV"},
        {"int main(int, char**)", "SYSTEM"},
        {"void helper()", "SYSTEM"},
        {"void logging::log(const string&, logging::LogLevel, const string&)", "SYSTEM"},
        {"std::string extractModuleName(const std::string&)", "SYSTEM"},
        {"Application::Application()", "APPLICATION"},
        {"static void Foo::bar()", "FOO"},
        {"void ns_Mixed9::f()", "NS_MIXED9"},
        {"", "SYSTEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(logging::extractModuleName(c.signature), c.module);
    }
}

namespace sample_stage {
std::string moduleOfThisFunction() { return TAVIK_MODULE; }
}  // namespace sample_stage

TEST(LoggingModuleName, MacroUsesCallingFunction) {
    // The return type std::string is qualified, so its first "::" decides.
    EXPECT_EQ(sample_stage::moduleOfThisFunction(), "STD");
}

TEST(LoggingTimestamp, Format) {
    const std::regex expected(R"((\d{2}):(\d{2}):(\d{2})\.(\d{3}))");
    std::smatch parts;
    // Kept in a named variable because the matches in parts point into this string.
    const std::string stamp = logging::getCurrentTimestamp();
    // Must be fatal: without a match the groups are empty and std::stoi would throw.
    ASSERT_TRUE(std::regex_match(stamp, parts, expected)) << stamp;
    EXPECT_LT(std::stoi(parts[1]), 24);
    EXPECT_LT(std::stoi(parts[2]), 60);
    // Allows 60, which the standard time structure reserves for a leap second.
    EXPECT_LT(std::stoi(parts[3]), 61);
}

}  // namespace
