// The bench's scenarios with the firmware's steady loops summarised and with every iteration
// run: the same figures (cycles of every report and handler, latencies, line use, periods,
// the idle pass, stack high-water), with shorter timed windows.

#include <gtest/gtest.h>

#include <string>

#include "bench/scenarios.h"

namespace {

// Runs the same scenarios twice on one ELF, with only the summarise option different, and compares
// the two results field by field. Entries are matched by index, so the lists must also agree in
// length and order. Figures are compared for exact equality, so a summarised loop that is off by
// one cycle fails here.
TEST(SummariseCompare, BenchScenariosGiveTheSameFigures) {
    bench::ScenarioOptions on, off;
    on.window_scale = off.window_scale = 0.02;
    on.summarise = true;
    off.summarise = false;
    const bench::Results a = bench::run_scenarios(QELVANO_ELF, on);
    const bench::Results b = bench::run_scenarios(QELVANO_ELF, off);
    EXPECT_EQ(a.notes, b.notes);
    ASSERT_EQ(a.reports.size(), b.reports.size());
    // Two empty lists would also be equal, so this makes sure the runs reported enough to compare.
    EXPECT_GT(a.reports.size(), 10u);
    for (std::size_t n = 0; n < a.reports.size(); ++n) {
        const bench::ReportResult &x = a.reports[n], &y = b.reports[n];
        SCOPED_TRACE(x.what);
        EXPECT_EQ(x.what, y.what);
        EXPECT_EQ(x.dispatch.has_value(), y.dispatch.has_value());
        // A report with dispatch figures on one side only has already failed above; the check here
        // just keeps the empty optional from being dereferenced.
        if (x.dispatch && y.dispatch) {
            EXPECT_EQ(x.dispatch->cycles, y.dispatch->cycles);
            EXPECT_EQ(x.dispatch->handler_cycles, y.dispatch->handler_cycles);
            EXPECT_EQ(x.dispatch->entry, y.dispatch->entry);
            EXPECT_EQ(x.dispatch->exit, y.dispatch->exit);
        }
        EXPECT_EQ(x.answer_bytes, y.answer_bytes);
        EXPECT_EQ(x.latency, y.latency);
        EXPECT_EQ(x.line_use, y.line_use);
    }
    ASSERT_EQ(a.periods.size(), b.periods.size());
    for (std::size_t n = 0; n < a.periods.size(); ++n) {
        SCOPED_TRACE(a.periods[n].what);
        EXPECT_EQ(a.periods[n].gaps, b.periods[n].gaps);
        EXPECT_EQ(a.periods[n].worst_line_use, b.periods[n].worst_line_use);
    }
    ASSERT_EQ(a.stacks.size(), b.stacks.size());
    for (std::size_t n = 0; n < a.stacks.size(); ++n) EXPECT_EQ(a.stacks[n].high_water, b.stacks[n].high_water);
    ASSERT_EQ(a.speeds.size(), b.speeds.size());
    ASSERT_TRUE(a.idle_pass && b.idle_pass);
    EXPECT_EQ(a.idle_pass->pass, b.idle_pass->pass);
    EXPECT_EQ(a.idle_pass->inside, b.idle_pass->inside);
    // The first element names std::pair so that the plain braced ones after it can take their type
    // from it.
    for (const auto& [x, y] : {std::pair{a.uart1, b.uart1}, {a.uart0, b.uart0}, {a.timer0, b.timer0}, {a.adc, b.adc}}) {
        EXPECT_EQ(x.taken, y.taken);
        EXPECT_EQ(x.cycles, y.cycles);
    }
    EXPECT_EQ(a.uart1_bytes_in, b.uart1_bytes_in);
    EXPECT_EQ(a.uart0_bytes_in, b.uart0_bytes_in);
}

}  // namespace
