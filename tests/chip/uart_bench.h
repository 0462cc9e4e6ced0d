// A UART on the bench: the model with a scheduler, clocks at 25 MHz, a recording interrupt
// input, the real pin connect block, a recording far end and a record of both lines. No CPU.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sim/chip/pin_connect.h"
#include "sim/chip/line_record.h"
#include "sim/chip/uart.h"
#include "support/fakes.h"
#include "support/registers.h"

namespace uart_test {

using sim::Time;

// One character of 8N1 at 25 MHz, DLL 13, FDR 0xF1: 10 x 16 x 13 x (16 / 15) / 25 MHz.
inline constexpr Time kChar = 88'746'666;
// One bit of it (the stop bit).
inline constexpr Time kBit = 8'874'666;

using FakeClocks = testing_support::FakeClocks;
using RecordingLines = testing_support::RecordingLines;
using RecordingPeer = testing_support::RecordingPeer;

struct Bench {
    explicit Bench(unsigned index) : uart(index, scheduler, lines, clocks, pins) {
        scheduler.add(uart);
        uart.attach(&peer);
        if (index == 0) pin_write(sim::PinConnect::kPINSEL0, 0x50);  // P0.2 TXD0, P0.3 RXD0
        else pin_write(sim::PinConnect::kPINSEL0 + 4 * 4, 0x0A);     // P2.0 TXD1, P2.1 RXD1
    }

    void pin_write(std::uint32_t offset, std::uint32_t value) {
        EXPECT_TRUE(pins.write(offset, 4, value));
    }
    std::uint32_t rd(std::uint32_t offset) { return testing_support::read_register(uart, offset); }
    void wr(std::uint32_t offset, std::uint32_t value) { testing_support::write_register(uart, offset, value); }

    // The divisor latch, FDR and LCR as a driver sets them: DLAB on, divisor, DLAB off.
    void program(std::uint32_t dll = 13, std::uint32_t dlm = 0, std::uint32_t fdr = 0xF1,
                 std::uint32_t lcr = 0x03) {
        wr(sim::Uart::kLCR, 0x80 | lcr);
        wr(sim::Uart::kDLM, dlm);
        wr(sim::Uart::kDLL, dll);
        wr(sim::Uart::kFDR, fdr);
        wr(sim::Uart::kLCR, lcr);
    }
    void init(std::uint32_t fcr = 0x07, std::uint32_t ier = 0x01) {
        program();
        wr(sim::Uart::kFCR, fcr);
        wr(sim::Uart::kIER, ier);
    }

    void run_to(Time t) { scheduler.advance_to(t); }
    Time now() const { return scheduler.now(); }
    bool irq() const { return lines.high(uart.irq()); }
    std::uint32_t lsr() { return rd(sim::Uart::kLSR); }
    std::uint32_t iir() { return rd(sim::Uart::kIIR); }

    sim::Scheduler scheduler;
    FakeClocks clocks;
    RecordingLines lines{scheduler};
    sim::PinConnect pins;
    sim::Uart uart;
    RecordingPeer peer;
    sim::LineRecord record{uart};
};

}  // namespace uart_test
