// The converter driven through its registers in virtual time, with a 25 MHz peripheral clock.
#include "support/registers.h"
#include <gtest/gtest.h>

#include <cstdint>

#include "support/fakes.h"
#include "sim/chip/adc.h"

namespace sim {
namespace {

constexpr unsigned kIrq = 22;
constexpr std::uint32_t kSelect2 = 0x00200404;  // AD0.2, CLKDIV 4, PDN
constexpr std::uint32_t kStartNow = 0x01000000;
constexpr Time kConversion = microseconds(13);  // 65 clocks at 5 MHz

std::uint32_t result(std::uint32_t reg) { return (reg >> 4) & 0xFFFu; }

// Each channel's pin and the PINSEL function that routes it to the converter.
struct AnalogPin {
    unsigned channel, port, pin, function;
};
constexpr AnalogPin kPins[] = {{0, 0, 23, 1}, {1, 0, 24, 1}, {2, 0, 25, 1}, {3, 0, 26, 1},
                               {4, 1, 30, 3}, {5, 1, 31, 3}, {6, 0, 3, 2},  {7, 0, 2, 2}};

class AdcTest : public ::testing::Test {
protected:
    // Every channel's pin routed to the converter unless a test takes it away.
    AdcTest() {
        scheduler.add(adc);
        for (const AnalogPin& p : kPins) routing.functions[p.port][p.pin] = p.function;
    }

    std::uint32_t rd(std::uint32_t offset) { return testing_support::read_register(adc, offset); }
    void wr(std::uint32_t offset, std::uint32_t value) { testing_support::write_register(adc, offset, value); }
    void advance(Time dt) { scheduler.advance_to(scheduler.now() + dt); }
    static std::uint32_t dr(unsigned n) { return Adc::kAD0DR0 + 4 * n; }
    // The firmware's convert action on the selected channel: AD0CR |= START 001.
    void convert(std::uint32_t cr = kSelect2) {
        wr(Adc::kAD0CR, cr);
        wr(Adc::kAD0CR, rd(Adc::kAD0CR) | kStartNow);
    }
    bool done(unsigned n) { return (rd(Adc::kAD0STAT) >> n) & 1u; }  // AD0STAT reads freely

    Scheduler scheduler;
    testing_support::FakeClocks clocks;
    testing_support::RecordingLines lines{scheduler};
    testing_support::FakeRouting routing;
    Adc adc{scheduler, lines, clocks, routing};
};

TEST_F(AdcTest, ConversionTimeFollowsClkdiv) {
    struct Case {
        std::uint32_t clkdiv;
        Time duration;
    };
    const Case cases[] = {{4, kConversion}, {0, nanoseconds(2600)}, {9, microseconds(26)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clkdiv);
        convert(0x00200004 | (c.clkdiv << 8));
        EXPECT_EQ(rd(Adc::kAD0CR) >> 24, 1u);  // START reads back as written
        EXPECT_TRUE(adc.converting());
        advance(c.duration - 1);
        EXPECT_FALSE(done(2));
        advance(1);
        EXPECT_TRUE(done(2));
        EXPECT_FALSE(adc.converting());
        (void)rd(dr(2));
    }
}

TEST_F(AdcTest, ResultForKnownVoltages) {
    struct Case {
        double volts;
        std::uint32_t code;
    };
    const Case cases[] = {{0.0, 0},    {3.3, 4095},  {1.65, 2048}, {0.3, 372},
                          {-0.5, 0},   {5.0, 4095},  {0.000402, 0}, {0.000403, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        adc.set_input(3, c.volts);
        convert(0x00200408);
        advance(kConversion);
        const std::uint32_t gdr = rd(Adc::kAD0GDR);
        EXPECT_EQ(result(gdr), c.code);
        EXPECT_EQ((gdr >> 24) & 7u, 3u);  // CHN
        EXPECT_EQ(result(rd(dr(3))), c.code);
    }
}

TEST_F(AdcTest, SampleIsTakenWhenTheConversionEnds) {
    adc.set_input(2, 1.0);
    convert();
    advance(kConversion / 2);
    adc.set_input(2, 2.0);
    advance(kConversion / 2);
    EXPECT_EQ(result(rd(dr(2))), Adc::code_for(2.0));
    // A source is asked at the end, each conversion.
    int asked = 0;
    adc.set_source(2, [&asked] { return ++asked * 0.5; });
    convert();
    advance(kConversion);
    convert();
    advance(kConversion);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(result(rd(dr(2))), Adc::code_for(1.0));
}

TEST_F(AdcTest, ReadingClearsDoneAndOverrun) {
    wr(Adc::kAD0INTEN, 0x3C);
    convert();
    advance(kConversion);
    std::uint32_t first = rd(dr(2));
    EXPECT_NE(first & Adc::kDone, 0u);
    EXPECT_EQ(first & Adc::kOverrun, 0u);
    EXPECT_EQ(rd(dr(2)) & Adc::kDone, 0u);  // cleared by the read
    EXPECT_EQ(rd(Adc::kAD0GDR) & Adc::kDone, 0u);  // same conversion: cleared there too

    // Two results without a read between them: the second shows OVERRUN in both registers.
    convert();
    advance(kConversion);
    convert();
    advance(kConversion);
    EXPECT_EQ(rd(Adc::kAD0STAT) & 0x0404u, 0x0404u);  // DONE2 and OVERRUN2
    const std::uint32_t second = rd(dr(2));
    EXPECT_EQ(second & (Adc::kDone | Adc::kOverrun), Adc::kDone | Adc::kOverrun);
    EXPECT_EQ(rd(dr(2)) & (Adc::kDone | Adc::kOverrun), 0u);

    // Reading AD0GDR clears only its own flags.
    convert();
    advance(kConversion);
    EXPECT_NE(rd(Adc::kAD0GDR) & Adc::kDone, 0u);
    EXPECT_EQ(rd(Adc::kAD0GDR) & Adc::kDone, 0u);
    EXPECT_TRUE(done(2));
    // Writing AD0CR clears the global DONE.
    convert();
    advance(kConversion);
    wr(Adc::kAD0CR, kSelect2);
    EXPECT_EQ(rd(Adc::kAD0GDR) & Adc::kDone, 0u);
    EXPECT_TRUE(done(2));
}

TEST_F(AdcTest, APeekLeavesDoneOverrunAndTheInterrupt) {
    wr(Adc::kAD0INTEN, 0x104);  // channel 2's interrupt
    convert();
    advance(kConversion);
    convert();
    advance(kConversion);  // DONE and OVERRUN
    ASSERT_TRUE(lines.high(Adc::kIrq));
    struct Case {
        std::uint32_t offset, flags;
    };
    const Case cases[] = {{dr(2), Adc::kDone | Adc::kOverrun}, {Adc::kAD0GDR, Adc::kDone}};
    for (const Case& c : cases) {
        std::uint32_t a = 0, b = 0;
        ASSERT_TRUE(adc.peek(c.offset, 4, a));
        ASSERT_TRUE(adc.peek(c.offset, 4, b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a & (Adc::kDone | Adc::kOverrun), c.flags) << c.offset;
    }
    EXPECT_TRUE(lines.high(Adc::kIrq));
    const std::uint32_t read = rd(dr(2));  // the program's read clears them
    EXPECT_EQ(read & (Adc::kDone | Adc::kOverrun), Adc::kDone | Adc::kOverrun);
    EXPECT_EQ(rd(dr(2)) & Adc::kDone, 0u);
    EXPECT_FALSE(lines.high(Adc::kIrq));
}

TEST_F(AdcTest, InterruptLineFollowsInten) {
    struct Case {
        const char* what;
        std::uint32_t inten;
        bool line;
        std::uint32_t clear_by;  // the read that drops it
    };
    const Case cases[] = {
        {"the firmware's channels 2..5", 0x3C, true, Adc::kAD0DR0 + 8},
        {"reset value: global DONE only", 0x100, true, Adc::kAD0GDR},
        {"global DONE, cleared by the channel read of the same conversion", 0x100, true, Adc::kAD0DR0 + 8},
        {"another channel only", 0x08, false, 0},
        {"nothing enabled", 0x00, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adc.reset();
        EXPECT_FALSE(lines.high(kIrq));
        wr(Adc::kAD0INTEN, c.inten);
        convert();
        advance(kConversion - 1);
        EXPECT_FALSE(lines.high(kIrq));
        advance(1);
        EXPECT_EQ(lines.high(kIrq), c.line);
        EXPECT_EQ((rd(Adc::kAD0STAT) >> 16) & 1u, c.line ? 1u : 0u);  // ADINT
        if (c.line) {
            (void)rd(c.clear_by);
            EXPECT_FALSE(lines.high(kIrq));
        }
    }
    // Enabling a channel whose DONE is already set raises the line at once.
    adc.reset();
    wr(Adc::kAD0INTEN, 0);
    convert();
    advance(kConversion);
    EXPECT_FALSE(lines.high(kIrq));
    wr(Adc::kAD0INTEN, 0x04);
    EXPECT_TRUE(lines.high(kIrq));
}

TEST_F(AdcTest, PowerDownAndRestarts) {
    // PDN = 0: a start does nothing.
    wr(Adc::kAD0CR, 0x00000404 | kStartNow);
    EXPECT_FALSE(adc.converting());
    advance(milliseconds(1));
    EXPECT_EQ(adc.conversions(), 0u);
    // Clearing PDN abandons a conversion in progress.
    convert();
    advance(kConversion / 2);
    wr(Adc::kAD0CR, 0x00000404);
    advance(kConversion);
    EXPECT_EQ(adc.conversions(), 0u);
    EXPECT_FALSE(done(2));
    // A new start while converting starts over; the lowest selected channel is converted.
    convert(0x00200430);  // AD0.4 and AD0.5
    advance(kConversion / 2);
    wr(Adc::kAD0CR, rd(Adc::kAD0CR) | kStartNow);
    advance(kConversion / 2);
    EXPECT_FALSE(done(4));
    advance(kConversion / 2);
    EXPECT_TRUE(done(4));
    EXPECT_FALSE(done(5));
    EXPECT_EQ(adc.conversions(), 1u);
    // Edge starts never come.
    wr(Adc::kAD0CR, kSelect2 | 0x04000000);
    advance(milliseconds(1));
    EXPECT_EQ(adc.conversions(), 1u);
}

TEST_F(AdcTest, BurstConvertsTheSelectedChannelsInTurn) {
    adc.set_input(2, 1.0);
    adc.set_input(5, 2.0);
    wr(Adc::kAD0CR, 0x00210424);  // AD0.2 and AD0.5, BURST, PDN
    advance(kConversion);
    EXPECT_EQ(rd(Adc::kAD0STAT) & 0xFFu, 0x04u);
    advance(kConversion);
    EXPECT_EQ(rd(Adc::kAD0STAT) & 0xFFu, 0x24u);
    EXPECT_EQ(result(rd(dr(5))), Adc::code_for(2.0));
    advance(kConversion);  // AD0.2 again, its result not read: OVERRUN
    EXPECT_EQ(rd(dr(2)) & Adc::kOverrun, Adc::kOverrun);
    // Clearing BURST lets the running conversion (AD0.5) finish, and nothing follows.
    advance(kConversion / 2);
    wr(Adc::kAD0CR, 0x00200424);
    advance(kConversion);
    EXPECT_EQ(adc.conversions(), 4u);
    advance(milliseconds(1));
    EXPECT_EQ(adc.conversions(), 4u);
}

// A start of a channel whose pin carries another function is refused and changes nothing; the
// same start converts once the pin is routed.
TEST_F(AdcTest, ConvertsOnlyInputsWhosePinIsRouted) {
    for (const AnalogPin& p : kPins) {
        SCOPED_TRACE("AD0." + std::to_string(p.channel));
        adc.set_input(p.channel, 1.65);
        const std::uint32_t select = 0x00200400u | (1u << p.channel);
        wr(Adc::kAD0CR, select);
        for (const unsigned other : {0u, p.function ^ 1u, p.function ^ 2u}) {
            routing.functions[p.port][p.pin] = other;
            EXPECT_FALSE(adc.routed(p.channel));
            EXPECT_FALSE(adc.write(Adc::kAD0CR, 4, select | kStartNow)) << "function " << other;
            EXPECT_EQ(rd(Adc::kAD0CR), select) << "the refused write changed AD0CR";
            EXPECT_FALSE(adc.converting());
            // Selecting it without a start is allowed.
            wr(Adc::kAD0CR, select);
        }
        routing.functions[p.port][p.pin] = p.function;
        EXPECT_TRUE(adc.routed(p.channel));
        wr(Adc::kAD0CR, select | kStartNow);
        advance(kConversion);
        EXPECT_EQ(result(rd(dr(p.channel))), Adc::code_for(1.65));
    }
    EXPECT_EQ(adc.conversions(), 8u);
    EXPECT_FALSE(adc.routed(8));

    // A software start converts the lowest selected channel only: that one's pin counts.
    routing.functions[1][31] = 0;  // AD0.5 away
    wr(Adc::kAD0CR, 0x00200430 | kStartNow);
    EXPECT_TRUE(adc.converting());
    advance(kConversion);
    routing.functions[1][30] = 0;  // AD0.4 away too
    EXPECT_FALSE(adc.write(Adc::kAD0CR, 4, 0x00200430 | kStartNow));
}

// A burst needs every selected pin routed; one routed elsewhere while the burst runs stops it
// when its turn comes.
TEST_F(AdcTest, BurstNeedsEverySelectedPinAndStopsAtOneRoutedAway) {
    routing.functions[0][3] = 0;  // AD0.6 on P0.3: GPIO
    EXPECT_FALSE(adc.write(Adc::kAD0CR, 4, 0x00210444));  // AD0.2 and AD0.6, BURST
    EXPECT_FALSE(adc.converting());
    EXPECT_EQ(rd(Adc::kAD0CR), 0u);
    wr(Adc::kAD0CR, 0x00210424);  // AD0.2 and AD0.5
    advance(kConversion);
    EXPECT_EQ(adc.conversions(), 1u);
    routing.functions[1][31] = 0;  // AD0.5 away while AD0.5 converts
    advance(kConversion);
    EXPECT_EQ(adc.conversions(), 2u) << "the conversion in progress finishes";
    advance(kConversion);
    EXPECT_EQ(adc.conversions(), 3u) << "AD0.2 follows";
    advance(milliseconds(1));
    EXPECT_EQ(adc.conversions(), 3u) << "the burst stopped at AD0.5";
    EXPECT_FALSE(adc.converting());
}

TEST_F(AdcTest, BusRules) {
    std::uint32_t v = 0;
    EXPECT_FALSE(adc.read(0x08, 4, v));
    EXPECT_FALSE(adc.read(Adc::kAD0CR, 2, v));
    EXPECT_FALSE(adc.write(Adc::kAD0GDR, 4, 0));
    EXPECT_FALSE(adc.write(Adc::kAD0DR0, 4, 0));
    EXPECT_FALSE(adc.write(Adc::kAD0STAT, 4, 0));
    EXPECT_EQ(rd(Adc::kAD0INTEN), 0x100u);
    EXPECT_EQ(rd(Adc::kADTRM), 0xF00u);
    EXPECT_EQ(adc.register_name(Adc::kAD0DR0 + 20), "AD0DR5");
    EXPECT_THROW(adc.set_input(8, 1.0), std::out_of_range);
}

}  // namespace
}  // namespace sim
