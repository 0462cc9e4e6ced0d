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
// P0.9 is made an output and driven low at start-up, and nothing after that moves it: from reset
// through every page, every output toggle, the keys and the measurements, each write to port 0
// leaves the pin an output at low level.
TEST_F(Outputs, ParkedPinP0_9StaysLowForTheWholeRun) {
    constexpr std::uint32_t kP0_9 = 1u << 9;
    std::vector<std::string> moved;  // the accesses that could have moved it
    bool parked = false;             // SYS_Init has made it an output and driven it low
    // Runs for `duration` in slices with the access log on, checking each port 0 write.
    const auto run_watching = [&](sim::Time duration) {
        const sim::Time end = board.now() + duration;
        while (board.now() < end && moved.size() < 10) {
            const auto log = access_entries_during(
                [&] { run(std::min(milliseconds(2), end - board.now())); });
            for (const sim::Access& a : log) {
                if (!a.write || a.reg.rfind("FIO0", 0) != 0) continue;
                const bool keeps = (a.reg == "FIO0SET" && (a.value & kP0_9) == 0) || a.reg == "FIO0CLR" ||
                                   (a.reg == "FIO0DIR" && (a.value & kP0_9) != 0);
                if (a.reg == "FIO0CLR" && (a.value & kP0_9) != 0) parked = true;
                if (!keeps && parked) moved.push_back(a.describe());
            }
            if (parked && board.io().p0_9()) moved.push_back("P0.9 high at " + std::to_string(sim::to_seconds(board.now())));
        }
    };
    board.reset();
    run_watching(milliseconds(150));  // the start-up
    ASSERT_TRUE(parked) << "SYS_Init did not drive P0.9 low";
    EXPECT_EQ(gpio(0, Gpio::kFIODIR) & kP0_9, kP0_9);
    const auto touch_watching = [&](std::uint8_t group, std::uint8_t code) {
        board.display().press(group, code);
        run_watching(milliseconds(15));
    };
    touch_watching(0x00, 0x01);  // the text pad and a line key
    touch_watching(0x11, 0x01);
    touch_watching(0x11, 0x04);
    touch_watching(0x00, 0x02);  // the clock page
    touch_watching(0x11, 0x04);
    touch_watching(0x00, 0x03);  // the slideshow, one picture on
    set_global("TNUM", 19);
    set_global("RTC250", 499);
    run_watching(milliseconds(5));
    touch_watching(0x11, 0x04);
    touch_watching(0x00, 0x04);  // the I/O page: every output on and off, the measurements
    for (int round = 0; round < 2; ++round) {
        for (std::uint8_t code = 2; code <= 9; ++code) touch_watching(0x22, code);
    }
    for (unsigned key = 1; key <= 3; ++key) {
        board.io().press(key);
        run_watching(milliseconds(10));
        board.io().release(key);
        run_watching(milliseconds(10));
    }
    run_watching(milliseconds(300));
    EXPECT_EQ(global("WINFLG"), 4u);
    EXPECT_TRUE(moved.empty()) << ::testing::PrintToString(moved);
    EXPECT_FALSE(board.io().p0_9());
    EXPECT_EQ(gpio(0, Gpio::kFIODIR) & kP0_9, kP0_9);
}

}  // namespace
