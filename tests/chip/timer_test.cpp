// Timer0 driven through its registers in virtual time, with a 25 MHz peripheral clock.
#include "support/registers.h"
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/fakes.h"
#include "sim/chip/timer.h"

namespace sim {
namespace {

constexpr Time kPclk = nanoseconds(40);  // one cycle at 25 MHz
constexpr unsigned kIrq = 1;

class TimerTest : public ::testing::Test {
protected:
    TimerTest() { scheduler.add(timer); }

    std::uint32_t rd(std::uint32_t offset) { return testing_support::read_register(timer, offset); }
    void wr(std::uint32_t offset, std::uint32_t value) { testing_support::write_register(timer, offset, value); }
    void advance(Time dt) { scheduler.advance_to(scheduler.now() + dt); }

    // Runs to `until`, acting as the interrupt handler (IR = 1) each time the line is up after
    // a wake-up; returns the times of the interrupts and counts the wake-ups.
    std::vector<Time> run_handling(Time until) {
        std::vector<Time> ticks;
        while (scheduler.next() <= until) {
            scheduler.advance_to(scheduler.next());
            ++wakeups;
            if (lines.high(kIrq)) {
                ticks.push_back(scheduler.now());
                wr(Timer::kIR, 1);
            }
        }
        scheduler.advance_to(until);
        return ticks;
    }

    // The firmware's set-up: MR0 = 12499, interrupt and reset on MR0, then start.
    void start_tick() {
        wr(Timer::kMR0, 12499);
        wr(Timer::kMCR, 3);
        wr(Timer::kTCR, 1);
    }

    Scheduler scheduler;
    testing_support::FakeClocks clocks;
    testing_support::RecordingLines lines{scheduler};
    Timer timer{scheduler, lines, clocks};
    int wakeups = 0;
};

TEST_F(TimerTest, MatchEvery12500CyclesWithOneWakeupEach) {
    advance(microseconds(3));
    const Time start = scheduler.now();
    start_tick();
    const std::vector<Time> ticks = run_handling(start + milliseconds(10));
    ASSERT_EQ(ticks.size(), 20u);
    EXPECT_EQ(ticks[0], start + 12499 * kPclk);  // TC reaches 12499 after 12499 cycles
    for (std::size_t n = 1; n < ticks.size(); ++n) EXPECT_EQ(ticks[n] - ticks[n - 1], microseconds(500));
    EXPECT_EQ(wakeups, 20);  // lazy: woken at the matches only
    // The 20th match came at cycle 249999 and TC went to 0 at 250000, 10 ms after the start.
    advance(100 * kPclk);
    EXPECT_EQ(timer.counter(), 100u);
    EXPECT_EQ(rd(Timer::kTC), 100u);
}

// A debugger's look at the counter between wake-ups shows it as a read would bring it to now
// (also a stop on a match that no wake-up saw), and leaves the timer as it was.
TEST_F(TimerTest, APeekShowsTheCounterAsOfNow) {
    struct Case {
        const char* what;
        std::uint32_t mcr;
        Time at;  // after the start
    };
    const Case cases[] = {
        {"between matches", 3, 12499 * kPclk + 777 * kPclk},
        {"stopped at a match no one saw", 4, 20000 * kPclk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timer.reset();
        const Time start = scheduler.now();
        wr(Timer::kMR0, 12499);
        wr(Timer::kMCR, c.mcr);
        wr(Timer::kTCR, 1);
        scheduler.advance_to(start + c.at);
        const std::uint32_t offsets[] = {Timer::kTC, Timer::kPC, Timer::kIR, Timer::kTCR};
        std::vector<std::uint32_t> first, second, read;
        for (auto* pass : {&first, &second}) {
            for (const std::uint32_t o : offsets) {
                std::uint32_t v = 0;
                ASSERT_TRUE(timer.peek(o, 4, v));
                pass->push_back(v);
            }
        }
        for (const std::uint32_t o : offsets) read.push_back(rd(o));
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, read);
    }
    // The stopped case: TC stood still at the match, and TCR's enable went.
    EXPECT_EQ(rd(Timer::kTC), 12499u);
    EXPECT_EQ(rd(Timer::kTCR), 0u);
}

TEST_F(TimerTest, InterruptFlagClearsByWritingOneAndDrivesTheLine) {
    start_tick();
    advance(12499 * kPclk - 1);
    EXPECT_EQ(rd(Timer::kIR), 0u);
    EXPECT_FALSE(lines.high(kIrq));
    advance(1);
    EXPECT_EQ(rd(Timer::kIR), 1u);
    EXPECT_TRUE(lines.high(kIrq));
    wr(Timer::kIR, 0);  // zeros and other bits clear nothing
    wr(Timer::kIR, 0x3E);
    EXPECT_EQ(rd(Timer::kIR), 1u);
    EXPECT_TRUE(lines.high(kIrq));
    wr(Timer::kMCR, 2);  // interrupt disabled: the flag stays, the line drops
    EXPECT_EQ(rd(Timer::kIR), 1u);
    EXPECT_FALSE(lines.high(kIrq));
    wr(Timer::kMCR, 3);
    EXPECT_TRUE(lines.high(kIrq));
    wr(Timer::kIR, 1);
    EXPECT_EQ(rd(Timer::kIR), 0u);
    EXPECT_FALSE(lines.high(kIrq));
    // A flag left set does not hold the counter back: the next match still comes on time.
    advance(12500 * kPclk);
    EXPECT_EQ(rd(Timer::kIR), 1u);
    EXPECT_EQ(lines.rises(kIrq).size(), 3u);
}

TEST_F(TimerTest, StopMidPeriodAndRestartFinishesThePeriod) {
    for (const std::uint32_t pr : {0u, 3u}) {
        SCOPED_TRACE(pr);
        timer.reset();
        lines.clear();
        wr(Timer::kPR, pr);
        start_tick();
        advance(6002 * kPclk);
        wr(Timer::kTCR, 0);
        // Both counters keep their values while stopped.
        for (int look = 0; look < 2; ++look) {
            EXPECT_EQ(rd(Timer::kTC), 6002 / (pr + 1));
            EXPECT_EQ(rd(Timer::kPC), 6002 % (pr + 1));
            advance(seconds(1));
        }
        EXPECT_TRUE(lines.rises(kIrq).empty());
        const Time restart = scheduler.now();
        wr(Timer::kTCR, 1);
        const std::vector<Time> ticks = run_handling(restart + 2 * 12500 * (pr + 1) * kPclk);
        ASSERT_EQ(ticks.size(), 2u);
        EXPECT_EQ(ticks[0] - restart, (12499 * (pr + 1) - 6002) * kPclk);
        EXPECT_EQ(ticks[1] - ticks[0], 12500 * (pr + 1) * kPclk);
    }
}

TEST_F(TimerTest, StopOnMatch) {
    struct Case {
        const char* what;
        std::uint32_t mcr;
        std::uint32_t tc_after_restart;  // 10 cycles after the restart
    };
    const Case cases[] = {
        {"interrupt and stop: counts on from the match", 5, 1009},
        {"interrupt, reset and stop: the first step after the restart resets", 7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timer.reset();
        wr(Timer::kMR0, 999);
        wr(Timer::kMCR, c.mcr);
        wr(Timer::kTCR, 1);
        advance(999 * kPclk);
        EXPECT_EQ(rd(Timer::kTCR), 0u);
        EXPECT_EQ(rd(Timer::kIR), 1u);
        advance(milliseconds(5));
        EXPECT_EQ(rd(Timer::kTC), 999u);
        EXPECT_EQ(rd(Timer::kPC), 0u);
        wr(Timer::kIR, 1);
        wr(Timer::kTCR, 1);
        advance(10 * kPclk);
        EXPECT_EQ(rd(Timer::kTC), c.tc_after_restart);
    }
}

TEST_F(TimerTest, PrescalerDividesTheClock) {
    for (const std::uint32_t pr : {0u, 1u, 4u, 24u}) {
        SCOPED_TRACE(pr);
        timer.reset();
        const Time start = scheduler.now();
        wr(Timer::kPR, pr);
        wr(Timer::kMR0, 99);
        wr(Timer::kMCR, 3);
        wr(Timer::kTCR, 1);
        advance(1234 * kPclk);
        EXPECT_EQ(rd(Timer::kPC), 1234 % (pr + 1));
        EXPECT_EQ(rd(Timer::kTC), (1234 / (pr + 1)) % 100);
        const std::vector<Time> ticks = run_handling(start + 250 * 100 * (pr + 1) * kPclk);
        ASSERT_GE(ticks.size(), 3u);
        EXPECT_EQ(ticks[1] - ticks[0], 100 * (pr + 1) * kPclk);
        EXPECT_EQ((ticks[0] - start) % (100 * (pr + 1) * kPclk), 99 * (pr + 1) * kPclk);
    }
}

// A prescale counter written above the prescaler counts on up to its wrap: a state the timer
// holds, so a snapshot of it is restored and goes on the same way.
TEST_F(TimerTest, APrescaleCounterAboveThePrescalerIsSavedAndRestored) {
    wr(Timer::kPR, 10);
    wr(Timer::kMR0, 1000);
    wr(Timer::kMCR, 1);
    wr(Timer::kTCR, 1);
    advance(37 * kPclk);
    wr(Timer::kPC, 500);
    advance(3 * kPclk);
    const Timer::State saved = timer.save();

    Scheduler other_scheduler;
    testing_support::FakeClocks other_clocks;
    testing_support::RecordingLines other_lines{other_scheduler};
    Timer other{other_scheduler, other_lines, other_clocks};
    other_scheduler.add(other);
    other_scheduler.advance_to(scheduler.now());
    ASSERT_NO_THROW(other.restore(saved));
    for (const Time dt : {kPclk, 100 * kPclk, milliseconds(3)}) {
        advance(dt);
        other_scheduler.advance_to(scheduler.now());
        EXPECT_EQ(testing_support::read_register(other, Timer::kPC), rd(Timer::kPC)) << dt;
        EXPECT_EQ(testing_support::read_register(other, Timer::kTC), rd(Timer::kTC)) << dt;
    }
    EXPECT_EQ(rd(Timer::kPC), 500u + 3 + 100 + 1 + 75000);  // still short of its wrap
}

TEST_F(TimerTest, CounterResetAndClockChange) {
    start_tick();
    advance(6000 * kPclk);
    wr(Timer::kTCR, 3);  // held in reset
    advance(milliseconds(1));
    EXPECT_EQ(rd(Timer::kTC), 0u);
    EXPECT_TRUE(lines.rises(kIrq).empty());
    wr(Timer::kTCR, 1);
    advance(6000 * kPclk);
    EXPECT_EQ(rd(Timer::kTC), 6000u);
    // PCLK doubles: the rest of the period runs at 20 ns a count.
    clocks.pclk = 50'000'000;
    const Time change = scheduler.now();
    timer.clocks_changed(change);
    const std::vector<Time> ticks = run_handling(change + milliseconds(1));
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks[0] - change, (12499 - 6000) * nanoseconds(20));
    EXPECT_EQ(ticks[1] - ticks[0], microseconds(250));
}

TEST_F(TimerTest, BusRules) {
    std::uint32_t v = 0;
    EXPECT_FALSE(timer.read(Timer::kTC, 1, v));
    EXPECT_FALSE(timer.write(Timer::kMR0 + 2, 2, 0));
    EXPECT_FALSE(timer.read(0x34, 4, v));
    EXPECT_FALSE(timer.write(Timer::kCR0, 4, 1));
    EXPECT_TRUE(timer.read(Timer::kCR0, 4, v));
    EXPECT_EQ(timer.register_name(Timer::kCTCR), "T0CTCR");
}

}  // namespace
}  // namespace sim
