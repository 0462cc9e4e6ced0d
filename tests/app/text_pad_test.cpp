// The text pad on the real image: the page entry, text reports for each line (short, full, too
// long, empty, odd bytes, line numbers outside the pad) with the frames they cause and the bytes
// of dat, the memory a report may write, and the quarter-second counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/pages_board.h"

namespace {

using namespace pages_test;

class TextPad : public PagesBoard {
protected:
    // dat as it should be for three lines, each padded with spaces to 16 characters.
    static std::string dat_of(std::string l1, std::string l2, std::string l3) {
        l1.resize(16, ' ');
        l2.resize(16, ' ');
        l3.resize(16, ' ');
        const std::string all = l1 + l2 + l3;
        return to_hex(std::vector<std::uint8_t>(all.begin(), all.end()));
    }
    std::string dat() { return to_hex(m().global_bytes("dat")); }

    // The RAM that `what` writes, as "symbol@offset", bar the scratch globals i, j, k, the stack
    // below the caller and the addresses `allowed` accepts. Read at once after `what`: the main
    // loop's own stack changes as soon as it runs again.
    std::vector<std::string> ram_written(const std::function<void()>& what,
                                         const std::function<bool(std::uint32_t)>& allowed) {
        constexpr std::uint32_t kRam = 0x10000000, kRamSize = 0x2000;
        const std::uint32_t sp = m().reg(13);
        const auto scratch = [&](std::uint32_t a) {
            for (const char* g : {"i", "j", "k"}) {
                if (a >= m().address_of(g) && a < m().address_of(g) + m().size_of(g)) return true;
            }
            return a >= sp - 256 && a < sp;
        };
        const auto before = m().read_bytes(kRam, kRamSize);
        what();
        const auto after = m().read_bytes(kRam, kRamSize);
        std::vector<std::string> changed;
        for (std::uint32_t n = 0; n < kRamSize; ++n) {
            const std::uint32_t a = kRam + n;
            if (before[n] == after[n] || scratch(a) || allowed(a)) continue;
            changed.push_back(m().symbol_at(a) + "@" + std::to_string(a - kRam));
        }
        return changed;
    }
};

struct TextRow {
    const char* what;
    const char* report;
    std::string l1, l2, l3;
    std::uint32_t dnum;  // DNUM afterwards
};

TEST_F(TextPad, EntryAfterResetDrawsThreeBlankLines) {
    EXPECT_EQ(touch(0x00, 0x01),
              "AA 40 00 1F D6 BA CC 33 C3 3C "
              "AA 55 01 8D 00 D5 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 CC 33 C3 3C "
              "AA 55 01 8D 01 11 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 CC 33 C3 3C "
              "AA 55 01 8D 01 4D 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 CC 33 C3 3C");
    EXPECT_EQ(dat(), dat_of("", "", ""));
}

// Each report in turn, on the page: the area restored, then all three lines redrawn.
TEST_F(TextPad, TextReportsFillOneLineAndRedrawAll) {
    touch(0x00, 0x01);
    set_global("RTC250", 0);
    const std::string odd("\xFE\xAA\x00\x7F", 4);
    const std::vector<TextRow> rows = {
        {"HELLO on line 2", "7C 02 11 02 05 48 45 4C 4C 4F", "", "HELLO", "", 16},
        {"17 characters on line 3: the 17th dropped",
         "7C 02 11 03 11 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51", "", "HELLO",
         "ABCDEFGHIJKLMNOP", 32},
        {"16 characters on line 1",
         "7C 02 11 01 10 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66", "0123456789abcdef",
         "HELLO", "ABCDEFGHIJKLMNOP", 0},
        {"0 characters on line 2: nothing stored", "7C 02 11 02 00", "0123456789abcdef", "HELLO",
         "ABCDEFGHIJKLMNOP", 16},
        {"a shorter text replaces the whole line", "7C 02 11 02 02 48 49", "0123456789abcdef",
         "HI", "ABCDEFGHIJKLMNOP", 16},
        {"any byte stored and sent as it is", "7C 02 11 01 04 FE AA 00 7F",
         odd, "HI", "ABCDEFGHIJKLMNOP", 0},
        {"line 0: nothing stored", "7C 02 11 00 05 58 58 58 58 58", odd, "HI",
         "ABCDEFGHIJKLMNOP", 0},
        {"line 4: nothing stored", "7C 02 11 04 03 59 59 59", odd, "HI",
         "ABCDEFGHIJKLMNOP", 0},
        {"line 255: nothing stored", "7C 02 11 FF 01 5A", odd, "HI",
         "ABCDEFGHIJKLMNOP", 0},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(report(row.report), kCmd71 + " " + lines(row.l1, row.l2, row.l3));
        EXPECT_EQ(dat(), dat_of(row.l1, row.l2, row.l3));
        EXPECT_EQ(global("DNUM"), row.dnum);
        EXPECT_EQ(global("WINFLG"), WIN_TEXT);
    }
    // The lines stay through a visit to another page and are redrawn on the way back.
    report("78 11 04");
    EXPECT_EQ(report("78 00 01"),
              kCmd40 + " " + lines(odd, "HI", "ABCDEFGHIJKLMNOP"));
}

struct MemoryRow {
    const char* report;  // as stored, tail included
    std::uint32_t line_start;  // where in dat the line lands; 48 = nowhere
};

// A text report writes 16 bytes of dat and DNUM for a line of the pad, and nothing at all for
// any other line number: all of RAM is compared, bar the scratch globals and the stack below
// the caller.
TEST_F(TextPad, ReportWritesNoMemoryButItsLine) {
    const std::vector<MemoryRow> rows = {
        {"7C 02 11 01 03 41 42 43 CC 33 C3 3C", 0},  {"7C 02 11 03 03 41 42 43 CC 33 C3 3C", 32},
        {"7C 02 11 00 03 41 42 43 CC 33 C3 3C", 48}, {"7C 02 11 04 03 41 42 43 CC 33 C3 3C", 48},
        {"7C 02 11 05 03 41 42 43 CC 33 C3 3C", 48}, {"7C 02 11 10 03 41 42 43 CC 33 C3 3C", 48},
        {"7C 02 11 80 03 41 42 43 CC 33 C3 3C", 48}, {"7C 02 11 FF 03 41 42 43 CC 33 C3 3C", 48},
    };
    set_page(WIN_TEXT, false);
    constexpr std::uint32_t kReport = 0x10001C00;
    const std::uint32_t dat_at = m().address_of("dat");
    const std::uint32_t dnum_at = m().address_of("DNUM");
    for (const MemoryRow& row : rows) {
        SCOPED_TRACE(row.report);
        const auto bytes = parse_hex(row.report);
        m().write_bytes(kReport, bytes);
        const std::size_t from = mark();
        const auto changed = ram_written(
            [&] { call("TXT_report", {kReport, std::uint32_t(bytes.size())}); },
            [&](std::uint32_t a) {
                const bool in_line = a >= dat_at + row.line_start && a < dat_at + row.line_start + 16;
                return row.line_start < 48 && (in_line || a == dnum_at);
            });
        run(sim::microseconds(500));
        EXPECT_EQ(to_hex(sent_since(from)).substr(0, kCmd71.size()), kCmd71);
        EXPECT_TRUE(changed.empty()) << "written: " << ::testing::PrintToString(changed);
    }
}

// WRXRAM writes the 16 bytes of the line at DNUM, and nothing at all for a line start that leaves
// no room for 16 bytes in dat, whatever the character count.
TEST_F(TextPad, LineWriteOutsideDatWritesNothing) {
    set_page(WIN_TEXT, false);
    constexpr std::uint32_t kReport = 0x10001C00;
    m().write_bytes(kReport, parse_hex("7C 02 11 03 11 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51"));
    const std::uint32_t dat_at = m().address_of("dat");
    struct Row {
        std::uint32_t dnum, n;
        bool writes;
    };
    const Row rows[] = {{32, 3, true},   {32, 17, true},  {33, 3, false}, {40, 16, false},
                        {47, 1, false},  {48, 3, false},  {49, 0, false}, {200, 17, false},
                        {255, 255, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE("DNUM " + std::to_string(row.dnum) + ", " + std::to_string(row.n) + " characters");
        set_global("DNUM", row.dnum);
        const std::string dat_before = dat();
        const auto changed = ram_written([&] { call("WRXRAM", {row.n, kReport}); },
                                         [&](std::uint32_t a) { return row.writes && a >= dat_at + 32 && a < dat_at + 48; });
        EXPECT_TRUE(changed.empty()) << "written: " << ::testing::PrintToString(changed);
        if (row.writes) {
            const std::string line = std::string("ABCDEFGHIJKLMNOPQ").substr(0, std::min(row.n, 16u));
            EXPECT_EQ(dat(), dat_of("", "", line)) << "lines 1 and 2 were blank";
        } else {
            EXPECT_EQ(dat(), dat_before);
        }
        EXPECT_EQ(global("DNUM"), row.dnum);
    }
}

TEST_F(TextPad, CounterStepsOncePerQuarterSecondOnThePageOnly) {
    touch(0x00, 0x01);
    // Runs one quarter-second event (preset a few ticks before it) and returns what was sent.
    const auto event = [&] {
        set_global("RTC250", 496);
        const std::size_t from = mark();
        run(sim::milliseconds(4));
        return answer_since(from);
    };
    EXPECT_EQ(event(), counter(0));
    EXPECT_EQ(global("DSPNUM"), 1u);
    EXPECT_EQ(event(), counter(1));
    set_global("DSPNUM", 253);
    for (unsigned want : {253u, 254u, 255u, 0u, 1u}) {
        const std::string sent = event();
        EXPECT_EQ(sent, counter(want));
        if (want == 255) {
            EXPECT_EQ(sent, "AA 55 01 FA 00 69 32 35 35 CC 33 C3 3C AA D0 CC 33 C3 3C");
        }
        EXPECT_EQ(global("DSPNUM"), (want + 1) % 256);
    }
    // Between events nothing is sent.
    set_global("RTC250", 0);
    const std::size_t quiet = mark();
    run(sim::milliseconds(20));
    EXPECT_EQ(to_hex(sent_since(quiet)), "");

    // On the slideshow (timer running) the events come but the counter holds.
    report("78 00 03");
    const auto tnum = global("TNUM");
    EXPECT_EQ(event(), "");
    EXPECT_EQ(global("TNUM"), tnum + 1) << "the event came";
    EXPECT_EQ(global("DSPNUM"), 2u);
    // Back on the page it goes on from there.
    report("78 00 01");
    EXPECT_EQ(event(), counter(2));
}

}  // namespace
