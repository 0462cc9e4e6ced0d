// The report dispatch on the real image, driven by reports from the display stand-in: page
// changes and the tick timer, the reports it drops (unknown, unlisted and too short), and the
// I/O page's eight output toggles with the keys beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages_board.h"

namespace {

using namespace pages_test;

class Dispatch : public PagesBoard {};

struct PageRow {
    const char* report;
    std::uint32_t page_before;
    bool timer_before;
    std::uint32_t page_after;
    bool timer_after;
    std::string sent;
};

TEST_F(Dispatch, PageAndTimerFollowTheReport) {
    const std::string blank = lines("", "", "");
    const std::string to_menu_text = kClockOff + " " + picture(0);
    const std::vector<PageRow> rows = {
        {"78 00 01", WIN_MENU, false, WIN_TEXT, true, kCmd40 + " " + blank},
        {"78 00 02", WIN_TEXT, true, WIN_CLOCK, true, picture(3) + " " + kRtcOn},
        // Leaving the clock page for another page sends no clock-off frame.
        {"78 00 03", WIN_CLOCK, true, WIN_SLIDES, true, ""},
        {"78 00 04", WIN_MENU, false, WIN_IO, true, picture(14)},
        {"78 00 04", WIN_IO, true, WIN_IO, true, picture(14)},
        {"78 00 05", WIN_MENU, false, WIN_MENU, true, kCmd7ct},
        {"78 00 05", WIN_CLOCK, true, WIN_CLOCK, true, kCmd7ct},
        // Unlisted menu codes start the timer and do nothing else.
        {"78 00 00", WIN_MENU, false, WIN_MENU, true, ""},
        {"78 00 06", WIN_SLIDES, false, WIN_SLIDES, true, ""},
        {"78 00 7F", WIN_TEXT, false, WIN_TEXT, true, ""},
        {"78 00 80", WIN_CLOCK, false, WIN_CLOCK, true, ""},
        {"78 00 FF", WIN_IO, false, WIN_IO, true, ""},
        // Back to the menu: the clock-off frame belongs to group 0x11, from any page.
        {"78 11 04", WIN_TEXT, true, WIN_MENU, false, to_menu_text},
        {"78 11 04", WIN_IO, true, WIN_MENU, false, to_menu_text},
        {"78 11 04", WIN_MENU, false, WIN_MENU, false, to_menu_text},
        {"78 22 0A", WIN_IO, true, WIN_MENU, false, picture(0)},
        {"78 22 0A", WIN_CLOCK, true, WIN_MENU, false, picture(0)},
        // The text pad's line keys ask for text; page and timer stay.
        {"78 11 00", WIN_TEXT, true, WIN_TEXT, true, line_request(0x11, 0)},
        {"78 11 01", WIN_TEXT, true, WIN_TEXT, true, line_request(0x11, 1)},
        {"78 11 02", WIN_MENU, false, WIN_MENU, false, line_request(0x11, 2)},
        {"78 11 03", WIN_TEXT, false, WIN_TEXT, false, line_request(0x11, 3)},
    };
    for (const PageRow& row : rows) {
        SCOPED_TRACE(std::string(row.report) + " from page " + std::to_string(row.page_before));
        set_page(row.page_before, row.timer_before);
        EXPECT_EQ(report(row.report), row.sent);
        EXPECT_EQ(global("WINFLG"), row.page_after);
        EXPECT_EQ(timer_running(), row.timer_after);
    }
}

struct DroppedRow {
    const char* report;
    std::uint32_t page;
    bool timer;
};

// Reports without a listed meaning, and reports too short for the bytes their handling reads,
// change nothing and get no answer.
TEST_F(Dispatch, UnlistedAndShortReportsChangeNothing) {
    // Some state worth keeping: a line of the pad, two channels on, a clock drawing.
    set_page(WIN_TEXT, false);
    ASSERT_FALSE(report("78 11 02").empty());
    ASSERT_FALSE(report("7C 02 11 02 03 41 42 43").empty());
    set_page(WIN_IO, false);
    ASSERT_FALSE(report("78 22 03").empty());
    ASSERT_FALSE(report("78 22 08").empty());
    ASSERT_FALSE(report("9B 5A 09 12 31 04 10 20 30").empty());

    const std::vector<DroppedRow> rows = {
        // Group 0x11 beyond its codes, group 0x22 outside 2..10.
        {"78 11 05", WIN_TEXT, true}, {"78 11 0A", WIN_TEXT, false}, {"78 11 7F", WIN_MENU, false},
        {"78 11 80", WIN_TEXT, true}, {"78 11 C8", WIN_IO, true},    {"78 11 FF", WIN_TEXT, false},
        {"78 22 00", WIN_IO, true},   {"78 22 01", WIN_IO, false},   {"78 22 0B", WIN_IO, true},
        {"78 22 0C", WIN_MENU, false}, {"78 22 80", WIN_IO, true},   {"78 22 FF", WIN_IO, false},
        // Other groups, with codes that mean something in the listed ones.
        {"78 01 01", WIN_MENU, false}, {"78 10 04", WIN_TEXT, true}, {"78 12 04", WIN_TEXT, true},
        {"78 21 0A", WIN_IO, true},    {"78 23 02", WIN_IO, false},  {"78 33 01", WIN_MENU, false},
        {"78 80 01", WIN_MENU, false}, {"78 FF 04", WIN_CLOCK, true},
        // Other command bytes, with the bytes of a menu key after them.
        {"00 00 01", WIN_MENU, false}, {"77 00 01", WIN_MENU, false}, {"79 00 04", WIN_MENU, false},
        {"7B 00 01", WIN_MENU, false}, {"7D 00 01", WIN_MENU, false}, {"9A 00 01", WIN_MENU, false},
        {"9C 5A 09 12 31 04 10 20 31", WIN_CLOCK, true}, {"AA 00 01", WIN_MENU, false},
        {"FF 00 01", WIN_MENU, false},
        // Text reports on the pages that take none.
        {"7C 02 11 01 05 48 45 4C 4C 4F", WIN_MENU, false},
        {"7C 02 11 01 05 48 45 4C 4C 4F", WIN_SLIDES, true},
        {"7C 02 11 01 05 48 45 4C 4C 4F", WIN_IO, true},
        {"7C 01 00 01 0C 30 39 31 32 33 31 32 33 35 39 35 39", WIN_IO, false},
        // Too short: key reports of 1 and 2 bytes (the menu group's would start the timer).
        {"78", WIN_MENU, false}, {"78 00", WIN_MENU, false}, {"78 11", WIN_TEXT, true},
        {"78 22", WIN_IO, false},
        // Clock reports without the seconds byte r[8].
        {"9B", WIN_CLOCK, true}, {"9B 5A 09 12 31 04 10 21", WIN_CLOCK, true},
        {"9B 5A 09 12 31 04 10", WIN_MENU, false},
        // Text reports without the line and count, or with fewer characters than counted.
        {"7C", WIN_TEXT, true}, {"7C 02 11 01", WIN_TEXT, true},
        {"7C 02 11 01 05 48 45 4C 4C", WIN_TEXT, true},
        {"7C 02 11 03 10 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F", WIN_TEXT, false},
        {"7C 01 00 01", WIN_CLOCK, true},
        {"7C 01 00 01 0C 30 39 31 32 33 31 32 33 35 39 35", WIN_CLOCK, true},
    };
    for (const DroppedRow& row : rows) {
        SCOPED_TRACE(std::string(row.report) + " on page " + std::to_string(row.page));
        set_page(row.page, row.timer);
        const std::string before = state();
        EXPECT_EQ(report(row.report), "");
        EXPECT_EQ(state(), before);
    }
}

TEST_F(Dispatch, ClockReportWithTheSameSecondsIsDroppedOnAnyPage) {
    set_page(WIN_CLOCK, true);
    EXPECT_EQ(report("9B 5A 09 12 31 04 12 34 56"), hands(754, 419, 672));
    const std::string drawn = state();
    // Same seconds byte, other hour and minute: not drawn.
    EXPECT_EQ(report("9B 5A 09 12 31 04 01 02 56"), "");
    EXPECT_EQ(state(), drawn);
    set_page(WIN_MENU, false);
    EXPECT_EQ(report("9B 5A 09 12 31 04 12 34 56"), "");
    // The next second is drawn, whatever the page.
    EXPECT_EQ(report("9B 5A 09 12 31 04 12 34 57"), hands(754, 419, 684));
}

struct Channel {
    const char* name;
    unsigned code;
    bool led;  // else a relay
    unsigned number;
    unsigned j, k;
    const char* on_write;   // the GPIO write that switches it on
    const char* off_write;  // ... and off
};

const std::vector<Channel>& channels() {
    static const std::vector<Channel> table = {
        {"LED1", 2, true, 1, 72, 150, "W FIO0CLR = 0x00000100", "W FIO0SET = 0x00000100"},
        {"LED2", 3, true, 2, 150, 223, "W FIO0CLR = 0x00000080", "W FIO0SET = 0x00000080"},
        {"LED3", 4, true, 3, 223, 295, "W FIO0CLR = 0x00000040", "W FIO0SET = 0x00000040"},
        {"LED4", 5, true, 4, 295, 368, "W FIO4CLR = 0x10000000", "W FIO4SET = 0x10000000"},
        {"JDQ1", 6, false, 1, 428, 506, "W FIO2SET = 0x00000040", "W FIO2CLR = 0x00000040"},
        {"JDQ2", 7, false, 2, 506, 578, "W FIO2SET = 0x00000020", "W FIO2CLR = 0x00000020"},
        {"JDQ3", 8, false, 3, 578, 650, "W FIO2SET = 0x00000010", "W FIO2CLR = 0x00000010"},
        {"JDQ4", 9, false, 4, 650, 724, "W FIO2SET = 0x00000008", "W FIO2CLR = 0x00000008"},
    };
    return table;
}

// The writes to the output ports 0, 2 and 4 among `log` (port 1 carries the pulse line).
std::vector<std::string> gpio_writes(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& d : testing_support::only(log, "W FIO")) {
        if (d.rfind("W FIO1", 0) != 0) out.push_back(d);
    }
    return out;
}

TEST_F(Dispatch, EachToggleSwitchesItsPinFlipsItsFlagAndRepaintsItsButton) {
    touch(0x00, 0x04);
    ASSERT_EQ(global("WINFLG"), WIN_IO);
    for (const Channel& c : channels()) {
        SCOPED_TRACE(c.name);
        const std::string key = "78 22 " + byte_hex(c.code);
        const auto output = [&] { return c.led ? board.io().led(c.number) : board.io().relay(c.number); };
        std::string sent;
        EXPECT_EQ(gpio_writes(accesses_during([&] { sent = report(key); })), std::vector<std::string>{c.on_write});
        EXPECT_EQ(sent, region(15, c.j, c.k));
        if (c.code == 2) {  // once byte for byte: (72, 151)-(150, 232) of picture 15 to (72, 151)
            EXPECT_EQ(sent, "AA 71 0F 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C");
        }
        EXPECT_TRUE(output());
        EXPECT_EQ(global(c.name), 1u);
        EXPECT_EQ(gpio_writes(accesses_during([&] { sent = report(key); })), std::vector<std::string>{c.off_write});
        EXPECT_EQ(sent, region(14, c.j, c.k));
        if (c.code == 2) {
            EXPECT_EQ(sent, "AA 71 0E 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C");
        }
        EXPECT_FALSE(output());
        EXPECT_EQ(global(c.name), 0u);
    }
    // All on, then the I/O page again: flags cleared, everything off, picture 14.
    for (const Channel& c : channels()) report("78 22 " + byte_hex(c.code));
    EXPECT_EQ(gpio_writes(accesses_during([&] { EXPECT_EQ(report("78 00 04"), picture(14)); })),
              (std::vector<std::string>{"W FIO2CLR = 0x00000078", "W FIO0SET = 0x000001C0",
                                        "W FIO4SET = 0x10000000"}));
    for (const Channel& c : channels()) {
        EXPECT_EQ(global(c.name), 0u) << c.name;
        EXPECT_FALSE(c.led ? board.io().led(c.number) : board.io().relay(c.number)) << c.name;
    }
}

TEST_F(Dispatch, ToggleActsOnAnyPage) {
    for (std::uint32_t page : {WIN_MENU, WIN_TEXT, WIN_CLOCK, WIN_SLIDES}) {
        SCOPED_TRACE("page " + std::to_string(page));
        set_page(page, false);
        EXPECT_EQ(report("78 22 09"), region(15, 650, 724));
        EXPECT_TRUE(board.io().relay(4));
        EXPECT_EQ(global("JDQ4"), 1u);
        EXPECT_EQ(global("WINFLG"), page);
        EXPECT_EQ(report("78 22 09"), region(14, 650, 724));
        EXPECT_FALSE(board.io().relay(4));
        EXPECT_EQ(global("JDQ4"), 0u);
    }
}

// The keys switch the same pins with flags of their own; the page's toggles go by the page's
// flags alone.
TEST_F(Dispatch, KeyFlagsAndPageFlagsStayApart) {
    const auto press_key1 = [&] {
        board.io().press(1);
        run(sim::milliseconds(8));
        board.io().release(1);
        run(sim::milliseconds(8));
    };
    press_key1();
    ASSERT_TRUE(board.io().led(1));
    ASSERT_TRUE(board.io().relay(1));
    EXPECT_EQ(global("KEY1"), 1u);
    EXPECT_EQ(global("LED1"), 0u) << "the key leaves the page's flag";

    // Key on, page flag 0: the toggle switches it "on" again (no change), paints it on.
    std::string sent;
    EXPECT_EQ(gpio_writes(accesses_during([&] { sent = report("78 22 02"); })),
              std::vector<std::string>{"W FIO0CLR = 0x00000100"});
    EXPECT_EQ(sent, region(15, 72, 150));
    EXPECT_TRUE(board.io().led(1));
    EXPECT_EQ(global("LED1"), 1u);

    // The I/O page switches everything off but leaves KEY1, so key 1 next switches off again.
    EXPECT_EQ(report("78 00 04"), picture(14));
    EXPECT_FALSE(board.io().led(1));
    EXPECT_FALSE(board.io().relay(1));
    EXPECT_EQ(global("LED1"), 0u);
    EXPECT_EQ(global("KEY1"), 1u);
    press_key1();
    EXPECT_FALSE(board.io().led(1));
    EXPECT_FALSE(board.io().relay(1));
    EXPECT_EQ(global("KEY1"), 0u);
    EXPECT_EQ(global("LED1"), 0u);
    // Key 1 once more: both on; the page's toggle, with its flag at 0, paints LED1 on.
    press_key1();
    EXPECT_TRUE(board.io().led(1));
    EXPECT_EQ(report("78 22 02"), region(15, 72, 150));
    EXPECT_TRUE(board.io().led(1));
    EXPECT_TRUE(board.io().relay(1));
    EXPECT_EQ(global("LED1"), 1u);
    EXPECT_EQ(global("KEY1"), 1u);
}

}  // namespace
