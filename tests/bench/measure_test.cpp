// The benchmark's measuring code on inputs whose answers are known: a probe image whose
// function frames and cycle costs follow from its instructions, a hand-made line recording,
// and the firmware image's own sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/lib/footprint.h"
#include "bench/lib/line.h"
#include "bench/lib/probes.h"
#include "support/probe_machine.h"

namespace {

using sim::Machine;
using sim::microseconds;

class Probe : public testing_support::ProbeMachine {
protected:
    Probe() : ProbeMachine("bench_probe.elf") {}
    void SetUp() override {
        ASSERT_EQ(machine.run_until("main", microseconds(100)).reason, sim::StopReason::Reached);
    }
    void TearDown() override {
        if (const auto& f = machine.fault()) ADD_FAILURE() << f->describe();
    }
};

TEST_F(Probe, CallCyclesAndLoopPassFollowTheInstructions) {
    const auto call = bench::next_call(machine, "work", microseconds(100));
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->cycles, 17u);
    EXPECT_EQ(call->handler_cycles, 0u);
    EXPECT_EQ(call->exit - call->entry, 17u * 250'000);  // 4 MHz after reset

    const auto pass = bench::loop_pass(machine, "work", microseconds(100));
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(pass->pass, 23u);
    EXPECT_EQ(pass->inside, 17u);
    EXPECT_EQ(pass->own(), 6u);

    EXPECT_FALSE(bench::next_call(machine, "no_such_function", microseconds(100)).has_value());
}

TEST_F(Probe, StackOfACallIsItsFrames) {
    struct Case {
        const char* function;
        std::uint32_t arg;
        std::uint32_t bytes;
    };
    const Case cases[] = {{"work", 0, 40}, {"deep", 1, 8}, {"deep", 5, 40}, {"deep", 30, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.arg) + ")");
        const bench::StackUse use = bench::stack_of_call(machine, c.function, {c.arg});
        EXPECT_EQ(use.in_use, 0u);  // main runs on the empty stack
        EXPECT_EQ(use.call(), c.bytes);
        EXPECT_EQ(use.high_water, c.bytes);
    }
    // The loop's own passes reach work's frame and no further.
    machine.paint_stack();
    machine.run_for(microseconds(50));
    EXPECT_EQ(machine.stack_high_water(), 40u);
}

TEST(Line, BurstsLineUseAndAnswerDelay) {
    const sim::Time c = 1000;  // one character
    const std::vector<bench::LineByte> traffic = {
        {0, 1000, 0xAA, false},     // the far end's report, three characters
        {1000, 2000, 0x78, false},
        {2000, 3000, 0x3C, false},
        {3500, 4500, 0x01, true},   // answer: back to back ...
        {4500, 5500, 0x02, true},
        {5000, 6000, 0x55, false},  // (a character of the other direction in between)
        {5500, 6500, 0x03, true},
        {7500, 8500, 0x04, true},   // ... then one character time idle, as long as the gap allowed
        {20000, 21000, 0x05, true},  // a burst of its own
    };
    const auto answer = bench::bursts(traffic, true, c);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].first, 3u);
    EXPECT_EQ(answer[0].count, 4u);
    EXPECT_EQ(answer[0].start, 3500u);
    EXPECT_EQ(answer[0].end, 8500u);
    EXPECT_DOUBLE_EQ(bench::line_use(answer[0], c), 4000.0 / 5000.0);
    EXPECT_DOUBLE_EQ(bench::line_use(answer[1], c), 1.0);
    EXPECT_EQ(bench::bursts(traffic, false, c).size(), 2u);  // the stray far-end character
    EXPECT_EQ(bench::bursts(traffic, true, c, 8).size(), 1u);

    const auto first = bench::first_starting_after(traffic, true, 3000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 3u);
    const auto report_end = bench::last_end_before(traffic, true, *first);
    ASSERT_TRUE(report_end.has_value());
    EXPECT_EQ(traffic[*first].start - *report_end, 500u);
    EXPECT_FALSE(bench::first_starting_after(traffic, true, 20001).has_value());
    EXPECT_FALSE(bench::last_end_before(traffic, false, 0).has_value());
}

TEST(Footprint, FirmwareSectionsAddUp) {
    const bench::Footprint fp = bench::read_footprint(QELVANO_ELF);
    EXPECT_EQ(fp.stack, 512u);
    EXPECT_GT(fp.code, 0u);
    // The PT1000 table (251 words) is constant data and among the largest symbols.
    EXPECT_GE(fp.constant_data, 251u * 4);
    bool table = false;
    for (const auto& s : fp.largest) table = table || (s.name == "PT1000" && s.size == 251 * 4 && !s.function);
    EXPECT_TRUE(table);
    ASSERT_EQ(fp.largest.size(), 10u);
    for (std::size_t n = 1; n < fp.largest.size(); ++n) EXPECT_GE(fp.largest[n - 1].size, fp.largest[n].size);
    EXPECT_THROW(bench::read_footprint("/nonexistent.elf"), std::runtime_error);
}

}  // namespace
