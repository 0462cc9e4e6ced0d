// The display stand-in, driven as the board drives it: bytes arrive one character time apart
// in virtual time, and what it sends back is captured from its sender.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/display/display.h"

namespace sim {
namespace {

// Handed to the display when the fixture builds it; the write frames AA E0 and AA E7 are taken
// only when they carry these four bytes in this order.
constexpr Display::Key kKey = {0x11, 0x22, 0x33, 0x44};
// The same bytes as kKey in the text form that feed() parses. Change both together, or the write
// frames expected to be taken will be rejected.
constexpr const char* kKeyHex = "11 22 33 44";
// One character at the board's line rate, rounded.
constexpr Time kCharacter = microseconds(89);

// Frames the board sends, byte for byte.
constexpr const char* kCmd70 = "AA 70 00 CC 33 C3 3C AA 40 00 1F FF FF CC 33 C3 3C";
// Copies from picture 1 the area (0,173)-(799,480) back to the same place: 00 AD is 173, 03 1F is
// 799 and 01 E0 is 480. The last four bytes are the target corner.
constexpr const char* kCmd71 = "AA 71 01 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C";
// The same layout as kCmd71: picture 3, area (233,71)-(573,409), copied to (233,71).
constexpr const char* kCmd71Tp = "AA 71 03 00 E9 00 47 02 3D 01 99 00 E9 00 47 CC 33 C3 3C";
// After FF come eight settings bytes, which the display keeps as they are; FF turns the clock text
// on and 00 in its place turns it off.
constexpr const char* kRtcOn = "AA 9B FF 01 05 FF FF 00 D6 01 BD CC 33 C3 3C";
// 5A in the place of FF asks for the time; of the three AA 9B forms used here it is the one that
// gets an answer.
constexpr const char* kClockQuery = "AA 9B 5A CC 33 C3 3C";
// Only the front part of a frame: a test adds the two value bytes and then kHandEnd, so " 02 F2 "
// between them gives the hour hand the value 754. Fed alone, it would leave the splitter waiting
// for a tail.
constexpr const char* kHourHand = "AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31";
constexpr const char* kMinuteHand = "AA 9E 00 00 04 01 7F 00 C5 01 AB 01 5A 01 96 01 31";
constexpr const char* kSecondHand = "AA 9E 00 00 04 01 4F 00 BA 01 76 01 5A 01 64 01 31";
// Starts with the pivot shared by the three hands, 01 92 00 ED for (402,237), and ends with the
// frame tail.
constexpr const char* kHandEnd = "01 92 00 ED CC 33 C3 3C";
// DSP(0x11, code): region copy from picture 2, then the text input request.
std::string dsp(unsigned code) {
    // Two digits keep the code to one byte of the frame; a code above 255 would print a third
    // digit and spoil the byte pairs.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", code);
    // The code is the third byte after 7C, and the report brings those three bytes back: dsp(2)
    // asks with 02 11 02, and the answer begins AA 7C 02 11 02. The copy in front makes this two
    // frames in one string, which feed() cuts apart.
    return std::string("AA 71 02 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C AA 7C 02 11 ") + hex +
           " 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 CC 33 C3 3C";
}
// Also two frames: a copy from picture 4 of the area (0,0)-(462,270), then the text request whose
// bytes 01 00 01 return at the start of the report.
constexpr const char* kCmd7Ct =
    "AA 71 04 00 00 00 00 00 CE 01 0E 00 00 00 00 CC 33 C3 3C "
    "AA 7C 01 00 01 00 04 00 22 00 1E 0C 03 00 00 CC 33 C3 3C";

// The number is sent in hex, so picture_frame(14) gives AA 70 0E and the tail. It has to fit in
// one byte, 0 to 255.
std::string picture_frame(unsigned n) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "AA 70 %02X CC 33 C3 3C", n);
    return hex;
}

// Runs one display on a virtual clock. Bytes given to feed() pass through the splitter to the
// display, and what the display answers lands in `sent` during the same call, so a test can check
// it at once without waiting.
class DisplayTest : public ::testing::Test {
protected:
    // The sender has to be in place before the first byte is fed, since answers are recorded only
    // through it. Each answer adds one entry to both lists.
    void SetUp() override {
        display.set_sender([this](const std::vector<std::uint8_t>& bytes) {
            sent.push_back(to_hex(bytes));
            sent_at.push_back(scheduler.now());
        });
    }

    // The board sends `hex`, one byte per character time.
    void feed(std::string_view hex) {
        // Time moves on before the byte is pushed, so the n-th byte arrives n character times
        // after the call began: the last of a seven-byte query comes at 7 x 89 = 623 microseconds.
        // Checks on start, end and answer times rest on this order.
        for (const std::uint8_t b : parse_hex(hex)) {
            scheduler.advance_to(scheduler.now() + kCharacter);
            // Cut as the board's line watch cuts what the board sends.
            if (auto item = from_board.push(scheduler.now(), b)) display.receive(*item, describe(*item));
        }
    }
    // Moves time without sending bytes; feed() moves it too, so a test that counts exact seconds
    // must count from the last byte fed.
    void wait(Time duration) { scheduler.advance_to(scheduler.now() + duration); }

    std::vector<Display::LogEntry::Kind> log_kinds() const {
        std::vector<Display::LogEntry::Kind> kinds;
        for (const auto& e : display.log()) kinds.push_back(e.kind);
        return kinds;
    }

    // Declared before the display because members are built in this order and the display's
    // constructor takes the scheduler.
    Scheduler scheduler;
    Display display{scheduler, kKey};
    // Keeps its state between calls of feed(), so a frame may be begun in one call and finished or
    // given up in a later one.
    FrameSplitter from_board{Origin::Board};
    std::vector<std::string> sent;
    // Runs parallel to `sent` until a test clears that list alone; after that the indexes no
    // longer match.
    std::vector<Time> sent_at;
};

using Kind = Display::LogEntry::Kind;

// Feeds one kind of frame after another and reads the screen back through the accessors. The steps
// build on each other: the final picture change has texts and hands to clear only because the
// earlier steps drew them.
TEST_F(DisplayTest, KeepsWhatTheFramesPutOnTheScreen) {
    EXPECT_FALSE(display.picture().has_value());

    feed(kCmd70);
    EXPECT_EQ(display.picture(), 0);
    ASSERT_TRUE(display.colours().has_value());
    EXPECT_EQ(display.colours()->foreground, 0x001Fu);
    EXPECT_EQ(display.colours()->background, 0xFFFFu);

    // The position comes first, then the characters: 01 8D is x 397, 00 D5 is y 213 and 41 is "A".
    feed("AA 55 01 8D 00 D5 41 CC 33 C3 3C");
    feed("AA 55 01 8D 01 11 42 CC 33 C3 3C");
    feed("AA 55 01 8D 00 D5 48 45 4C 4C 4F CC 33 C3 3C");  // same place as the first: replaces it
    // This form has attributes: position (572,299), then seven attribute bytes from 24 to the
    // second FF, then the text "-12.5".
    feed("AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF 2D 31 32 2E 35 CC 33 C3 3C");
    feed("AA 55 01 FA 00 69 30 30 37 CC 33 C3 3C AA D0 CC 33 C3 3C");  // the counter: text, then D0
    // Five text frames leave four texts, because HELLO took the place of the "A" at (397,213).
    ASSERT_EQ(display.texts().size(), 4u);
    EXPECT_EQ(display.text_at(397, 213), "HELLO");
    EXPECT_EQ(display.text_at(397, 273), "B");
    EXPECT_EQ(display.text_at(572, 299), "-12.5");
    EXPECT_EQ(to_hex(display.texts()[2].attributes), "24 81 03 F8 00 FF FF");
    EXPECT_EQ(display.text_at(506, 105), "007");
    // A text is found by its exact position; one pixel lower there is nothing.
    EXPECT_FALSE(display.text_at(506, 106).has_value());
    EXPECT_EQ(display.d0_frames(), 1u);

    // The two bytes before kHandEnd are the value: 02 F2 is 754, 01 A3 is 419 and 02 A0 is 672.
    // The bytes ahead of the value differ from hand to hand.
    feed(std::string(kHourHand) + " 02 F2 " + kHandEnd);
    feed(std::string(kMinuteHand) + " 01 A3 " + kHandEnd);
    feed(std::string(kSecondHand) + " 02 A0 " + kHandEnd);
    feed(std::string(kHourHand) + " 05 9F " + kHandEnd);  // the same hand again: a new value
    ASSERT_EQ(display.hands().size(), 3u);
    // 05 9F, the later value, has replaced 754; four hand frames have left three hands.
    EXPECT_EQ(display.hand_value(HandKind::Hour), 1439u);
    EXPECT_EQ(display.hand_value(HandKind::Minute), 419u);
    EXPECT_EQ(display.hand_value(HandKind::Second), 672u);

    feed(kRtcOn);
    EXPECT_TRUE(display.clock_display().on);
    EXPECT_EQ(to_hex(display.clock_display().settings), "01 05 FF FF 00 D6 01 BD");
    feed("AA 9B 00 CC 33 C3 3C");
    EXPECT_FALSE(display.clock_display().on);

    feed("AA 40 00 1F D6 BA CC 33 C3 3C");
    EXPECT_EQ(display.colours()->background, 0xD6BAu);

    // A new picture covers all that was drawn over the old one; colours are no drawing.
    feed(picture_frame(14));
    EXPECT_EQ(display.picture(), 14);
    EXPECT_TRUE(display.texts().empty());
    EXPECT_TRUE(display.hands().empty());
    EXPECT_EQ(display.colours()->foreground, 0x001Fu);
    EXPECT_EQ(display.rejected_frames(), 0u);
    // None of these frames asks for an answer, so the display must have stayed silent throughout.
    EXPECT_TRUE(sent.empty());
}

// A copied area hides texts and hands that lie inside it and leaves the rest. The second half
// checks that the list of copies holds one entry for each target place.
TEST_F(DisplayTest, RegionCopyCoversWhatLiesInsideIt) {
    feed(picture_frame(1));
    feed("AA 55 01 8D 00 D5 41 CC 33 C3 3C");  // (397,213): inside (0,173)-(799,480)
    feed("AA 55 01 FA 00 69 30 30 37 CC 33 C3 3C");  // (506,105): above it
    feed(kCmd71);
    EXPECT_FALSE(display.text_at(397, 213).has_value());
    EXPECT_EQ(display.text_at(506, 105), "007");

    feed(std::string(kHourHand) + " 02 F2 " + kHandEnd);
    feed(std::string(kSecondHand) + " 02 A0 " + kHandEnd);
    feed(kCmd71Tp);  // the clock face, with the hands' pivot (402,237) inside
    EXPECT_TRUE(display.hands().empty());

    // The I/O indicators: a copy to the same place replaces the one before.
    feed(picture_frame(14));
    // The three copies are: picture 15 to (72,151), picture 15 to (150,151), then picture 14 to
    // (72,151) again. The areas share the edge x = 150, yet the second copy must not remove the
    // first.
    feed("AA 71 0F 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C");
    feed("AA 71 0F 00 96 00 97 00 DF 00 E8 00 96 00 97 CC 33 C3 3C");
    feed("AA 71 0E 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C");
    ASSERT_EQ(display.regions().size(), 2u);
    // The renewed copy moves to the end of the list, so the place that was copied only once now
    // comes first.
    const auto& led2 = display.regions()[0];
    EXPECT_EQ(led2.picture, 15u);
    EXPECT_EQ(led2.x0, 150u);
    EXPECT_EQ(led2.x1, 223u);
    const auto& led1 = display.regions()[1];
    EXPECT_EQ(led1.picture, 14u);
    EXPECT_EQ(led1.x0, 72u);
    EXPECT_EQ(led1.y0, 151u);
    EXPECT_EQ(led1.x1, 150u);
    EXPECT_EQ(led1.y1, 232u);
    EXPECT_EQ(led1.to_x, 72u);
    EXPECT_EQ(led1.to_y, 151u);
}

// A look is a value to compare: a different one means the screen may have to be drawn again. The
// test covers time passing, drawing, the running clock and a restored state.
TEST_F(DisplayTest, ItsLookMovesWhenTheScreenMayLookOtherwiseAndOnlyThen) {
    const Display::Look start = display.look();
    scheduler.advance_to(scheduler.now() + seconds(3));
    EXPECT_EQ(display.look(), start) << "nothing drawn, no clock shown";
    feed(picture_frame(0));
    const Display::Look drawn = display.look();
    EXPECT_NE(drawn, start);
    // Saved while the look is `drawn` and the clock text is still off, so the restore below brings
    // back exactly that screen.
    const Display::State saved = display.save();
    feed(kRtcOn);  // the module's clock text from now on: it changes once a second
    const Display::Look clock = display.look();
    scheduler.advance_to(scheduler.now() + milliseconds(300));
    // Not compared with `clock`: the 300 ms run from about 3.002 s to 3.302 s, inside one clock
    // second. The full second that follows must cross a second boundary wherever it starts.
    const Display::Look later = display.look();
    scheduler.advance_to(scheduler.now() + seconds(1));
    EXPECT_NE(display.look(), later);
    EXPECT_NE(clock, drawn);
    display.restore(saved);  // a screen put back is another look, even one seen before
    EXPECT_NE(display.look(), drawn);
}

TEST_F(DisplayTest, TakesFramesWithStrayBytesBetweenThem) {
    feed("0D 0A AA 70 0E CC 33 C3 3C 41 AA 55 00 48 00 97 4F 4B CC 33 C3 3C AA D0 CC 33 C3 3C");
    EXPECT_EQ(display.picture(), 14);
    EXPECT_EQ(display.text_at(72, 151), "OK");
    EXPECT_EQ(display.d0_frames(), 1u);
    // Each stray byte has an entry of its own, in order of arrival: 0D and 0A give two before the
    // first frame, and 41 gives one after it.
    EXPECT_EQ(log_kinds(), (std::vector{Kind::Stray, Kind::Stray, Kind::Received, Kind::Stray, Kind::Received,
                                        Kind::Received}));
    // Strays are in the log but not here; this list holds frames alone, so its indexes differ from
    // those of the log.
    ASSERT_EQ(display.received().size(), 3u);
    EXPECT_EQ(display.received()[0].start, 3 * kCharacter);  // the head is the third byte
    EXPECT_EQ(display.received()[0].end, 9 * kCharacter);
    // A frame is logged at the time of its last byte, not of its head.
    EXPECT_EQ(display.log()[2].time, 9 * kCharacter);
    EXPECT_EQ(display.log()[2].text, "AA 70 0E CC 33 C3 3C  show picture 14");

    // A frame whose tail never comes is given up after 4 KB; the next frame is taken.
    feed("AA 55");
    // Gives kDefaultLimit - 2 zero bytes, which with AA 55 bring the unfinished frame to exactly
    // the limit. The 00 fed next is one byte more, ahead of the head of the good frame.
    feed(std::string(2 * (FrameSplitter::kDefaultLimit - 2), '0'));  // hex digits: two per byte
    feed("00 " + picture_frame(3));
    EXPECT_EQ(display.picture(), 3);
    // Three frames from before, the one given up and picture 3. The unfinished frame is kept in
    // the list, marked as not complete.
    ASSERT_EQ(display.received().size(), 5u);
    EXPECT_FALSE(display.received()[3].complete);
    EXPECT_EQ(display.received()[3].command, 0x55);
    EXPECT_EQ(display.text_at(0, 0), std::nullopt);
}

// Frames with a whole tail but the wrong content must be counted and logged as rejected and leave
// the screen alone. Besides short frames there are an unknown AA 9B code (12) and an AA D0 with a
// byte too many.
TEST_F(DisplayTest, FramesTooShortForTheirCommandChangeNothing) {
    feed(picture_frame(14));
    const char* frames[] = {
        "AA 70 CC 33 C3 3C",
        "AA 71 0F 00 48 CC 33 C3 3C",
        "AA 71 0F 00 96 00 97 00 48 00 E8 00 96 00 97 CC 33 C3 3C",  // right edge left of the left one
        "AA 55 01 8D 00 CC 33 C3 3C",
        "AA 98 02 3C 01 2B 24 81 CC 33 C3 3C",
        "AA 40 00 1F CC 33 C3 3C",
        "AA 9E 00 00 04 01 C1 CC 33 C3 3C",
        "AA 9B 12 CC 33 C3 3C",
        "AA D0 01 CC 33 C3 3C",
        "AA 7C 02 11 CC 33 C3 3C",
    };
    // Runs on through the loop without a reset, so each frame must add exactly one rejection.
    unsigned expected = 0;
    for (const char* f : frames) {
        SCOPED_TRACE(f);
        feed(f);
        EXPECT_EQ(display.rejected_frames(), ++expected);
        EXPECT_EQ(display.log().back().kind, Kind::Rejected);
    }
    EXPECT_EQ(display.picture(), 14);
    EXPECT_TRUE(display.texts().empty());
    EXPECT_TRUE(display.regions().empty());
    EXPECT_TRUE(display.hands().empty());
    EXPECT_FALSE(display.colours().has_value());
    EXPECT_EQ(display.d0_frames(), 0u);
    EXPECT_FALSE(display.pending_request().has_value());
}

// Both write commands are tried with the right key, with one byte of it changed and with another
// key altogether; further cases cut the frame short in the key or in the data.
TEST_F(DisplayTest, WriteFramesNeedTheKey) {
    struct Case {
        std::string frame;
        bool taken;
    };
    const std::string key = kKeyHex;
    const Case cases[] = {
        {"AA E0 " + key + " 00 07 2A EF CC 33 C3 3C", true},
        {"AA E0 11 22 33 45 00 07 2A EF CC 33 C3 3C", false},
        {"AA E0 4A 5B 6C 7D 00 07 2A EF CC 33 C3 3C", false},
        {"AA E0 11 22 CC 33 C3 3C", false},
        {"AA E7 " + key + " 09 12 31 23 59 59 CC 33 C3 3C", true},
        {"AA E7 10 22 33 44 09 12 31 23 59 59 CC 33 C3 3C", false},
        {"AA E7 4A 5B 6C 7D 09 12 31 23 59 59 CC 33 C3 3C", false},
        {"AA E7 " + key + " 09 12 31 23 59 CC 33 C3 3C", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        // Starts each case with zero rejections, empty settings and the year 2000, so nothing
        // taken in an earlier case can show up in this one.
        display.reset();
        feed(c.frame);
        const bool set_clock = c.frame.starts_with("AA E7");
        EXPECT_EQ(display.rejected_frames(), c.taken ? 0u : 1u);
        EXPECT_EQ(display.log().back().kind, c.taken ? Kind::Received : Kind::Rejected);
        // Leaves out the AA E7 frame that has the right key but lacks its seconds byte: it is
        // rejected too, but not for its key. The frame with only two key bytes does count as a
        // wrong key.
        if (!c.taken && c.frame.find(kKeyHex) == std::string::npos) {
            EXPECT_NE(display.log().back().text.find("wrong write-enable key"), std::string::npos);
        }
        EXPECT_EQ(to_hex(display.write_settings()), c.taken && !set_clock ? "00 07 2A EF" : "");
        // The year byte 09 means 2009; a rejected frame, or AA E0, leaves the default of the
        // reset.
        EXPECT_EQ(display.clock().year, c.taken && set_clock ? 2009u : 2000u);
    }
}

TEST_F(DisplayTest, SetClockFrameSetsTheCalendarWhichRunsInVirtualTime) {
    // Sets the clock at a time other than zero, so a calendar that counted from the start of the
    // run would be five seconds off.
    wait(seconds(5));
    feed("AA E7 " + std::string(kKeyHex) + " 09 12 31 23 59 59 CC 33 C3 3C");
    // The fourth field is the weekday, with 0 for Sunday. The frame does not carry it; the display
    // works out 4, Thursday, from the date.
    EXPECT_EQ(display.clock(), (DateTime{2009, 12, 31, 4, 23, 59, 59}));
    // Stops one nanosecond short of the full second: seconds are cut, not rounded, and they count
    // from the last byte of the set frame.
    wait(seconds(1) - nanoseconds(1));
    EXPECT_EQ(display.clock().second, 59u);
    wait(nanoseconds(1));
    EXPECT_EQ(display.clock(), (DateTime{2010, 1, 1, 5, 0, 0, 0}));
    wait(seconds(3600));
    EXPECT_EQ(display.clock(), (DateTime{2010, 1, 1, 5, 1, 0, 0}));

    // Not a date or not BCD: the clock runs on as it was.
    const char* invalid[] = {"09 13 01 00 00 00", "23 02 29 00 00 00", "09 04 31 00 00 00", "09 12 31 24 00 00",
                             "09 12 31 23 60 00", "09 1A 01 00 00 00", "09 12 00 00 00 00"};
    for (const char* bytes : invalid) {
        SCOPED_TRACE(bytes);
        const unsigned before = display.rejected_frames();
        feed("AA E7 " + std::string(kKeyHex) + " " + bytes + " CC 33 C3 3C");
        EXPECT_EQ(display.rejected_frames(), before + 1);
        EXPECT_EQ(display.clock().year, 2010u);
    }
    // The leap day that was refused for 2023 is taken for 2024.
    feed("AA E7 " + std::string(kKeyHex) + " 24 02 29 12 00 00 CC 33 C3 3C");
    EXPECT_EQ(display.clock(), (DateTime{2024, 2, 29, 4, 12, 0, 0}));
}

// The weekday in `from` is left at 0 and has no effect; the one in `to` must come from the date.
// The 100-day case crosses 29 February 2000: 91 days lead to 1 April, nine more to 10 April, and
// 3661 seconds are 01:01:01.
TEST_F(DisplayTest, CalendarRollsOverMonthsYearsAndTheCentury) {
    struct Case {
        DateTime from;
        std::uint64_t later;  // seconds
        DateTime to;
    };
    const Case cases[] = {
        {{2023, 2, 28, 0, 23, 59, 59}, 1, {2023, 3, 1, 3, 0, 0, 0}},
        {{2024, 2, 28, 0, 23, 59, 59}, 1, {2024, 2, 29, 4, 0, 0, 0}},
        {{2024, 2, 29, 0, 23, 59, 59}, 1, {2024, 3, 1, 5, 0, 0, 0}},
        {{2009, 4, 30, 0, 23, 59, 59}, 1, {2009, 5, 1, 5, 0, 0, 0}},
        {{2000, 12, 31, 0, 23, 59, 59}, 1, {2001, 1, 1, 1, 0, 0, 0}},
        {{2000, 1, 1, 0, 0, 0, 0}, 100 * 86400 + 3661, {2000, 4, 10, 1, 1, 1, 1}},
        {{2099, 12, 31, 0, 23, 59, 59}, 1, {2000, 1, 1, 6, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.text());
        ASSERT_TRUE(display.set_clock(c.from));
        // Asks for the time at a later moment without moving the scheduler, so each case starts
        // from the same virtual time.
        EXPECT_EQ(display.clock_at(scheduler.now() + seconds(c.later)), c.to);
    }
    // The calendar runs from 2000 to 2099, and after its last second it returns to 2000. A refused
    // date leaves the clock as the last case set it, in 2099.
    EXPECT_FALSE(display.set_clock({2009, 4, 31, 0, 0, 0, 0}));
    EXPECT_FALSE(display.set_clock({2100, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(display.clock().year, 2099u);
}

TEST_F(DisplayTest, AnswersEachClockQueryWithTheClockAsItReads) {
    feed(kClockQuery);
    ASSERT_EQ(sent.size(), 1u);
    // After 5A come year, month, day, weekday, hour, minute and second, one BCD byte each; 06 is
    // the Saturday of 1 January 2000.
    EXPECT_EQ(sent[0], "AA 9B 5A 00 01 01 06 00 00 00 CC 33 C3 3C");  // the power-on default
    EXPECT_EQ(sent_at[0], 7 * kCharacter);  // as soon as the query's last byte is in

    ASSERT_TRUE(display.set_clock({2009, 12, 31, 0, 23, 59, 58}));
    // Puts the clock half a second past 23:59:59, so the character times of the queries cannot tip
    // it into another second. One second later it has passed midnight and the new year.
    wait(milliseconds(1500));
    feed(kClockQuery);
    wait(seconds(1));
    feed(kClockQuery);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "AA 9B 5A 09 12 31 04 23 59 59 CC 33 C3 3C");
    EXPECT_EQ(sent[2], "AA 9B 5A 10 01 01 05 00 00 00 CC 33 C3 3C");
    // Stored without its head, the report has hour, minute and second at 6, 7 and 8.
    const auto report = parse_hex(sent[1]);
    // The 1 skips the head AA, which the stored report lacks.
    EXPECT_EQ(report[1 + 6], 0x23);
    EXPECT_EQ(report[1 + 7], 0x59);
    EXPECT_EQ(report[1 + 8], 0x59);

    // Switching the clock text on or off is no query and adds no answer.
    feed(kRtcOn);
    feed("AA 9B 00 CC 33 C3 3C");
    EXPECT_EQ(sent.size(), 3u);
}

// A request only waits; type() sends the report and uses the request up. The report repeats three
// bytes of the request, then gives the length and the characters: "HELLO" is 05 48 45 4C 4C 4F.
TEST_F(DisplayTest, AnswersTextInputRequestsOnceTheUserHasTyped) {
    struct Case {
        const char* what;
        std::vector<std::string> requests;
        std::string typed;
        const char* report;
    };
    const Case cases[] = {
        {"line 2 of the text pad", {dsp(2)}, "HELLO", "AA 7C 02 11 02 05 48 45 4C 4C 4F CC 33 C3 3C"},
        {"the time input", {kCmd7Ct}, "091231235959",
         "AA 7C 01 00 01 0C 30 39 31 32 33 31 32 33 35 39 35 39 CC 33 C3 3C"},
        {"a new request replaces the pending one", {dsp(1), dsp(3)}, "X", "AA 7C 02 11 03 01 58 CC 33 C3 3C"},
        {"nothing typed", {dsp(0)}, "", "AA 7C 02 11 00 00 CC 33 C3 3C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        // With two requests only the second is answered: dsp(1) and then dsp(3) give one report,
        // with the code 03.
        for (const auto& r : c.requests) feed(r);
        EXPECT_TRUE(display.type(c.typed));
        EXPECT_EQ(sent, std::vector<std::string>{c.report});
        // The request is answered: typing again is refused.
        EXPECT_FALSE(display.type(c.typed));
        EXPECT_EQ(display.log().back().kind, Kind::Refused);
        EXPECT_EQ(sent.size(), 1u);
    }
    // The board reads the line number from rec[3], the report's fourth byte after the head.
    EXPECT_EQ(parse_hex(cases[0].report)[1 + 3], 0x02);
}

TEST_F(DisplayTest, RefusesTextThatCannotBeReported) {
    EXPECT_FALSE(display.type("HELLO"));  // no request at all
    feed(dsp(1));
    // The length travels in one byte, so 255 characters is the most a report can hold.
    EXPECT_FALSE(display.type(std::string(256, 'A')));
    // These four bytes are the frame tail; inside the text they would end the report early for
    // whoever reads it.
    EXPECT_FALSE(display.type("AB\xCC\x33\xC3\x3C"));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(display.log().back().kind, Kind::Refused);
    // The request is still pending.
    EXPECT_TRUE(display.type(std::string(255, 'A')));
    ASSERT_EQ(sent.size(), 1u);
    // Two bytes for AA 7C, three repeated from the request, one for the length, 255 characters and
    // four for the tail make 265.
    EXPECT_EQ(parse_hex(sent[0]).size(), 2u + 3 + 1 + 255 + 4);
}

// Which button is hit depends on the picture as well as the place. Most touches leave the picture
// alone; on picture 0 two buttons change it at once, without a frame from the board.
TEST_F(DisplayTest, TouchesSendTheKeyReportOfTheButtonThere) {
    struct Case {
        unsigned picture;
        unsigned x, y;
        const char* report;  // empty: no button there
        unsigned picture_after;
    };
    const Case cases[] = {
        {0, 100, 350, "AA 78 00 01 CC 33 C3 3C", 1},  // text pad: the module shows its picture
        {0, 300, 350, "AA 78 00 02 CC 33 C3 3C", 0},  // clock: the firmware shows picture 3
        {0, 500, 350, "AA 78 00 03 CC 33 C3 3C", 5},  // slideshow: first slide
        {0, 700, 350, "AA 78 00 04 CC 33 C3 3C", 0},  // I/O: the firmware shows picture 14
        {0, 10, 10, "", 0},
        {1, 300, 220, "AA 78 11 01 CC 33 C3 3C", 1},
        {1, 300, 280, "AA 78 11 02 CC 33 C3 3C", 1},
        {1, 300, 340, "AA 78 11 03 CC 33 C3 3C", 1},
        {1, 700, 440, "AA 78 11 04 CC 33 C3 3C", 1},
        {1, 300, 258, "", 1},  // between two line keys
        {3, 700, 140, "AA 78 00 05 CC 33 C3 3C", 3},
        {3, 700, 360, "AA 78 11 04 CC 33 C3 3C", 3},
        {3, 100, 350, "", 3},
        {5, 730, 440, "AA 78 11 04 CC 33 C3 3C", 5},
        {12, 730, 440, "AA 78 11 04 CC 33 C3 3C", 12},
        {13, 730, 440, "", 13},
        {2, 100, 350, "", 2},
        {14, 110, 190, "AA 78 22 02 CC 33 C3 3C", 14},
        {14, 186, 190, "AA 78 22 03 CC 33 C3 3C", 14},
        {14, 259, 190, "AA 78 22 04 CC 33 C3 3C", 14},
        {14, 331, 190, "AA 78 22 05 CC 33 C3 3C", 14},
        {14, 467, 190, "AA 78 22 06 CC 33 C3 3C", 14},
        {14, 542, 190, "AA 78 22 07 CC 33 C3 3C", 14},
        {14, 614, 190, "AA 78 22 08 CC 33 C3 3C", 14},
        {14, 687, 190, "AA 78 22 09 CC 33 C3 3C", 14},
        {14, 150, 151, "AA 78 22 02 CC 33 C3 3C", 14},  // a shared edge: the left button
        {14, 151, 232, "AA 78 22 03 CC 33 C3 3C", 14},
        {14, 151, 233, "", 14},
        {14, 398, 190, "", 14},  // the gap between the LEDs and the relays
        {14, 700, 430, "AA 78 22 0A CC 33 C3 3C", 14},
        {15, 100, 200, "AA 78 22 02 CC 33 C3 3C", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "picture " << c.picture << " at (" << c.x << "," << c.y << ")");
        // Shows the picture afresh for each case, because the touch before may have changed it.
        feed(picture_frame(c.picture));
        sent.clear();
        const bool hit = *c.report != '\0';
        // touch() tells whether a button was there; a miss must return false and send nothing.
        EXPECT_EQ(display.touch(c.x, c.y), hit);
        EXPECT_EQ(sent, hit ? std::vector<std::string>{c.report} : std::vector<std::string>{});
        EXPECT_EQ(display.picture(), c.picture_after);
    }
}

// press() takes the key's group and code instead of a place. It sends the report whatever picture
// is shown, but changes the picture only if the shown one has that button and the button itself
// leads to another picture.
TEST_F(DisplayTest, PressSendsTheReportAndActsAsATouchOnThatButton) {
    EXPECT_FALSE(display.touch(100, 350));  // no picture yet: nothing to touch
    display.press(0x22, 10);
    display.press(0x00, 1);  // no picture: no button to act as
    EXPECT_EQ(sent, (std::vector<std::string>{"AA 78 22 0A CC 33 C3 3C", "AA 78 00 01 CC 33 C3 3C"}));
    EXPECT_FALSE(display.picture().has_value());

    struct Case {
        unsigned picture, group, code, picture_after;
    };
    const Case cases[] = {
        {0, 0x00, 1, 1},    // the text pad button: its picture, as for a touch
        {0, 0x00, 3, 5},    // the slideshow button
        {0, 0x00, 2, 0},    // clock: the firmware shows picture 3 itself
        {14, 0x00, 1, 14},  // no such button on the I/O page: the report alone
        {1, 0x00, 3, 1},
        {5, 0x11, 4, 5},
        {14, 0x22, 2, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "picture " << c.picture << " key " << c.group << "/" << c.code);
        feed(picture_frame(c.picture));
        sent.clear();
        display.press(static_cast<std::uint8_t>(c.group), static_cast<std::uint8_t>(c.code));
        char report[32];
        std::snprintf(report, sizeof report, "AA 78 %02X %02X CC 33 C3 3C", c.group, c.code);
        // Exactly one report is expected, even where the picture has no such button, as for key
        // 00/01 on picture 14.
        EXPECT_EQ(sent, std::vector<std::string>{report});
        EXPECT_EQ(display.picture(), c.picture_after);
    }
}

TEST_F(DisplayTest, SummarisesTheScreenAndResetsToPowerOn) {
    feed(picture_frame(3));
    feed(kRtcOn);
    feed("AA 55 01 8D 00 D5 48 49 CC 33 C3 3C");
    feed(std::string(kHourHand) + " 02 F2 " + kHandEnd);
    feed(std::string(kSecondHand) + " 02 A0 " + kHandEnd);
    // The summary has only what is there: no minute hand was drawn, so none is named. The frames
    // take a few milliseconds in all, so the clock still reads 00:00:00.
    EXPECT_EQ(display.screen_summary(),
              "picture 3\n"
              "text at (397,213) \"HI\"\n"
              "hands hour 754 second 672\n"
              "clock 2000-01-01 00:00:00 Sat, shown\n");

    // Lets the old clock run on first: without a restart at the reset, it would read 3 seconds,
    // not 1, at the check below.
    wait(seconds(2));
    display.reset();
    EXPECT_EQ(display.screen_summary(), "picture none\nclock 2000-01-01 00:00:00 Sat\n");
    wait(seconds(1));
    EXPECT_EQ(display.clock().second, 1u);  // counts from the reset
    EXPECT_TRUE(display.log().empty());
}

}  // namespace
}  // namespace sim
