// What the display module holds between a person's touches survives a snapshot: the text typed
// so far on its keypads, the field that shows it, and the way it answers clock queries when it
// is made to misbehave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/snapshot_file.h"
#include "sim/display/keypads.h"
#include "support/booted_board.h"

namespace {

using sim::Display;
using sim::milliseconds;
using testing_support::BootedBoard;

// The middle of the key of `pad` that types `c` (or is the key with `label`).
std::pair<unsigned, unsigned> key_of(const sim::Keypad& pad, char c, const char* label = nullptr) {
    for (const sim::KeypadKey& k : pad.keys) {
        const bool hit = label ? (k.label && std::string(k.label) == label)
                               : (k.role == sim::KeypadKey::Role::character && k.character == c);
        if (hit) return {static_cast<unsigned>((k.x0 + k.x1) / 2), static_cast<unsigned>((k.y0 + k.y1) / 2)};
    }
    ADD_FAILURE() << "no key for " << c;
    return {0, 0};
}

// A board loaded from `board`'s snapshot, through the file's bytes.
void load_from(sim::Board& into, const sim::Board& from) {
    into.load(QELVANO_ELF);
    into.restore(sim::parse_snapshot(into, sim::snapshot_bytes(from), "memory"));
}

class Typing : public BootedBoard {
protected:
    void tap_keys(sim::Board& b, const sim::Keypad& pad, const std::string& text) {
        for (const char c : text) {
            const auto [x, y] = key_of(pad, c);
            ASSERT_TRUE(b.display().touch(x, y)) << c;
            b.run_for(milliseconds(30));
        }
    }
    // The rest of the typing and the key that sends it, then time for the board to act on it.
    void finish(sim::Board& b, const sim::Keypad& pad, const std::string& rest, const char* enter) {
        tap_keys(b, pad, rest);
        const auto [x, y] = key_of(pad, 0, enter);
        ASSERT_TRUE(b.display().touch(x, y));
        b.run_for(milliseconds(300));
    }
    std::vector<std::string> frames(const sim::Board& b) const {
        std::vector<std::string> out;
        for (const sim::Frame& f : b.display().received()) out.push_back(sim::describe(f));
        return out;
    }
};

TEST_F(Typing, TheClockSetFromTheTimeKeypadIsTheSameAfterALoadInTheMiddle) {
    const sim::Keypad& pad = sim::time_keypad();
    board.display().set_clock({2026, 12, 21, 1, 12, 0, 0});
    touch(0x00, 0x02);  // the clock page
    run(milliseconds(200));
    ASSERT_TRUE(board.display().touch(700, 140));  // set time
    ASSERT_TRUE(run_until([&] { return board.display().pending_request().has_value(); }, milliseconds(200)));
    tap_keys(board, pad, "261221");
    ASSERT_EQ(board.display().keyed(), "261221");

    sim::Board loaded;
    load_from(loaded, board);
    EXPECT_EQ(loaded.display().keyed(), "261221");
    EXPECT_TRUE(loaded.display().pixels() == board.display().pixels()) << "the typed field differs";

    board.display().clear_log();
    finish(board, pad, "133000", ">");
    finish(loaded, pad, "133000", ">");
    EXPECT_EQ(board.display().clock().text().substr(0, 16), "2026-12-21 13:30");
    EXPECT_EQ(loaded.display().clock(), board.display().clock());
    EXPECT_EQ(frames(loaded), frames(board));
}

TEST_F(Typing, TheTextPadsTypingIsTheSameAfterALoadInTheMiddle) {
    const sim::Keypad& pad = sim::text_keypad();
    touch(0x00, 0x01);  // the text pad
    run(milliseconds(50));
    board.display().press(0x11, 0x02);  // the second line asks for text
    ASSERT_TRUE(run_until([&] { return board.display().pending_request().has_value(); }, milliseconds(200)));
    tap_keys(board, pad, "QEL");

    sim::Board loaded;
    load_from(loaded, board);
    EXPECT_EQ(loaded.display().keyed(), "QEL");

    board.display().clear_log();
    finish(board, pad, "VANO", "OK");
    finish(loaded, pad, "VANO", "OK");
    EXPECT_EQ(frames(loaded), frames(board));
    EXPECT_TRUE(loaded.display().pixels() == board.display().pixels());
    EXPECT_EQ(loaded.machine().read_bytes(sim::kRamBase, sim::kRamSize),
              board.machine().read_bytes(sim::kRamBase, sim::kRamSize));
}

TEST_F(Typing, ARestoreOnTheSameBoardTakesBackWhatWasTypedAfterTheSave) {
    // The fuzzer's way: one board restored over and over.
    const sim::Keypad& pad = sim::time_keypad();
    touch(0x00, 0x02);
    run(milliseconds(200));
    ASSERT_TRUE(board.display().touch(700, 140));
    ASSERT_TRUE(run_until([&] { return board.display().pending_request().has_value(); }, milliseconds(200)));
    const sim::Board::State saved = board.save();
    const sim::Canvas screen = board.display().pixels();
    tap_keys(board, pad, "1234");
    ASSERT_FALSE(board.display().pixels() == screen) << "typing should show in the field";
    board.restore(saved);
    EXPECT_EQ(board.display().keyed(), "");
    EXPECT_TRUE(board.display().pixels() == screen) << "the typed field is still on the screen";
}

TEST_F(Typing, GarbageClockAnswersRepeatAfterALoad) {
    touch(0x00, 0x02);
    run(milliseconds(100));
    board.display().set_clock_answers(Display::ClockAnswers::garbage, 7);
    run(milliseconds(600));  // a few garbage answers already given
    const unsigned queries = board.display().clock_queries();
    ASSERT_GT(queries, 0u);

    sim::Board loaded;
    load_from(loaded, board);
    EXPECT_EQ(loaded.display().clock_answers(), Display::ClockAnswers::garbage);
    EXPECT_EQ(loaded.display().clock_queries(), queries);

    board.display().clear_log();
    board.run_for(milliseconds(1200));
    loaded.run_for(milliseconds(1200));
    std::vector<std::string> sent, sent_loaded;
    for (const auto& e : board.display().log()) sent.push_back(e.text);
    for (const auto& e : loaded.display().log()) sent_loaded.push_back(e.text);
    EXPECT_EQ(sent_loaded, sent);
    EXPECT_EQ(loaded.display().clock_queries(), board.display().clock_queries());
    EXPECT_EQ(loaded.machine().read_bytes(sim::kRamBase, sim::kRamSize),
              board.machine().read_bytes(sim::kRamBase, sim::kRamSize));
}

}  // namespace
