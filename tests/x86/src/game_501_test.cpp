/*
 * Drives a game of 501 darts through its public calls and compares the JSON documents that come
 * back. Tables cover the notation parser, the name cleaner and the bust and checkout rules; longer
 * scenarios cover turn flow, undo and parallel use. Tests build their own games, so nothing is
 * shared between them. A turn closes on its third dart, a bust or a checkout, and unless the game
 * is won, markBoardClear must come before the next dart is accepted. Message texts are compared
 * exactly, non-ASCII letters included.
 */
#include "game_501.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// ---------------------------------------------------------------- notation

struct NotationCase {
    // Passed to the parser exactly as written, with its case and surrounding whitespace.
    const char* input;
    // When false, the parser must return an empty result, and the remaining fields of the row are
    // not looked at.
    bool ok;
    // Canonical spelling expected back, whatever alias or case went in: "sb", "S25" and "25" all
    // become "OUTER".
    const char* notation;
    // Points after the multiplier, so "t07" gives 3 * 7 = 21.
    int value;
    // True for D1 to D20 and for BULL, the darts that may finish a game.
    bool is_double;
};

// Accepted numbers may have leading zeros, but a lone "0" is a miss while "00" and "S00" are
// rejected. Whitespace is dropped at the ends only, so "T 20" fails. 25 and 50 have their own
// names, and T25 and D50 do not exist. The long digit strings check that a number too large for an
// int is refused rather than wrapped into range; 2147483648 is one more than a 32-bit int can
// hold.
const NotationCase kNotationCases[] = {
    {"MISS", true, "MISS", 0, false},
    {"miss", true, "MISS", 0, false},
    {"M", true, "MISS", 0, false},
    {"m", true, "MISS", 0, false},
    {"0", true, "MISS", 0, false},
    {"OUTER", true, "OUTER", 25, false},
    {"sb", true, "OUTER", 25, false},
    {"S25", true, "OUTER", 25, false},
    {"25", true, "OUTER", 25, false},
    {"BULL", true, "BULL", 50, true},
    {"bull", true, "BULL", 50, true},
    {"DB", true, "BULL", 50, true},
    {"d25", true, "BULL", 50, true},
    {"50", true, "BULL", 50, true},
    {" t20 ", true, "T20", 60, false},
    {"\t\r\n\v\ft20\n", true, "T20", 60, false},
    {"d16", true, "D16", 32, true},
    {"7", true, "S7", 7, false},
    {"S1", true, "S1", 1, false},
    {"s20", true, "S20", 20, false},
    {"D1", true, "D1", 2, true},
    {"D20", true, "D20", 40, true},
    {"T1", true, "T1", 3, false},
    {"t07", true, "T7", 21, false},
    {"007", true, "S7", 7, false},
    {"S0020", true, "S20", 20, false},
    {"20", true, "S20", 20, false},
    {"T0", false, "", 0, false},
    {"T21", false, "", 0, false},
    {"T25", false, "", 0, false},
    {"T50", false, "", 0, false},
    {"D25X", false, "", 0, false},
    {"D50", false, "", 0, false},
    {"S-1", false, "", 0, false},
    {"-1", false, "", 0, false},
    {"+5", false, "", 0, false},
    {"", false, "", 0, false},
    {"   ", false, "", 0, false},
    {"S", false, "", 0, false},
    {"D", false, "", 0, false},
    {"T", false, "", 0, false},
    {"X5", false, "", 0, false},
    {"B", false, "", 0, false},
    {"T 20", false, "", 0, false},
    {"1 0", false, "", 0, false},
    {"00", false, "", 0, false},
    {"S00", false, "", 0, false},
    {"000", false, "", 0, false},
    {"21", false, "", 0, false},
    {"999999999999", false, "", 0, false},
    {"T999999999999", false, "", 0, false},
    {"2147483648", false, "", 0, false},
    {"99999999999999999999999999", false, "", 0, false},
    {"MISSX", false, "", 0, false},
    {"TT20", false, "", 0, false},
    {"20T", false, "", 0, false},
    {"1.5", false, "", 0, false},
    {"\xC3\xA9", false, "", 0, false},
};

TEST(Game501Notation, ParsesTable) {
    for (const NotationCase& c : kNotationCases) {
        // A loop failure would otherwise not show which row it came from.
        SCOPED_TRACE(std::string("input '") + c.input + "'");
        const auto parsed = Game501::parseDart(c.input);
        // Must be an ASSERT: if an expected parse comes back empty, the test stops here instead of
        // dereferencing an empty optional below. It also means that later rows are not run after
        // such a failure.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed->notation, c.notation);
            EXPECT_EQ(parsed->value, c.value);
            EXPECT_EQ(parsed->is_double, c.is_double);
        }
    }
}

// ---------------------------------------------------------------- names

struct NameCase {
    const char* label;
    std::string input;
    // Zero-based seat of the player. The fallback name counts from one, so index 2 gives "Spelare
    // 3".
    std::size_t index;
    std::string expected;
};

TEST(Game501Names, NormalizeTable) {
    const std::string ascii40(40, 'a');
    const std::string ascii31(31, 'b');
    const std::string ascii30(30, 'c');
    const std::string ascii32(32, 'd');
    // The limit is 32 bytes, not 32 characters, and a cut must not split a UTF-8 character. After
    // 31 letters a two-byte character would fill bytes 32 and 33, so it is dropped whole and 31
    // bytes remain; after 30 letters it ends exactly at 32 and stays. Trimming comes before
    // cutting, and broken bytes become the three-byte replacement character. The literal "A\xFF"
    // "B" is split because a hex escape would otherwise take the B as another hex digit.
    const NameCase cases[] = {
        {"plain", "Anna", 0, "Anna"},
        {"trimmed", " \tAnna B \n", 1, "Anna B"},
        {"empty first", "", 0, "Spelare 1"},
        {"spaces third", "    ", 2, "Spelare 3"},
        {"empty eighth", "\r\n", 7, "Spelare 8"},
        {"exactly 32", ascii32, 0, ascii32},
        {"40 ascii", ascii40, 0, ascii40.substr(0, 32)},
        {"trim before cut", "  " + ascii40, 0, ascii40.substr(0, 32)},
        {"2-byte over 32/33", ascii31 + "\xC3\xA9" + "x", 0, ascii31},
        {"2-byte ends at 32", ascii30 + "\xC3\xA9" + "yy", 0, ascii30 + "\xC3\xA9"},
        {"3-byte over 31..33", ascii30 + "\xE2\x82\xAC" + "z", 0, ascii30},
        {"4-byte over 32..35", ascii31 + "\xF0\x9F\x8E\xAF", 0, ascii31},
        {"swedish", "Åsa Öberg", 0, "Åsa Öberg"},
        {"invalid byte replaced", "A\xFF" "B", 0, "A\xEF\xBF\xBD" "B"},
        {"truncated sequence replaced", "A\xC3", 0, "A\xEF\xBF\xBD"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = Game501::normalizeName(c.input, c.index);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), 32u);
        // With its default settings dump() throws on invalid UTF-8, so this proves that the
        // returned name is well formed.
        EXPECT_NO_THROW((void)json(name).dump());
    }
}

// ---------------------------------------------------------------- helpers

json gameOf(const json& response) { return response.at("game"); }

// The score already includes darts of a turn that is still open, because it drops with each
// counted dart and not at the end of the turn.
int scoreOf(Game501& game, std::size_t player) {
    return game.state().at("players").at(player).at("score").get<int>();
}

// Brings a one-player game to a turn that starts at `target`, never busting.
void playDownTo(Game501& game, int target) {
    // Takes a fresh look at the state before each dart. The target must lie between 2 and the
    // current score: 0 or 1 cannot be reached by the plain scoring darts used here, and above the
    // score the loop would throw misses forever.
    for (;;) {
        json state = game.state();
        // A dart is rejected until the board is confirmed clear, so this has to happen before
        // choosing one.
        if (state.at("awaiting_clear").get<bool>()) {
            game.markBoardClear();
            state = game.state();
        }
        const int score = state.at("players").at(0).at("score").get<int>();
        const int turn_darts = static_cast<int>(state.at("current_turn").at("darts").size());
        // Reaching the score is not enough, since callers want an empty turn. If the target is hit
        // after one or two darts, the difference is 0 and misses fill up the turn.
        if (score == target && turn_darts == 0) {
            return;
        }
        const int diff = score - target;
        std::string dart = "MISS";
        // Picks a dart that never goes past the target. From 501 to 100, six T20 leave 141; the
        // difference of 41 fits neither a treble nor a double, so S20 leaves 21, T7 lands on 100,
        // and one MISS closes the turn.
        if (diff >= 60) {
            dart = "T20";
        } else if (diff > 20 && diff % 3 == 0) {
            dart = "T" + std::to_string(diff / 3);
        } else if (diff > 20 && diff <= 40 && diff % 2 == 0) {
            dart = "D" + std::to_string(diff / 2);
        } else if (diff > 20) {
            dart = "S20";
        } else if (diff > 0) {
            dart = "S" + std::to_string(diff);
        }
        const json response = game.addDart(dart, "test");
        // A failed ASSERT leaves only this helper, not the calling test. It also keeps a rejected
        // dart from being thrown again without end.
        ASSERT_TRUE(response.at("accepted").get<bool>()) << response.dump();
    }
}

// Score of every player recomputed from the shown history and current turn.
void expectScoresAddUp(const json& state, int players) {
    // Starts everyone at 501 and replays the document. This works only if no turn has dropped out
    // of the shown history, which holds at most 20 turns, and if the game is not won: after a
    // checkout the winning darts stand both in the history and in the current turn and would be
    // subtracted twice.
    std::vector<int> expected(static_cast<std::size_t>(players), 501);
    for (const json& turn : state.at("history")) {
        int sum = 0;
        for (const json& dart : turn.at("darts")) {
            sum += dart.at("value").get<int>();
        }
        // A bust turn still lists its darts with their values, but they must not count, so nothing
        // is subtracted from the player.
        if (turn.at("outcome") == "bust") {
            EXPECT_EQ(turn.at("end_score"), turn.at("start_score"));
        } else {
            EXPECT_EQ(turn.at("end_score").get<int>(), turn.at("start_score").get<int>() - sum);
            expected[turn.at("player_index").get<std::size_t>()] -= sum;
        }
    }
    int current = 0;
    for (const json& dart : state.at("current_turn").at("darts")) {
        // A bust closes the turn at once, so an open turn can never contain the dart that caused
        // it.
        EXPECT_FALSE(dart.at("bust").get<bool>());
        current += dart.at("value").get<int>();
    }
    EXPECT_EQ(state.at("current_turn").at("total").get<int>(), current);
    // Players' scores already reflect the open turn, so its darts have to be taken off the active
    // player before comparing.
    expected[state.at("active_player").get<std::size_t>()] -= current;
    for (int i = 0; i < players; ++i) {
        EXPECT_EQ(state.at("players").at(i).at("score").get<int>(), expected[static_cast<std::size_t>(i)])
            << "player " << i << " in " << state.dump();
    }
}

// ---------------------------------------------------------------- documents

TEST(Game501Document, IdleBeforeAnyGame) {
    Game501 game;
    // Even without players the document has its full set of keys, with round 1 and a start score
    // of 501; a winner of -1 means that nobody has won. Comparing whole documents makes an extra
    // or missing key fail.
    const json expected = json::parse(R"({
        "status": "idle", "variant": "501", "double_out": true, "round": 1,
        "active_player": 0, "winner": -1, "awaiting_clear": false, "can_undo": false,
        "players": [], "current_turn": {"darts": [], "start_score": 501, "total": 0},
        "history": []})");
    EXPECT_EQ(game.state(), expected);
}

TEST(Game501Document, NewGameKeyForKey) {
    Game501 game;
    const json response = game.start({"A", "B"});
    // Exactly accepted, message and game; a further key in the answer would fail here.
    ASSERT_EQ(response.size(), 3u);
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(response.at("message"), "501-spelet har startat");
    const json expected = json::parse(R"({
        "status": "playing", "variant": "501", "double_out": true, "round": 1,
        "active_player": 0, "winner": -1, "awaiting_clear": false, "can_undo": false,
        "players": [{"name": "A", "score": 501, "active": true, "winner": false},
                    {"name": "B", "score": 501, "active": false, "winner": false}],
        "current_turn": {"darts": [], "start_score": 501, "total": 0},
        "history": []})");
    EXPECT_EQ(gameOf(response), expected);
    EXPECT_EQ(game.state(), expected);
    // The default json type keeps object keys sorted, so the text form is stable. The prefix of 40
    // characters ends in the middle of the word "false".
    EXPECT_EQ(gameOf(response).dump().substr(0, 40), R"({"active_player":0,"awaiting_clear":fals)");
}

TEST(Game501Document, DartObjectKeys) {
    Game501 game;
    game.start({"A"});
    const json response = game.addDart("d16", "detector");
    EXPECT_EQ(response.at("message"), "D16 registrerad");
    const json dart = gameOf(response).at("current_turn").at("darts").at(0);
    ASSERT_EQ(dart.size(), 6u);
    EXPECT_EQ(dart.at("notation"), "D16");
    EXPECT_EQ(dart.at("value"), 32);
    EXPECT_EQ(dart.at("double"), true);
    EXPECT_EQ(dart.at("bust"), false);
    EXPECT_EQ(dart.at("source"), "detector");
    // addDart sets the time itself, so the test can only check a lower bound.
    EXPECT_GT(dart.at("timestamp").get<std::int64_t>(), 1600000000000LL);
    EXPECT_EQ(gameOf(response).at("current_turn").at("total"), 32);
    EXPECT_EQ(gameOf(response).at("can_undo"), true);

    // Filling in the dart by hand fixes the timestamp, which allows an exact comparison of the
    // text. The double and bust flags are left alone and must come out as false.
    Game501::Dart plain;
    plain.notation = "S5";
    plain.value = 5;
    plain.source = "manual";
    plain.timestamp = 42;
    EXPECT_EQ(Game501::dartJson(plain).dump(),
              R"({"bust":false,"double":false,"notation":"S5","source":"manual","timestamp":42,"value":5})");
}

TEST(Game501Document, BustAndCheckoutDocuments) {
    Game501 game;
    // Player B throws only misses here, so A's score can be followed by itself: 501, 321 and 141
    // at the ends of the first two turns.
    game.start({"A", "B"});
    game.addDart("T20", "manual");
    json response = game.addDart("T20", "manual");
    EXPECT_EQ(response.at("message"), "T20 registrerad");
    response = game.addDart("T20", "manual");
    EXPECT_EQ(response.at("message"), "Tur klar – ta bort pilarna");
    game.markBoardClear();
    game.addDart("MISS", "manual");
    game.addDart("MISS", "manual");
    game.addDart("MISS", "manual");
    game.markBoardClear();
    // A at 321.
    game.addDart("T20", "manual");
    response = game.addDart("T20", "manual");
    // Scores fall dart by dart: 321 - 60 - 60 = 201 while the turn is still open.
    EXPECT_EQ(gameOf(response).at("players").at(0).at("score"), 201);
    response = game.addDart("T20", "manual");
    EXPECT_EQ(gameOf(response).at("players").at(0).at("score"), 141);
    game.markBoardClear();
    for (int i = 0; i < 3; ++i) game.addDart("MISS", "manual");
    game.markBoardClear();
    game.addDart("T20", "manual");  // 81
    game.addDart("T19", "manual");  // 24
    // 24 - 60 is below zero. The whole turn is undone, so the score returns to 141, where the turn
    // began, and not to 24.
    response = game.addDart("T20", "manual");  // bust from 24, back to 141
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(response.at("message"), "Bust – turens poäng återställdes");
    json state = gameOf(response);
    EXPECT_EQ(state.at("active_player"), 1);
    EXPECT_EQ(state.at("awaiting_clear"), true);
    // The bust has already passed the turn to B, whose empty turn is shown although the board has
    // not been cleared yet.
    EXPECT_EQ(state.at("current_turn"), json::parse(R"({"darts":[],"start_score":501,"total":0})"));
    EXPECT_EQ(state.at("players").at(0).at("score"), 141);
    // Index 0 is the newest turn. This refers into state, so it must be read before state is
    // assigned again further down.
    const json& bust = state.at("history").at(0);
    EXPECT_EQ(bust.at("outcome"), "bust");
    EXPECT_EQ(bust.at("player"), "A");
    EXPECT_EQ(bust.at("player_index"), 0);
    EXPECT_EQ(bust.at("start_score"), 141);
    EXPECT_EQ(bust.at("end_score"), 141);
    ASSERT_EQ(bust.at("darts").size(), 3u);
    // Only the dart that caused the bust is marked, not the ones thrown before it.
    EXPECT_EQ(bust.at("darts").at(0).at("bust"), false);
    EXPECT_EQ(bust.at("darts").at(2).at("bust"), true);
    // The six keys read above, plus the round.
    EXPECT_EQ(bust.size(), 7u);
    expectScoresAddUp(state, 2);

    game.markBoardClear();
    for (int i = 0; i < 3; ++i) game.addDart("MISS", "manual");
    game.markBoardClear();
    game.addDart("T20", "manual");  // 81
    game.addDart("T15", "manual");  // 36
    // 141 - 60 - 45 = 36, and D18 takes exactly that with a double.
    response = game.addDart("D18", "manual");
    EXPECT_EQ(response.at("message"), "A vann med D18");
    state = gameOf(response);
    EXPECT_EQ(state.at("status"), "finished");
    EXPECT_EQ(state.at("winner"), 0);
    // A win needs no clearing. The winner remains the active player by index and the winning darts
    // stay in the current turn, yet no player is flagged as active.
    EXPECT_EQ(state.at("awaiting_clear"), false);
    EXPECT_EQ(state.at("active_player"), 0);
    EXPECT_EQ(state.at("players").at(0).at("winner"), true);
    EXPECT_EQ(state.at("players").at(1).at("winner"), false);
    EXPECT_EQ(state.at("players").at(0).at("active"), false);
    EXPECT_EQ(state.at("players").at(1).at("active"), false);
    EXPECT_EQ(state.at("current_turn").at("darts").size(), 3u);
    EXPECT_EQ(state.at("history").at(0).at("outcome"), "checkout");
    EXPECT_EQ(state.at("history").at(0).at("end_score"), 0);
    EXPECT_EQ(state.at("history").at(0).at("start_score"), 141);

    response = game.addDart("S1", "manual");
    EXPECT_EQ(response.at("accepted"), false);
    EXPECT_EQ(response.at("message"), "Inget aktivt 501-spel");
    // A dart after the win must be refused without altering any part of the document.
    EXPECT_EQ(gameOf(response), state);
}

TEST(Game501Document, HistoryShowsNewestTwentyOfTwentyFive) {
    Game501 game;
    game.start({"Solo"});
    for (int turn = 1; turn <= 25; ++turn) {
        for (int d = 0; d < 3; ++d) {
            ASSERT_EQ(game.addDart("S1", "manual").at("accepted"), true);
        }
        // Without this, the first dart of the next turn would be rejected.
        game.markBoardClear();
    }
    const json state = game.state();
    const json& history = state.at("history");
    ASSERT_EQ(history.size(), 20u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        // Newest first: index 0 is round 25 with 501 - 75 = 426 left, and index 19 is round 6 with
        // 483 left. Rounds 1 to 5 are no longer shown.
        EXPECT_EQ(history.at(i).at("round").get<int>(), 25 - static_cast<int>(i));
        EXPECT_EQ(history.at(i).at("end_score").get<int>(), 501 - 3 * (25 - static_cast<int>(i)));
    }
    // The limit applies to the shown history only; the round and the score still count all 25
    // turns.
    EXPECT_EQ(state.at("round"), 26);
    EXPECT_EQ(state.at("players").at(0).at("score"), 501 - 75);
}

// ---------------------------------------------------------------- rules

struct FinishCase {
    const char* label;
    // Score at the start of the tested turn, reached with playDownTo.
    int start;
    std::vector<const char*> darts;
    const char* message;      // answer to the last dart
    int score;                // player's score afterwards
    const char* status;
    const char* outcome;      // newest history entry, "" when the turn is still open
    std::size_t turn_darts;   // darts of that archived turn (or of the open turn)
    // Expected flag on the last dart. It is checked only when the turn was archived.
    bool last_bust;
};

TEST(Game501Rules, BustsAndCheckoutsFromScore) {
    // A dart busts if it leaves less than zero, exactly one, or zero without a double. One counts
    // as a bust because the smallest double, D1, takes 2. So 40 - 19 - 20 = 1 is a bust, while 40
    // - 20 - 10 - 10 = 0 wins because D5 is a double. BULL counts as a double too, which makes 60
    // + 60 + 50 a finish from 170.
    const FinishCase cases[] = {
        {"D1 checks out 2", 2, {"D1"}, "Ola vann med D1", 0, "finished", "checkout", 1, false},
        {"S2 on 2 is bust", 2, {"S2"}, "Bust – turens poäng återställdes", 2, "playing", "bust", 1, true},
        {"S2 on 3 leaves one", 3, {"S2"}, "Bust – turens poäng återställdes", 3, "playing", "bust", 1, true},
        {"BULL checks out 50", 50, {"BULL"}, "Ola vann med BULL", 0, "finished", "checkout", 1, false},
        {"50 typed checks out", 50, {"50"}, "Ola vann med BULL", 0, "finished", "checkout", 1, false},
        {"OUTER on 25 is bust", 25, {"OUTER"}, "Bust – turens poäng återställdes", 25, "playing", "bust", 1, true},
        {"T20 on 60 is bust", 60, {"T20"}, "Bust – turens poäng återställdes", 60, "playing", "bust", 1, true},
        {"below zero", 40, {"T20"}, "Bust – turens poäng återställdes", 40, "playing", "bust", 1, true},
        {"bust after lowering", 40, {"S10", "S5", "T20"}, "Bust – turens poäng återställdes", 40, "playing",
         "bust", 3, true},
        {"one left after lowering", 40, {"S19", "D10"}, "Bust – turens poäng återställdes", 40, "playing",
         "bust", 2, true},
        {"checkout on third", 40, {"S20", "S10", "D5"}, "Ola vann med D5", 0, "finished", "checkout", 3, false},
        {"D20 on 40", 40, {"D20"}, "Ola vann med D20", 0, "finished", "checkout", 1, false},
        {"open turn", 100, {"T20", "S20"}, "S20 registrerad", 20, "playing", "", 2, false},
        {"full turn", 100, {"T20", "S20", "MISS"}, "Tur klar – ta bort pilarna", 20, "playing", "scored", 3,
         false},
        {"170 finish", 170, {"T20", "T20", "BULL"}, "Ola vann med BULL", 0, "finished", "checkout", 3, false},
    };
    for (const FinishCase& c : cases) {
        SCOPED_TRACE(c.label);
        Game501 game;
        game.start({"Ola"});
        playDownTo(game, c.start);
        // playDownTo has already archived some turns, so an open turn is recognized by the count
        // staying the same.
        const int history_before = static_cast<int>(game.state().at("history").size());
        json response;
        for (const char* dart : c.darts) {
            response = game.addDart(dart, "manual");
            // Holds for the busting dart too: accepted means that the dart was registered, not
            // that it scored.
            ASSERT_EQ(response.at("accepted"), true) << response.dump();
        }
        EXPECT_EQ(response.at("message"), c.message);
        const json state = gameOf(response);
        EXPECT_EQ(state.at("players").at(0).at("score"), c.score);
        EXPECT_EQ(state.at("status"), c.status);
        // Made into a string so that the text is tested and not the pointer.
        if (std::string(c.outcome).empty()) {
            EXPECT_EQ(static_cast<int>(state.at("history").size()), history_before);
            EXPECT_EQ(state.at("current_turn").at("darts").size(), c.turn_darts);
            EXPECT_EQ(state.at("current_turn").at("start_score"), c.start);
        } else {
            const json& turn = state.at("history").at(0);
            EXPECT_EQ(turn.at("outcome"), c.outcome);
            EXPECT_EQ(turn.at("start_score"), c.start);
            EXPECT_EQ(turn.at("end_score"), c.score);
            // Has to stop the test on a wrong size, because back() below needs at least one dart.
            ASSERT_EQ(turn.at("darts").size(), c.turn_darts);
            EXPECT_EQ(turn.at("darts").back().at("bust"), c.last_bust);
            EXPECT_EQ(state.at("awaiting_clear"), std::string(c.outcome) != "checkout");
            // There is one player, so a checkout gives winner 0; otherwise the value stays at -1.
            EXPECT_EQ(state.at("winner"), std::string(c.outcome) == "checkout" ? 0 : -1);
        }
    }
}

TEST(Game501Rules, StartPlayerCounts) {
    struct Case {
        std::size_t players;
        bool accepted;
    };
    // The two limits, 1 and 8, and the first value outside each of them.
    const Case cases[] = {{0, false}, {1, true}, {8, true}, {9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.players);
        Game501 game;
        game.start({"Kvar"});
        // Gives the old game something to lose. A refused start must leave its 501 - 60 = 441 and
        // its undo step alone, while an accepted one replaces the game and drops the undo steps.
        game.addDart("T20", "manual");
        const json response = game.start(std::vector<std::string>(c.players, "X"));
        EXPECT_EQ(response.at("accepted"), c.accepted);
        const json state = gameOf(response);
        if (c.accepted) {
            EXPECT_EQ(response.at("message"), "501-spelet har startat");
            EXPECT_EQ(state.at("players").size(), c.players);
            EXPECT_EQ(state.at("can_undo"), false);
        } else {
            EXPECT_EQ(response.at("message"), "Välj mellan 1 och 8 spelare");
            ASSERT_EQ(state.at("players").size(), 1u);
            EXPECT_EQ(state.at("players").at(0).at("score"), 441);
            EXPECT_EQ(state.at("can_undo"), true);
        }
    }
}

TEST(Game501Rules, StartNamesAreNormalized) {
    Game501 game;
    const json state = gameOf(game.start({"  Anna ", "", std::string(40, 'x')}));
    EXPECT_EQ(state.at("players").at(0).at("name"), "Anna");
    // The fallback number follows the seat, not the count of empty names, so the second player
    // gets 2.
    EXPECT_EQ(state.at("players").at(1).at("name"), "Spelare 2");
    EXPECT_EQ(state.at("players").at(2).at("name"), std::string(32, 'x'));
}

TEST(Game501Rules, RejectionsChangeNothing) {
    Game501 game;
    json response = game.addDart("T20", "manual");
    EXPECT_EQ(response.at("accepted"), false);
    EXPECT_EQ(response.at("message"), "Inget aktivt 501-spel");

    game.start({"A", "B"});
    const json fresh = game.state();
    // The message repeats the input untrimmed. The two spaces before x7 in the answer are one from
    // the message and one from the input.
    response = game.addDart(" x7 ", "manual");
    EXPECT_EQ(response.at("accepted"), false);
    EXPECT_EQ(response.at("message"), "Ogiltigt kast:  x7 ");
    EXPECT_EQ(gameOf(response), fresh);
    response = game.addDart("", "manual");
    EXPECT_EQ(response.at("message"), "Ogiltigt kast: ");
    // Rejected darts must not leave an undo step behind.
    EXPECT_EQ(game.undo().at("message"), "Det finns inget kast att ångra");

    for (int i = 0; i < 3; ++i) game.addDart("S5", "manual");
    // Snapshot with the turn closed and the board not yet cleared; a refused dart has to give back
    // exactly this document.
    const json waiting = game.state();
    EXPECT_EQ(waiting.at("awaiting_clear"), true);
    response = game.addDart("T20", "manual");
    EXPECT_EQ(response.at("accepted"), false);
    EXPECT_EQ(response.at("message"), "Ta bort pilarna och bekräfta att tavlan är tom");
    EXPECT_EQ(gameOf(response), waiting);
    // Awaiting clear is checked before the notation.
    EXPECT_EQ(game.addDart("bogus", "manual").at("message"), "Ta bort pilarna och bekräfta att tavlan är tom");

    response = game.markBoardClear();
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(response.at("message"), "Tavlan är redo för nästa spelare");
    response = game.addDart("T20", "manual");
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(gameOf(response).at("players").at(1).at("score"), 441);
    // A has 501 - 15 = 486. The T20 refused while waiting cost neither player anything, and the
    // same dart counts for B once the board is clear.
    EXPECT_EQ(gameOf(response).at("players").at(0).at("score"), 486);
}

TEST(Game501Rules, InvalidUtf8NeverReachesDocument) {
    Game501 game;
    game.start({"A"});
    // Both texts hold broken UTF-8. The bad notation is echoed in the message and has to be
    // repaired there, or dump() would throw.
    json response = game.addDart("T\xFF", "man\xC3");
    EXPECT_EQ(response.at("message"), "Ogiltigt kast: T\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)response.dump());
    // This dart is valid, so its repaired source ends up in the stored dart.
    response = game.addDart("S1", "man\xC3");
    EXPECT_EQ(gameOf(response).at("current_turn").at("darts").at(0).at("source"), "man\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)response.dump());
}

TEST(Game501Rules, OnePlayerRounds) {
    Game501 game;
    game.start({"Solo"});
    for (int round = 1; round <= 3; ++round) {
        for (int d = 0; d < 3; ++d) {
            const json state = gameOf(game.addDart("S20", "manual"));
            EXPECT_EQ(state.at("active_player"), 0);
        }
        json state = game.state();
        // The round advances with the third dart and does not wait for the board to be cleared.
        EXPECT_EQ(state.at("round"), round + 1);
        EXPECT_EQ(state.at("awaiting_clear"), true);
        // The next turn is already prepared: 441, 381 and 321 after the three rounds.
        EXPECT_EQ(state.at("current_turn").at("start_score"), 501 - 60 * round);
        state = gameOf(game.markBoardClear());
        EXPECT_EQ(state.at("players").at(0).at("active"), true);
    }
    // A bust also passes the turn back to the same player in a new round.
    Game501 bust_game;
    bust_game.start({"Solo"});
    playDownTo(bust_game, 10);
    // Read rather than written as a constant, because it depends on how many turns playDownTo
    // needed.
    const int round = bust_game.state().at("round").get<int>();
    const json state = gameOf(bust_game.addDart("T20", "manual"));
    EXPECT_EQ(state.at("round"), round + 1);
    EXPECT_EQ(state.at("active_player"), 0);
    EXPECT_EQ(state.at("current_turn").at("start_score"), 10);
}

TEST(Game501Rules, TwoPlayerTurnFlow) {
    Game501 game;
    game.start({"A", "B"});
    for (int i = 0; i < 3; ++i) game.addDart("S1", "manual");
    game.markBoardClear();
    json state = game.state();
    EXPECT_EQ(state.at("active_player"), 1);
    // A round ends only when the last player has thrown, so B still plays in round 1.
    EXPECT_EQ(state.at("round"), 1);
    EXPECT_EQ(state.at("players").at(0).at("active"), false);
    EXPECT_EQ(state.at("players").at(1).at("active"), true);
    for (int i = 0; i < 3; ++i) game.addDart("S2", "manual");
    // Read while the board is not yet cleared: the turn and the round have already moved on to A,
    // whose new turn starts at 501 - 3 = 498.
    state = game.state();
    EXPECT_EQ(state.at("active_player"), 0);
    EXPECT_EQ(state.at("round"), 2);
    EXPECT_EQ(state.at("current_turn").at("start_score"), 498);
    EXPECT_EQ(state.at("history").at(0).at("player"), "B");
    EXPECT_EQ(state.at("history").at(0).at("round"), 1);
    EXPECT_EQ(state.at("history").at(1).at("player"), "A");
    expectScoresAddUp(state, 2);
}

TEST(Game501Rules, ResetReturnsToIdle) {
    Game501 game;
    game.start({"A", "B"});
    game.addDart("T20", "manual");
    const json response = game.reset();
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(response.at("message"), "Spelet nollställdes");
    Game501 fresh;
    EXPECT_EQ(gameOf(response), fresh.state());
    // Reset also drops the undo steps, whereas confirming a clear board is accepted even when no
    // game is running.
    EXPECT_EQ(game.undo().at("accepted"), false);
    EXPECT_EQ(game.markBoardClear().at("accepted"), true);
}

// ---------------------------------------------------------------- undo

TEST(Game501Undo, AcrossTurnEndRestoresPreviousTurn) {
    Game501 game;
    game.start({"A", "B"});
    game.addDart("S5", "manual");
    // Keeps the document as it was with two darts thrown, to compare with the state after the
    // undo.
    const json before_third = game.addDart("S6", "manual");
    game.addDart("S7", "manual");
    EXPECT_EQ(game.state().at("awaiting_clear"), true);
    const json response = game.undo();
    EXPECT_EQ(response.at("accepted"), true);
    EXPECT_EQ(response.at("message"), "Senaste kastet ångrades");
    const json state = gameOf(response);
    EXPECT_EQ(state.at("active_player"), 0);
    EXPECT_EQ(state.at("awaiting_clear"), false);
    EXPECT_EQ(state.at("current_turn").at("darts").size(), 2u);
    EXPECT_EQ(state.at("history").size(), 0u);
    EXPECT_EQ(state.at("players").at(0).at("score"), 490);
    // Equality of the whole document includes the timestamps, so the first two darts must come
    // back as they were and not be registered anew.
    EXPECT_EQ(state, gameOf(before_third));
}

TEST(Game501Undo, AfterClearStillUndoesTheDart) {
    Game501 game;
    game.start({"A", "B"});
    for (int i = 0; i < 3; ++i) game.addDart("S5", "manual");
    game.markBoardClear();
    // The clear confirmation is not a dart; undo goes back past it to the third dart.
    const json state = gameOf(game.undo());
    EXPECT_EQ(state.at("active_player"), 0);
    EXPECT_EQ(state.at("awaiting_clear"), false);
    // 501 - 5 - 5 = 491: one undo takes back both the confirmation and the third dart, and leaves
    // two darts in the turn.
    EXPECT_EQ(state.at("players").at(0).at("score"), 491);
}

TEST(Game501Undo, AfterCheckoutAndBust) {
    Game501 game;
    game.start({"Ola"});
    playDownTo(game, 32);
    // The turn is empty at 32 here, so later undos must bring back exactly this history.
    const json before = game.state();
    json state = gameOf(game.addDart("D16", "manual"));
    EXPECT_EQ(state.at("status"), "finished");
    state = gameOf(game.undo());
    EXPECT_EQ(state.at("status"), "playing");
    EXPECT_EQ(state.at("winner"), -1);
    EXPECT_EQ(state.at("players").at(0).at("score"), 32);
    EXPECT_EQ(state.at("players").at(0).at("active"), true);
    EXPECT_EQ(state.at("history"), before.at("history"));

    // 32 - 10 = 22, then T20 busts. Undo goes back one dart and not to the start of the turn, so
    // the score becomes 22 and S10 remains as the only dart.
    game.addDart("S10", "manual");
    state = gameOf(game.addDart("T20", "manual"));
    EXPECT_EQ(state.at("history").at(0).at("outcome"), "bust");
    state = gameOf(game.undo());
    EXPECT_EQ(state.at("players").at(0).at("score"), 22);
    EXPECT_EQ(state.at("awaiting_clear"), false);
    EXPECT_EQ(state.at("history"), before.at("history"));
    EXPECT_EQ(state.at("current_turn").at("darts").size(), 1u);
}

TEST(Game501Undo, HundredOneDartsGiveHundredUndos) {
    Game501 game;
    game.start({"Solo"});
    for (int i = 0; i < 101; ++i) {
        if (game.state().at("awaiting_clear").get<bool>()) game.markBoardClear();
        ASSERT_EQ(game.addDart("S1", "manual").at("accepted"), true) << i;
    }
    // 101 darts of one point each: 501 - 101 = 400.
    EXPECT_EQ(scoreOf(game, 0), 400);
    for (int i = 0; i < 100; ++i) {
        const json response = game.undo();
        ASSERT_EQ(response.at("accepted"), true) << i;
        // can_undo must turn false together with the hundredth undo, not one call later.
        EXPECT_EQ(gameOf(response).at("can_undo"), i < 99);
    }
    const json response = game.undo();
    EXPECT_EQ(response.at("accepted"), false);
    EXPECT_EQ(response.at("message"), "Det finns inget kast att ångra");
    // The oldest dart is beyond the stack: one S1 remains.
    EXPECT_EQ(scoreOf(game, 0), 500);
    EXPECT_EQ(gameOf(response).at("current_turn").at("darts").size(), 1u);
}

// ---------------------------------------------------------------- threads

TEST(Game501Concurrency, DartsAndUndosStayConsistent) {
    Game501 game;
    game.start({"A", "B", "C"});
    // No bust or checkout can occur with these values. With 56 darts standing, one of three
    // players has thrown at most 20, so at 20 points each the score stays at 101 or more. The game
    // therefore keeps running, as expectScoresAddUp requires.
    const char* const darts[] = {"S1", "S3", "D2", "T1", "MISS", "S20"};
    constexpr int kThreads = 4;
    constexpr int kDartsPerThread = 14;  // at most 56 darts: the whole game stays inside the shown history
    std::atomic<int> accepted_darts{0};
    std::atomic<int> accepted_undos{0};
    std::atomic<bool> writers_done{false};
    // A simple start gate: each writer counts it down once and then yields until it reaches zero.
    std::atomic<int> waiting{kThreads};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds make each thread's sequence of random numbers repeatable, though the
            // interleaving of the threads is not.
            std::mt19937 rng(1234u + static_cast<unsigned>(t));
            // Start together so the operations really overlap.
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            for (int i = 0; i < kDartsPerThread; ++i) {
                // All these notations are valid and the game cannot end, so a rejection can only
                // mean that the board waits to be cleared. The rejected dart is not thrown again,
                // which keeps 56 as an upper bound.
                const json response = game.addDart(darts[rng() % 6], "thread" + std::to_string(t));
                if (response.at("accepted").get<bool>()) {
                    ++accepted_darts;
                } else {
                    game.markBoardClear();
                }
                // This may take back another thread's dart. That is fine, because only the totals
                // of accepted darts and undos are compared.
                if (rng() % 4 == 0 && game.undo().at("accepted").get<bool>()) {
                    ++accepted_undos;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!writers_done) {
            const json state = game.state();
            // The third dart closes the turn within the same call, so a reader must never see
            // three darts in an open turn.
            EXPECT_LE(state.at("current_turn").at("darts").size(), 2u);
            expectScoresAddUp(state, 3);
        }
    });
    // The writers finish first, then the flag releases the reader's loop. Both joins are needed,
    // since the threads use these locals by reference and destroying a joinable std::thread
    // terminates the program.
    for (std::thread& thread : threads) thread.join();
    writers_done = true;
    reader.join();

    const json state = game.state();
    // At 20 turns older ones might be hidden and the count below would be too low. At most 56
    // darts make 18 full turns, so the history stays under the limit.
    ASSERT_LT(state.at("history").size(), 20u);
    std::size_t shown = state.at("current_turn").at("darts").size();
    for (const json& turn : state.at("history")) shown += turn.at("darts").size();
    // Each accepted undo removes exactly one accepted dart, so a lost or doubled update would show
    // up as a difference here.
    EXPECT_EQ(static_cast<int>(shown), accepted_darts - accepted_undos);
    expectScoresAddUp(state, 3);
}

}  // namespace
