// The ADC scan on the real image: the eight phases on the I/O page, the first entry after
// reset, leaving the page mid-scan, the PT1000 window and its bound.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "sim/chip/adc.h"
#include "support/booted_board.h"

namespace {

using sim::Adc;
using sim::microseconds;
using sim::milliseconds;
using testing_support::BootedBoard;

constexpr std::uint32_t kAd0cr = Adc::kBase + Adc::kAD0CR;

// The ten-bit sample the firmware keeps of a converter input at `volts`.
unsigned sample(double volts) { return Adc::code_for(volts) >> 2; }

class Scan : public BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        board.io().set_voltage(2, 1.0);  // AD0
        board.io().set_voltage(5, 2.0);  // AD1
        board.io().set_voltage(3, 3.0);  // AD3
        board.io().pt1000().set_temperature(0.0);  // AD2: 1000 ohm, 0.3 V
    }
    // Runs to the measurement processing of the pass that handles the next tick, where the
    // step's sample flag is still set.
    bool next_tick() { return reach("TICK_work") && reach("AD_process"); }
    std::uint32_t adcr() { return m().read32(kAd0cr); }
    std::array<std::uint32_t, 4> sums() { return {global("AD0"), global("AD1"), global("AD2"), global("AD3")}; }
};

TEST_F(Scan, FirstEntryRunsThePhasesInOrder) {
    struct Phase {
        unsigned rtc128;  // after the step
        std::uint32_t adcr;
        int sum;          // index of the sum that grows, -1 none
        unsigned add;
    };
    const Phase phases[] = {
        {1, 0x00200404, -1, 0},
        {2, 0x01200404, 0, sample(1.0)},
        {3, 0x00200420, -1, 0},
        {4, 0x01200420, 1, sample(2.0)},
        {5, 0x00200410, -1, 0},
        {6, 0x01200410, 2, sample(0.3)},
        {7, 0x00200408, -1, 0},
        {0, 0x01200408, 3, sample(3.0)},
        {1, 0x00200404, -1, 0},
    };
    const char* flags[] = {"AD0OK", "AD1OK", "AD2OK", "AD3OK"};
    ASSERT_EQ(global("RTC128"), 0u);
    ASSERT_EQ(adcr(), 0x00200404u) << "Init_ADC selected AD0.2";
    board.display().press(0x00, 0x04);  // the I/O page: the timer starts
    unsigned tick = 0;
    for (const Phase& p : phases) {
        SCOPED_TRACE("handled tick " + std::to_string(++tick));
        const auto before = sums();
        const auto conversions = board.adc().conversions();
        ASSERT_TRUE(next_tick());
        EXPECT_EQ(global("RTC128"), p.rtc128);
        EXPECT_EQ(adcr(), p.adcr);
        EXPECT_EQ(board.adc().conversions() - conversions, p.sum < 0 ? 0u : 1u);
        const auto after = sums();
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(after[s] - before[s], s == p.sum ? p.add : 0u) << "AD" << s;
            EXPECT_EQ(global(flags[s]), s == p.sum ? 1u : 0u) << flags[s];
        }
        // The flag that the step sets is handled in the same pass.
        if (p.sum >= 0) {
            ASSERT_TRUE(reach("delay"));
            EXPECT_EQ(global(flags[p.sum]), 0u);
        }
    }
}

// Leaving the page mid-scan: with the timer running the step of the phase where the scan stood
// runs on every tick, but its input's sum takes one sample, the one its flag stands for, and no
// other until the I/O page has counted it. Back on the page the scan goes on with the next phase
// and the waiting sample is counted.
TEST_F(Scan, LeavingThePageMidScanTakesOneSampleUntilItIsCounted) {
    touch(0x00, 0x04);
    // On to the tick that leaves RTC128 at 4 (AD0.5 converted and counted in that pass).
    for (int n = 0; n < 16 && !(global("RTC128") == 4); ++n) ASSERT_TRUE(next_tick());
    ASSERT_EQ(global("RTC128"), 4u);
    ASSERT_TRUE(reach("delay"));
    ASSERT_EQ(global("AD1OK"), 0u);
    const std::uint32_t counted = global("ADTIME1");
    set_global("WINFLG", 1);  // the text pad; the timer keeps running
    const auto before = sums();
    const auto conversions = board.adc().conversions();
    constexpr unsigned N = 6;
    for (unsigned n = 0; n < N; ++n) ASSERT_TRUE(reach("TICK_work"));
    ASSERT_TRUE(reach("delay"));
    const auto after = sums();
    EXPECT_EQ(after[1] - before[1], sample(2.0)) << "one sample for the one flag, not one per tick";
    EXPECT_EQ(board.adc().conversions() - conversions, 1u) << "no conversion while a sample waits";
    EXPECT_EQ(global("AD1OK"), 1u);
    EXPECT_EQ(global("ADTIME1"), counted) << "nothing counts off the I/O page";
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(global("RTC128"), 4u);

    set_global("WINFLG", 4);  // back: the scan goes on with phase 5
    ASSERT_TRUE(next_tick());
    EXPECT_EQ(global("RTC128"), 5u);
    EXPECT_EQ(adcr(), 0x00200410u);
    ASSERT_TRUE(reach("delay"));
    EXPECT_EQ(global("AD1OK"), 0u);
    EXPECT_EQ(global("ADTIME1"), counted + 1) << "the waiting sample counts once";
    EXPECT_EQ(global("AD1"), after[1]);
}

TEST_F(Scan, PhaseSixTakesOnlySamplesFrom50To200) {
    struct Case {
        unsigned first;        // the first sample phase 6 converts
        unsigned conversions;  // what phase 6 converts in all
        unsigned added;
    };
    const Case cases[] = {{49, 2, 120}, {50, 1, 50}, {200, 1, 200}, {201, 2, 120}};
    touch(0x00, 0x04);
    for (const Case& c : cases) {
        SCOPED_TRACE("first sample " + std::to_string(c.first));
        for (int n = 0; n < 16 && global("RTC128") != 5; ++n) ASSERT_TRUE(next_tick());
        ASSERT_EQ(global("RTC128"), 5u);
        // The first conversion gives the case's sample, every later one 120. A code of
        // 4 × sample + 1 keeps clear of the rounding edges.
        unsigned converted = 0;
        board.adc().set_source(4, [&] {
            const unsigned code = 4 * (converted++ == 0 ? c.first : 120) + 1;
            return code * 3.3 / 4095.0;
        });
        const auto before = sums();
        ASSERT_TRUE(next_tick());
        EXPECT_EQ(global("RTC128"), 6u);
        EXPECT_EQ(converted, c.conversions);
        EXPECT_EQ(sums()[2] - before[2], c.added);
        EXPECT_EQ(global("AD2OK"), 1u);
        board.adc().set_source(4, nullptr);
    }
}

// Phase 6 converts at most eight times: a sample in the window at the eighth conversion is still
// taken, and with none in eight the step gives up, adds nothing and the scan goes on.
TEST_F(Scan, PhaseSixGivesUpAfterEightConversions) {
    struct Case {
        unsigned in_window_from;  // the first conversion that gives a sample in the window
        unsigned conversions;
        unsigned added;
        unsigned flag;
    };
    const Case cases[] = {{7, 7, 120, 1}, {8, 8, 120, 1}, {9, 8, 0, 0}, {1000, 8, 0, 0}};
    touch(0x00, 0x04);
    for (const Case& c : cases) {
        SCOPED_TRACE("in the window from conversion " + std::to_string(c.in_window_from));
        for (int n = 0; n < 16 && global("RTC128") != 5; ++n) ASSERT_TRUE(next_tick());
        ASSERT_EQ(global("RTC128"), 5u);
        set_global("AD2OK", 0);
        // Before it the samples alternate below and above the window (49 and 201).
        unsigned converted = 0;
        board.adc().set_source(4, [&] {
            ++converted;
            const unsigned s = converted >= c.in_window_from ? 120 : converted % 2 ? 49 : 201;
            return (4 * s + 1) * 3.3 / 4095.0;
        });
        const auto before = sums();
        const auto conversions = board.adc().conversions();
        ASSERT_TRUE(next_tick());
        EXPECT_EQ(global("RTC128"), 6u);
        EXPECT_EQ(converted, c.conversions);
        EXPECT_EQ(board.adc().conversions() - conversions, c.conversions);
        EXPECT_EQ(sums()[2] - before[2], c.added);
        EXPECT_EQ(global("AD2OK"), c.flag);
        ASSERT_TRUE(next_tick());
        EXPECT_EQ(global("RTC128"), 7u) << "the scan goes on";
        board.adc().set_source(4, nullptr);
    }
}

TEST_F(Scan, BrokenSensorAddsNothingAndTheLoopGoesOn) {
    for (auto fault : {sim::Pt1000::Fault::open, sim::Pt1000::Fault::shorted}) {
        SCOPED_TRACE(fault == sim::Pt1000::Fault::open ? "open" : "shorted");
        board.reset();
        ASSERT_TRUE(reach("Init_Timer0", milliseconds(200)));
        board.io().pt1000().set_fault(fault);
        touch(0x00, 0x04);
        for (int n = 0; n < 16 && global("RTC128") != 5; ++n) ASSERT_TRUE(next_tick());
        const auto before = sums();
        const auto conversions = board.adc().conversions();
        ASSERT_TRUE(next_tick());  // phase 6 returns
        EXPECT_EQ(global("RTC128"), 6u);
        EXPECT_GT(board.adc().conversions() - conversions, 1u) << "converted again";
        EXPECT_EQ(sums()[2], before[2]);
        EXPECT_EQ(global("AD2OK"), 0u);
        // The scan, the pulses and the reports go on.
        ASSERT_TRUE(next_tick());
        ASSERT_TRUE(next_tick());
        EXPECT_EQ(global("RTC128"), 0u);
        EXPECT_EQ(sums()[3] - before[3], sample(3.0));
        const auto p = pulses();
        touch(0x22, 0x02);  // LED1 on the page
        EXPECT_TRUE(board.io().led(1));
        EXPECT_GT(pulses(), p + 100);
    }
}

}  // namespace
