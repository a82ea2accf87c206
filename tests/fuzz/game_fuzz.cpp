// Dart notation, player names and the 501 turn flow, fed from arbitrary text.
// Input: lines. The first line is a comma-separated list of player names; each further line is
// a dart, or "<" undo, "_" board clear, "#" reset, "@a,b" a new game.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "game_501.h"

using nlohmann::json;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

void checkNotation(const std::string& text) {
    const auto dart = Game501::parseDart(text);
    if (!dart) return;
    FUZZ_CHECK(dart->value >= 0 && dart->value <= 60, text);
    FUZZ_CHECK(!dart->notation.empty() && dart->notation.size() <= 5, text);
    // The canonical form is itself a dart with the same meaning.
    const auto again = Game501::parseDart(dart->notation);
    FUZZ_CHECK(again && again->notation == dart->notation && again->value == dart->value &&
                   again->is_double == dart->is_double,
               text);
}

void checkName(const std::string& text, std::size_t index) {
    const std::string name = Game501::normalizeName(text, index);
    FUZZ_CHECK(!name.empty() && name.size() <= 32, text);
    // Names travel in JSON documents, which refuse broken UTF-8.
    if (isValidUtf8(text)) FUZZ_CHECK(isValidUtf8(name), text);
}

void checkResponse(const json& response, bool strict, const std::string& input) {
    FUZZ_CHECK(response.is_object() && response.size() == 3, input);
    FUZZ_CHECK(response.at("accepted").is_boolean() && response.at("message").is_string(), input);
    const json& game = response.at("game");
    const std::string status = game.at("status").get<std::string>();
    FUZZ_CHECK(status == "idle" || status == "playing" || status == "finished", input);
    const json& players = game.at("players");
    FUZZ_CHECK(players.is_array() && players.size() <= 8, input);
    FUZZ_CHECK(status == "idle" || !players.empty(), input);
    const int active = game.at("active_player").get<int>();
    if (status == "playing") FUZZ_CHECK(active >= 0 && static_cast<std::size_t>(active) < players.size(), input);
    const int winner = game.at("winner").get<int>();
    FUZZ_CHECK(winner >= -1 && winner < static_cast<int>(players.size()), input);
    FUZZ_CHECK((status == "finished") == (winner >= 0), input);
    for (std::size_t i = 0; i < players.size(); ++i) {
        const int score = players[i].at("score").get<int>();
        // Double-out: nobody is ever left on 1, and only the winner reaches 0.
        FUZZ_CHECK(score >= 0 && score <= 501 && score != 1, input);
        FUZZ_CHECK((score == 0) == (static_cast<int>(i) == winner), input);
    }
    const json& turn = game.at("current_turn");
    FUZZ_CHECK(turn.at("darts").size() <= 3, input);
    int total = 0;
    for (const json& dart : turn.at("darts")) total += dart.at("value").get<int>();
    FUZZ_CHECK(total == turn.at("total").get<int>(), input);
    // Every text the game sends must survive strict serialisation when its inputs were UTF-8.
    if (strict) (void)response.dump();
    (void)response.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> namesOf(const std::string& line) {
    std::vector<std::string> names = split(line, ',');
    for (std::size_t i = 0; i < names.size(); ++i) checkName(names[i], i);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool strict = isValidUtf8(input);
    const std::vector<std::string> lines = split(input, '\n');

    Game501 game;
    checkResponse(game.start(namesOf(lines.front())), strict, input);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        json response;
        if (line == "<") {
            response = game.undo();
        } else if (line == "_") {
            response = game.markBoardClear();
        } else if (line == "#") {
            response = game.reset();
        } else if (!line.empty() && line[0] == '@') {
            response = game.start(namesOf(line.substr(1)));
        } else {
            checkNotation(line);
            response = game.addDart(line, i % 2 == 0 ? "manual" : "detector");
        }
        checkResponse(response, strict, input);
    }
    checkResponse({{"accepted", true}, {"message", ""}, {"game", game.state()}}, strict, input);
    return 0;
}
