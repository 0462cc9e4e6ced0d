// The text trace on the real firmware: interrupts, peripheral accesses filtered by model, and
// frames, one line each in time order with the firmware's source lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/trace/text_trace.h"
#include "support/booted_board.h"

namespace {

using sim::TextTrace;

class Trace : public testing_support::BootedBoard {
protected:
    // The trace's lines while the display reports the I/O button and the board answers.
    std::vector<std::string> trace_touch(const std::string& what) {
        std::string text;
        {
            TextTrace trace(board, TextTrace::parse(what), [&](const std::string& lines) { text += lines; });
            board.display().press(0x00, 4);
            for (int n = 0; n < 5; ++n) {
                run(sim::milliseconds(10));
                trace.update();
            }
        }
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Trace, InterruptsAccessesOfOneModelAndFramesInTimeOrder) {
    const auto lines = trace_touch("interrupts,uart1,frames");
    ASSERT_FALSE(lines.empty());
    double last = 0;
    for (const auto& l : lines) {
        double t = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "%lf s", &t), 1) << l;
        EXPECT_GE(t, last) << l;
        last = t;
    }
    // The key report's bytes: each one taken by the handler, which reads the receive register
    // at a line of its own source.
    EXPECT_GE(count(lines, "irq     enter UART1_IRQHandler, interrupted "), 1u);
    EXPECT_GE(count(lines, "irq     return from UART1_IRQHandler"), 1u);
    EXPECT_GE(count(lines, "UART1   R U1RBR -> "), 7u);
    EXPECT_GE(count(lines, " in UART1_IRQHandler at "), 7u);
    EXPECT_GE(count(lines, "receiver.cpp:"), 7u);
    EXPECT_GE(count(lines, "UART1   W U1THR = "), 7u);
    EXPECT_EQ(count(lines, "GPIO"), 0u);
    EXPECT_EQ(count(lines, "TIMER0  "), 0u);
    EXPECT_EQ(count(lines, "frame   display -> board: AA 78 00 04 CC 33 C3 3C"), 1u);
    EXPECT_GE(count(lines, "frame   board -> display: AA 70 "), 1u);
}

TEST_F(Trace, AccessAloneTracesEveryModel) {
    const auto lines = trace_touch("access");
    EXPECT_GT(count(lines, "UART1   "), 0u);
    EXPECT_GT(count(lines, "TIMER0  "), 0u);
    EXPECT_EQ(count(lines, "irq "), 0u);
    EXPECT_EQ(count(lines, "frame "), 0u);
}

TEST(TraceOptions, WordsAreParsed) {
    const TextTrace::Options o = TextTrace::parse("Interrupts,GPIO,adc");
    EXPECT_TRUE(o.interrupts);
    EXPECT_TRUE(o.accesses);
    EXPECT_FALSE(o.frames);
    EXPECT_EQ(o.models, (std::vector<std::string>{"GPIO", "ADC"}));
    EXPECT_TRUE(TextTrace::parse("uart0,access").models.empty());
    EXPECT_THROW(TextTrace::parse("bogus"), std::invalid_argument);
    EXPECT_THROW(TextTrace::parse(","), std::invalid_argument);
}

}  // namespace
