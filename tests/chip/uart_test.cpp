#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "chip/uart_bench.h"

namespace uart_test {
namespace {

using sim::Uart;

// ---- rate ----

TEST(UartRate, DivisorFractionAndFormatGiveRateAndCharacterTime) {
    struct Case {
        std::uint32_t dlm, dll, fdr, lcr;
        double baud;
        Time character;
    };
    const Case cases[] = {
        {0, 13, 0xF1, 0x03, 112'680.288, kChar},       // the firmware's 115200 set-up, 8N1
        {0, 13, 0x10, 0x03, 120'192.308, 83'200'000},  // no fraction
        {0, 13, 0x21, 0x03, 80'128.205, 124'800'000},  // MULVAL 2, DIVADDVAL 1
        {1, 0, 0x10, 0x03, 6'103.516, 1'638'400'000},  // divisor 256
        {0, 0, 0x10, 0x03, 1'562'500.0, 6'400'000},    // divisor 0 counts as 1
        {0, 13, 0xF1, 0x07, 112'680.288, 97'621'333},  // 8N2: 11 bits
        {0, 13, 0xF1, 0x0B, 112'680.288, 97'621'333},  // 8E1: 11 bits
        {0, 13, 0x10, 0x02, 120'192.308, 74'880'000},  // 7N1: 9 bits
        {0, 13, 0x10, 0x04, 120'192.308, 62'400'000},  // 5 data bits, 1.5 stop bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "DLM " << c.dlm << " DLL " << c.dll << " FDR 0x"
                                        << std::hex << c.fdr << " LCR 0x" << c.lcr);
        Bench b(1);
        b.program(c.dll, c.dlm, c.fdr, c.lcr);
        EXPECT_NEAR(b.uart.baud(), c.baud, 0.001);
        EXPECT_EQ(b.uart.character_time(), c.character);
    }
}

TEST(UartRate, NoRateUntilTheLatchIsWrittenAndDlabIsOff) {
    Bench b(1);
    EXPECT_EQ(b.uart.baud(), 0.0);
    EXPECT_EQ(b.uart.character_time(), 0u);

    b.wr(Uart::kLCR, 0x83);
    b.wr(Uart::kDLM, 0x00);
    b.wr(Uart::kDLL, 13);
    EXPECT_EQ(b.uart.baud(), 0.0) << "DLAB is still on";
    // DLM and DLL are a bank of their own: the IER underneath is untouched.
    EXPECT_EQ(b.rd(Uart::kDLL), 13u);
    EXPECT_EQ(b.rd(Uart::kDLM), 0u);
    b.wr(Uart::kLCR, 0x03);
    EXPECT_EQ(b.rd(Uart::kIER), 0u);
    EXPECT_NEAR(b.uart.baud(), 120'192.308, 0.001);

    // Each UART takes its own peripheral clock.
    b.clocks.set(sim::PeripheralClock::Uart1, 50'000'000);
    EXPECT_NEAR(b.uart.baud(), 240'384.615, 0.001);
    b.clocks.set(sim::PeripheralClock::Uart1, 0);
    EXPECT_EQ(b.uart.baud(), 0.0);
    Bench b0(0);
    b0.clocks.set(sim::PeripheralClock::Uart1, 50'000'000);
    b0.program();
    EXPECT_EQ(b0.uart.character_time(), kChar);
}

// The listeners hear the rate whenever a write or a clock change may have set it, each
// character as it ends (also the far end's with RXD unrouted), and the reset; the UART keeps no
// record of its own.
TEST(UartListeners, HearRatesCharactersAndResetsAsTheyHappen) {
    struct Heard final : sim::LineListener {
        std::vector<std::string> told;
        void on_character(const Uart::LineByte& c) override {
            told.push_back((c.from_board ? "out " : "in ") + std::to_string(c.byte) + " at " + std::to_string(c.end));
        }
        void on_rate(sim::Time at, double baud) override {
            told.push_back("rate " + std::to_string(static_cast<int>(baud)) + " at " + std::to_string(at));
        }
        void on_reset() override { told.push_back("reset"); }
    };
    Bench b(1);
    Heard heard;
    b.uart.add_listener(heard);
    b.program();  // LCR, DLM, DLL, FDR with DLAB on: no rate yet; LCR with DLAB off: the rate
    ASSERT_EQ(heard.told.size(), 5u);
    EXPECT_EQ(heard.told[3], "rate 0 at 0");
    EXPECT_EQ(heard.told[4], "rate 112680 at 0");
    heard.told.clear();
    b.uart.clocks_changed(0);
    EXPECT_EQ(heard.told, std::vector<std::string>{"rate 112680 at 0"});
    heard.told.clear();

    b.wr(Uart::kFCR, 0x07);
    b.wr(Uart::kTHR, 0x41);
    b.uart.send_from_peer({0x42});
    b.pin_write(sim::PinConnect::kPINSEL0 + 4 * 4, 0x02);  // RXD1 no longer routed
    b.run_to(2 * kChar);
    EXPECT_EQ(heard.told, (std::vector<std::string>{"out 65 at " + std::to_string(kChar),
                                                    "in 66 at " + std::to_string(kChar)}));
    EXPECT_EQ(b.uart.last_end(), kChar);
    heard.told.clear();
    b.uart.reset();
    EXPECT_EQ(heard.told, std::vector<std::string>{"reset"});
    EXPECT_FALSE(b.uart.last_end().has_value());
    b.uart.remove_listener(heard);
    b.program();
    EXPECT_EQ(heard.told.size(), 1u) << "told after it went";
}

// ---- transmit ----

// A poll of LSR changes nothing until the next character ends: the runner may summarise it.
TEST(UartTransmit, AnLsrReadIsIdempotentUntilTheNextCharacterEnds) {
    Bench b(1);
    b.init(0x07, 0x00);
    const Time t0 = sim::microseconds(3);
    b.run_to(t0);
    for (unsigned k = 0; k < 3; ++k) b.wr(Uart::kTHR, 0x41 + k);
    const std::uint32_t busy = b.lsr();
    EXPECT_EQ(busy & 0x60, 0x00u);
    EXPECT_EQ(b.uart.idempotent_until(Uart::kLSR, 1, false, busy), t0 + kChar);
    EXPECT_EQ(b.uart.idempotent_until(Uart::kLSR, 1, false, busy | 0x20), 0u) << "not what a read gives";
    EXPECT_EQ(b.uart.idempotent_until(Uart::kTHR, 1, true, 0x41), 0u) << "a write sends";
    EXPECT_EQ(b.uart.idempotent_until(Uart::kIIR, 1, false, 0x01), 0u) << "reading IIR may clear THRE";
    // Each character's end moves it on; with everything sent nothing more changes it.
    b.run_to(t0 + kChar);
    EXPECT_EQ(b.uart.idempotent_until(Uart::kLSR, 1, false, b.lsr()), t0 + 2 * kChar);
    b.run_to(t0 + 3 * kChar);
    const std::uint32_t idle = b.lsr();
    EXPECT_EQ(idle & 0x60, 0x60u);
    EXPECT_EQ(b.uart.idempotent_until(Uart::kLSR, 1, false, idle), sim::kNever);
}

TEST(UartTransmit, BytesGoBackToBackAndAFullFifoLosesTheRest) {
    struct Case {
        std::uint32_t fcr;
        unsigned written, sent;
    };
    const Case cases[] = {
        {0x07, 1, 1},   {0x07, 2, 2},  {0x07, 17, 17},  // shift register + 16 in the FIFO
        {0x07, 18, 17}, {0x07, 20, 17},
        {0x00, 2, 2},   {0x00, 3, 2},  // FIFOs off: one holding register
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "FCR " << c.fcr << ", " << c.written << " written");
        Bench b(1);
        b.init(c.fcr, 0x00);
        const Time t0 = sim::microseconds(3);
        b.run_to(t0);
        for (unsigned k = 0; k < c.written; ++k) b.wr(Uart::kTHR, 0x30 + k);
        EXPECT_EQ(b.uart.losses().tx_fifo_full, c.written - c.sent);

        // THRE once the last byte is in the shift register, TEMT once it is out.
        const Time last_taken = t0 + (c.sent - 1) * kChar;
        const Time done = t0 + c.sent * kChar;
        if (c.sent > 1) {
            b.run_to(last_taken - 1);
            EXPECT_EQ(b.lsr() & 0x60, 0x00u);
        }
        b.run_to(last_taken);
        EXPECT_EQ(b.lsr() & 0x60, 0x20u);
        b.run_to(done - 1);
        EXPECT_EQ(b.lsr() & 0x60, 0x20u);
        EXPECT_EQ(b.peer.got.size(), c.sent - 1);
        b.run_to(done);
        EXPECT_EQ(b.lsr() & 0x60, 0x60u);

        ASSERT_EQ(b.peer.got.size(), c.sent);
        ASSERT_EQ(b.record.traffic().size(), c.sent);
        for (unsigned k = 0; k < c.sent; ++k) {
            EXPECT_EQ(b.peer.got[k], (RecordingPeer::Byte{t0 + (k + 1) * kChar,
                                                          static_cast<std::uint8_t>(0x30 + k)}));
            const auto& line = b.record.traffic()[k];
            EXPECT_TRUE(line.from_board);
            EXPECT_EQ(line.start, t0 + k * kChar);
            EXPECT_EQ(line.end, t0 + (k + 1) * kChar);
        }
    }
}

TEST(UartTransmit, ThreInterruptComesWhenTheFifoEmptiesAndEndsOnIirReadOrThrWrite) {
    struct Case {
        unsigned written;
        Time rises_after;  // from the first write
    };
    // A FIFO that never held two bytes at once: the interrupt waits one character minus the
    // stop bit after the last byte entered the shift register; otherwise it comes at once.
    const Case cases[] = {
        {1, kChar - kBit},
        {2, kChar + kChar - kBit},
        {3, 2 * kChar},
        {16, 15 * kChar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " written");
        Bench b(1);
        b.init(0x07, 0x02);
        EXPECT_FALSE(b.irq()) << "enabling THRE with an empty FIFO raises nothing by itself";
        EXPECT_EQ(b.iir(), 0xC1u);

        const Time t0 = sim::microseconds(5);
        b.run_to(t0);
        for (unsigned k = 0; k < c.written; ++k) b.wr(Uart::kTHR, 0x41);
        b.run_to(t0 + c.rises_after - 1);
        EXPECT_FALSE(b.irq());
        b.run_to(t0 + c.rises_after + 1);
        ASSERT_TRUE(b.irq());
        EXPECT_EQ(b.lines.calls.back().when, t0 + c.rises_after);

        EXPECT_EQ(b.iir(), 0xC2u);  // reading the identification ends it
        EXPECT_FALSE(b.irq());
        EXPECT_EQ(b.iir(), 0xC1u);
    }

    // A THR write ends it too.
    Bench b(1);
    b.init(0x07, 0x02);
    b.wr(Uart::kTHR, 1);
    b.wr(Uart::kTHR, 2);
    b.wr(Uart::kTHR, 3);
    b.run_to(2 * kChar);
    ASSERT_TRUE(b.irq());
    b.wr(Uart::kTHR, 4);
    EXPECT_FALSE(b.irq());
    EXPECT_EQ(b.iir(), 0xC1u);
}

// ---- receive ----

std::vector<std::uint8_t> counting(unsigned n, std::uint8_t first = 0x10) {
    std::vector<std::uint8_t> bytes;
    for (unsigned k = 0; k < n; ++k) bytes.push_back(static_cast<std::uint8_t>(first + k));
    return bytes;
}

TEST(UartReceive, DataAvailableFromTheTriggerLevelOn) {
    struct Case {
        std::uint32_t fcr;
        unsigned trigger;
    };
    const Case cases[] = {{0x07, 1}, {0x47, 4}, {0x87, 8}, {0xC7, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "FCR 0x" << std::hex << c.fcr);
        Bench b(1);
        b.init(c.fcr, 0x01);
        const Time t0 = sim::microseconds(2);
        b.run_to(t0);
        b.uart.send_from_peer(counting(16));
        for (unsigned k = 1; k <= 16; ++k) {
            b.run_to(t0 + k * kChar - 1);
            EXPECT_EQ(b.lsr() & 0x01, k > 1 ? 1u : 0u) << "before byte " << k;
            b.run_to(t0 + k * kChar);
            const bool rda = k >= c.trigger;
            EXPECT_EQ(b.irq(), rda) << "byte " << k;
            EXPECT_EQ(b.iir(), rda ? 0xC4u : 0xC1u) << "byte " << k;
        }
        for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(b.rd(Uart::kRBR), 0x10u + k);
        EXPECT_EQ(b.lsr() & 0x01, 0u);
        EXPECT_FALSE(b.irq());
        ASSERT_EQ(b.record.traffic().size(), 16u);
        EXPECT_FALSE(b.record.traffic()[0].from_board);
        EXPECT_EQ(b.record.traffic()[0].start, t0);
        EXPECT_EQ(b.record.traffic()[15].end, t0 + 16 * kChar);
    }
}

TEST(UartReceive, OverrunLosesTheByteAndSetsOeUntilLsrIsRead) {
    Bench b(1);
    b.init(0x07, 0x05);  // receive data and line status interrupts
    b.uart.send_from_peer(counting(18));
    b.run_to(18 * kChar);
    EXPECT_EQ(b.uart.losses().rx_overrun, 2u);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.iir(), 0xC6u);
    EXPECT_EQ(b.lsr(), 0x63u);  // RDR, OE, THRE, TEMT
    EXPECT_EQ(b.lsr(), 0x61u);  // OE is gone after one read
    EXPECT_EQ(b.iir(), 0xC4u);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(b.rd(Uart::kRBR), 0x10u + k);
    EXPECT_FALSE(b.irq());
    EXPECT_EQ(b.record.traffic().size(), 18u) << "lost bytes were still on the line";
}

// A debugger's look at the registers whose reads act (RBR takes a byte, IIR ends THRE, LSR
// clears OE) shows what the read would, changes nothing, and the program's reads act as before.
TEST(UartPeek, ShowsWhatAReadWouldWithoutItsEffects) {
    Bench b(1);
    b.init(0x07, 0x07);  // receive data, THRE and line status interrupts
    b.uart.send_from_peer(counting(18));
    b.run_to(18 * kChar);
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;
    };
    const Case cases[] = {{Uart::kRBR, 0x10}, {Uart::kIIR, 0xC6}, {Uart::kLSR, 0x63}};
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            std::uint32_t v = 0;
            ASSERT_TRUE(b.uart.peek(c.offset, 1, v));
            EXPECT_EQ(v, c.value) << "offset " << c.offset;
        }
    }
    EXPECT_TRUE(b.irq());
    std::uint32_t v = 0;
    EXPECT_FALSE(b.uart.peek(0x2C, 1, v));  // reserved, as for a read
    // The program's reads: OE goes with the first LSR read, then the 16 bytes in order.
    EXPECT_EQ(b.lsr(), 0x63u);
    EXPECT_EQ(b.lsr(), 0x61u);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(b.rd(Uart::kRBR), 0x10u + k);
    // THRE's identification stays for a look, and goes with the read.
    b.wr(Uart::kTHR, 0x41);
    b.run_to(b.now() + 2 * kChar);
    ASSERT_TRUE(b.irq());
    ASSERT_TRUE(b.uart.peek(Uart::kIIR, 4, v));
    EXPECT_EQ(v, 0xC2u);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.iir(), 0xC2u);
    EXPECT_FALSE(b.irq());
}

TEST(UartReceive, CharacterTimeoutFourCharacterTimesAfterTheLastActivity) {
    struct Case {
        std::uint32_t fcr;
        unsigned sent;
        std::uint32_t iir_before;  // when the bytes are in, before the time-out
        unsigned line_rises;       // in character times from the first byte's start
    };
    const Case cases[] = {
        {0x87, 3, 0xC1, 3 + 4},  // below the trigger level of 8: nothing until the time-out
        {0x07, 1, 0xC4, 1},      // trigger level 1: data available, then the time-out takes over
        {0x47, 5, 0xC4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "FCR 0x" << std::hex << c.fcr << ", " << c.sent);
        Bench b(1);
        b.init(c.fcr, 0x01);
        b.uart.send_from_peer(counting(c.sent));
        const Time last = c.sent * kChar;
        const Time timeout = last + 4 * kChar;
        b.run_to(timeout - 1);
        EXPECT_EQ(b.iir(), c.iir_before);
        b.run_to(timeout);
        ASSERT_TRUE(b.irq());
        EXPECT_EQ(b.lines.calls.back().when, c.line_rises * kChar);
        EXPECT_EQ(b.iir(), 0xCCu);
        EXPECT_EQ(b.iir(), 0xCCu) << "reading IIR does not end it";

        // A read is activity: the time-out ends and, with bytes left, comes again later.
        const Time read_at = timeout + sim::microseconds(10);
        b.run_to(read_at);
        EXPECT_EQ(b.rd(Uart::kRBR), 0x10u);
        EXPECT_NE(b.iir(), 0xCCu);
        if (c.sent > 1) {
            b.run_to(read_at + 4 * kChar - 1);
            EXPECT_NE(b.iir(), 0xCCu);
            b.run_to(read_at + 4 * kChar);
            EXPECT_EQ(b.iir(), 0xCCu);
        } else {
            b.run_to(read_at + 10 * kChar);
            EXPECT_EQ(b.iir(), 0xC1u);
            EXPECT_FALSE(b.irq());
        }
    }

    // With FIFOs off there is no time-out.
    Bench b(1);
    b.init(0x00, 0x01);
    b.uart.send_from_peer({0x55});
    b.run_to(20 * kChar);
    EXPECT_EQ(b.iir(), 0x04u);
}

// ---- interrupt identification ----

TEST(UartInterrupts, IdentificationFollowsPriorityAndTheLineFollowsTheConditions) {
    Bench b(1);
    b.init(0x07, 0x00);
    b.wr(Uart::kTHR, 0x41);            // THRE event while the interrupt is off
    b.uart.send_from_peer(counting(17));  // 16 in the FIFO, the 17th overruns
    b.run_to(17 * kChar);
    EXPECT_EQ(b.iir(), 0xC1u) << "nothing enabled, nothing identified";
    EXPECT_FALSE(b.irq());

    b.wr(Uart::kIER, 0x07);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.iir(), 0xC6u);
    EXPECT_EQ(b.iir(), 0xC6u) << "line status stays until LSR is read";
    b.lsr();
    EXPECT_EQ(b.iir(), 0xC4u);
    EXPECT_TRUE(b.irq());
    for (unsigned k = 0; k < 16; ++k) b.rd(Uart::kRBR);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.iir(), 0xC2u);  // THRE, and this read ends it
    EXPECT_FALSE(b.irq());
    EXPECT_EQ(b.iir(), 0xC1u);

    // Masking a pending condition lowers the line; unmasking raises it again.
    b.uart.send_from_peer({0x99});
    b.run_to(b.now() + kChar);
    EXPECT_TRUE(b.irq());
    b.wr(Uart::kIER, 0x06);
    EXPECT_FALSE(b.irq());
    b.wr(Uart::kIER, 0x01);
    EXPECT_TRUE(b.irq());
    b.uart.reset();
    EXPECT_FALSE(b.irq()) << "reset lowers the line";
    EXPECT_EQ(b.uart.waiting_from_peer(), 0u);
    EXPECT_TRUE(b.record.traffic().empty());

    // The line changed only on transitions.
    for (std::size_t k = 1; k < b.lines.calls.size(); ++k) {
        EXPECT_NE(b.lines.calls[k].level, b.lines.calls[k - 1].level);
        EXPECT_EQ(b.lines.calls[k].irq, 6u);
    }
}

// ---- FIFO control ----

TEST(UartFifo, FcrResetsAndFifoEnable) {
    {
        SCOPED_TRACE("RX FIFO reset");
        Bench b(1);
        b.init(0x07, 0x01);
        b.uart.send_from_peer(counting(5));
        b.run_to(5 * kChar);
        ASSERT_TRUE(b.irq());
        b.wr(Uart::kFCR, 0x03);
        EXPECT_EQ(b.lsr() & 0x01, 0u);
        EXPECT_FALSE(b.irq());
        b.run_to(b.now() + 10 * kChar);
        EXPECT_EQ(b.iir(), 0xC1u) << "no time-out for bytes that are gone";
        // The reset bit does not stay set: later bytes are kept.
        b.uart.send_from_peer({0x77, 0x78});
        b.run_to(b.now() + 2 * kChar);
        EXPECT_EQ(b.rd(Uart::kRBR), 0x77u);
        EXPECT_EQ(b.rd(Uart::kRBR), 0x78u);
    }
    {
        SCOPED_TRACE("TX FIFO reset");
        Bench b(1);
        b.init(0x07, 0x00);
        for (std::uint32_t v : {0x61, 0x62, 0x63, 0x64}) b.wr(Uart::kTHR, v);
        b.wr(Uart::kFCR, 0x05);
        EXPECT_EQ(b.lsr() & 0x60, 0x20u) << "the character in the shift register goes on";
        b.run_to(10 * kChar);
        ASSERT_EQ(b.peer.got.size(), 1u);
        EXPECT_EQ(b.peer.got[0], (RecordingPeer::Byte{kChar, 0x61}));
        EXPECT_EQ(b.lsr() & 0x60, 0x60u);
    }
    {
        SCOPED_TRACE("FIFO enable off and on");
        Bench b(1);
        b.init(0x07, 0x01);
        b.uart.send_from_peer(counting(3));
        b.run_to(3 * kChar);
        b.wr(Uart::kFCR, 0x00);
        EXPECT_EQ(b.iir(), 0x01u) << "bits 7:6 read 0 with FIFOs off";
        EXPECT_EQ(b.lsr() & 0x01, 0u) << "switching the FIFOs empties them";
        b.wr(Uart::kFCR, 0x01);
        EXPECT_EQ(b.iir(), 0xC1u);
    }
}

// ---- routing ----

TEST(UartRouting, OnlyRoutedPinsCarryTheCharacters) {
    struct PinWrite {
        std::uint32_t offset, value;
    };
    struct Case {
        const char* what;
        unsigned index;
        std::vector<PinWrite> pins;
        bool tx, rx;
    };
    const Case cases[] = {
        {"UART0 on P0.2/P0.3", 0, {{0x00, 0x50}}, true, true},
        {"UART0 TXD only", 0, {{0x00, 0x10}}, true, false},
        {"UART0 RXD only", 0, {{0x00, 0x40}}, false, true},
        {"UART0 pins on function 10", 0, {{0x00, 0xA0}}, false, false},
        {"UART0 GPIO", 0, {{0x00, 0x00}}, false, false},
        {"UART1 on P2.0/P2.1", 1, {{0x10, 0x0A}}, true, true},
        {"UART1 on P0.15/P0.16", 1, {{0x10, 0x00}, {0x00, 0x40000000}, {0x04, 0x01}}, true, true},
        {"UART1 TXD only", 1, {{0x10, 0x02}}, true, false},
        {"UART1 pins on function 01", 1, {{0x10, 0x05}}, false, false},
        {"UART1 pins of UART0", 1, {{0x10, 0x00}, {0x00, 0x50}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(c.index);
        for (const PinWrite& w : c.pins) b.pin_write(w.offset, w.value);
        b.init(0x07, 0x01);
        b.wr(Uart::kTHR, 0x41);
        b.uart.send_from_peer({0x42});
        b.run_to(2 * kChar);

        EXPECT_EQ(b.peer.got.size(), c.tx ? 1u : 0u);
        EXPECT_EQ(b.lsr() & 0x01, c.rx ? 1u : 0u);
        EXPECT_EQ(b.irq(), c.rx);
        EXPECT_EQ(b.uart.losses().tx_unrouted, c.tx ? 0u : 1u);
        EXPECT_EQ(b.uart.losses().rx_unrouted, c.rx ? 0u : 1u);
        // The far end's character is on its line either way; ours only if TXD is routed.
        std::vector<bool> directions;
        for (const auto& line : b.record.traffic()) directions.push_back(line.from_board);
        const std::vector<bool> wanted = c.tx ? std::vector<bool>{true, false} : std::vector<bool>{false};
        EXPECT_EQ(directions, wanted);
    }
}

// ---- timing of the lines ----

TEST(UartTiming, CharactersWaitForARateAndKeepTheTimingTheyStartedWith) {
    {
        SCOPED_TRACE("bytes before the rate is programmed");
        Bench b(1);
        b.uart.send_from_peer({0x01, 0x02});
        b.wr(Uart::kTHR, 0x03);
        b.run_to(sim::milliseconds(1));
        EXPECT_TRUE(b.record.traffic().empty());
        EXPECT_EQ(b.uart.waiting_from_peer(), 2u);
        EXPECT_EQ(b.lsr() & 0x20, 0u) << "the byte waits in the FIFO";

        b.init();
        const Time t1 = sim::milliseconds(1);
        b.run_to(t1 + 2 * kChar);
        ASSERT_EQ(b.record.traffic().size(), 3u);
        EXPECT_EQ(b.record.traffic()[0].end, t1 + kChar);  // the board's byte, then the far end's
        EXPECT_EQ(b.record.traffic()[1].end, t1 + kChar);
        EXPECT_EQ(b.record.traffic()[2].end, t1 + 2 * kChar);
        EXPECT_EQ(b.rd(Uart::kRBR), 0x01u);
        EXPECT_EQ(b.rd(Uart::kRBR), 0x02u);
    }
    {
        SCOPED_TRACE("clock change in the middle of a character");
        Bench b(1);
        b.init();
        b.uart.send_from_peer({0x01, 0x02, 0x03});
        b.run_to(kChar / 2);
        b.clocks.set(sim::PeripheralClock::Uart1, 50'000'000);
        b.uart.clocks_changed(b.now());
        b.run_to(sim::milliseconds(1));
        const Time half = 44'373'333;  // one character at 50 MHz
        ASSERT_EQ(b.record.traffic().size(), 3u);
        EXPECT_EQ(b.record.traffic()[0].end, kChar);
        EXPECT_EQ(b.record.traffic()[1].end, kChar + half);
        EXPECT_EQ(b.record.traffic()[2].end, kChar + 2 * half);
    }
    {
        SCOPED_TRACE("DLAB on in the middle of a character");
        Bench b(1);
        b.init();
        b.wr(Uart::kTHR, 0x11);
        b.wr(Uart::kTHR, 0x12);
        b.run_to(kChar / 2);
        b.wr(Uart::kLCR, 0x83);
        b.run_to(3 * kChar);
        ASSERT_EQ(b.peer.got.size(), 1u);
        EXPECT_EQ(b.peer.got[0].end, kChar);
        b.wr(Uart::kLCR, 0x03);
        b.run_to(4 * kChar);
        ASSERT_EQ(b.peer.got.size(), 2u);
        EXPECT_EQ(b.peer.got[1], (RecordingPeer::Byte{4 * kChar, 0x12}));
    }
}

// A far end that answers each byte at once, as the display does.
class AnsweringPeer final : public RecordingPeer {
public:
    sim::Uart* uart = nullptr;
    void on_byte(Time end, std::uint8_t byte) override {
        RecordingPeer::on_byte(end, byte);
        uart->send_from_peer({static_cast<std::uint8_t>(byte + 1)});
    }
};

TEST(UartTiming, AnAnswerFromThePeerStartsWhenTheBoardsCharacterEnds) {
    Bench b(1);
    AnsweringPeer peer;
    peer.uart = &b.uart;
    b.uart.attach(&peer);
    b.init();
    const Time t0 = sim::microseconds(7);
    b.run_to(t0);
    b.wr(Uart::kTHR, 0x20);
    b.wr(Uart::kTHR, 0x30);
    b.run_to(t0 + 3 * kChar);
    ASSERT_EQ(b.record.traffic().size(), 4u);
    std::vector<sim::Uart::LineByte> answers;
    for (const auto& line : b.record.traffic()) {
        if (!line.from_board) answers.push_back(line);
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].start, t0 + kChar);  // answer to 0x20
    EXPECT_EQ(answers[0].byte, 0x21);
    EXPECT_EQ(answers[1].start, t0 + 2 * kChar);  // answer to 0x30, right after the first answer
    EXPECT_EQ(answers[1].byte, 0x31);
    EXPECT_EQ(b.rd(Uart::kRBR), 0x21u);
    EXPECT_EQ(b.rd(Uart::kRBR), 0x31u);
}

// ---- bus ----

TEST(UartRegisters, OffsetsWidthsNamesAndResetValues) {
    struct Case {
        unsigned index;
        std::uint32_t offset;
        unsigned size;
        bool readable, writable;
        const char* name;
        std::uint32_t reset;  // as read, if readable
    };
    const Case cases[] = {
        {1, 0x00, 4, true, true, "U1RBR/U1THR", 0x00},
        {1, 0x04, 4, true, true, "U1IER", 0x00},
        {1, 0x08, 4, true, true, "U1IIR/U1FCR", 0x01},
        {1, 0x0C, 1, true, true, "U1LCR", 0x00},
        {1, 0x10, 4, true, true, "U1MCR", 0x00},
        {1, 0x14, 1, true, false, "U1LSR", 0x60},
        {1, 0x18, 4, true, false, "U1MSR", 0x00},
        {1, 0x1C, 2, true, true, "U1SCR", 0x00},
        {1, 0x20, 4, true, true, "U1ACR", 0x00},
        {1, 0x24, 4, false, false, "", 0},
        {1, 0x28, 4, true, true, "U1FDR", 0x10},
        {1, 0x30, 4, true, true, "U1TER", 0x80},
        {1, 0x4C, 4, true, true, "U1RS485CTRL", 0x00},
        {1, 0x54, 4, true, true, "U1RS485DLY", 0x00},
        {1, 0x2C, 4, false, false, "", 0},
        {1, 0x15, 1, false, false, "", 0},
        {1, 0x14, 3, false, false, "U1LSR", 0},
        {0, 0x10, 4, false, false, "", 0},
        {0, 0x18, 4, false, false, "", 0},
        {0, 0x24, 4, true, true, "U0ICR", 0x00},
        {0, 0x4C, 4, false, false, "", 0},
        {0, 0x14, 4, true, false, "U0LSR", 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "UART" << c.index << " 0x" << std::hex << c.offset
                                        << " size " << c.size);
        Bench b(c.index);
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(b.uart.read(c.offset, c.size, v), c.readable);
        if (c.readable) {
            EXPECT_EQ(v, c.reset);
        }
        EXPECT_EQ(b.uart.write(c.offset, c.size, 0), c.writable);
        EXPECT_EQ(b.uart.register_name(c.offset), c.name);
    }

    Bench b(1);
    EXPECT_EQ(b.uart.access_name(0x00, true), "U1THR");
    EXPECT_EQ(b.uart.access_name(0x08, false), "U1IIR");
    b.wr(Uart::kLCR, 0x80);
    EXPECT_EQ(b.uart.register_name(0x00), "U1DLL");
    EXPECT_EQ(b.uart.register_name(0x04), "U1DLM");
    EXPECT_EQ(b.rd(Uart::kDLL), 0x01u) << "DLL resets to 1";

    // A byte write is cut to its width; reset brings back the power-on values.
    b.wr(Uart::kLCR, 0x03);
    EXPECT_TRUE(b.uart.write(Uart::kSCR, 1, 0x1A5));
    EXPECT_EQ(b.rd(Uart::kSCR), 0xA5u);
    b.uart.reset();
    EXPECT_EQ(b.rd(Uart::kSCR), 0x00u);
    EXPECT_EQ(b.rd(Uart::kLCR), 0x00u);
    EXPECT_EQ(b.uart.baud(), 0.0);

    EXPECT_THROW(sim::Uart(2, b.scheduler, b.lines, b.clocks, b.pins), std::invalid_argument);
}

}  // namespace
}  // namespace uart_test
