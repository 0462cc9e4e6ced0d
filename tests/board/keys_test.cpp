// The key scan on the real image: bounce, several keys, a held key, and the keys' flags apart from the page's.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/chip/gpio.h"
#include "support/booted_board.h"

namespace {

using sim::Gpio;
using sim::microseconds;
using sim::milliseconds;
using testing_support::BootedBoard;

class Keys : public BootedBoard {
protected:
    // Pair n (1..3) as the pins show it: LED lit and relay energised together, or neither.
    int pair(unsigned n) {
        const bool led = board.io().led(n), relay = board.io().relay(n);
        if (led != relay) return -1;
        return led ? 1 : 0;
    }
};

TEST_F(Keys, ScanTogglesWhatIsStillPressedAfterTheDebounce) {
    using Bounce = sim::BoardIo::Bounce;
    struct Case {
        const char* name;
        std::vector<unsigned> keys;
        Bounce bounce;
        sim::Time hold;        // from the first Key call that sees the press to the release
        bool stagger;          // release the keys one by one, 5 ms apart
        std::array<int, 3> pairs;
    };
    const Case cases[] = {
        {"key 1", {1}, {}, milliseconds(20), false, {1, 0, 0}},
        {"key 2", {2}, {}, milliseconds(20), false, {0, 1, 0}},
        {"key 3", {3}, {}, milliseconds(20), false, {0, 0, 1}},
        {"key 2 let go before the debounce ends", {2}, {}, milliseconds(1), false, {0, 0, 0}},
        {"key 3 bouncing for 1 ms", {3}, {5, microseconds(100)}, milliseconds(20), false, {0, 0, 1}},
        {"keys 1 and 3 together", {1, 3}, {}, milliseconds(20), true, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.reset();
        ASSERT_TRUE(reach("Init_Timer0", milliseconds(200)));  // start-up over
        ASSERT_TRUE(reach("Key"));
        // This call of Key finds the key down.
        for (unsigned k : c.keys) board.io().press(k, c.bounce);
        const auto p0 = pulses();
        run(c.hold);
        for (std::size_t n = 0; n < c.keys.size(); ++n) {
            if (c.stagger && n + 1 < c.keys.size()) {
                const auto p = pulses();
                board.io().release(c.keys[n]);
                run(milliseconds(5));
                EXPECT_EQ(pulses(), p) << "Key waits while any key is down";
            } else {
                board.io().release(c.keys[n]);
            }
        }
        const auto released = board.now();
        ASSERT_TRUE(reach("Key"));  // the next pass
        // Both debounce delays, then the next pass's delay(1).
        EXPECT_EQ(pulses() - p0, 800u + 800u + 1u);
        const double after = sim::to_seconds(board.now() - released);
        if (c.hold > milliseconds(10)) {
            EXPECT_GE(after, 2e-3) << "a debounce delay follows the release";
            EXPECT_LE(after, 8e-3);
        }
        for (unsigned n = 1; n <= 3; ++n) {
            EXPECT_EQ(pair(n), c.pairs[n - 1]) << "pair " << n;
            EXPECT_EQ(global("KEY" + std::to_string(n)), static_cast<unsigned>(c.pairs[n - 1])) << "KEY" << n;
        }
        EXPECT_FALSE(board.io().led(4));
        EXPECT_FALSE(board.io().relay(4));
    }
}

TEST_F(Keys, SecondPressSwitchesThePairOff) {
    for (int round = 0; round < 2; ++round) {
        board.io().press(1);
        run(milliseconds(10));
        board.io().release(1);
        run(milliseconds(10));
        EXPECT_EQ(pair(1), round == 0 ? 1 : 0);
        EXPECT_EQ(global("KEY1"), round == 0 ? 1u : 0u);
    }
}

TEST_F(Keys, HeldKeyStopsTheLoopButNotTheHandlers) {
    touch(0x00, 0x01);  // the text pad: the tick timer runs
    ASSERT_EQ(global("WINFLG"), 1u);
    board.io().press(2);
    run(milliseconds(10));  // past the debounce: Key now waits for the release
    ASSERT_EQ(pair(2), 1);
    const auto p0 = pulses();
    const auto rtc = global("RTC250");
    const auto ticks = timer_ticks();

    // The tick handler still flags ticks; the loop does not count them.
    set_global("timer0_status", 0);
    run(milliseconds(2));
    EXPECT_EQ(global("timer0_status"), 1u);
    EXPECT_GT(timer_ticks(), ticks + 2);
    EXPECT_EQ(global("RTC250"), rtc);

    // A report is received and held in rec; a second one is not stored over it.
    board.pc().clear();
    board.display().press(0x11, 0x04);  // back to the menu
    run(milliseconds(2));
    board.display().press(0x11, 0x01);  // a line key: would ask for text input
    run(milliseconds(2));
    EXPECT_EQ(global("RXFRMOK"), 1u);
    EXPECT_EQ(testing_support::to_hex(m().global_bytes("rec")).substr(0, 20), "78 11 04 CC 33 C3 3C");
    // Both reports are echoed to the PC, and the PC's bytes still reach the display.
    EXPECT_EQ(testing_support::to_hex(board.pc().received_bytes()),
              "AA 78 11 04 CC 33 C3 3C AA 78 11 01 CC 33 C3 3C");
    board.pc().send(sim::parse_hex("AA 70 07 CC 33 C3 3C"));
    run(milliseconds(2));
    EXPECT_EQ(board.display().picture(), 7);
    EXPECT_EQ(global("WINFLG"), 1u) << "no report handled while the key is held";
    EXPECT_EQ(pulses(), p0) << "the loop stands still, the pulse line too";
    EXPECT_FALSE(board.gpio().level(1, 8));

    // After the release: one debounce, then the held report is handled, once.
    board.io().release(2);
    ASSERT_TRUE(reach("Dispatch"));
    EXPECT_FALSE(arrives("Dispatch", milliseconds(20)));
    EXPECT_EQ(global("WINFLG"), 0u);
    EXPECT_EQ(board.display().picture(), 0);
    EXPECT_EQ(global("RTC250"), rtc + 1) << "the folded ticks count once";
    EXPECT_GT(pulses(), p0 + 800);
}

TEST_F(Keys, KeyFlagsAndPageFlagsStayApart) {
    auto press_key1 = [&] {
        board.io().press(1);
        run(milliseconds(10));
        board.io().release(1);
        run(milliseconds(10));
    };
    press_key1();
    EXPECT_EQ(pair(1), 1);
    EXPECT_EQ(global("KEY1"), 1u);
    EXPECT_EQ(global("LED1"), 0u);

    touch(0x00, 0x04);  // the I/O page switches every output off, flags of the page cleared
    EXPECT_EQ(pair(1), 0);
    EXPECT_EQ(global("KEY1"), 1u) << "entering the page leaves the key flag";

    press_key1();  // switches the pair "off" again: nothing visible
    EXPECT_EQ(pair(1), 0);
    EXPECT_EQ(global("KEY1"), 0u);
    press_key1();
    EXPECT_EQ(pair(1), 1);
    EXPECT_EQ(global("KEY1"), 1u);
    EXPECT_EQ(global("LED1"), 0u);
    EXPECT_EQ(global("JDQ1"), 0u);

    touch(0x22, 0x02);  // the page's LED1 button: page flag on, pin on (it already is)
    EXPECT_EQ(global("LED1"), 1u);
    EXPECT_EQ(global("KEY1"), 1u);
    EXPECT_TRUE(board.io().led(1));
}

}  // namespace
