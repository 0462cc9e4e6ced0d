// A short soak: 20 simulated seconds of random actions on the I/O and clock pages for each of
// four seeds, with every rule of the watch holding throughout.
#include <gtest/gtest.h>

#include "bench/soak/soak.h"

namespace {

class ShortSoak : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ShortSoak, TwentySecondsOfRandomActionsBreakNothing) {
    soak::Options options;
    options.image = QELVANO_ELF;
    options.duration = sim::seconds(20);
    options.seed = GetParam();
    options.visit_min = sim::seconds(3);
    options.visit_max = sim::seconds(7);
    const soak::Report report = soak::run(options);
    std::printf("%s", soak::to_text(report).c_str());

    EXPECT_TRUE(report.findings.empty());
    EXPECT_GE(report.simulated, options.duration);
    // The run did what a soak is for: both pages, every kind of action.
    EXPECT_GE(report.io_visits, 1u);
    EXPECT_GE(report.clock_visits, 1u);
    EXPECT_GT(report.touches, 10u);
    EXPECT_GT(report.key_presses, 2u);
    EXPECT_GT(report.analog_changes, 8u);
    EXPECT_GT(report.stack_high_water, 0u);
    EXPECT_LE(report.stack_high_water, 512u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ShortSoak, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
