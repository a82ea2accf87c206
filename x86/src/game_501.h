#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One game of 501 with double-out for 1 to 8 players. Every operation answers
// with {"accepted", "message", "game"}; refusals are answers, never exceptions.
class Game501 {
public:
    struct DartValue {
        std::string notation;  // "MISS", "OUTER", "BULL", or S/D/T followed by 1..20
        int value = 0;         // points, 0..60
        bool is_double = false;
    };

    struct Player {
        std::string name;
        int score = 501;  // points still to score
    };

    struct Dart {
        std::string notation;
        int value = 0;
        bool is_double = false;
        bool bust = false;  // this dart caused a bust
        std::string source;  // "manual", "detector" or whatever the client sent
        std::int64_t timestamp = 0;  // ms since the Unix epoch
    };

    struct Turn {
        int player_index = 0;
        int round = 1;
        int start_score = 501;
        int end_score = 501;
        std::string outcome;  // "scored", "bust" or "checkout"
        std::vector<Dart> darts;
    };

    // Everything except the undo stack itself.
    struct Snapshot {
        std::string status;
        std::vector<Player> players;
        int active_player = 0;
        int round = 1;
        int turn_start_score = 501;
        std::vector<Dart> current_darts;
        std::deque<Turn> history;
        bool awaiting_clear = false;
        int winner = -1;
    };

    Game501();
    Game501(const Game501&) = delete;
    Game501& operator=(const Game501&) = delete;

    nlohmann::json start(const std::vector<std::string>& names);
    nlohmann::json addDart(const std::string& notation, const std::string& source = "manual");
    nlohmann::json undo();
    nlohmann::json markBoardClear();
    nlohmann::json reset();
    nlohmann::json state() const;

    static std::optional<DartValue> parseDart(const std::string& notation);
    static std::string normalizeName(const std::string& name, std::size_t index);
    static nlohmann::json dartJson(const Dart& dart);

private:
    Snapshot snapshotLocked() const;
    void restoreLocked(const Snapshot& snapshot);
    void archiveTurnLocked(const std::string& outcome);
    void advancePlayerLocked();
    // Forgets the turn, round, history, undo steps and winner; the players stay.
    void clearProgressLocked();
    nlohmann::json stateLocked() const;
    nlohmann::json responseLocked(bool accepted, const std::string& message) const;

    // Guards every member below.
    mutable std::mutex mutex_;
    std::string status_;
    std::vector<Player> players_;
    int active_player_;
    int round_;
    int turn_start_score_;
    std::vector<Dart> current_darts_;
    std::deque<Turn> history_;  // oldest first, at most 100
    std::vector<Snapshot> undo_stack_;  // newest last, at most 100
    bool awaiting_clear_;
    int winner_;
};
