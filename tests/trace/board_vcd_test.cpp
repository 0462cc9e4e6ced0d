// The board's value change dump on the real firmware: pins, both UARTs' lines bit by bit, the
// interrupts and the picture, read back with the tests' own reader and through GTKWave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/chip/line_record.h"
#include "sim/trace/board_vcd.h"
#include "sim/watchers/frames.h"
#include "support/booted_board.h"
#include "trace/vcd_reader.h"

namespace {

using sim::milliseconds;
using sim::Time;
using tracetest::Change;
using tracetest::Vcd;

std::string temp_file(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("qelvano-" + std::to_string(::getpid()) + "-" + name)).string();
}

// The bytes on a line of `baud` from `from` on, as a receiver samples them: a falling edge out
// of idle starts a character, each of the 8 data bits is read in its middle.
std::vector<std::uint8_t> decode(const Vcd& vcd, const std::string& line, double baud, Time from, std::size_t count) {
    const double bit = 1e12 / baud;
    std::vector<std::uint8_t> out;
    const std::vector<Change>& changes = vcd.of(line);
    Time busy_until = from;
    for (const Change& c : changes) {
        if (out.size() == count) break;
        if (c.time < busy_until || c.value != 0u) continue;
        std::uint8_t byte = 0;
        for (unsigned b = 0; b < 8; ++b) {
            const Time mid = c.time + static_cast<Time>((1.5 + b) * bit);
            if (vcd.at(line, mid) == 1u) byte |= static_cast<std::uint8_t>(1u << b);
        }
        EXPECT_EQ(vcd.at(line, c.time + static_cast<Time>(9.5 * bit)), 1u) << "stop bit";
        out.push_back(byte);
        busy_until = c.time + static_cast<Time>(9.5 * bit);
    }
    return out;
}

// GTKWave reads every signal with the same changes (what our reader read).
void expect_same_in_gtkwave(const Vcd& ours, const std::string& path) {
    const Vcd theirs = tracetest::through_gtkwave(path);
    ASSERT_EQ(theirs.changes.size(), ours.changes.size());
    for (const auto& [s, changes] : ours.changes) {
        ASSERT_EQ(theirs.of(s).size(), changes.size()) << s;
        for (std::size_t k = 0; k < changes.size(); ++k) {
            ASSERT_EQ(theirs.of(s)[k].time, changes[k].time) << s << " " << k;
            ASSERT_EQ(theirs.of(s)[k].value, changes[k].value) << s << " " << k;
        }
    }
}

TEST(BoardVcd, StartUpShowsTheFirstFrameBitByBitAt112680Baud) {
    const std::string path = temp_file("startup.vcd");
    sim::Board board;
    sim::LineRecord record(board.uart1());
    board.load(QELVANO_ELF);
    {
        sim::BoardVcd vcd(board, path);
        for (int n = 0; n < 30; ++n) {
            board.run_for(milliseconds(10));
            vcd.update();
        }
    }
    ASSERT_FALSE(board.machine().fault()) << board.machine().fault()->describe();
    const auto& traffic = record.traffic();
    ASSERT_GE(traffic.size(), 7u);
    const double baud = board.uart1().baud();
    ASSERT_NEAR(baud, 112680.0, 1.0);

    // The first frame on the link (the firmware sends a lone tail before it).
    sim::FrameSplitter splitter(sim::Origin::Board);
    std::optional<sim::Frame> first;
    for (std::size_t n = 0; n < traffic.size() && !first; ++n) {
        if (!traffic[n].from_board) continue;
        if (auto item = splitter.push(traffic[n].start, traffic[n].end, traffic[n].byte)) {
            if (const auto* f = std::get_if<sim::Frame>(&*item); f != nullptr && f->complete) first = *f;
        }
    }
    ASSERT_TRUE(first);
    ASSERT_EQ(first->bytes(), (std::vector<std::uint8_t>{0xAA, 0x70, 0x00, 0xCC, 0x33, 0xC3, 0x3C}));

    const Vcd v = tracetest::read_vcd(path);
    const std::vector<Change>& txd = v.of("uart1.UART1_TXD");
    ASSERT_FALSE(txd.empty());
    EXPECT_EQ(txd[0].value, 1u);  // idle high from power-on
    EXPECT_EQ(v.times_of("uart1.UART1_TXD", 0).front(), traffic[0].start);
    // The head 0xAA: its start bit falls when the character starts, then the edges of bits
    // 2..8 (LSB first: 0 1 0 1 0 1 0 1, stop 1) at the programmed rate.
    std::size_t k0 = 0;
    while (k0 < txd.size() && txd[k0].time != first->start) ++k0;
    ASSERT_LT(k0 + 8, txd.size());
    const double bit = 1e12 / baud;
    const unsigned edges[] = {0, 2, 3, 4, 5, 6, 7, 8};
    for (unsigned k = 0; k < 8; ++k) {
        const double expected = static_cast<double>(first->start) + edges[k] * bit;
        EXPECT_NEAR(static_cast<double>(txd[k0 + k].time), expected, 2.0) << "edge " << k;
        EXPECT_EQ(txd[k0 + k].value, k % 2 == 0 ? 0u : 1u) << "edge " << k;
    }
    // The whole frame, read off the line as a receiver would.
    EXPECT_EQ(decode(v, "uart1.UART1_TXD", baud, first->start, 7), first->bytes());
    // The display shows picture 0 from the end of that frame on; before, no picture.
    EXPECT_EQ(v.of("display.picture").front().value, std::nullopt);
    EXPECT_EQ(v.at("display.picture", first->end), 0u);
    EXPECT_EQ(v.at("display.picture", first->end - 1), std::nullopt);

    expect_same_in_gtkwave(v, path);
    std::filesystem::remove(path);
}

class BootedVcd : public testing_support::BootedBoard {};

TEST_F(BootedVcd, AKeyPressShowsTheLedPinFallAfterTheDebounce) {
    const std::string path = temp_file("key.vcd");
    const Time pressed = board.now() + milliseconds(1);
    {
        sim::BoardVcd vcd(board, path);
        run(milliseconds(1));
        board.io().press(1);
        for (int n = 0; n < 3; ++n) {
            run(milliseconds(10));
            vcd.update();
        }
        board.io().release(1);
        run(milliseconds(10));
    }
    const Vcd v = tracetest::read_vcd(path);
    // The key's pin falls at the press, the LED's and the relay's follow once the debounce is
    // over (delay(800): about 4.3 ms) and the key is still down.
    const auto key_down = v.times_of("pins.KEY1", 0);
    ASSERT_EQ(key_down.size(), 1u);
    EXPECT_NEAR(static_cast<double>(key_down[0]), static_cast<double>(pressed), 1e6);
    ASSERT_EQ(v.of("pins.LED1").front().value, 1u);  // dark before
    const auto led_low = v.times_of("pins.LED1", 0);
    ASSERT_EQ(led_low.size(), 1u);
    const double after = sim::to_microseconds(led_low[0] - key_down[0]);
    EXPECT_GT(after, 4000.0);
    EXPECT_LT(after, 5500.0);
    const auto relay_on = v.times_of("pins.JDQ1", 1);
    ASSERT_EQ(relay_on.size(), 1u);
    EXPECT_NEAR(static_cast<double>(relay_on[0]), static_cast<double>(led_low[0]), 1e6);
    // The key comes up again at the release; the other outputs never moved.
    EXPECT_EQ(v.times_of("pins.KEY1", 1, key_down[0]).size(), 1u);
    for (const char* s : {"pins.LED2", "pins.LED3", "pins.LED4", "pins.JDQ2", "pins.KEY2"}) {
        EXPECT_EQ(v.of(s).size(), 1u) << s;
    }
    expect_same_in_gtkwave(v, path);
    std::filesystem::remove(path);
}

TEST_F(BootedVcd, ATouchShowsTheReceiveLineItsInterruptAndThePage) {
    const std::string path = temp_file("touch.vcd");
    const Time start = board.now();
    sim::LineRecord record(board.uart1());
    {
        sim::BoardVcd vcd(board, path, start, start + milliseconds(60));
        board.display().press(0x00, 4);  // the I/O button
        for (int n = 0; n < 8; ++n) {
            run(milliseconds(10));
            vcd.update();
        }
    }
    const Vcd v = tracetest::read_vcd(path);
    EXPECT_EQ(v.last_time, start + milliseconds(60));
    // The display's key report arrives bit by bit on RXD, each byte taken by UART1's handler.
    const auto& traffic = record.traffic();
    std::vector<std::uint8_t> report;
    Time report_start = 0;
    for (const auto& c : traffic) {
        if (c.from_board || c.start < start) continue;
        if (report.empty()) report_start = c.start;
        report.push_back(c.byte);
    }
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(decode(v, "uart1.UART1_RXD", board.uart1().baud(), start, report.size()), report);
    const auto irq = v.times_of("interrupts.UART1_IRQHandler", 1, report_start);
    EXPECT_GE(irq.size(), 1u);
    // The firmware went to the I/O page; the display shows its picture.
    EXPECT_EQ(v.at("firmware.WINFLG", start + milliseconds(60) - 1), global("WINFLG"));
    EXPECT_NE(v.at("firmware.WINFLG", start), v.at("firmware.WINFLG", start + milliseconds(60) - 1));
    EXPECT_EQ(v.at("display.picture", start + milliseconds(60) - 1), board.display().picture());
    std::filesystem::remove(path);
}

// The logic dump beside the full one: the one-bit signals only, each name unique without its
// scope (sigrok's importer sees no scopes), with the full dump's changes in ticks of 10 ns.
TEST_F(BootedVcd, TheLogicDumpHasTheFullDumpsLinesInTicksOf10ns) {
    const std::string full_path = temp_file("both-full.vcd");
    const std::string logic_path = temp_file("both-logic.vcd");
    const Time start = board.now();
    {
        sim::BoardVcd vcd(board, full_path, start, start + milliseconds(30), logic_path);
        board.display().press(0x00, 4);
        for (int n = 0; n < 4; ++n) {
            run(milliseconds(10));
            vcd.update();
        }
    }
    const Vcd full = tracetest::read_vcd(full_path);
    const Vcd logic = tracetest::read_vcd(logic_path);
    EXPECT_EQ(logic.timescale, "10ns");
    EXPECT_EQ(logic.last_time, (start + milliseconds(30)) / sim::BoardVcd::kLogicTick);
    std::map<std::string, std::string> scope_of;
    for (const auto& [name, width] : logic.widths) {
        EXPECT_EQ(width, 1u) << name;
        const std::string bare = name.substr(name.find('.') + 1);
        EXPECT_TRUE(scope_of.emplace(bare, name).second) << bare << " twice: " << scope_of[bare] << " and " << name;
    }
    for (const char* line : {"UART0_TXD", "UART0_RXD", "UART1_TXD", "UART1_RXD"}) EXPECT_TRUE(scope_of.count(line)) << line;
    std::size_t one_bit = 0;
    for (const auto& [name, width] : full.widths) {
        if (width != 1) {
            EXPECT_FALSE(logic.widths.count(name)) << name;
            continue;
        }
        ++one_bit;
        const auto& ours = full.of(name);
        const auto& theirs = logic.of(name);
        ASSERT_EQ(theirs.size(), ours.size()) << name;
        for (std::size_t k = 0; k < ours.size(); ++k) {
            EXPECT_EQ(theirs[k].time, ours[k].time / sim::BoardVcd::kLogicTick) << name << " " << k;
            EXPECT_EQ(theirs[k].value, ours[k].value) << name << " " << k;
        }
    }
    EXPECT_EQ(logic.widths.size(), one_bit);
    EXPECT_GT(full.of("uart1.UART1_RXD").size(), 10u);  // the key report is in the window
    std::filesystem::remove(full_path);
    std::filesystem::remove(logic_path);
}

}  // namespace

namespace {

TEST_F(BootedVcd, AResetEndsTheDump) {
    const std::string path = temp_file("reset.vcd");
    sim::Time stopped = 0;
    {
        sim::BoardVcd vcd(board, path);
        run(milliseconds(5));
        vcd.update();
        stopped = board.now();
        board.reset();
        run(milliseconds(5));
        vcd.update();  // time went back: the dump ends where it was
        run(milliseconds(5));
    }
    const Vcd v = tracetest::read_vcd(path);
    EXPECT_EQ(v.last_time, stopped);
    for (const auto& [name, changes] : v.changes) {
        for (const Change& c : changes) EXPECT_LE(c.time, stopped) << name;
    }
    std::filesystem::remove(path);
}

}  // namespace
