/*
 * Keeps the score of a 501 game in which the last dart must be a double, and answers each call
 * with JSON holding the whole game. A dart's text is parsed first, then a snapshot is stored for
 * undo, and then the dart is scored as a bust, a checkout or a plain score. A turn that ends is
 * archived before play passes on, and further darts are refused until markBoardClear is called.
 * Public methods take the mutex themselves; those ending in Locked expect it to be held already.
 */
#include "game_501.h"

#include <chrono>
#include <climits>

#include "utf8_text.h"

namespace {

constexpr int kStartScore = 501;
constexpr std::size_t kMaxPlayers = 8;
// Each undo step is a full copy of the game, archived turns included, so both limits together
// bound the memory used.
constexpr std::size_t kMaxUndo = 100;
constexpr std::size_t kMaxHistory = 100;
constexpr std::size_t kHistoryShown = 20;
constexpr std::size_t kMaxNameBytes = 32;

std::string trim(std::string text) {
    const char* const space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

using utf8_text::validUtf8;

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// With status "idle" addDart refuses darts until start has been called; winner_ is -1 while nobody
// has won, which matches no player index.
Game501::Game501()
    : status_("idle"),
      active_player_(0),
      round_(1),
      turn_start_score_(kStartScore),
      awaiting_clear_(false),
      winner_(-1) {}

// Accepts either case and surrounding blanks, and gives one spelling per field: "t20" becomes T20
// worth 60, a bare "20" becomes S20, and "T05" becomes T5 worth 15. "T25", "S0" and a lone "D"
// yield nullopt, whereas a plain "0" is a miss.
std::optional<Game501::DartValue> Game501::parseDart(const std::string& notation) {
    std::string text = trim(notation);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }

    if (text == "MISS" || text == "M" || text == "0") {
        return DartValue{"MISS", 0, false};
    }
    if (text == "OUTER" || text == "SB" || text == "S25" || text == "25") {
        return DartValue{"OUTER", 25, false};
    }
    // The inner bull counts as a double, so it can finish a game from 50.
    if (text == "BULL" || text == "DB" || text == "D25" || text == "50") {
        return DartValue{"BULL", 50, true};
    }

    char multiplier = 'S';
    std::string digits = text;
    if (!text.empty() && (text[0] == 'S' || text[0] == 'D' || text[0] == 'T')) {
        multiplier = text[0];
        digits = text.substr(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    long long number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
        // Tested after each digit, so a long run of digits is refused before number itself can
        // overflow.
        if (number > INT_MAX) {
            return std::nullopt;
        }
    }
    if (number < 1 || number > 20) {
        return std::nullopt;
    }

    const int factor = multiplier == 'T' ? 3 : (multiplier == 'D' ? 2 : 1);
    const int n = static_cast<int>(number);
    return DartValue{std::string(1, multiplier) + std::to_string(n), factor * n, multiplier == 'D'};
}

// An empty name gets a numbered default, counted from 1. The length limit is in bytes, not
// characters, so names with accented letters hold fewer of them.
std::string Game501::normalizeName(const std::string& name, std::size_t index) {
    std::string result = validUtf8(trim(name));
    if (result.empty()) {
        return "Spelare " + std::to_string(index + 1);
    }
    if (result.size() > kMaxNameBytes) {
        // Back off over continuation bytes so no character is split.
        std::size_t cut = kMaxNameBytes;
        // With 31 ASCII bytes followed by a two-byte character, byte 32 is a continuation byte, so
        // the cut moves back to 31 and the whole character goes. Index 32 exists because the size
        // is above the limit.
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        result.resize(cut);
    }
    return result;
}

nlohmann::json Game501::dartJson(const Dart& dart) {
    return nlohmann::json{{"notation", dart.notation}, {"value", dart.value},
                          {"double", dart.is_double},   {"bust", dart.bust},
                          {"source", dart.source},       {"timestamp", dart.timestamp}};
}

nlohmann::json Game501::start(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before anything is changed, so a refused start leaves a running game as it was. An
    // accepted one replaces that game and its undo steps.
    if (names.empty() || names.size() > kMaxPlayers) {
        return responseLocked(false, "Välj mellan 1 och 8 spelare");
    }
    players_.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        players_.push_back(Player{normalizeName(names[i], i), kStartScore});
    }
    status_ = "playing";
    clearProgressLocked();
    return responseLocked(true, "501-spelet har startat");
}

nlohmann::json Game501::addDart(const std::string& notation, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != "playing" || players_.empty()) {
        return responseLocked(false, "Inget aktivt 501-spel");
    }
    if (awaiting_clear_) {
        return responseLocked(false, "Ta bort pilarna och bekräfta att tavlan är tom");
    }
    const auto parsed = parseDart(notation);
    if (!parsed) {
        // The text is passed through validUtf8 because nlohmann::json by default throws when it
        // serialises a string that is not valid UTF-8.
        return responseLocked(false, "Ogiltigt kast: " + validUtf8(notation));
    }

    // Taken after all the checks and before the first change, so a refused dart adds no undo step
    // and an accepted one can be taken back whole.
    undo_stack_.push_back(snapshotLocked());
    if (undo_stack_.size() > kMaxUndo) {
        undo_stack_.erase(undo_stack_.begin());
    }

    Dart dart;
    dart.notation = parsed->notation;
    dart.value = parsed->value;
    dart.is_double = parsed->is_double;
    dart.bust = false;
    dart.source = validUtf8(source);
    dart.timestamp = nowMillis();

    Player& player = players_[static_cast<std::size_t>(active_player_)];
    const int candidate = player.score - dart.value;
    // One point left is a bust because the lowest double is worth 2. From 40, D20 wins; from 20,
    // S20 reaches 0 without a double and busts; from 32, T20 gives -28 and busts.
    if (candidate < 0 || candidate == 1 || (candidate == 0 && !dart.is_double)) {
        dart.bust = true;
        current_darts_.push_back(dart);
        // Takes back the earlier darts of the turn too: from 100, T20 leaves 40, and a second T20
        // busts and returns the score to 100. Done before archiving, so the turn's end score
        // equals its start score.
        player.score = turn_start_score_;
        archiveTurnLocked("bust");
        awaiting_clear_ = true;
        advancePlayerLocked();
        return responseLocked(true, "Bust – turens poäng återställdes");
    }

    player.score = candidate;
    current_darts_.push_back(dart);
    // Play does not pass on here: active_player_ stays on the winner and current_darts_ keeps the
    // winning turn for display.
    if (candidate == 0) {
        archiveTurnLocked("checkout");
        winner_ = active_player_;
        status_ = "finished";
        awaiting_clear_ = false;
        return responseLocked(true, player.name + " vann med " + dart.notation);
    }
    // The count starts again for the next player because advancePlayerLocked empties
    // current_darts_.
    if (current_darts_.size() >= 3) {
        archiveTurnLocked("scored");
        awaiting_clear_ = true;
        advancePlayerLocked();
        return responseLocked(true, "Tur klar – ta bort pilarna");
    }
    return responseLocked(true, dart.notation + " registrerad");
}

// Works on a finished game as well, putting it back in play. Snapshots are taken while no clearing
// is awaited, so undoing a turn's last dart also lifts that wait and returns the turn to the same
// player.
nlohmann::json Game501::undo() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (undo_stack_.empty()) {
        return responseLocked(false, "Det finns inget kast att ångra");
    }
    Snapshot snapshot = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    restoreLocked(snapshot);
    return responseLocked(true, "Senaste kastet ångrades");
}

// Adds no undo step and is accepted in any status; the turn itself has already passed on by then.
nlohmann::json Game501::markBoardClear() {
    std::lock_guard<std::mutex> lock(mutex_);
    awaiting_clear_ = false;
    return responseLocked(true, "Tavlan är redo för nästa spelare");
}

// Leaves status_ and players_ to the caller, since start and reset set them differently.
void Game501::clearProgressLocked() {
    turn_start_score_ = kStartScore;
    active_player_ = 0;
    round_ = 1;
    current_darts_.clear();
    history_.clear();
    undo_stack_.clear();
    awaiting_clear_ = false;
    winner_ = -1;
}

nlohmann::json Game501::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = "idle";
    players_.clear();
    clearProgressLocked();
    return responseLocked(true, "Spelet nollställdes");
}

nlohmann::json Game501::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateLocked();
}

// The values go by position and must follow the order of Snapshot's members. A new field of game
// state belongs here and in restoreLocked, or undo would leave it unchanged. The undo stack itself
// is left out.
Game501::Snapshot Game501::snapshotLocked() const {
    return Snapshot{status_,         players_, active_player_,  round_, turn_start_score_,
                    current_darts_,  history_, awaiting_clear_, winner_};
}

void Game501::restoreLocked(const Snapshot& snapshot) {
    status_ = snapshot.status;
    players_ = snapshot.players;
    active_player_ = snapshot.active_player;
    round_ = snapshot.round;
    turn_start_score_ = snapshot.turn_start_score;
    current_darts_ = snapshot.current_darts;
    history_ = snapshot.history;
    awaiting_clear_ = snapshot.awaiting_clear;
    winner_ = snapshot.winner;
}

// Must run once the score is final and before advancePlayerLocked, which changes the player, the
// start score and the darts read here.
void Game501::archiveTurnLocked(const std::string& outcome) {
    if (players_.empty()) {
        return;
    }
    Turn turn;
    turn.player_index = active_player_;
    turn.round = round_;
    turn.start_score = turn_start_score_;
    turn.end_score = players_[static_cast<std::size_t>(active_player_)].score;
    turn.outcome = outcome;
    turn.darts = current_darts_;
    history_.push_back(std::move(turn));
    while (history_.size() > kMaxHistory) {
        history_.pop_front();
    }
}

void Game501::advancePlayerLocked() {
    if (players_.empty()) {
        return;
    }
    active_player_ = (active_player_ + 1) % static_cast<int>(players_.size());
    // Coming back to the first player begins a new round: with three players, index 2 goes to 0.
    // With a single player each finished turn is a round.
    if (active_player_ == 0) {
        ++round_;
    }
    turn_start_score_ = players_[static_cast<std::size_t>(active_player_)].score;
    current_darts_.clear();
}

nlohmann::json Game501::stateLocked() const {
    nlohmann::json players = nlohmann::json::array();
    for (std::size_t i = 0; i < players_.size(); ++i) {
        const int index = static_cast<int>(i);
        // After a win active_player_ still points at the winner, so the status is tested too and
        // nobody is shown as active.
        players.push_back({{"name", players_[i].name},
                           {"score", players_[i].score},
                           {"active", status_ == "playing" && index == active_player_},
                           {"winner", index == winner_}});
    }

    nlohmann::json darts = nlohmann::json::array();
    int total = 0;
    // Once a turn ends by a bust or a third dart this list is empty, so the current turn shown is
    // the next player's, with a total of 0.
    for (const Dart& dart : current_darts_) {
        darts.push_back(dartJson(dart));
        total += dart.value;
    }

    nlohmann::json history = nlohmann::json::array();
    // Runs from the newest turn backwards and stops at kHistoryShown, though more turns are kept.
    for (auto it = history_.rbegin(); it != history_.rend() && history.size() < kHistoryShown; ++it) {
        nlohmann::json turn_darts = nlohmann::json::array();
        for (const Dart& dart : it->darts) {
            turn_darts.push_back(dartJson(dart));
        }
        const bool known = it->player_index >= 0 &&
                           static_cast<std::size_t>(it->player_index) < players_.size();
        history.push_back({{"player_index", it->player_index},
                           {"player", known ? players_[static_cast<std::size_t>(it->player_index)].name
                                            : std::string()},
                           {"round", it->round},
                           {"start_score", it->start_score},
                           {"end_score", it->end_score},
                           {"outcome", it->outcome},
                           {"darts", std::move(turn_darts)}});
    }

    return nlohmann::json{{"status", status_},
                          {"variant", "501"},
                          {"double_out", true},
                          {"round", round_},
                          {"active_player", active_player_},
                          {"winner", winner_},
                          {"awaiting_clear", awaiting_clear_},
                          {"can_undo", !undo_stack_.empty()},
                          {"players", std::move(players)},
                          {"current_turn", {{"start_score", turn_start_score_},
                                            {"total", total},
                                            {"darts", std::move(darts)}}},
                          {"history", std::move(history)}};
}

// Refusals carry the game state as well, so a caller can refresh its view from any answer.
nlohmann::json Game501::responseLocked(bool accepted, const std::string& message) const {
    return nlohmann::json{{"accepted", accepted}, {"message", message}, {"game", stateLocked()}};
}
