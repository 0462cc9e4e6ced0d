// The program's edge coverage, as the fuzzer reads it: counted alike whether the engine or the
// machine's own runner runs a block, the same for the same run, and nothing when off.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "sim/board/board.h"

namespace {

using sim::milliseconds;

constexpr std::size_t kCounters = 1 << 16;

struct CountedRun {
    std::vector<std::uint8_t> counters = std::vector<std::uint8_t>(kCounters);
    std::uint64_t fast_blocks = 0;
};

// Boot, go to the I/O page and type on the text pad: both kinds of blocks run.
CountedRun counted(bool fast) {
    sim::Board board;
    board.load(QELVANO_ELF);
    board.machine().set_fast_blocks(fast);
    CountedRun r;
    board.machine().set_edge_counters(r.counters.data(), r.counters.size());
    board.run_for(milliseconds(150));
    board.display().press(0x00, 0x04);
    board.run_for(milliseconds(30));
    board.display().press(0x22, 0x0A);
    board.run_for(milliseconds(5));
    board.display().press(0x00, 0x01);
    board.run_for(milliseconds(20));
    r.fast_blocks = board.machine().fast_blocks_run();
    EXPECT_FALSE(board.machine().fault().has_value());
    return r;
}

std::size_t edges(const CountedRun& r) {
    return static_cast<std::size_t>(std::count_if(r.counters.begin(), r.counters.end(), [](auto c) { return c != 0; }));
}

TEST(EdgeCoverage, TheEngineAndTheMachinesRunnerCountTheSameEdges) {
    const CountedRun engine = counted(false);
    const CountedRun machine = counted(true);
    EXPECT_EQ(engine.fast_blocks, 0u);
    EXPECT_GT(machine.fast_blocks, 1000u) << "the runner should have run most blocks";
    EXPECT_GT(edges(engine), 300u);
    EXPECT_EQ(engine.counters, machine.counters);
}

TEST(EdgeCoverage, TheSameRunCountsTheSameAndOffCountsNothing) {
    EXPECT_EQ(counted(true).counters, counted(true).counters);

    sim::Board board;
    board.load(QELVANO_ELF);
    std::vector<std::uint8_t> counters(kCounters);
    board.machine().set_edge_counters(counters.data(), counters.size());
    board.machine().set_edge_counters(nullptr, 0);
    board.run_for(milliseconds(150));
    EXPECT_EQ(std::accumulate(counters.begin(), counters.end(), 0u), 0u);
    EXPECT_THROW(board.machine().set_edge_counters(counters.data(), 1000), std::invalid_argument);
}

}  // namespace
