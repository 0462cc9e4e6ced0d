// The pages end to end: a person touching the display stand-in's buttons by position, typing on
// its keypad and watching its screen, its clock, and the board's LEDs and relays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages_board.h"

namespace {

using namespace pages_test;
using sim::DateTime;
using sim::HandKind;

class EndToEnd : public PagesBoard {
protected:
    // Touches the screen at (x, y) and waits for the board's answer.
    std::string tap(unsigned x, unsigned y) {
        const std::size_t from = mark();
        EXPECT_TRUE(board.display().touch(x, y)) << "no button at " << x << ", " << y;
        return answer_since(from);
    }
    // Types on the display's keypad and waits for the board's answer.
    std::string type(const std::string& text) {
        const std::size_t from = mark();
        EXPECT_TRUE(board.display().type(text)) << "no text input pending for " << text;
        return answer_since(from);
    }
    // The hands as drawn on the display: hour, minute, second hand values.
    std::vector<unsigned> hands_shown() {
        std::vector<unsigned> out;
        for (HandKind h : {HandKind::Hour, HandKind::Minute, HandKind::Second}) {
            out.push_back(board.display().hand_value(h).value_or(9999));
        }
        return out;
    }
    // The hand values for a reading of the clock: 720 steps a turn.
    static std::vector<unsigned> hands_for(const DateTime& t) {
        return {t.hour * 60 + t.minute, t.minute * 12 + t.second / 5, t.second * 12};
    }
    unsigned face_restores() {
        unsigned n = 0;
        for (const auto& f : board.display().received()) {
            n += sim::to_hex(f.bytes()) == kCmd71tp ? 1 : 0;
        }
        return n;
    }
};

struct Visit {
    const char* page;
    unsigned x, y;          // the menu button
    std::uint32_t winflg;
    unsigned picture;       // shown on the page
    unsigned back_x, back_y;  // the page's back button
};

TEST_F(EndToEnd, FromTheMenuToEachPageAndBack) {
    const std::vector<Visit> visits = {
        {"text pad", 120, 360, WIN_TEXT, 1, 700, 440},
        {"clock", 310, 360, WIN_CLOCK, 3, 700, 360},
        {"slideshow", 500, 360, WIN_SLIDES, 5, 735, 440},
        {"I/O", 690, 360, WIN_IO, 14, 710, 430},
    };
    ASSERT_EQ(board.display().picture(), 0);
    for (const Visit& v : visits) {
        SCOPED_TRACE(v.page);
        tap(v.x, v.y);
        EXPECT_EQ(global("WINFLG"), v.winflg);
        EXPECT_EQ(board.display().picture(), v.picture);
        EXPECT_TRUE(timer_running());
        EXPECT_EQ(board.display().clock_display().on, v.winflg == WIN_CLOCK);
        set_global("RTC250", 0);  // no quarter-second frame in the answer
        // The back key of group 0x11 switches the clock display off; the I/O page's does not.
        EXPECT_EQ(tap(v.back_x, v.back_y),
                  (v.winflg == WIN_IO ? "" : kClockOff + " ") + picture(0));
        EXPECT_EQ(global("WINFLG"), WIN_MENU);
        EXPECT_EQ(board.display().picture(), 0);
        EXPECT_FALSE(timer_running());
        EXPECT_FALSE(board.display().clock_display().on);
    }
    EXPECT_EQ(board.display().rejected_frames(), 0u);
}

TEST_F(EndToEnd, ClockPageFollowsTheDisplaysClockOncePerSecond) {
    const DateTime start{2009, 12, 31, 4, 23, 59, 58};
    ASSERT_TRUE(board.display().set_clock(start));
    const sim::Time set_at = board.now();
    tap(310, 360);
    ASSERT_EQ(board.display().picture(), 3);
    // The first poll draws the clock as it reads; each later second is drawn once, within a
    // poll of the clock's tick, and the polls in between draw nothing.
    for (unsigned second = 0; second < 3; ++second) {
        SCOPED_TRACE("second " + std::to_string(second));
        const DateTime now = board.display().clock_at(set_at + sim::seconds(second));
        const bool drawn = run_until([&] { return hands_shown() == hands_for(now); },
                                     sim::seconds(second) + sim::milliseconds(300) -
                                         (board.now() - set_at),
                                     sim::milliseconds(5));
        EXPECT_TRUE(drawn) << "shown " << ::testing::PrintToString(hands_shown()) << " at "
                           << board.display().clock();
        EXPECT_EQ(face_restores(), second + 1);
        if (second < 2) {
            run(set_at + sim::seconds(second + 1) - board.now() - sim::milliseconds(10));
            EXPECT_EQ(hands_shown(), hands_for(now));
            EXPECT_EQ(face_restores(), second + 1);
        }
    }
    EXPECT_EQ(hands_shown(), (std::vector<unsigned>{0, 0, 0})) << "over midnight";
    EXPECT_EQ(board.display().rejected_frames(), 0u);
}

TEST_F(EndToEnd, SettingTheClockFromTheKeypad) {
    tap(310, 360);
    tap(700, 140);  // set time: the board asks for text
    ASSERT_TRUE(board.display().pending_request().has_value());
    set_global("RTC250", 0);  // no poll in the answer
    EXPECT_EQ(type("091231235959"), kCmd7ctb + " AA E7 " + kKeyHex + " 09 12 31 23 59 59 " + kTail);
    const DateTime set{2009, 12, 31, 4, 23, 59, 59};
    EXPECT_EQ(board.display().clock(), set);
    // The next polls draw the new time.
    EXPECT_TRUE(run_until([&] { return hands_shown() == hands_for(board.display().clock()); },
                          sim::milliseconds(600), sim::milliseconds(5)));
    // Eleven digits only restore the area; the clock runs on.
    tap(700, 140);
    set_global("RTC250", 0);
    EXPECT_EQ(type("10010100000"), kCmd7ctb);
    unsigned settings = 0;
    for (const auto& f : board.display().received()) settings += f.command == 0xE7 ? 1 : 0;
    EXPECT_EQ(settings, 1u);
    EXPECT_EQ(board.display().clock().year, 2009u);
    EXPECT_EQ(board.display().rejected_frames(), 0u);
}

TEST_F(EndToEnd, TypingOnTheTextPad) {
    tap(120, 360);
    struct Line {
        unsigned key_y;  // the line key
        unsigned y;      // where the line is drawn
        const char* text;
    };
    const std::vector<Line> lines = {{228, 213, "first line"}, {288, 273, "HELLO"},
                                     {348, 333, "sixteen chars!!!"}};
    for (const Line& l : lines) {
        SCOPED_TRACE(l.text);
        tap(300, l.key_y);
        ASSERT_TRUE(board.display().pending_request().has_value());
        type(l.text);
        std::string want = l.text;
        want.resize(16, ' ');
        EXPECT_EQ(board.display().text_at(397, l.y), want);
    }
    // Every line is still on the screen, and the lower area came back from picture 1.
    EXPECT_EQ(board.display().text_at(397, 213), "first line      ");
    EXPECT_EQ(board.display().text_at(397, 273), "HELLO           ");
    ASSERT_FALSE(board.display().regions().empty());
    EXPECT_EQ(board.display().regions().back().picture, 1u);
    // Typed text longer than a line keeps its first 16 characters.
    tap(300, 228);
    type("seventeen chars!!");
    EXPECT_EQ(board.display().text_at(397, 213), "seventeen chars!");
    EXPECT_EQ(board.display().rejected_frames(), 0u);
}

TEST_F(EndToEnd, SwitchingAllEightOutputsFromTheIoPage) {
    tap(690, 360);
    ASSERT_EQ(board.display().picture(), 14);
    struct Button {
        unsigned x0, x1;
        bool led;
        unsigned number;
    };
    const std::vector<Button> buttons = {{72, 150, true, 1},   {150, 223, true, 2},
                                         {223, 295, true, 3},  {295, 368, true, 4},
                                         {428, 506, false, 1}, {506, 578, false, 2},
                                         {578, 650, false, 3}, {650, 724, false, 4}};
    const auto output = [&](const Button& b) {
        return b.led ? board.io().led(b.number) : board.io().relay(b.number);
    };
    // The copied region over a button, or -1.
    const auto painted = [&](const Button& b) {
        int picture = -1;
        for (const auto& r : board.display().regions()) {
            if (r.to_x == b.x0 && r.to_y == 151 && r.x1 == b.x1 && r.y1 == 232) picture = int(r.picture);
        }
        return picture;
    };
    for (bool on : {true, false}) {
        for (const Button& b : buttons) {
            SCOPED_TRACE(std::to_string(b.x0) + (on ? " on" : " off"));
            tap((b.x0 + b.x1) / 2, 190);
            EXPECT_EQ(output(b), on);
            EXPECT_EQ(painted(b), on ? 15 : 14);
        }
        for (const Button& b : buttons) EXPECT_EQ(output(b), on);
    }
    EXPECT_EQ(board.display().picture(), 14);
    EXPECT_EQ(board.display().rejected_frames(), 0u);
}

}  // namespace
