// The board around the GPIO pins and the converter inputs, driven as the firmware drives the
// chip: whole-word writes to FIOnDIR, single-bit writes to FIOnSET / FIOnCLR.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board_io.h"
#include "sim/chip/adc.h"
#include "sim/chip/gpio.h"
#include "support/fakes.h"

namespace sim {
namespace {

class BoardIoTest : public ::testing::Test {
protected:
    void wr(unsigned port, std::uint32_t reg, std::uint32_t value) {
        ASSERT_TRUE(gpio.write(Gpio::offset(port, reg), 4, value));
    }
    bool pin(unsigned port, unsigned bit) {
        std::uint32_t v = 0;
        EXPECT_TRUE(gpio.read(Gpio::offset(port, Gpio::kFIOPIN), 4, v));
        return (v >> bit) & 1u;
    }
    void advance_to(Time t) { scheduler.advance_to(t); }

    // The board set-up of the firmware: directions, then every output off, pulse line high.
    void board_init() {
        wr(2, Gpio::kFIODIR, 0x78);
        wr(2, Gpio::kFIOCLR, 0x78);
        wr(0, Gpio::kFIODIR, 0x3C0);
        wr(0, Gpio::kFIOSET, 0x1C0);
        wr(0, Gpio::kFIOCLR, 0x200);
        wr(4, Gpio::kFIODIR, 1u << 28);
        wr(4, Gpio::kFIOSET, 1u << 28);
        wr(1, Gpio::kFIODIR, 0x100);
        wr(1, Gpio::kFIOSET, 0x100);
    }

    // One conversion of `channel` through the converter's registers; the 12-bit result.
    std::uint32_t convert(unsigned channel) {
        EXPECT_TRUE(adc.write(Adc::kAD0CR, 4, 0x01200400u | (1u << channel)));
        scheduler.advance_to(scheduler.now() + microseconds(13));
        std::uint32_t v = 0;
        EXPECT_TRUE(adc.read(Adc::kAD0DR0 + 4 * channel, 4, v));
        EXPECT_NE(v & Adc::kDone, 0u);
        return (v >> 4) & 0xFFFu;
    }

    Scheduler scheduler;
    testing_support::FakeRouting routing;
    testing_support::FakeClocks clocks;
    testing_support::RecordingLines lines{scheduler};
    Gpio gpio{routing};
    Adc adc{scheduler, lines, clocks, routing};
    BoardIo board{scheduler, gpio, adc, routing};
};

TEST_F(BoardIoTest, KeysPullTheirPinLow) {
    const unsigned bits[] = {14, 10, 9};
    for (unsigned key = 1; key <= 3; ++key) {
        SCOPED_TRACE(key);
        const unsigned bit = bits[key - 1];
        EXPECT_TRUE(pin(1, bit));
        board.press(key);
        EXPECT_TRUE(board.pressed(key));
        EXPECT_FALSE(pin(1, bit));
        for (unsigned other : bits) {
            if (other != bit) {
                EXPECT_TRUE(pin(1, other));
            }
        }
        board.release(key);
        EXPECT_FALSE(board.pressed(key));
        EXPECT_TRUE(pin(1, bit));
    }
    // Released, a key pin shows the chip's pull, not a level of the board's own.
    routing.modes[1][14] = 3;
    EXPECT_FALSE(pin(1, 14));
    EXPECT_THROW(board.press(4), std::out_of_range);
    EXPECT_THROW(board.press(0), std::out_of_range);
}

TEST_F(BoardIoTest, BouncingKeySettlesAfterItsBounces) {
    const Time t0 = milliseconds(2);
    advance_to(t0);
    board.press(2, {3, milliseconds(1)});
    // Closed at once, then open/closed each millisecond, closed for good from 6 ms on.
    struct Sample {
        Time at;
        bool closed;
    };
    const Sample samples[] = {
        {0, true},
        {microseconds(999), true},
        {milliseconds(1), false},
        {microseconds(1500), false},
        {milliseconds(2), true},
        {microseconds(3500), false},
        {microseconds(4500), true},
        {microseconds(5500), false},
        {milliseconds(6), true},
        {milliseconds(50), true},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.at);
        advance_to(t0 + s.at);
        EXPECT_EQ(board.pressed(2), s.closed);
        EXPECT_EQ(pin(1, 10), !s.closed);
    }
    // A release in the middle of a press's bounce drops the rest of it.
    board.press(1, {2, microseconds(100)});
    advance_to(scheduler.now() + microseconds(150));
    EXPECT_FALSE(board.pressed(1));
    board.release(1);
    advance_to(scheduler.now() + milliseconds(1));
    EXPECT_FALSE(board.pressed(1));
    EXPECT_TRUE(pin(1, 14));
    // A machine reset drops pending wake-ups: the key comes to rest at once.
    board.press(3, {5, milliseconds(1)});
    advance_to(scheduler.now() + microseconds(1500));
    EXPECT_FALSE(board.pressed(3));
    scheduler.reset();
    gpio.reset();
    board.reset();
    EXPECT_TRUE(board.pressed(3));
    EXPECT_FALSE(pin(1, 9));
}

TEST_F(BoardIoTest, LedsLightLowRelaysEnergiseHigh) {
    // Before set-up every pin is an input: nothing is on, whatever the pins read.
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.led(n));
        EXPECT_FALSE(board.relay(n));
    }
    board_init();
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.led(n)) << n;
        EXPECT_FALSE(board.relay(n)) << n;
    }
    // Directions come before levels, so LED1-LED4 are lit for the moment between the two.
    std::string log;
    for (const BoardIo::Change& c : board.changes()) log += c.name() + (c.on ? "+ " : "- ");
    EXPECT_EQ(log, "LED1+ LED2+ LED3+ LED1- LED2- LED3- LED4+ LED4- ");
    board.clear_changes();
    struct Case {
        unsigned port;
        std::uint32_t reg;
        std::uint32_t bit;
        const char* name;
        bool on;
    };
    const Case cases[] = {
        {0, Gpio::kFIOCLR, 1u << 8, "LED1", true},  {0, Gpio::kFIOCLR, 1u << 7, "LED2", true},
        {0, Gpio::kFIOCLR, 1u << 6, "LED3", true},  {4, Gpio::kFIOCLR, 1u << 28, "LED4", true},
        {2, Gpio::kFIOSET, 1u << 6, "JDQ1", true},  {2, Gpio::kFIOSET, 1u << 5, "JDQ2", true},
        {2, Gpio::kFIOSET, 1u << 4, "JDQ3", true},  {2, Gpio::kFIOSET, 1u << 3, "JDQ4", true},
        {0, Gpio::kFIOSET, 1u << 8, "LED1", false}, {2, Gpio::kFIOCLR, 1u << 3, "JDQ4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        advance_to(scheduler.now() + milliseconds(1));
        const std::size_t before = board.changes().size();
        wr(c.port, c.reg, c.bit);
        ASSERT_EQ(board.changes().size(), before + 1);
        const BoardIo::Change& change = board.changes().back();
        EXPECT_EQ(change.name(), c.name);
        EXPECT_EQ(change.on, c.on);
        EXPECT_EQ(change.time, scheduler.now());
        const unsigned n = static_cast<unsigned>(c.name[3] - '0');
        EXPECT_EQ(std::string(c.name).starts_with("LED") ? board.led(n) : board.relay(n), c.on);
    }
    // A lit LED pin turned into an input goes dark; the log says so.
    wr(0, Gpio::kFIODIR, 0x300);  // P0.6, P0.7 inputs
    EXPECT_FALSE(board.led(2));
    EXPECT_FALSE(board.led(3));
    EXPECT_EQ(board.changes().back().name(), "LED3");
    EXPECT_FALSE(board.changes().back().on);
    EXPECT_FALSE(board.p0_9());
    EXPECT_THROW((void)board.led(5), std::out_of_range);
}

TEST_F(BoardIoTest, PulsesCountOnePerHighLowPass) {
    board_init();
    EXPECT_EQ(board.pulses(), 0u);
    EXPECT_FALSE(board.last_pulse_time().has_value());
    // The firmware's delay loop: per pass 20 writes to FIO1SET, then 20 to FIO1CLR.
    Time last_clear = 0;
    for (int pass = 0; pass < 5; ++pass) {
        for (int n = 0; n < 20; ++n) {
            advance_to(scheduler.now() + nanoseconds(30));
            wr(1, Gpio::kFIOSET, 0x100);
        }
        for (int n = 0; n < 20; ++n) {
            advance_to(scheduler.now() + nanoseconds(30));
            if (n == 0) last_clear = scheduler.now();
            wr(1, Gpio::kFIOCLR, 0x100);
        }
    }
    EXPECT_EQ(board.pulses(), 5u);
    EXPECT_EQ(board.last_pulse_time(), last_clear);
    // A high line that stops being an output is no pulse, nor is a low output set high.
    wr(1, Gpio::kFIOSET, 0x100);
    wr(1, Gpio::kFIODIR, 0);
    wr(1, Gpio::kFIOCLR, 0x100);
    wr(1, Gpio::kFIODIR, 0x100);
    wr(1, Gpio::kFIOSET, 0x100);
    EXPECT_EQ(board.pulses(), 5u);
}

TEST_F(BoardIoTest, AnalogInputsReachTheConverterOnlyWhenRouted) {
    struct Case {
        unsigned channel;
        unsigned port;
        unsigned pin;
        unsigned function;
    };
    const Case cases[] = {{2, 0, 25, 1}, {3, 0, 26, 1}, {4, 1, 30, 3}, {5, 1, 31, 3}};
    board.set_voltage(2, 1.0);
    board.set_voltage(3, 2.0);
    board.set_voltage(5, 3.3);
    board.pt1000().set_temperature(0.0);  // 1000 Ω: 0.3 V
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        const double volts = c.channel == 4 ? 0.3 : board.voltage(c.channel);
        // Unrouted, the input does not reach the converter, and the converter refuses to start.
        EXPECT_FALSE(board.routed(c.channel));
        EXPECT_EQ(adc.input(c.channel), 0.0);
        EXPECT_FALSE(adc.write(Adc::kAD0CR, 4, 0x01200400u | (1u << c.channel)));
        routing.functions[c.port][c.pin] = c.function ^ 2;  // another function of the pin
        EXPECT_FALSE(board.routed(c.channel));
        EXPECT_EQ(adc.input(c.channel), 0.0);
        routing.functions[c.port][c.pin] = c.function;
        EXPECT_TRUE(board.routed(c.channel));
        EXPECT_EQ(convert(c.channel), Adc::code_for(volts));
    }
    EXPECT_EQ(convert(4), 372u);
    board.pt1000().set_fault(Pt1000::Fault::open);
    EXPECT_EQ(convert(4), 4095u);
    board.pt1000().set_fault(Pt1000::Fault::shorted);
    EXPECT_EQ(convert(4), 0u);
    EXPECT_THROW(board.set_voltage(4, 1.0), std::invalid_argument);
    EXPECT_THROW(board.set_voltage(6, 1.0), std::out_of_range);
}

}  // namespace
}  // namespace sim
