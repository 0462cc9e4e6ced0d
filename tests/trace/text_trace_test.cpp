// The text trace on the real firmware: interrupts and peripheral accesses filtered by model,
// as "trace" events on the board's event stream, in time order among its other events, with
// the firmware's source lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/trace/text_trace.h"
#include "support/booted_board.h"

namespace {

using sim::TextTrace;

class Trace : public testing_support::BootedBoard {
protected:
    // Every event delivered while the display reports the I/O button and the board answers
    // (50 ms), or in the first `ms` milliseconds of it.
    std::vector<sim::Event> trace_touch(const std::string& what, int ms = 50) {
        std::vector<sim::Event> events;
        const auto id = board.events().subscribe([&](const sim::Event& e) { events.push_back(e); });
        const std::size_t late = board.events().late();
        {
            TextTrace trace(board, TextTrace::parse(what));
            board.display().press(0x00, 4);
            for (int n = 0; n < ms; n += 10) run(sim::milliseconds(std::min(10, ms - n)));
        }
        board.events().unsubscribe(id);
        EXPECT_EQ(board.events().late(), late) << "a trace event came after its time was delivered";
        return events;
    }
    static std::size_t count(const std::vector<sim::Event>& events, const std::string& part) {
        std::size_t n = 0;
        for (const auto& e : events) n += e.kind == "trace" && e.text.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Trace, InterruptsAndAccessesOfOneModelJoinTheStreamInTimeOrder) {
    const auto events = trace_touch("interrupts,uart1");
    ASSERT_FALSE(events.empty());
    for (std::size_t k = 1; k < events.size(); ++k) {
        EXPECT_GE(events[k].time, events[k - 1].time) << events[k].kind << ": " << events[k].text;
    }
    // The key report's bytes: each one taken by the handler, which reads the receive register
    // at a line of its own source; the report's frame event stands among them, after the
    // handler read the last byte's predecessors and before the board's answer is written.
    EXPECT_GE(count(events, "irq     enter UART1_IRQHandler, interrupted "), 1u);
    EXPECT_GE(count(events, "irq     return from UART1_IRQHandler"), 1u);
    EXPECT_GE(count(events, "UART1   R U1RBR -> "), 7u);
    EXPECT_GE(count(events, " in UART1_IRQHandler at "), 7u);
    EXPECT_GE(count(events, "receiver.cpp:"), 7u);
    EXPECT_GE(count(events, "UART1   W U1THR = "), 7u);
    EXPECT_EQ(count(events, "GPIO"), 0u);
    EXPECT_EQ(count(events, "TIMER0  "), 0u);
    std::size_t report = events.size(), first_read = events.size(), answer = events.size();
    for (std::size_t k = 0; k < events.size(); ++k) {
        const auto& e = events[k];
        if (e.kind == "frame" && e.text == "display -> board: AA 78 00 04 CC 33 C3 3C  key report group 0x00 code 4") report = k;
        if (first_read == events.size() && e.text.find("R U1RBR -> 0xAA") != std::string::npos) first_read = k;
        if (report < k && answer == events.size() && e.text.find("W U1THR = 0xAA") != std::string::npos) answer = k;
    }
    ASSERT_LT(report, events.size());
    EXPECT_LT(first_read, report);
    EXPECT_LT(answer, events.size());
    // The fields say the same as the text.
    for (const auto& e : events) {
        if (e.kind != "trace") continue;
        if (e.fields["what"] == "access") {
            EXPECT_EQ(e.fields["model"], "UART1") << e.text;
            EXPECT_NE(e.text.find(e.fields["at"].get<std::string>()), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find(" W ") != std::string::npos, e.fields["write"].get<bool>()) << e.text;
        } else {
            ASSERT_EQ(e.fields["what"], "interrupt") << e.text;
            EXPECT_NE(e.text.find(e.fields["handler"].get<std::string>()), std::string::npos) << e.text;
            EXPECT_EQ(e.fields["action"] == "enter", e.text.find(" enter ") != std::string::npos) << e.text;
        }
    }
}

TEST_F(Trace, AccessAloneTracesEveryModelAndNoInterrupts) {
    // Each access of every model is an event, some 6 500 a millisecond: the first 10 ms of the
    // touch hold both models' accesses many times over, and the interrupts that must not show.
    const auto events = trace_touch("access", 10);
    EXPECT_GT(count(events, "UART1   "), 0u);
    EXPECT_GT(count(events, "TIMER0  "), 0u);
    EXPECT_EQ(count(events, "irq "), 0u);
}

TEST_F(Trace, GoneTraceAddsNothingAndLeavesTheAccessLogOff) {
    { TextTrace trace(board, TextTrace::parse("interrupts,access")); }
    std::size_t traced = 0;
    const auto id = board.events().subscribe([&](const sim::Event& e) { traced += e.kind == "trace"; });
    board.display().press(0x00, 4);
    run(sim::milliseconds(20));
    board.events().unsubscribe(id);
    EXPECT_EQ(traced, 0u);
    EXPECT_FALSE(m().access_log().enabled());
}

TEST(TraceOptions, WordsAreParsed) {
    const TextTrace::Options o = TextTrace::parse("Interrupts,GPIO,adc");
    EXPECT_TRUE(o.interrupts);
    EXPECT_TRUE(o.accesses);
    EXPECT_FALSE(o.frames);
    EXPECT_EQ(o.models, (std::vector<std::string>{"GPIO", "ADC"}));
    EXPECT_TRUE(TextTrace::parse("uart0,access").models.empty());
    EXPECT_TRUE(TextTrace::parse("frames").frames);
    EXPECT_THROW(TextTrace::parse("bogus"), std::invalid_argument);
    EXPECT_THROW(TextTrace::parse(","), std::invalid_argument);
}

}  // namespace
