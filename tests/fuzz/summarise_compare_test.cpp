// A slice of the fuzzer's seed corpus played with the firmware's steady loops summarised and
// with every iteration run: the same breach (none), the same bytes on both lines at the same
// times, the same edge counters, cycles, instructions and RAM.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/seeds.h"
#include "sim/chip/line_record.h"

namespace {

// Plays every fourth seed on two harnesses over the same image, one with loop summarising left as
// constructed and one with it switched off, and compares what each run leaves behind. Each play
// fills one of these records by copying, because the edge counter buffer and the line records are
// reused by the next play. Both harnesses live through the whole loop, so each input starts on
// boards that have already played the earlier ones.
struct Played {
    bool breach = false;
    std::vector<std::uint8_t> counters;
    std::vector<std::pair<sim::Time, std::uint8_t>> display, pc;
    std::uint64_t cycles = 0, instructions = 0;
    std::vector<std::uint8_t> ram;
};

TEST(SummariseCompare, ASliceOfTheFuzzCorpusPlaysTheSame) {
    fuzz::Harness on(QELVANO_ELF, fuzz::Page::Io);
    fuzz::Harness off(QELVANO_ELF, fuzz::Page::Io);
    off.board().machine().set_summarise(false);
    // Taken after the switch, so loops summarised while the harness was being built do not count
    // against the last check.
    const std::uint64_t off_before = off.board().machine().loops_summarised();
    // What each board's two lines carried during one input.
    sim::LineRecord on_display(on.board().uart1()), on_pc(on.board().uart0());
    sim::LineRecord off_display(off.board().uart1()), off_pc(off.board().uart0());
    std::vector<std::uint8_t> counters(1 << 16);
    const auto play = [&](fuzz::Harness& h, const std::vector<std::uint8_t>& input) {
        // The records are picked by the harness's address, so `h` has to be `on` or `off` itself,
        // not a copy.
        sim::LineRecord& display = &h == &on ? on_display : off_display;
        sim::LineRecord& pc = &h == &on ? on_pc : off_pc;
        display.clear();
        pc.clear();
        // Both harnesses count into this one buffer; without the clearing, the second run would
        // start from the first one's counts.
        std::fill(counters.begin(), counters.end(), 0);
        h.set_edge_counters(counters.data(), counters.size());
        Played p;
        p.breach = h.run(input).has_value();
        h.set_edge_counters(nullptr, 0);
        p.counters = counters;
        for (const auto& b : display.traffic()) p.display.emplace_back(b.end, b.byte);
        for (const auto& b : pc.traffic()) p.pc.emplace_back(b.end, b.byte);
        p.cycles = h.board().machine().cycles();
        p.instructions = h.board().machine().instructions();
        p.ram.assign(h.board().machine().ram(), h.board().machine().ram() + sim::kRamSize);
        return p;
    };
    const auto& seeds = fuzz::seeds();
    ASSERT_GE(seeds.size(), 8u);
    std::uint64_t summarised = 0;
    // With the minimum of 8 seeds this plays numbers 0 and 4.
    for (std::size_t n = 0; n < seeds.size(); n += 4) {  // every fourth seed
        SCOPED_TRACE(seeds[n].name);
        const auto input = fuzz::write_schedule(seeds[n].events);
        const std::uint64_t before = on.board().machine().iterations_summarised();
        const Played a = play(on, input);
        summarised += on.board().machine().iterations_summarised() - before;
        const Played b = play(off, input);
        EXPECT_EQ(a.breach, b.breach);
        // Compared as a bool, so a failure prints the message and not 65,536 counters.
        EXPECT_TRUE(a.counters == b.counters) << "the edge counters differ";
        EXPECT_EQ(a.display, b.display);
        EXPECT_EQ(a.pc, b.pc);
        EXPECT_EQ(a.cycles, b.cycles);
        EXPECT_EQ(a.instructions, b.instructions);
        EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
    }
    // Without this the test would also pass if no iteration had been summarised and both sides had
    // run alike.
    EXPECT_GT(summarised, 0u);
    EXPECT_EQ(off.board().machine().loops_summarised(), off_before);
}

}  // namespace
