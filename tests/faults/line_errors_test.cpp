// Framing errors on the display's line: what the receiver decodes from bytes at another bit
// rate and from a break, how the UART shows the errors, and that the board serves the next good
// report after them, with every decoded byte echoed to the PC.
#include <gtest/gtest.h>

#include "faults/fault_board.h"
#include "sim/chip/uart_line.h"
#include "sim/watchers/frames.h"
#include "chip/uart_bench.h"

namespace {

using namespace faults_test;
using sim::parse_hex;
using sim::Time;
using sim::to_hex;

// The board's line rate: 25 MHz / (16 x 13 x 16/15).
constexpr double kLineBaud = 25e6 / (16.0 * 13 * 16 / 15);
constexpr Time kBit = uart_test::kBit;

struct DecodeRow {
    const char* what;
    sim::DrivenLine line;
    std::string bytes;                 // what the receiver takes
    std::vector<std::uint8_t> errors;  // per byte
};

std::string decoded_bytes(const std::vector<sim::DecodedCharacter>& got) {
    std::vector<std::uint8_t> b;
    for (const auto& c : got) b.push_back(c.byte);
    return to_hex(b);
}

TEST(LineDecoder, DecodesWhatTheReceiverSamples) {
    constexpr std::uint8_t FE = sim::kLineFramingError, BI = sim::kLineBreak;
    const std::vector<DecodeRow> rows = {
        {"the receiver's own rate",
         sim::line_at_baud(parse_hex("AA 78 00 55 FF"), kLineBaud),
         "AA 78 00 55 FF",
         {0, 0, 0, 0, 0}},
        {"the nominal 115200 against 112680: 2.2 % off, still right",
         sim::line_at_baud(parse_hex("AA 78 22 3C"), 115200),
         "AA 78 22 3C",
         {0, 0, 0, 0}},
        {"a break of 1 ms: one zero with a framing error and the break",
         sim::line_break(sim::milliseconds(1)),
         "00",
         {FE | BI}},
        {"a low pulse of five bits: the start bit and four zeros", {{false, 5 * kBit}}, "F0", {0}},
        {"a glitch of a third of a bit: no start bit", {{false, kBit / 3}, {true, 20 * kBit}}, "", {}},
        {"55 with a low stop bit: framing error, then the stop bit taken as a start bit",
         {{false, kBit},
          {true, kBit},
          {false, kBit},
          {true, kBit},
          {false, kBit},
          {true, kBit},
          {false, kBit},
          {true, kBit},
          {false, 2 * kBit},
          {true, 20 * kBit}},
         "55 FF",
         {FE, 0}},
        {"a zero without its stop bit: a break", {{false, 10 * kBit}, {true, 20 * kBit}}, "00", {FE | BI}},
    };
    sim::ReceiverFormat format;
    format.bit = kBit;
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.what);
        const auto got = sim::decode_line(row.line, format);
        EXPECT_EQ(decoded_bytes(got), row.bytes);
        std::vector<std::uint8_t> errors;
        for (const auto& c : got) errors.push_back(c.errors);
        EXPECT_EQ(errors, row.errors);
        for (std::size_t n = 1; n < got.size(); ++n) EXPECT_GE(got[n].end, got[n - 1].end);
    }
}

TEST(LineDecoder, AnotherRateGivesOtherBytesAndFramingErrors) {
    sim::ReceiverFormat format;
    format.bit = kBit;
    const std::vector<std::uint8_t> sent = parse_hex("AA 78 00 04 CC 33 C3 3C AA 78 00 04 CC 33 C3 3C");
    for (const double baud : {9600.0, 57600.0, 230400.0}) {
        SCOPED_TRACE(baud);
        const auto got = sim::decode_line(sim::line_at_baud(sent, baud), format);
        unsigned framing = 0;
        for (const auto& c : got) framing += (c.errors & sim::kLineFramingError) ? 1 : 0;
        EXPECT_NE(decoded_bytes(got), to_hex(sent));
        EXPECT_GT(framing, 0u);
        // Slower bytes give fewer characters than were sent, none of them past the line's end
        // by more than a character.
        for (const auto& c : got)
            EXPECT_LE(c.end, sim::line_duration(sim::line_at_baud(sent, baud)) + 10 * kBit);
    }
}

TEST(UartLineErrors, ABreakShowsInLsrOnceAndTheNextBytesArriveClean) {
    uart_test::Bench b(1);
    b.init(0x07, 0x05);  // receive data and line status interrupts
    b.uart.send_line_from_peer(sim::line_break(sim::milliseconds(1)));
    b.uart.send_from_peer(parse_hex("AA 78"));
    b.run_to(b.now() + 20 * kBit);
    // The zero of the break, on top of the FIFO with its errors: the line status interrupt.
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.iir() & 0x0F, 0x06u);
    const std::uint32_t lsr = b.lsr();
    EXPECT_EQ(lsr & 0x9F, 0x01u | 0x08u | 0x10u | 0x80u);  // RDR FE BI RXFE
    EXPECT_EQ(b.lsr() & 0x98, 0x80u) << "FE and BI are cleared by the read; the zero is still in the FIFO";
    EXPECT_EQ(b.rd(sim::Uart::kRBR), 0x00u);
    EXPECT_EQ(b.lsr() & 0x98, 0x80u) << "RXFE is cleared by the first read with no error in the FIFO";
    EXPECT_EQ(b.lsr() & 0x98, 0x00u);
    b.run_to(b.now() + sim::milliseconds(2));
    EXPECT_EQ(b.rd(sim::Uart::kRBR), 0xAAu);
    EXPECT_EQ(b.rd(sim::Uart::kRBR), 0x78u);
    EXPECT_EQ(b.lsr() & 0x9E, 0x00u);
    EXPECT_EQ(b.uart.losses().rx_errors, 1u);
    const auto& t = b.record.traffic();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].errors, sim::kLineFramingError | sim::kLineBreak);
    EXPECT_GE(t[1].start, sim::milliseconds(1)) << "the bytes after the break wait for its end";
}

TEST(UartLineErrors, TheFarEndStopsSending) {
    uart_test::Bench b(1);
    b.init();
    b.uart.send_from_peer(parse_hex("AA 78 00 04 CC 33 C3 3C"));
    b.run_to(b.now() + uart_test::kChar + kBit);  // the first byte is in, the second on the line
    EXPECT_EQ(b.uart.drop_from_peer(), 6u);
    b.run_to(b.now() + 10 * uart_test::kChar);
    EXPECT_EQ(b.record.traffic().size(), 2u);
    EXPECT_EQ(b.uart.waiting_from_peer(), 0u);
}

class LineErrors : public FaultBoard {
protected:
    // Every byte the board took from the display since `from` went to the PC, in order.
    void expect_echo(std::size_t traffic_from, std::size_t pc_from) {
        std::vector<std::uint8_t> in;
        const auto& t = display_line.traffic();
        for (std::size_t n = traffic_from; n < t.size(); ++n) {
            if (!t[n].from_board) in.push_back(t[n].byte);
        }
        const auto& pc = board.pc().received();
        std::vector<std::uint8_t> echoed;
        for (std::size_t n = pc_from; n < pc.size(); ++n) echoed.push_back(pc[n].value);
        EXPECT_EQ(to_hex(echoed), to_hex(in));
    }
};

struct ScenarioRow {
    const char* what;
    sim::DrivenLine line;
};

// On the I/O page, with the readings going out: the errors, then the I/O page's back key at
// the right rate. What the receiver had collected from the errors may swallow the first good
// report (stored behind it); the second is served.
TEST_F(LineErrors, AfterABreakOrAnotherRateTheSecondReportIsServedAtTheLatest) {
    const std::vector<ScenarioRow> rows = {
        {"break of one character", sim::line_break(10 * kBit)},
        {"break of 50 ms", sim::line_break(sim::milliseconds(50))},
        {"a head, then a break",
         [] {
             auto l = sim::line_at_baud(parse_hex("AA 78"), kLineBaud);
             for (const auto& p : sim::line_break(sim::milliseconds(5))) l.push_back(p);
             return l;
         }()},
        {"key reports at 9600",
         sim::line_at_baud(parse_hex("AA 78 22 0A CC 33 C3 3C AA 78 22 0A CC 33 C3 3C"), 9600)},
        {"key reports at 57600",
         sim::line_at_baud(parse_hex("AA 78 22 0A CC 33 C3 3C AA 78 22 0A CC 33 C3 3C"), 57600)},
        {"key reports at 230400",
         sim::line_at_baud(parse_hex("AA 78 22 0A CC 33 C3 3C AA 78 22 0A CC 33 C3 3C"), 230400)},
    };
    for (const ScenarioRow& row : rows) {
        SCOPED_TRACE(row.what);
        enter(0x04, WIN_IO);
        const std::size_t traffic_from = display_line.traffic().size();
        const std::size_t pc_from = board.pc().received().size();
        board.uart1().send_line_from_peer(row.line);
        watched(sim::line_duration(row.line) + sim::milliseconds(2));

        const sim::Time start = board.now();
        unsigned reports = 0;
        while (global("WINFLG") != WIN_MENU && reports < 3) {
            ++reports;
            board.display().press(0x22, 10);
            time_until([&] { return global("WINFLG") == WIN_MENU; }, sim::milliseconds(5));
        }
        EXPECT_EQ(global("WINFLG"), WIN_MENU);
        EXPECT_LE(reports, 2u);
        measure(std::string(row.what) + ": reports until served " + std::to_string(reports) + ", time",
                board.now() - start);
        watched(sim::milliseconds(5));
        expect_echo(traffic_from, pc_from);
    }
}

}  // namespace
