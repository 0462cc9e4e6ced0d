// The tick timer on the real image: 0.5 ms periods, and a stop and restart that finishes the
// interrupted period.
#include <gtest/gtest.h>

#include "support/booted_board.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using testing_support::BootedBoard;

class TickTimer : public BootedBoard {};

TEST_F(TickTimer, RestartFinishesTheInterruptedPeriod) {
    call("Enable_Timer0", {});
    const auto started = board.now();
    ASSERT_TRUE(reach("TIMER0_IRQHandler"));
    const auto first = board.now();
    ASSERT_TRUE(reach("TIMER0_IRQHandler"));
    const auto second = board.now();
    // Timed between two handler entries, so the enabling call plays no part; the first period is
    // timed from that call's return and gets a wider margin.
    const double period = sim::to_seconds(second - first);
    EXPECT_NEAR(period, 500e-6, 1e-6);
    EXPECT_NEAR(sim::to_seconds(first - started), 500e-6, 10e-6);

    run(microseconds(200));  // mid-period
    call("Disable_Timer0", {});
    const auto stopped = board.now();
    const auto ticks = timer_ticks();
    // Six periods long, so a timer that was still running would show in the count.
    run(milliseconds(3));
    EXPECT_EQ(timer_ticks(), ticks) << "no tick while stopped";
    call("Enable_Timer0", {});
    const auto restarted = board.now();
    ASSERT_TRUE(reach("TIMER0_IRQHandler"));
    const double rest = sim::to_seconds(board.now() - restarted);
    // Stopped about 200 us after the second tick, the timer has about 300 us left; a restart with
    // a full 500 us would miss the 10 us margin.
    const double done = sim::to_seconds(stopped - second);
    EXPECT_NEAR(rest, 500e-6 - done, 10e-6) << "the rest of the period, not a whole one";
}

}  // namespace
