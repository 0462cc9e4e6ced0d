// Steady loops summarised by the machine's runner against every iteration run: the same
// registers, RAM, flags, counters, time, accesses, faults and edge counters, on loops written
// for the purpose (counting loops of every compare, polls, loops left alone) and on the
// firmware itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/runner_state.h"
#include "sim/outside/board.h"

namespace {

using runner_check::capture;
using runner_check::State;
using sim::Board;
using sim::Machine;

constexpr std::uint32_t kCode = 0x7000;  // unused flash of the real image
constexpr std::uint32_t kScratch = 0x10001000;
constexpr std::uint32_t kGpio = 0x2009C000;
constexpr std::uint32_t kThumb = 1u << 24;

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint16_t>& code) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : code) {
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return bytes;
}

struct Loop {
    const char* name;
    std::vector<std::uint16_t> code;   // at kCode, ends on `b .`
    std::vector<std::uint32_t> regs;   // r0.. (r6 the scratch RAM, r7 the GPIO)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words;  // RAM words before the start
    bool summarised;                   // some of its iterations are summarised
};

struct Outcome {
    State state;
    std::uint64_t summaries = 0, iterations = 0;
    std::vector<std::uint8_t> edges;
};

Outcome run_loop(const Loop& l, bool summarise, bool log, unsigned slices) {
    Board board;
    board.load(QELVANO_ELF);
    Machine& m = board.machine();
    m.set_summarise(summarise);
    std::vector<std::uint8_t> edges(1u << 12);
    m.set_edge_counters(edges.data(), edges.size());
    m.write_bytes(kCode, bytes_of(l.code));
    for (const auto& [a, v] : l.words) m.write32(a, v);
    std::vector<std::uint32_t> regs = l.regs;
    regs.resize(8);
    regs[6] = kScratch;
    regs[7] = kGpio;
    for (unsigned r = 0; r < regs.size(); ++r) m.set_reg(r, regs[r]);
    m.set_reg(13, m.address_of("__initial_sp") - 64);
    m.set_reg(16, kThumb);
    m.set_reg(15, kCode);
    m.write32(kGpio + 0x20, 0x100);  // P1.8 an output
    m.access_log().enable(log);
    const std::uint32_t end = kCode + 2 * static_cast<std::uint32_t>(l.code.size() - 1);
    if (slices == 0) {
        m.run_until_address(end, sim::milliseconds(50));
    } else {
        for (unsigned n = 0; n < 20000 && !m.fault() && m.pc() != end; ++n) m.run_for(sim::nanoseconds(250) * slices);
    }
    Outcome o;
    o.state = capture(m);
    o.summaries = m.loops_summarised();
    o.iterations = m.iterations_summarised();
    o.edges = edges;
    return o;
}

TEST(LoopSummary, LoopsEndAsIfEveryIterationRan) {
    const std::vector<Loop> loops = {
        {"down to zero (bne)",
         {0x2064,   // movs r0, #100
          0x3801,   // subs r0, #1      (head)
          0xD1FD,   // bne head
          0xE7FE},  // b .
         {},
         {},
         true},
        {"a counter in RAM against a bound (the delay pattern)",
         {0x2100,   // movs r1, #0
          0x6031,   // str r1, [r6]
          0x6832,   // ldr r2, [r6]     (head)
          0x2A63,   // cmp r2, #99
          0xD800,   // bhi out
          0xE000,   // b body
          0xE007,   // out: b end
          0x63BD,   // body: str r5, [r7, #56]   (FIO1SET: the pin set once, then idempotent)
          0x6832,   // ldr r2, [r6]
          0x3201,   // adds r2, #1
          0x6032,   // str r2, [r6]
          0xE7F5,   // b head
          0xBF00, 0xBF00, 0xBF00,
          0xE7FE},  // end: b .
         {0, 0, 0, 0, 0, 0x100},
         {},
         true},
        {"a signed count up to a negative bound's mirror (blt)",
         {0x4240,   // negs r0, r0     (r0 = -500)
          0x3003,   // adds r0, #3     (head)
          0x2800,   // cmp r0, #0
          0xDBFC,   // blt head
          0xE7FE},
         {500},
         {},
         true},
        {"cbnz on a count, two registers stepping",
         {0x3901,   // subs r1, #1     (head)
          0x3205,   // adds r2, #5
          0x2900,   // cmp r1, #0
          0xD1FB,   // bne head
          0xE7FE},
         {0, 77, 1000},
         {},
         true},
        {"a poll of a pin that nothing changes, left by a count",
         {0x6B78,   // ldr r0, [r7, #52]  (FIO1PIN)   (head)
          0x3901,   // subs r1, #1
          0xD1FC,   // bne head
          0xE7FE},
         {0, 300},
         {},
         true},
        {"a pointer walking through RAM: left to run",
         {0x6030,   // str r0, [r6]    (head)
          0x3604,   // adds r6, #4
          0x3901,   // subs r1, #1
          0xD1FB,   // bne head
          0xE7FE},
         {0x55, 16},
         {},
         false},
        {"a product of two varying values: left to run",
         {0x4348,   // muls r0, r1     (head)
          0x3901,   // subs r1, #1
          0xD1FC,   // bne head
          0xE7FE},
         {1, 10},
         {},
         false},
        {"a count that wraps past zero (unsigned bound)",
         {0x3001,   // adds r0, #1     (head)
          0x4288,   // cmp r0, r1
          0xD1FC,   // bne head
          0xE7FE},
         {0xFFFFFF00u, 0x40},
         {},
         true},
    };
    for (const Loop& l : loops) {
        for (const unsigned slices : {0u, 45u}) {
            SCOPED_TRACE(std::string(l.name) + (slices ? ", in slices" : ""));
            const Outcome on = run_loop(l, true, false, slices);
            const Outcome off = run_loop(l, false, false, slices);
            runner_check::expect_equal(on.state, off.state);
            EXPECT_EQ(on.edges, off.edges);
            EXPECT_EQ(off.summaries, 0u);
            EXPECT_TRUE(on.state.fault.empty()) << on.state.fault;
            if (l.summarised) {
                EXPECT_GT(on.iterations, 0u);
            } else if (slices == 0) {
                EXPECT_EQ(on.summaries, 0u);  // (in slices, the final `b .` is)
            }
            // The access log sets summarising aside: each access is seen.
            const Outcome logged = run_loop(l, true, true, slices);
            EXPECT_EQ(logged.summaries, 0u);
        }
    }
}

// The firmware booted, on the menu and on the I/O page with its readings: the same state and
// the same events at the same times, with its steady loops summarised.
TEST(LoopSummary, TheFirmwareRunsTheSame) {
    struct Run {
        State state;
        std::vector<std::string> events;
        std::uint64_t summaries = 0, iterations = 0;
    };
    const auto run = [](bool summarise) {
        Board board;
        board.machine().set_summarise(summarise);
        board.load(QELVANO_ELF);
        Run out;
        board.events().subscribe([&](const sim::Event& e) { out.events.push_back(e.json_line()); });
        board.run_for(sim::milliseconds(300));
        board.display().press(0, 4);  // the I/O page
        board.run_for(sim::milliseconds(700));
        board.deliver_events();
        out.state = capture(board.machine());
        out.summaries = board.machine().loops_summarised();
        out.iterations = board.machine().iterations_summarised();
        return out;
    };
    const Run on = run(true);
    const Run off = run(false);
    runner_check::expect_equal(on.state, off.state);
    EXPECT_EQ(on.events, off.events);
    EXPECT_GT(on.events.size(), 5u);
    EXPECT_GT(on.summaries, 1000u);
    EXPECT_EQ(off.summaries, 0u);
    std::printf("1 s of the firmware: %llu loops summarised, %llu iterations (%.1f a summary)\n",
                static_cast<unsigned long long>(on.summaries), static_cast<unsigned long long>(on.iterations),
                on.summaries ? static_cast<double>(on.iterations) / static_cast<double>(on.summaries) : 0.0);
}

}  // namespace
