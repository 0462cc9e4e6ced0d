// The clock page on the real image: clock reports drawn as the clock face and three hand frames
// with their hand values and variables, the reports that are not drawn, and the time setting
// from a text report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages_board.h"

namespace {

using namespace pages_test;

class ClockPage : public PagesBoard {};

struct ClockRow {
    const char* what;
    const char* hms;  // rec[6], rec[7], rec[8]
    std::string sent;
    // The globals after the report: hrnum, minnum and secnum are decoded from hms, qq is secnum /
    // 5, zz is minnum * 12 + qq (the minute hand's value), and rtcold is the seconds byte as sent.
    // 12:34:56 gives qq 11 and zz 34 * 12 + 11 = 419.
    std::uint32_t hrnum, minnum, secnum, qq, zz, rtcold;
};

// Reports in turn, from reset, each with the day bytes of 2009-12-31 before the time.
TEST_F(ClockPage, ClockReportsDrawTheHands) {
    touch(0x00, 0x02);
    // Keeps the quarter-second clock frame out of the answers compared below.
    set_global("RTC250", 0);
    const std::string end = " 01 92 00 ED " + kTail;
    // A byte decodes as high nibble * 10 + low nibble, also for nibbles above 9: 0x5A is 60, and
    // 3F 7F is 45:85, which puts the hour hand at 45 * 60 + 85 = 2785.
    const std::vector<ClockRow> rows = {
        {"second 00 first after reset: RTCOLD is 0 already", "11 22 00", "", 0, 0, 0, 0, 0, 0},
        {"12:34:56", "12 34 56",
         kCmd71tp + " AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31 02 F2" + end +
             " AA 9E 00 00 04 01 7F 00 C5 01 AB 01 5A 01 96 01 31 01 A3" + end +
             " AA 9E 00 00 04 01 4F 00 BA 01 76 01 5A 01 64 01 31 02 A0" + end,
         12, 34, 56, 11, 419, 0x56},
        {"23:59:59", "23 59 59", hands(1439, 719, 708), 23, 59, 59, 11, 719, 0x59},
        {"same second again", "23 58 59", "", 23, 59, 59, 11, 719, 0x59},
        {"00:00:00 after another second", "00 00 00", hands(0, 0, 0), 0, 0, 0, 0, 0, 0x00},
        {"seconds 0x5A: 60", "12 00 5A", hands(720, 12, 720), 12, 0, 60, 12, 12, 0x5A},
        {"nibbles above 9", "3F 7F 01", hands(2785, 1020, 12), 45, 85, 1, 0, 1020, 0x01},
        {"09:05:04", "09 05 04", hands(545, 60, 48), 9, 5, 4, 0, 60, 0x04},
    };
    // The rows share one board and must stay in order: a report is dropped when its seconds byte
    // equals RTCOLD, left by the row drawn last. So 23 58 59 after 23 59 59 leaves MINNUM at 59.
    for (const ClockRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(report(std::string("9B 5A 09 12 31 04 ") + row.hms), row.sent);
        EXPECT_EQ(global("HRNUM"), row.hrnum);
        EXPECT_EQ(global("MINNUM"), row.minnum);
        EXPECT_EQ(global("SECNUM"), row.secnum);
        EXPECT_EQ(global("QQ"), row.qq);
        EXPECT_EQ(global("ZZ"), row.zz);
        EXPECT_EQ(global("RTCOLD"), row.rtcold);
    }
}

TEST_F(ClockPage, ReportAfterLeavingThePageIsStillDrawn) {
    touch(0x00, 0x02);
    set_global("RTC250", 0);
    ASSERT_EQ(report("9B 5A 09 12 31 04 12 34 56"), hands(754, 419, 672));
    EXPECT_EQ(report("78 11 04"), kClockOff + " " + picture(0));
    // The second hand moves to 57 * 12 = 684; 57 / 5 is still 11, so the minute hand stays at 419.
    EXPECT_EQ(report("9B 5A 09 12 31 04 12 34 57"), hands(754, 419, 684));
    EXPECT_EQ(global("WINFLG"), WIN_MENU);
}

struct SetRow {
    const char* what;
    std::string typed;
    std::string sent;
};

TEST_F(ClockPage, TextReportSetsTheClockWithTwelveCharacters) {
    touch(0x00, 0x02);
    set_global("RTC250", 0);
    const auto text_report = [](const std::string& typed) {
        std::string body = "7C 01 00 01 " + byte_hex(unsigned(typed.size()));
        for (char c : typed) body += " " + byte_hex(std::uint8_t(c));
        return body;
    };
    // Only twelve characters set the clock, each pair packed as (first - 0x30) * 16 + (second -
    // 0x30) and cut to 8 bits: 1 and A give 16 + 17 = 0x21, two spaces give -272, which is 0xF0.
    const std::vector<SetRow> rows = {
        {"twelve digits", "091231235959",
         kCmd7ctb + " AA E7 " + kKeyHex + " 09 12 31 23 59 59 " + kTail},
        {"eleven", "09123123595", kCmd7ctb},
        {"thirteen", "0912312359590", kCmd7ctb},
        {"none", "", kCmd7ctb},
        {"1 and A make 0x21", "1A0101000000",
         kCmd7ctb + " AA E7 " + kKeyHex + " 21 01 01 00 00 00 " + kTail},
        {"any characters are packed", "  ~~9:00AZ\x7F\x01",
         kCmd7ctb + " AA E7 " + kKeyHex + " F0 2E 9A 00 3A C1 " + kTail},
    };
    for (const SetRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(report(text_report(row.typed)), row.sent);
        EXPECT_EQ(global("WINFLG"), WIN_CLOCK);
    }
}

}  // namespace
