// Board I/O on the real image: SYS_Init's pins, levels, state and order; delay's pulses and
// length; the output operations; the key scan with bounce, several keys and a held key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop/loop_bench.h"
#include "sim/chip/gpio.h"
#include "support/hex.h"

namespace {

using loop_bench::LoopBench;
using loop_bench::only;
using sim::Gpio;
using sim::microseconds;
using sim::milliseconds;

class BoardIo : public LoopBench {};

// --- SYS_Init ---

TEST_F(BoardIo, SysInitSetsDirectionsAndLevels) {
    // Look between two passes of the loop: Key runs right after delay(1) has left the line low.
    ASSERT_TRUE(reach("Key"));
    // Directions as whole words: only the board's outputs are outputs.
    EXPECT_EQ(gpio(0, Gpio::kFIODIR), 0x3C0u);
    EXPECT_EQ(gpio(1, Gpio::kFIODIR), 0x100u);
    EXPECT_EQ(gpio(2, Gpio::kFIODIR), 0x78u);
    EXPECT_EQ(gpio(3, Gpio::kFIODIR), 0u);
    EXPECT_EQ(gpio(4, Gpio::kFIODIR), 1u << 28);
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.io().led(n)) << "LED" << n;
        EXPECT_FALSE(board.io().relay(n)) << "JDQ" << n;
    }
    EXPECT_FALSE(board.io().p0_9());
    // delay(20000) has run: the pulse line was left low, after 20000 pulses.
    EXPECT_FALSE(board.gpio().level(1, 8));
    EXPECT_GE(pulses(), 20000u);
}

TEST_F(BoardIo, SysInitResetsTheStateList) {
    // Stop at SYS_Init after a fresh reset, fill every variable of the list with a pattern,
    // and let SYS_Init run to its return (main calls delay next).
    board.reset();
    ASSERT_TRUE(reach("SYS_Init"));
    const std::vector<std::string> zeroed = {
        "dattmp", "LEN", "j", "RXAAOK", "RXFRMOK", "AD3", "AD2", "AD1", "AD0", "DSPNUM", "WINFLG",
        "TNUM", "DNUM", "TMPNOW", "AD_R", "RTCOLD", "SECNUM", "MINNUM", "HRNUM", "AD3OK", "AD2OK",
        "AD1OK", "AD0OK", "JDQ4", "JDQ3", "JDQ2", "JDQ1", "LED2", "LED1", "KEY2", "KEY1",
        "ADTIME3", "ADTIME2", "ADTIME1", "ADTIME0", "T_F", "RTC128"};
    for (const auto& name : zeroed) set_global(name, 0x5A);
    for (const auto& name : {"PNUM", "i", "k"}) set_global(name, 0x5A);
    const auto dat = m().address_of("dat");
    const auto rec = m().address_of("rec");
    ASSERT_EQ(m().size_of("dat"), 48u);
    ASSERT_EQ(m().size_of("rec"), 26u);
    m().write_bytes(dat, std::vector<std::uint8_t>(48, 0x5A));
    m().write_bytes(rec, std::vector<std::uint8_t>(26, 0x5A));

    ASSERT_TRUE(reach("delay"));
    for (const auto& name : zeroed) EXPECT_EQ(global(name), 0u) << name;
    EXPECT_EQ(global("PNUM"), 6u);
    EXPECT_EQ(m().global_bytes("dat"), std::vector<std::uint8_t>(48, ' '));
    EXPECT_EQ(m().global_bytes("rec"), std::vector<std::uint8_t>(26, 0));
    // The two arrays are filled counting with the scratch globals k and i.
    EXPECT_EQ(global("k"), 48u);
    EXPECT_EQ(global("i"), 26u);
}

TEST_F(BoardIo, AfterStartUpEveryStateVariableReadsZeroButPnumAndDat) {
    for (const auto& name :
         {"KEY1", "KEY2", "KEY3", "LED1", "LED2", "LED3", "LED4", "JDQ1", "JDQ2", "JDQ3", "JDQ4",
          "RTC250", "RTCOK", "RTC128", "TNUM", "WINFLG", "RXFRMOK", "timer0_status", "ADC_status",
          "AD0", "AD1", "AD2", "AD3", "AD0OK", "AD1OK", "AD2OK", "AD3OK", "ADNUM0", "ADNUM1",
          "ADNUM3", "DSPNUM", "TMPNOW", "T_F"}) {
        EXPECT_EQ(global(name), 0u) << name;
    }
    EXPECT_EQ(global("PNUM"), 6u);
    EXPECT_EQ(m().global_bytes("dat"), std::vector<std::uint8_t>(48, ' '));
}

TEST_F(BoardIo, SysInitStepsComeInOrder) {
    board.reset();
    ASSERT_TRUE(reach("SYS_Init"));
    std::vector<sim::Access> log;
    accesses_during([&] { ASSERT_TRUE(reach("delay")); });
    log = m().access_log().entries();
    ASSERT_FALSE(log.empty());

    enum Block { SC, GPIO, PINCON, UART0, UART1, ADC, NVIC, OTHER };
    auto block = [](std::uint32_t a) {
        if (a >= 0x400FC000 && a < 0x40100000) return SC;
        if (a >= 0x2009C000 && a < 0x200A0000) return GPIO;
        if (a >= 0x4002C000 && a < 0x40030000) return PINCON;
        if (a >= 0x4000C000 && a < 0x40010000) return UART0;
        if (a >= 0x40010000 && a < 0x40014000) return UART1;
        if (a >= 0x40034000 && a < 0x40038000) return ADC;
        if (a >= 0xE000E000 && a < 0xE000F000) return NVIC;
        return OTHER;
    };
    auto first = [&](Block b) {
        for (std::size_t n = 0; n < log.size(); ++n)
            if (block(log[n].address) == b) return n;
        return log.size();
    };
    auto last = [&](Block b) {
        std::size_t at = log.size();
        for (std::size_t n = 0; n < log.size(); ++n)
            if (block(log[n].address) == b) at = n;
        return at;
    };

    // 1. clocks, 2.-5. the pins, as one run of nine writes.
    const std::size_t g = first(GPIO);
    ASSERT_LT(g, log.size());
    for (std::size_t n = 0; n < g; ++n) EXPECT_EQ(block(log[n].address), SC) << log[n].describe();
    std::vector<std::string> pins;
    for (std::size_t n = g; n < log.size() && block(log[n].address) == GPIO; ++n) pins.push_back(log[n].describe());
    EXPECT_EQ(pins, (std::vector<std::string>{
                        "W FIO2DIR = 0x00000078", "W FIO2CLR = 0x00000078", "W FIO0DIR = 0x000003C0",
                        "W FIO0SET = 0x000001C0", "W FIO0CLR = 0x00000200", "W FIO4DIR = 0x10000000",
                        "W FIO4SET = 0x10000000", "W FIO1DIR = 0x00000100", "W FIO1SET = 0x00000100"}));
    EXPECT_EQ(last(GPIO), g + 8) << "no GPIO access after the pins' set-up";
    // 6. UART1, then UART0; 7. the ADC; 8. the state (memory only, no peripheral access).
    EXPECT_LT(g + 8, first(UART1));
    EXPECT_LT(last(UART1), first(UART0));
    EXPECT_LT(last(UART0), first(ADC));
    std::vector<std::string> adc;
    for (const auto& a : log)
        if (block(a.address) == ADC) adc.push_back(a.describe());
    EXPECT_EQ(adc, (std::vector<std::string>{"W AD0CR = 0x00200404", "W AD0INTEN = 0x0000003C"}));
    // After AD0INTEN only the NVIC enable of the ADC interrupt.
    for (std::size_t n = last(ADC) + 1; n < log.size(); ++n) EXPECT_EQ(block(log[n].address), NVIC) << log[n].describe();
    EXPECT_EQ(first(OTHER), log.size());
}

// --- delay ---

TEST_F(BoardIo, DelayPulsesOncePerPassAndTakesItsTime) {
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
        const auto log = accesses_during([&] { m().call("delay", {c.x}); });
        const double took = sim::to_seconds(board.now() - t0);
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
        EXPECT_EQ(pulses() - p0, c.x);
        EXPECT_EQ(log.size(), 40u * c.x) << "only the 40 port writes of each pass";
        EXPECT_FALSE(board.gpio().level(1, 8));
    }
}

TEST_F(BoardIo, DelayPassIsTwentySetsThenTwentyClears) {
    const auto log = accesses_during([&] { m().call("delay", {2}); });
    std::vector<std::string> want;
    for (int pass = 0; pass < 2; ++pass) {
        want.insert(want.end(), 20, "W FIO1SET = 0x00000100");
        want.insert(want.end(), 20, "W FIO1CLR = 0x00000100");
    }
    EXPECT_EQ(log, want);
}

// --- outputs ---

TEST_F(BoardIo, OutOnAndOutOffWriteOneBitOfTheChannel) {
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
        EXPECT_EQ(accesses_during([&] { m().call("Out_on", {c.ch}); }), std::vector<std::string>{c.on});
        EXPECT_TRUE(is_on());
        board.io().clear_changes();
        EXPECT_EQ(accesses_during([&] { m().call("Out_off", {c.ch}); }), std::vector<std::string>{c.off});
        EXPECT_FALSE(is_on());
        EXPECT_EQ(board.io().changes().size(), 1u) << "no other output moved";
    }
    EXPECT_TRUE(accesses_during([&] { m().call("Out_on", {8}); }).empty());
}

TEST_F(BoardIo, OutAllOffWritesRelaysThenLedsThenLed4) {
    for (unsigned ch = 0; ch < 8; ++ch) m().call("Out_on", {ch});
    EXPECT_EQ(accesses_during([&] { m().call("Out_all_off", {}); }),
              (std::vector<std::string>{"W FIO2CLR = 0x00000078", "W FIO0SET = 0x000001C0",
                                        "W FIO4SET = 0x10000000"}));
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.io().led(n));
        EXPECT_FALSE(board.io().relay(n));
    }
}

// --- Key ---

class Keys : public LoopBench {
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
    board.pc().send(testing_support::hex("AA 70 07 CC 33 C3 3C"));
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
