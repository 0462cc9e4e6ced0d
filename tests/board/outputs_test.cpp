// The board's outputs on the real image: delay's pulses and length, Out_on, Out_off and Out_all_off.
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

class Outputs : public BootedBoard {};

TEST_F(Outputs, DelayPulsesOncePerPassAndTakesItsTime) {
    // Call from between two passes of the loop, where delay(1) has left the line low.
    ASSERT_TRUE(reach("Key"));
    struct Case {
        unsigned x;
        double min_s, max_s;  // what the callers need of it
    };
    const Case cases[] = {
        {0, 0, 0.5e-6},         // returns at once (the call's own cost)
        {1, 3e-6, 8e-6},        // one pass of the loop
        {800, 2e-3, 8e-3},      // the key debounce: a few milliseconds
        {20000, 70e-3, 150e-3}, // the start-up pause: of the order of 0.1 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("delay(" + std::to_string(c.x) + ")");
        const auto t0 = board.now();
        const auto p0 = pulses();
        const auto log = accesses_of("delay", {c.x});
        const double took = sim::to_seconds(board.now() - t0);
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
        EXPECT_EQ(pulses() - p0, c.x);
        EXPECT_EQ(log.size(), 40u * c.x) << "only the 40 port writes of each pass";
        EXPECT_FALSE(board.gpio().level(1, 8));
    }
}

TEST_F(Outputs, DelayPassIsTwentySetsThenTwentyClears) {
    const auto log = accesses_of("delay", {2});
    std::vector<std::string> want;
    for (int pass = 0; pass < 2; ++pass) {
        want.insert(want.end(), 20, "W FIO1SET = 0x00000100");
        want.insert(want.end(), 20, "W FIO1CLR = 0x00000100");
    }
    EXPECT_EQ(log, want);
}

// --- outputs ---

TEST_F(Outputs, OutOnAndOutOffWriteOneBitOfTheChannel) {
    struct Case {
        unsigned ch;
        const char* on;
        const char* off;
        bool led;
        unsigned n;
    };
    const Case cases[] = {
        {0, "W FIO0CLR = 0x00000100", "W FIO0SET = 0x00000100", true, 1},
        {1, "W FIO0CLR = 0x00000080", "W FIO0SET = 0x00000080", true, 2},
        {2, "W FIO0CLR = 0x00000040", "W FIO0SET = 0x00000040", true, 3},
        {3, "W FIO4CLR = 0x10000000", "W FIO4SET = 0x10000000", true, 4},
        {4, "W FIO2SET = 0x00000040", "W FIO2CLR = 0x00000040", false, 1},
        {5, "W FIO2SET = 0x00000020", "W FIO2CLR = 0x00000020", false, 2},
        {6, "W FIO2SET = 0x00000010", "W FIO2CLR = 0x00000010", false, 3},
        {7, "W FIO2SET = 0x00000008", "W FIO2CLR = 0x00000008", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.ch));
        auto is_on = [&] { return c.led ? board.io().led(c.n) : board.io().relay(c.n); };
        EXPECT_EQ(accesses_of("Out_on", {c.ch}), std::vector<std::string>{c.on});
        EXPECT_TRUE(is_on());
        board.io().clear_changes();
        EXPECT_EQ(accesses_of("Out_off", {c.ch}), std::vector<std::string>{c.off});
        EXPECT_FALSE(is_on());
        EXPECT_EQ(board.io().changes().size(), 1u) << "no other output moved";
    }
    EXPECT_TRUE(accesses_of("Out_on", {8}).empty());
}

TEST_F(Outputs, OutAllOffWritesRelaysThenLedsThenLed4) {
    for (unsigned ch = 0; ch < 8; ++ch) call("Out_on", {ch});
    EXPECT_EQ(accesses_of("Out_all_off", {}),
              (std::vector<std::string>{"W FIO2CLR = 0x00000078", "W FIO0SET = 0x000001C0",
                                        "W FIO4SET = 0x10000000"}));
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.io().led(n));
        EXPECT_FALSE(board.io().relay(n));
    }
}
}  // namespace
