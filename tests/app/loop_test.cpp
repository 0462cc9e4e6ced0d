// The main loop on the real image: one pulse per pass, the order of the work in a pass, the
// tick work and the quarter-second event, folded ticks, and the slideshow's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/booted_board.h"

namespace {

using testing_support::BootedBoard;
using sim::microseconds;
using sim::milliseconds;

class Loop : public BootedBoard {
protected:
    // Handled ticks (calls of TICK_work) until the next quarter-second work; 0 if none came
    // within `limit` ticks. Each tick finds RTC250 one higher than the last, from `start`.
    unsigned ticks_to_event(unsigned start, unsigned limit) {
        for (unsigned n = 1; n <= limit; ++n) {
            if (!reach("TICK_work")) return 0;
            EXPECT_EQ(global("RTC250"), start + n - 1) << "tick " << n;
            const bool event = global("RTC250") == 499;
            if (!reach("delay")) return 0;  // the rest of the pass
            const bool worked = global("RTCOK") == 0 && global("RTC250") == 0;
            if (event) {
                if (!worked) ADD_FAILURE() << "RTCOK " << global("RTC250") << " " << global("RTCOK");
                return worked ? n : 0;
            }
        }
        return 0;
    }
};

TEST_F(Loop, EachPassPulsesOnce) {
    ASSERT_TRUE(reach("Key"));
    const auto p0 = pulses();
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(reach("Key"));
    EXPECT_EQ(pulses() - p0, 50u);
}

TEST_F(Loop, NoTickIsCountedUntilAMenuKeyStartsTheTimer) {
    const std::size_t from = mark();
    run(milliseconds(20));
    EXPECT_EQ(timer_ticks(), 0u);
    EXPECT_EQ(global("RTC250"), 0u);
    EXPECT_EQ(global("timer0_status"), 0u);
    EXPECT_EQ(m().read32(0x40004004), 0u) << "T0TCR: the timer stands";
    EXPECT_EQ(m().read32(0x40004018), 12499u) << "T0MR0: configured all the same";
    EXPECT_TRUE(sent_since(from).empty()) << "nothing sent of its own accord";

    touch(0x00, 0x01);  // the text pad
    const auto ticks = timer_ticks();
    run(milliseconds(10));
    // 2000 ticks a second, every one handled on a quiet page.
    EXPECT_EQ(timer_ticks() - ticks, 20u);
    EXPECT_GE(global("RTC250"), 20u);
}

TEST_F(Loop, PassDoesItsWorkInOrder) {
    // Everything due at once: the I/O page, a tick that makes the quarter-second event, a
    // sample of AD0 waiting, and a report (the I/O page's LED1 key) in rec.
    touch(0x00, 0x04);
    call("Disable_Timer0", {});
    ASSERT_TRUE(reach("Key"));
    set_global("RTC250", 499);
    set_global("RTC128", 1);  // the tick runs phase 2: a conversion of AD0.2
    set_global("timer0_status", 1);
    const auto rec = m().address_of("rec");
    m().write_bytes(rec, sim::parse_hex("78 22 02 CC 33 C3 3C"));
    set_global("LEN", 7);
    set_global("RXFRMOK", 1);
    // Each step is due once, so each is reached once; a step out of order would be missed.
    for (const char* step : {"TICK_work", "ADC_step", "ADC_IRQHandler", "AD_process", "QTR_work",
                             "TMP_text", "Dispatch", "Out_on", "delay"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(reach(step, milliseconds(5)));
        const std::string s = step;
        if (s == "TICK_work") {
            EXPECT_EQ(global("timer0_status"), 1u);
        } else if (s == "AD_process") {
            EXPECT_EQ(global("AD0OK"), 1u);
        } else if (s == "QTR_work") {
            EXPECT_EQ(global("RXFRMOK"), 1u) << "the report comes after the quarter-second work";
        }
    }
    EXPECT_EQ(global("LED1"), 1u);
    EXPECT_EQ(global("RTC250"), 0u);
}

TEST_F(Loop, StoppedTimerWithATickFlaggedStillGivesOneTick) {
    touch(0x00, 0x01);  // the text pad: the timer runs
    set_global("RTC250", 100);
    board.display().press(0x11, 0x04);  // back to the menu: Disable_Timer0
    ASSERT_TRUE(reach("Disable_Timer0"));
    set_global("timer0_status", 1);  // a tick has just been flagged
    const auto rtc = global("RTC250");
    run(milliseconds(10));
    EXPECT_EQ(global("WINFLG"), 0u);
    EXPECT_EQ(global("RTC250"), rtc + 1);
    EXPECT_EQ(global("timer0_status"), 0u);
}

TEST_F(Loop, QuarterSecondEventComesAfter500MinusRtc250SeenTicks) {
    // Set on the menu (timer stopped), then the page change: the count goes on from there.
    // From 0 the 500th tick is the event and takes RTC250 back to 0.
    for (unsigned start : {499u, 490u, 470u, 0u}) {
        SCOPED_TRACE("RTC250 " + std::to_string(start));
        touch(0x11, 0x04);  // back to the menu, timer stopped (no-op the first time)
        set_global("RTC250", start);
        board.display().press(0x00, 0x01);  // the text pad
        ASSERT_TRUE(reach("Dispatch"));
        EXPECT_EQ(global("RTC250"), start) << "a page change keeps the count";
        const auto dspnum = global("DSPNUM");
        EXPECT_EQ(ticks_to_event(start, 600), 500 - start);
        EXPECT_EQ(global("DSPNUM"), dspnum + 1) << "the text pad's counter stepped";
    }
}

TEST_F(Loop, TicksFoldWhileAPassSendsFrames) {
    // A text report on the text pad redraws its three lines, some 80 bytes: a pass of several
    // ticks. The ticks that pass meanwhile fold into one; RTC250 counts the handled ones.
    touch(0x00, 0x01);
    touch(0x11, 0x01);  // the first line: the display asks for text
    set_global("RTC250", 0);
    const auto ticks = timer_ticks();
    board.display().type("ABCDEFGH");
    unsigned handled = 0;
    const auto end = board.now() + milliseconds(30);
    while (arrives("TICK_work", end - board.now())) ++handled;
    const auto taken = timer_ticks() - ticks;
    EXPECT_EQ(global("RTC250"), handled);
    EXPECT_EQ(taken, 60u);
    // The redraw takes about 7 ms: 14 ticks, of which the loop sees one.
    EXPECT_LE(handled + 10, taken);
}

TEST_F(Loop, SlideshowRunsFromSixThroughTheRing) {
    // From reset: the first picture comes on the 20th quarter-second event.
    touch(0x00, 0x03);
    const auto before = board.display().picture();
    for (unsigned event = 1; event <= 20; ++event) {
        set_global("RTC250", 499);
        ASSERT_EQ(ticks_to_event(499, 3), 1u) << "event " << event;
        if (event < 20) {
            ASSERT_EQ(global("TNUM"), event);
            ASSERT_EQ(board.display().picture(), before) << "no picture before the 20th event";
        }
    }
    run(milliseconds(2));
    EXPECT_EQ(board.display().picture(), 6);
    // Then one picture per 20 events (TNUM preset to 19 makes each step one event).
    for (unsigned want : {7u, 8u, 9u, 10u, 11u, 12u, 5u, 6u, 7u}) {
        set_global("TNUM", 19);
        set_global("RTC250", 499);
        ASSERT_EQ(ticks_to_event(499, 3), 1u);
        run(milliseconds(2));
        EXPECT_EQ(board.display().picture(), want);
        EXPECT_EQ(global("TNUM"), 0u);
    }
}

TEST_F(Loop, SlideshowContinuesAfterLeavingAndComingBack) {
    struct Way {
        const char* name;
        bool reports;  // through the display's key reports, else through WINFLG
    };
    for (const Way& way : {Way{"key reports", true}, Way{"WINFLG", false}}) {
        SCOPED_TRACE(way.name);
        board.reset();
        ASSERT_TRUE(reach("Init_Timer0", milliseconds(200)));
        touch(0x00, 0x03);
        set_global("TNUM", 17);
        set_global("PNUM", 9);
        set_global("RTC250", 499);
        ASSERT_EQ(ticks_to_event(499, 3), 1u);
        ASSERT_EQ(global("TNUM"), 18u);
        if (way.reports) {
            touch(0x11, 0x04);
            ASSERT_EQ(global("WINFLG"), 0u);
            run(milliseconds(5));
            touch(0x00, 0x03);
        } else {
            set_global("WINFLG", 0);
            run(milliseconds(5));
            set_global("WINFLG", 3);
        }
        EXPECT_EQ(global("TNUM"), 18u);
        EXPECT_EQ(global("PNUM"), 9u);
        set_global("RTC250", 499);
        ASSERT_EQ(ticks_to_event(499, 3), 1u);
        EXPECT_EQ(global("TNUM"), 19u);
        set_global("RTC250", 499);
        ASSERT_EQ(ticks_to_event(499, 3), 1u);
        run(milliseconds(2));
        EXPECT_EQ(board.display().picture(), 9);
        EXPECT_EQ(global("PNUM"), 10u);
    }
}

}  // namespace
