// Steady loops summarised by the machine's runner against every iteration run: the same
// registers, RAM, flags, counters, time, accesses, faults and edge counters, on loops written
// for the purpose (counting loops of every compare, polls, loops left alone) and on the
// firmware itself.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/runner_state.h"
#include "sim/board/board.h"
#include "sim/core/source_lines.h"
#include "support/thumb_code.h"

namespace {

using runner_check::capture;
using runner_check::State;
using sim::Board;
using sim::Machine;

constexpr std::uint32_t kCode = 0x7000;  // unused flash of the real image
constexpr std::uint32_t kScratch = 0x10001000;
constexpr std::uint32_t kGpio = 0x2009C000;
constexpr std::uint32_t kThumb = 1u << 24;

using test_support::bytes_of;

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

// What a run of passes leaves, to compare the run with passes summarised against every pass run.
struct PassRun {
    State state;
    std::vector<std::uint8_t> edges;
    std::uint64_t pulses = 0, summaries = 0;
    std::optional<sim::Time> last_pulse;
    std::uint32_t latches = 0;  // port 1's
};

// The pulses are counted from pulses_before (the board's count goes on across resets).
PassRun pass_run(Board& board, const std::vector<std::uint8_t>& edges, std::uint64_t summaries,
                 std::uint64_t pulses_before = 0) {
    PassRun out;
    out.state = capture(board.machine());
    out.edges = edges;
    out.pulses = board.io().pulses() - pulses_before;
    out.last_pulse = board.io().last_pulse_time();
    out.latches = board.gpio().output_latch(1);
    out.summaries = summaries;
    return out;
}

// Expects the two runs to have left the same; true when their machine states are equal.
bool expect_same_passes(const PassRun& on, const PassRun& off) {
    const bool same = runner_check::expect_equal(on.state, off.state);
    EXPECT_TRUE(on.edges == off.edges) << "the edge counters differ";
    EXPECT_EQ(on.pulses, off.pulses);
    EXPECT_EQ(on.last_pulse, off.last_pulse);
    EXPECT_EQ(on.latches, off.latches);
    return same;
}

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
        {"a RAM word stored from a register the iteration then sets to a constant",
         {0x6034,   // str r4, [r6]    (head: the first iteration stores r4 as it came)
          0x2405,   // movs r4, #5
          0x3901,   // subs r1, #1
          0xD1FB,   // bne head
          0xE7FE},
         {0, 200, 0, 0, 77},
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
        // Polls of status bits that only a model's scheduled event changes (the CPU on its
        // 4 MHz reset clock, the peripherals on 1 MHz).
        {"Timer0's match flag (IR) polled until the match",
         {0x6818,   // ldr r0, [r3, #0]  (T0IR)   (head)
          0x2800,   // cmp r0, #0
          0xD0FC,   // beq head
          0xE7FE},
         {0, 0, 0, 0x40004000},
         {{0x40004018, 200}, {0x40004014, 1}, {0x40004004, 1}},  // MR0, MCR interrupt, TCR on
         true},
        {"Timer0's enable bit (TCR) polled until a match stops it",
         {0x6858,   // ldr r0, [r3, #4]  (T0TCR)  (head)
          0x2800,   // cmp r0, #0
          0xD1FC,   // bne head
          0xE7FE},
         {0, 0, 0, 0x40004000},
         {{0x40004018, 300}, {0x40004014, 4}, {0x40004004, 1}},  // MR0, MCR stop, TCR on
         true},
        {"Timer0's counter (TC) polled up to a bound: it moves, left to run",
         {0x6898,   // ldr r0, [r3, #8]  (T0TC)   (head)
          0x4288,   // cmp r0, r1
          0xD3FC,   // bcc head
          0xE7FE},
         {0, 150, 0, 0x40004000},
         {{0x40004004, 1}},
         false},
        {"the ADC's DONE bit in AD0GDR polled through a conversion",
         {0x6858,   // ldr r0, [r3, #4]  (AD0GDR) (head)
          0x2800,   // cmp r0, #0
          0xDAFC,   // bge head
          0xE7FE},
         {0, 0, 0, 0x40034000},
         {{0x4002C004, 0x4000}, {0x40034000, 0x01200301}},  // P0.23 to AD0.0; SEL 0, CLKDIV 3, PDN, START
         true},
        {"the ADC's DONE0 in AD0STAT polled through a conversion",
         {0x6B18,   // ldr r0, [r3, #48] (AD0STAT) (head)
          0x07C0,   // lsls r0, r0, #31
          0xD0FC,   // beq head
          0xE7FE},
         {0, 0, 0, 0x40034000},
         {{0x4002C004, 0x4000}, {0x40034000, 0x01200301}},
         true},
        {"the ADC's channel result AD0DR0 polled through a conversion",
         {0x6918,   // ldr r0, [r3, #16] (AD0DR0) (head)
          0x2800,   // cmp r0, #0
          0xDAFC,   // bge head
          0xE7FE},
         {0, 0, 0, 0x40034000},
         {{0x4002C004, 0x4000}, {0x40034000, 0x01200301}},
         true},
        {"the main oscillator's OSCSTAT (SCS) polled through its start",
         {0x6A18,   // ldr r0, [r3, #32] (SCS)    (head)
          0x0640,   // lsls r0, r0, #25
          0xD5FC,   // bpl head
          0xE7FE},
         {0, 0, 0, 0x400FC180},
         {{0x400FC1A0, 0x20}},  // OSCEN
         true},
        {"PLL0's lock bit (PLL0STAT) polled through its lock time",
         {0x6898,   // ldr r0, [r3, #8]  (PLL0STAT) (head)
          0x0140,   // lsls r0, r0, #5
          0xD5FC,   // bpl head
          0xE7FE},
         {0, 0, 0, 0x400FC080},
         {{0x400FC084, 49}, {0x400FC080, 1}, {0x400FC08C, 0xAA}, {0x400FC08C, 0x55}},  // M 50, N 1; enable; feed
         true},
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
        std::vector<sim::LoopCount> loops;
        std::vector<std::string> names;  // the function of each loop's head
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
        out.loops = board.machine().loops_summarised_by_head();
        // By the function the debug information places the head in (the conversion's wait is
        // in a function of file scope, which has no symbol of its own).
        const sim::SourceLines* lines = board.machine().source_lines();
        for (const sim::LoopCount& c : out.loops) {
            const std::string function = lines ? lines->at(c.head).function : std::string();
            out.names.push_back(function.empty() ? board.machine().symbol_at(c.head) : function);
        }
        return out;
    };
    const Run on = run(true);
    const Run off = run(false);
    runner_check::expect_equal(on.state, off.state);
    EXPECT_EQ(on.events, off.events);
    EXPECT_GT(on.events.size(), 5u);
    EXPECT_GT(on.summaries, 1000u);
    EXPECT_EQ(off.summaries, 0u);
    EXPECT_TRUE(off.loops.empty());
    // The loops summarised, by head, add up to the totals.
    std::uint64_t summaries = 0, iterations = 0;
    for (std::size_t n = 0; n < on.loops.size(); ++n) {
        const sim::LoopCount& c = on.loops[n];
        summaries += c.summaries;
        iterations += c.iterations;
        std::printf("  %-28s 0x%05X %-10s %8llu summaries %10llu %s (%.1f a summary)\n", on.names[n].c_str(),
                    c.head, c.passes ? "passes" : "iterations", static_cast<unsigned long long>(c.summaries),
                    static_cast<unsigned long long>(c.iterations), c.passes ? "passes" : "iterations",
                    static_cast<double>(c.iterations) / static_cast<double>(c.summaries));
    }
    EXPECT_EQ(summaries, on.summaries);
    EXPECT_EQ(iterations, on.iterations);
    // The busy waits on what only a scheduled event changes are among them: a free place in
    // UART1's transmit FIFO (its LSR), the end of a conversion (a flag its interrupt sets).
    // (The boot's waits for the oscillator and the PLL read their status with 32-bit loads,
    // which the runner leaves to the engine.)
    const auto waits_in = [&](const std::string& function) {
        unsigned heads = 0;
        for (std::size_t n = 0; n < on.loops.size(); ++n) {
            if (!on.loops[n].passes && on.names[n] == function) ++heads;
        }
        return heads;
    };
    EXPECT_EQ(waits_in("Uart_transmit"), 1u);
    EXPECT_EQ(waits_in("convert"), 1u);
    EXPECT_EQ(waits_in("delay"), 2u);
    std::printf("1 s of the firmware: %llu loops summarised, %llu iterations (%.1f a summary)\n",
                static_cast<unsigned long long>(on.summaries), static_cast<unsigned long long>(on.iterations),
                on.summaries ? static_cast<double>(on.iterations) / static_cast<double>(on.summaries) : 0.0);
}

// Outer loops whose pass holds a call, a push and a pop, a loop of its own and a pulse on P1.8:
// with its passes applied at once, the same state, edges, pulses and pulse times as with every
// pass run; a pass that does not come back to the same state is run as it is.
TEST(LoopSummary, PassesOfOuterLoopsEndAsIfEveryPassRan) {
    // head: bl sub; b head.  sub: push {r4, lr}; FIO1SET; r4 = 10 inner writes; FIO1CLR; [extra]; pop {r4, pc}
    const auto program = [](std::vector<std::uint16_t> extra) {
        std::vector<std::uint16_t> code = {0xF000, 0xF801,  // bl sub
                                           0xE7FC,          // b head
                                           0xB510,          // sub: push {r4, lr}
                                           0x63BD,          // str r5, [r7, #56]  (FIO1SET: the pulse up)
                                           0x240A,          // movs r4, #10
                                           0x63BD,          // inner: str r5, [r7, #56] (changes nothing)
                                           0x3C01,          // subs r4, #1
                                           0xD1FC,          // bne inner
                                           0x63FD};         // str r5, [r7, #60]  (FIO1CLR: the pulse down)
        code.insert(code.end(), extra.begin(), extra.end());
        code.push_back(0xBD10);  // pop {r4, pc}
        return code;
    };
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        std::uint32_t timer_match;  // 0: no interrupt
        bool applied;               // its passes are applied at once
    };
    const std::vector<Case> cases = {
        {"a pulse per pass", program({}), 0, true},
        {"a pulse per pass, Timer0 interrupting every few passes", program({}), 397, true},
        {"a pin read each pass", program({0x6B78}), 0, true},                      // ldr r0, [r7, #52]
        {"a count of the passes in RAM", program({0x6830, 0x3001, 0x6030, 0x2000}), 0, false},  // ldr, adds, str [r6]; movs r0, #0
        // ldr r0, [r7, #56] (the latches); mvns r0, r0; str r0, [r7, #52]; movs r0, #0: every latch turned over
        {"a pass that leaves the port's latches otherwise than it found them", program({0x6BB8, 0x43C0, 0x6378, 0x2000}), 0,
         false},
        {"a write to a model that does not give its state", program({0x619A}), 0, false},  // str r2, [r3, #24]
    };
    using Run = PassRun;
    const auto run = [](const Case& c, bool summarise, bool slices) {
        Board board;
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_summarise(summarise);
        std::vector<std::uint8_t> edges(1u << 12);
        m.set_edge_counters(edges.data(), edges.size());
        m.write_bytes(kCode, bytes_of(c.code));
        const std::uint32_t regs[] = {0, 0, 1234, 0x40004000, 0, 0x100, kScratch, kGpio};
        for (unsigned r = 0; r < 8; ++r) m.set_reg(r, regs[r]);
        m.set_reg(13, m.address_of("__initial_sp") - 64);
        m.set_reg(16, kThumb);
        m.set_reg(15, kCode);
        m.write32(kGpio + 0x20, 0x100);  // P1.8 an output
        if (c.timer_match != 0) {
            m.write32(0x40004000 + 0x18, c.timer_match);
            m.write32(0x40004000 + 0x14, 3);
            m.write32(0x40004000 + 0x04, 1);
            m.write32(0xE000E100, 1u << 1);
        }
        if (slices) {
            for (unsigned n = 0; n < 20 && !m.fault(); ++n) m.run_for(sim::nanoseconds(246913));
        } else {
            m.run_for(sim::microseconds(4938));
        }
        Run out = pass_run(board, edges, m.loops_summarised());
        return out;
    };
    for (const Case& c : cases) {
        for (const bool slices : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (slices ? ", in slices" : ""));
            const Run on = run(c, true, slices);
            const Run off = run(c, false, slices);
            expect_same_passes(on, off);
            EXPECT_TRUE(on.state.fault.empty()) << on.state.fault;
            EXPECT_GT(on.pulses, 200u);
            // Run pass by pass, each pass's inner loop is a summary of its own.
            if (c.applied) EXPECT_LT(on.summaries * 2, on.pulses);
            else EXPECT_GE(on.summaries, on.pulses);
        }
    }
}

// An outer loop of counted passes at kCode. head: <test>; b<cond> body; b end. body: FIO1SET;
// r4 = 10 inner writes; FIO1CLR; [extra]; <step>; [tail]; b head. end: b .
std::vector<std::uint16_t> counted_pass_program(std::uint16_t test, unsigned cond, std::uint16_t step,
                                            std::vector<std::uint16_t> extra, std::vector<std::uint16_t> tail = {}) {
    std::vector<std::uint16_t> code = {test,
                                       static_cast<std::uint16_t>(0xD000 | cond << 8),  // b<cond> body
                                       0xE000,  // b end (patched below)
                                       0x63BD,  // body: str r5, [r7, #56] (FIO1SET)
                                       0x240A,  // movs r4, #10
                                       0x63BD,  // inner: FIO1SET again (changes nothing)
                                       0x3C01,  // subs r4, #1
                                       0xD1FC,  // bne inner
                                       0x63FD};  // str r5, [r7, #60] (FIO1CLR)
    code.insert(code.end(), extra.begin(), extra.end());
    code.push_back(step);
    code.insert(code.end(), tail.begin(), tail.end());
    const auto back = static_cast<unsigned>(code.size());  // b head, from halfword `back`
    code.push_back(static_cast<std::uint16_t>(0xE000 | ((0u - (back + 2)) & 0x7FFu)));
    const auto end = static_cast<unsigned>(code.size());
    code[2] = static_cast<std::uint16_t>(0xE000 | ((end - 4) & 0x7FFu));
    code.push_back(0xE7FE);  // end: b .
    return code;
}

// Outer loops whose passes differ only in a pass counter, as delay's: each pass a pulse on
// P1.8 with an inner loop between its edges, the counter in r1 stepped at the pass's end and
// compared at its head. Applied at once or run pass by pass, the same state, edges, pulses,
// pulse times and latches; a counter the pass uses otherwise is run as it is.
TEST(LoopSummary, CountedPassesEndAsIfEveryPassRan) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        std::uint32_t r1, r2;
        bool applied;
        bool ends = true;  // within the run
    };
    const std::vector<Case> cases = {
        {"a count up to a bound in a register (bne)", counted_pass_program(0x4291, 1, 0x3101, {}), 0, 300, true},  // cmp r1, r2; adds r1, #1
        {"a count by threes that misses its bound (bne): round the wrap, to the run's end",
         counted_pass_program(0x4291, 1, 0x3103, {}), 174, 250, true, false},
        {"a count down to zero (bne)", counted_pass_program(0x2900, 1, 0x3901, {}), 250, 0, true},            // cmp r1, #0; subs r1, #1
        {"a signed count by threes up to a bound (blt)", counted_pass_program(0x4291, 11, 0x3103, {}), 0xFFFFFF00u, 500, true},
        {"a count by five up to an unsigned bound (bcc)", counted_pass_program(0x2900 | 0xFA, 3, 0x3105, {}), 3, 0, true},  // cmp r1, #250
        {"a count with a pin read and a RAM store of a constant", counted_pass_program(0x4291, 1, 0x3101, {0x6B78, 0x6032}), 0, 200, true},
        {"a count the pass also stores to RAM", counted_pass_program(0x4291, 1, 0x3101, {0x6031}), 0, 200, false},  // str r1, [r6]
        {"a count compared with a register the pass writes", counted_pass_program(0x4291, 1, 0x3101, {0x22C8}), 0, 200, false},  // movs r2, #200
        // movs r0, #0 after the step: the pass leaves the counter's C and V with its own N and Z
        {"a count whose flags a move that keeps C and V leaves mixed", counted_pass_program(0x4291, 1, 0x3101, {}, {0x2000}), 0, 200,
         false},
        // ... and a count whose flags reach a branch that way: bcs over the step's end
        {"a count whose mixed flags a branch reads", counted_pass_program(0x4291, 1, 0x3101, {}, {0x2000, 0xD200}), 0, 200, false},
    };
    using Run = PassRun;
    const auto run = [](const Case& c, bool summarise, bool slices) {
        Board board;
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_summarise(summarise);
        std::vector<std::uint8_t> edges(1u << 12);
        m.set_edge_counters(edges.data(), edges.size());
        m.write_bytes(kCode, bytes_of(c.code));
        const std::uint32_t regs[] = {0, c.r1, c.r2, 0, 0, 0x100, kScratch, kGpio};
        for (unsigned r = 0; r < 8; ++r) m.set_reg(r, regs[r]);
        m.set_reg(13, m.address_of("__initial_sp") - 64);
        m.set_reg(16, kThumb);
        m.set_reg(15, kCode);
        m.write32(kGpio + 0x20, 0x100);
        const std::uint32_t end = kCode + 2 * static_cast<std::uint32_t>(c.code.size() - 1);
        if (slices) {
            for (unsigned n = 0; n < 400 && !m.fault() && m.pc() != end; ++n) m.run_for(sim::nanoseconds(123457));
        } else {
            m.run_until_address(end, sim::milliseconds(100));
        }
        Run out = pass_run(board, edges, m.loops_summarised());
        return out;
    };
    for (const Case& c : cases) {
        for (const bool slices : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (slices ? ", in slices" : ""));
            const Run on = run(c, true, slices);
            const Run off = run(c, false, slices);
            expect_same_passes(on, off);
            EXPECT_TRUE(on.state.fault.empty()) << on.state.fault;
            EXPECT_GE(on.pulses, 50u);
            EXPECT_EQ(on.state.regs[15] == kCode + 2 * static_cast<std::uint32_t>(c.code.size() - 1), c.ends);
            // Run pass by pass, each pass's inner loop is a summary of its own.
            if (c.applied) EXPECT_LT(on.summaries * 2, on.pulses);
            else EXPECT_GE(on.summaries, on.pulses);
        }
    }
}

// --- loop campaigns (make differential asks for more) -----------------------------------------

// Counting loops of random bounds, strides and conditions, on registers or a counter in RAM,
// with other registers stepping, RAM and port stores, port reads; some interrupted by Timer0
// every few iterations, some with a breakpoint or a watchpoint placed at random.
struct RandomLoop {
    std::vector<std::uint16_t> code;
    std::vector<std::uint32_t> regs;
    std::uint32_t timer_match = 0;             // 0: none
    std::optional<std::uint32_t> breakpoint;   // an address in the loop
    std::optional<sim::Watchpoint> watchpoint;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> setup;  // register writes before the start, in order
};

class LoopGenerator {
public:
    explicit LoopGenerator(std::uint32_t seed) : rng_(seed) {}
    RandomLoop next() {
        RandomLoop l;
        for (unsigned r = 0; r < 6; ++r) l.regs.push_back(value());
        l.regs[5] = 0x100;  // P1.8
        code_.clear();
        const unsigned counter = pick(4);  // r0..r3
        const bool in_ram = chance(3);
        const std::uint32_t head = kCode + 2 * static_cast<std::uint32_t>(code_.size());
        const unsigned body = pick(4);
        for (unsigned k = 0; k < body; ++k) body_instruction(counter);
        const unsigned step = 1 + (chance(4) ? pick(255) : pick(4));
        const bool down = chance(2);
        if (in_ram) {
            emit(0x6830 | counter);                                          // ldr rc, [r6]
            emit((down ? 0x3800u : 0x3000u) | counter << 8 | step);          // adds/subs rc, #step
            emit(0x6030 | counter);                                          // str rc, [r6]
        } else {
            emit((down ? 0x3800u : 0x3000u) | counter << 8 | step);
        }
        if (chance(2)) emit(0x2800 | counter << 8 | pick(256));            // cmp rc, #imm
        else emit(0x4280 | 4u << 3 | counter);                              // cmp rc, r4
        const unsigned cond = pick(14);
        const std::uint32_t branch_at = kCode + 2 * static_cast<std::uint32_t>(code_.size());
        emit(0xD000 | cond << 8 | (((head - (branch_at + 4)) / 2) & 0xFFu));
        emit(0xE7FE);  // b .
        l.code = code_;
        if (chance(3)) l.timer_match = 1 + pick(chance(2) ? 4 : 60);
        if (chance(12)) l.breakpoint = head + 2 * pick(static_cast<unsigned>(code_.size() - 1));
        else if (chance(12)) l.watchpoint = sim::Watchpoint{kScratch + 4 * pick(4), 4, sim::WatchKind::Write};
        return l;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned one_in) { return pick(one_in) == 0; }
    std::uint32_t value() {
        static constexpr std::uint32_t kEdges[] = {0, 1, 2, 19, 20, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000,
                                                   0xFFFFFFFE, 0xFFFFFFFF};
        return chance(2) ? kEdges[pick(std::size(kEdges))] : static_cast<std::uint32_t>(rng_());
    }
    void emit(unsigned h) { code_.push_back(static_cast<std::uint16_t>(h)); }
    unsigned other(unsigned counter) {
        unsigned r = pick(4);
        return r == counter ? 4u : r;  // r0..r4 but the counter
    }
    void body_instruction(unsigned counter) {
        switch (pick(7)) {
        case 0: emit(0x3000 | other(counter) << 8 | pick(256)); break;         // adds rX, #imm: steps
        case 1: emit(0x2000 | other(counter) << 8 | pick(256)); break;         // movs rX, #imm
        case 2: emit(0x6030 | (1 + pick(3)) << 6 | other(counter)); break;      // str rX, [r6, #4k]
        case 3: emit(0x6830 | (1 + pick(3)) << 6 | other(counter)); break;      // ldr rX, [r6, #4k]
        case 4: emit(chance(2) ? 0x63BD : 0x63FD); break;                       // str r5 to FIO1SET / FIO1CLR
        case 5: emit(0x6B78 | other(counter)); break;                           // ldr rX, [r7, #52] (FIO1PIN)
        default: emit(0x1C00 | pick(8) << 6 | other(counter) << 3 | other(counter)); break;  // adds rX, rY, #k
        }
    }
    std::mt19937 rng_;
    std::vector<std::uint16_t> code_;
};

struct Walk {
    State state;
    std::vector<std::uint8_t> edges;
    std::vector<std::string> stops;  // reason, time, pc of each stop on the way
    std::uint64_t summarised = 0;
};

Walk walk(Board& board, const RandomLoop& l, bool summarise, sim::Time span = sim::microseconds(400)) {
    board.reset();
    Machine& m = board.machine();
    m.set_summarise(summarise);
    std::vector<std::uint8_t> edges(1u << 12);
    m.set_edge_counters(edges.data(), edges.size());
    m.write_bytes(kCode, bytes_of(l.code));
    std::vector<std::uint32_t> regs = l.regs;
    regs.resize(8);
    regs[6] = kScratch;
    regs[7] = kGpio;
    for (unsigned r = 0; r < regs.size(); ++r) m.set_reg(r, regs[r]);
    for (unsigned k = 0; k < 4; ++k) m.write32(kScratch + 4 * k, l.regs[k]);
    m.set_reg(13, m.address_of("__initial_sp") - 64);
    m.set_reg(16, kThumb);
    m.set_reg(15, kCode);
    m.write32(kGpio + 0x20, 0x100);
    if (l.timer_match != 0) {
        m.write32(0x40004000 + 0x18, l.timer_match);
        m.write32(0x40004000 + 0x14, 3);
        m.write32(0x40004000 + 0x04, 1);
        m.write32(0xE000E100, 1u << 1);
    }
    for (const auto& [address, value] : l.setup) m.write32(address, value);
    if (l.breakpoint) m.add_breakpoint(*l.breakpoint);
    if (l.watchpoint) m.add_watchpoint(*l.watchpoint);
    const std::uint32_t end = kCode + 2 * static_cast<std::uint32_t>(l.code.size() - 1);
    Walk w;
    const sim::Time limit = m.now() + span;
    for (unsigned n = 0; n < 40 && !m.fault() && m.now() < limit; ++n) {
        const sim::RunResult r = m.run_until_address(end, limit - m.now());
        w.stops.push_back(std::to_string(static_cast<int>(r.reason)) + " " + std::to_string(r.time) + " " +
                          std::to_string(r.pc));
        if (r.reason == sim::StopReason::Reached || r.reason == sim::StopReason::TimeLimit) break;
    }
    m.clear_debug_points();
    w.state = capture(m);
    w.edges = edges;
    w.summarised = m.iterations_summarised();
    return w;
}

unsigned loop_programs() {
    const char* n = std::getenv("QELVANO_DIFFERENTIAL_PROGRAMS");
    return n ? static_cast<unsigned>(std::strtoul(n, nullptr, 10)) / 4 : 150;
}

// Outer loops of random passes: a call, an inner loop of random length, then random stores to
// the port (FIO1SET / FIO1CLR of P1.8), RAM stores of constants, pin reads, a count in RAM or
// a constant moved; some interrupted by Timer0. Their passes applied at once, or run as they
// are, leave the same state, edges, pulses and latches.
TEST(LoopSummary, RandomPassesLeaveTheSameState) {
    std::mt19937 rng(20261221);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const unsigned count = loop_programs();
    Board a, b;
    a.load(QELVANO_ELF);
    b.load(QELVANO_ELF);
    unsigned applied = 0, steady = 0;
    for (unsigned n = 0; n < count; ++n) {
        const unsigned inner = 1 + pick(40);
        bool counts = false;  // a pass that counts in RAM never comes back to the same state
        bool high = true;     // P1.8 after the inner loop
        unsigned pulses_per_pass = 0;
        std::vector<std::uint16_t> code = {0xF000, 0xF801, 0xE7FC, 0xB510,
                                           static_cast<std::uint16_t>(0x2400 | inner),  // movs r4, #inner
                                           0x63BD, 0x3C01, 0xD1FC};  // FIO1SET; subs r4, #1; bne
        for (unsigned k = pick(6); k > 0; --k) {
            switch (pick(6)) {
            case 0: {  // FIO1SET / FIO1CLR
                const bool set = pick(2) != 0;
                code.push_back(set ? 0x63BD : 0x63FD);
                if (!set && high) ++pulses_per_pass;
                high = set;
                break;
            }
            case 1: code.push_back(static_cast<std::uint16_t>(0x6032 | pick(4) << 6)); break;  // str r2, [r6, #4k]
            case 2: code.push_back(0x6B78); break;                                          // ldr r0, [r7, #52]
            case 3:  // a count in RAM
                code.insert(code.end(), {0x6830, 0x3001, 0x6030, 0x2000});
                counts = true;
                break;
            case 4: code.push_back(static_cast<std::uint16_t>(0x2100 | pick(256))); break;   // movs r1, #imm
            default: code.push_back(0xBF00); break;                                          // nop
            }
        }
        code.push_back(0x63FD);
        pulses_per_pass += high;
        code.push_back(0xBD10);  // pop {r4, pc}
        const std::uint32_t match = pick(3) == 0 ? 50 + pick(900) : 0;
        std::string text;
        for (const std::uint16_t h : code) {
            char t[8];
            std::snprintf(t, sizeof t, "%04X ", h);
            text += t;
        }
        SCOPED_TRACE("pass " + std::to_string(n) + ": " + text + " timer " + std::to_string(match));
        using Run = PassRun;
        const auto run = [&](Board& board, bool summarise) {
            board.reset();
            Machine& m = board.machine();
            m.set_summarise(summarise);
            std::vector<std::uint8_t> edges(1u << 12);
            m.set_edge_counters(edges.data(), edges.size());
            m.write_bytes(kCode, bytes_of(code));
            const std::uint32_t regs[] = {0, 0, 1234, 0, 0, 0x100, kScratch, kGpio};
            for (unsigned r = 0; r < 8; ++r) m.set_reg(r, regs[r]);
            m.set_reg(13, m.address_of("__initial_sp") - 64);
            m.set_reg(16, kThumb);
            m.set_reg(15, kCode);
            m.write32(kGpio + 0x20, 0x100);
            if (match != 0) {
                m.write32(0x40004000 + 0x18, match);
                m.write32(0x40004000 + 0x14, 3);
                m.write32(0x40004000 + 0x04, 1);
                m.write32(0xE000E100, 1u << 1);
            }
            const std::uint64_t before = m.loops_summarised();
            m.run_for(sim::microseconds(1500 + pick(1000)));
            Run out = pass_run(board, edges, m.loops_summarised() - before);
            m.set_edge_counters(nullptr, 0);
            return out;
        };
        const auto saved = rng;
        const Run on = run(a, true);
        rng = saved;  // the same run length
        const Run off = run(b, false);
        const bool same = expect_same_passes(on, off);
        // Run pass by pass, an inner loop of three or more iterations is a summary each pass.
        if (inner >= 3) {
            const bool at_once = on.summaries * 2 < on.pulses / pulses_per_pass;
            if (!counts) {
                ++steady;
                applied += at_once;
            }
        }
        if (!same) break;
    }
    EXPECT_GT(applied, steady / 2);
    std::printf("%u outer loops: %u with passes applied at once, of %u that can be\n", count, applied, steady);
}

TEST(LoopSummary, RandomLoopsLeaveTheSameState) {
    LoopGenerator gen(20261223);
    const unsigned count = loop_programs();
    Board a, b;
    a.load(QELVANO_ELF);
    b.load(QELVANO_ELF);
    unsigned differing = 0, summarised = 0, interrupted = 0, with_points = 0;
    for (unsigned n = 0; n < count && differing < 5; ++n) {
        const RandomLoop l = gen.next();
        std::string text;
        for (const std::uint16_t h : l.code) {
            char b[8];
            std::snprintf(b, sizeof b, "%04X ", h);
            text += b;
        }
        SCOPED_TRACE("loop " + std::to_string(n) + ": " + text + " timer " + std::to_string(l.timer_match));
        const Walk on = walk(a, l, true);
        const Walk off = walk(b, l, false);
        const bool same = runner_check::expect_equal(on.state, off.state) && on.edges == off.edges && on.stops == off.stops;
        EXPECT_TRUE(on.edges == off.edges) << "the edge counters differ";
        EXPECT_EQ(on.stops, off.stops);
        differing += !same;
        summarised += on.summarised != 0;
        interrupted += l.timer_match != 0;
        with_points += l.breakpoint || l.watchpoint;
    }
    EXPECT_GT(summarised, count / 4);
    std::printf("%u loops: %u summarised, %u interrupted by Timer0, %u with a point\n", count, summarised,
                interrupted, with_points);
}

// Polls of status bits that only a model's scheduled event changes, in random forms: Timer0's
// match flag or its enable bit (a match with stop) at random match values and prescales, the
// ADC's DONE bits in AD0GDR, AD0STAT and AD0DR2 through conversions of random length, the
// oscillator's start and PLL0's lock, and a flag in RAM that the ADC's interrupt handler sets;
// random counters, port and RAM accesses in the loop; some interrupted by Timer0 at nearly every
// iteration, some with a breakpoint or a watchpoint placed at random. Summarised and not, the
// same state, edges and stops.
TEST(LoopSummary, RandomPollsLeaveTheSameState) {
    std::mt19937 rng(20261224);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const auto chance = [&](unsigned one_in) { return pick(one_in) == 0; };
    const unsigned count = loop_programs();
    Board a, b;
    a.load(QELVANO_ELF);
    b.load(QELVANO_ELF);
    const std::uint32_t adc_status = a.machine().address_of("ADC_status");
    constexpr std::uint32_t kTimer0 = 0x40004000, kAdc = 0x40034000, kPinsel1 = 0x4002C004, kNvicIser = 0xE000E100;
    unsigned differing = 0, summarised = 0, interrupted = 0, with_points = 0, eligible = 0, eligible_summarised = 0;
    std::array<unsigned, 8> kinds{};
    for (unsigned n = 0; n < count && differing < 5; ++n) {
        RandomLoop l;
        for (unsigned r = 0; r < 6; ++r) l.regs.push_back(static_cast<std::uint32_t>(rng()));
        l.regs[5] = 0x100;  // P1.8
        const unsigned kind = pick(8);
        ++kinds[kind];
        // The register polled (as a base in r3 and a word offset), the bit, and whether the
        // loop waits for it to be set (or cleared).
        std::uint32_t base = 0, offset = 0;
        unsigned bit = 0;
        bool wait_set = true, byte = false;
        const std::uint32_t adcr = 0x01200004u | pick(8) << 8;  // AD0.2, CLKDIV, PDN, START
        switch (kind) {
        case 0:
        case 1: {  // T0IR's MR0 flag; T0TCR's enable, cleared by a match with stop
            base = kTimer0;
            offset = kind == 0 ? 0x00 : 0x04;
            wait_set = kind == 0;
            l.setup = {{kTimer0 + 0x0C, pick(4)}, {kTimer0 + 0x18, 1 + pick(600)}, {kTimer0 + 0x14, kind == 0 ? 1u : 4u},
                       {kTimer0 + 0x04, 1}};
            break;
        }
        case 2:
        case 3:
        case 4:  // AD0GDR's DONE, AD0STAT's DONE2, AD0DR2's DONE
            base = kAdc;
            offset = kind == 2 ? 0x04 : (kind == 3 ? 0x30 : 0x18);
            bit = kind == 3 ? 2 : 31;
            l.setup = {{kPinsel1, 0x40000}, {kAdc + 0x0C, 0}, {kAdc, adcr}};
            break;
        case 5:  // SCS's OSCSTAT
            base = 0x400FC180;
            offset = 0x20;
            bit = 6;
            l.setup = {{0x400FC1A0, 0x20}};
            break;
        case 6:  // PLL0STAT's PLOCK0, for M from 35 to 68 (FCCO within its range)
            base = 0x400FC080;
            offset = 0x08;
            bit = 26;
            l.setup = {{0x400FC084, 34 + pick(34)}, {0x400FC080, 1}, {0x400FC08C, 0xAA}, {0x400FC08C, 0x55}};
            break;
        default:  // ADC_status, set by the ADC's interrupt handler at the end of a conversion
            base = adc_status;
            byte = true;
            l.setup = {{adc_status & ~3u, 0}, {kPinsel1, 0x40000}, {kNvicIser, 1u << 22}, {kAdc, adcr}};
            break;
        }
        l.regs[3] = base;
        std::vector<std::uint16_t> code;
        const auto emit = [&](unsigned h) { code.push_back(static_cast<std::uint16_t>(h)); };
        bool counts = false;  // a counter's flags before the test of the bit
        bool sets = false, clears = false;  // both: a pulse on P1.8 each iteration
        for (unsigned k = pick(4); k > 0; --k) {
            switch (pick(5)) {
            case 0:  // adds r1, #imm (a counter)
                emit(0x3100 | (1 + pick(255)));
                counts = !byte;
                break;
            case 1: {  // str r5 to FIO1SET / FIO1CLR
                const bool set = chance(2);
                emit(set ? 0x63BD : 0x63FD);
                (set ? sets : clears) = true;
                break;
            }
            case 2: emit(0x6B7A); break;                                     // ldr r2, [r7, #52] (FIO1PIN)
            case 3: emit(0x6034 | pick(4) << 6); break;                      // str r4, [r6, #4k]
            default: emit(0x2400 | pick(256)); break;                        // movs r4, #imm
            }
        }
        if (byte) {
            emit(0x7818);  // ldrb r0, [r3]
            emit(0x2800);  // cmp r0, #0
            emit(0xD000 | 0u << 8 | ((0u - (static_cast<unsigned>(code.size()) + 2)) & 0xFFu));  // beq head
        } else {
            emit(0x6818 | (offset / 4) << 6);                                 // ldr r0, [r3, #offset]
            emit(0x0000 | (31 - bit) << 6);                                   // lsls r0, r0, #(31 - bit)
            emit(0xD000 | (wait_set ? 5u : 4u) << 8 | ((0u - (static_cast<unsigned>(code.size()) + 2)) & 0xFFu));  // bpl / bmi head
        }
        emit(0xE7FE);  // b .
        l.code = code;
        // Timer0 interrupting every few PCLK periods (a few iterations or fewer), unless it is polled.
        if (kind >= 2 && chance(3)) l.timer_match = 1 + pick(4);
        if (chance(10)) l.breakpoint = kCode + 2 * pick(static_cast<unsigned>(code.size() - 1));
        else if (chance(10)) l.watchpoint = sim::Watchpoint{kScratch + 4 * pick(4), 4, sim::WatchKind::Write};
        std::string text;
        for (const std::uint16_t h : l.code) {
            char t[8];
            std::snprintf(t, sizeof t, "%04X ", h);
            text += t;
        }
        SCOPED_TRACE("poll " + std::to_string(n) + " (kind " + std::to_string(kind) + "): " + text + " timer " +
                     std::to_string(l.timer_match));
        const Walk on = walk(a, l, true, sim::microseconds(1500));
        const Walk off = walk(b, l, false, sim::microseconds(1500));
        const bool same = runner_check::expect_equal(on.state, off.state) && on.edges == off.edges && on.stops == off.stops;
        EXPECT_TRUE(on.edges == off.edges) << "the edge counters differ";
        EXPECT_EQ(on.stops, off.stops);
        EXPECT_TRUE(on.state.fault.empty()) << on.state.fault;
        differing += !same;
        summarised += on.summarised != 0;
        interrupted += l.timer_match != 0;
        with_points += l.breakpoint || l.watchpoint;
        // (A poll over within a few iterations has none to summarise.)
        const bool lasts = off.state.instructions >= 5 * (l.code.size() - 1);
        if (!l.timer_match && !l.breakpoint && !l.watchpoint && !counts && !(sets && clears) && lasts) {
            ++eligible;
            eligible_summarised += on.summarised != 0;
        }
    }
    // Every kind of poll came up, and the polls that nothing interrupts were summarised (not
    // those with a pulse in each iteration, and not those whose test of the bit keeps the V
    // flag of a counter's addition: the flags such an iteration leaves are not followed).
    for (const unsigned k : kinds) EXPECT_GT(k, count / 16);
    EXPECT_EQ(eligible_summarised, eligible);
    EXPECT_GT(eligible, count / 4);
    std::printf("%u polls: %u summarised (%u of %u uninterrupted), %u interrupted by Timer0, %u with a point\n", count,
                summarised, eligible_summarised, eligible, interrupted, with_points);
}

// Outer loops of counted passes in random forms: a count in r1 up or down by a random step from
// a random start, compared with a constant or with r2 under a random condition; random pin
// reads, RAM stores, moves and port writes in the pass, now and then a use of the counter
// itself or an instruction after the step that keeps some of its flags; some interrupted by
// Timer0. Passes applied at once or run one by one leave the same state, edges, pulses and latches.
TEST(LoopSummary, RandomCountedPassesLeaveTheSameState) {
    std::mt19937 rng(20261225);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const unsigned count = loop_programs();
    Board a, b;
    a.load(QELVANO_ELF);
    b.load(QELVANO_ELF);
    unsigned applied = 0, ended = 0, eligible = 0, eligible_applied = 0;
    static constexpr unsigned kConds[] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13};  // EQ NE CS CC HI LS GE LT GT LE
    static constexpr std::uint32_t kStarts[] = {0, 1, 100, 250, 0x7FFFFF80u, 0xFFFFFF80u, 0x80000010u};
    for (unsigned n = 0; n < count; ++n) {
        const bool against_register = pick(2) != 0;
        const std::uint16_t test = against_register ? 0x4291 : static_cast<std::uint16_t>(0x2900 | pick(256));
        const unsigned cond = kConds[pick(std::size(kConds))];
        const bool down = pick(2) != 0;
        const std::uint16_t step = static_cast<std::uint16_t>((down ? 0x3900 : 0x3100) | (1 + pick(8)));
        std::vector<std::uint16_t> extra, tail;
        bool plain = true;  // the counter used only by its step and its test
        for (unsigned k = pick(4); k > 0; --k) {
            switch (pick(7)) {
            case 0: extra.push_back(0x6B78); break;                                            // ldr r0, [r7, #52]
            case 1: extra.push_back(static_cast<std::uint16_t>(0x6032 | pick(4) << 6)); break;  // str r2, [r6, #4k]
            case 2: extra.push_back(static_cast<std::uint16_t>(0x2000 | pick(256))); break;     // movs r0, #imm
            case 3: extra.push_back(0x63BD); break;                                            // FIO1SET (changes nothing)
            case 4:  // str r1, [r6]: the counter used
                extra.push_back(0x6031);
                plain = false;
                break;
            case 5:  // adds r0, r1, #1: the counter read
                extra.push_back(0x1C48);
                plain = false;
                break;
            default: extra.push_back(0x4600); break;                                           // mov r0, r0
            }
        }
        if (pick(4) == 0) {
            tail.push_back(static_cast<std::uint16_t>(0x2000 | pick(256)));  // movs r0, #imm after the step
            plain = false;
        }
        const std::vector<std::uint16_t> code = counted_pass_program(test, cond, step, extra, tail);
        const std::uint32_t r1 = pick(2) ? kStarts[pick(std::size(kStarts))] : pick(600);
        const std::uint32_t r2 = pick(2) ? kStarts[pick(std::size(kStarts))] : pick(600);
        const std::uint32_t match = pick(4) == 0 ? 50 + pick(900) : 0;
        std::string text;
        for (const std::uint16_t h : code) {
            char t[8];
            std::snprintf(t, sizeof t, "%04X ", h);
            text += t;
        }
        SCOPED_TRACE("passes " + std::to_string(n) + ": " + text + " r1 " + std::to_string(r1) + " r2 " +
                     std::to_string(r2) + " timer " + std::to_string(match));
        using Run = PassRun;
        const auto run = [&](Board& board, bool summarise) {
            board.reset();
            Machine& m = board.machine();
            m.set_summarise(summarise);
            std::vector<std::uint8_t> edges(1u << 12);
            m.set_edge_counters(edges.data(), edges.size());
            m.write_bytes(kCode, bytes_of(code));
            const std::uint32_t regs[] = {0, r1, r2, 0, 0, 0x100, kScratch, kGpio};
            for (unsigned r = 0; r < 8; ++r) m.set_reg(r, regs[r]);
            m.set_reg(13, m.address_of("__initial_sp") - 64);
            m.set_reg(16, kThumb);
            m.set_reg(15, kCode);
            m.write32(kGpio + 0x20, 0x100);
            if (match != 0) {
                m.write32(0x40004000 + 0x18, match);
                m.write32(0x40004000 + 0x14, 3);
                m.write32(0x40004000 + 0x04, 1);
                m.write32(0xE000E100, 1u << 1);
            }
            const std::uint64_t before = m.loops_summarised();
            const std::uint64_t pulses_before = board.io().pulses();  // (the board's count goes on across resets)
            m.run_until_address(kCode + 2 * static_cast<std::uint32_t>(code.size() - 1), sim::milliseconds(3));
            Run out = pass_run(board, edges, m.loops_summarised() - before, pulses_before);
            m.set_edge_counters(nullptr, 0);
            return out;
        };
        const Run on = run(a, true);
        const Run off = run(b, false);
        const bool same = expect_same_passes(on, off);
        // Passes applied at once: far fewer summaries than passes, each pass's inner loop one of its own.
        const bool at_once = on.summaries * 2 < on.pulses;
        applied += on.pulses > 20 && at_once;
        if (plain && match == 0 && on.pulses > 40) {
            ++eligible;
            eligible_applied += at_once;
        }
        ended += on.state.regs[15] == kCode + 2 * static_cast<std::uint32_t>(code.size() - 1);
        if (!same) break;
    }
    // The plain ones that ran a while without interrupts had their passes applied at once
    // (nearly all: a pass is followed within one run of the runner, which a slice's end cuts).
    EXPECT_GE(eligible_applied * 10, eligible * 9);
    EXPECT_GT(eligible, count / 10);
    std::printf("%u outer loops of counted passes: %u with passes applied at once (%u of %u plain ones), %u ended\n",
                count, applied, eligible_applied, eligible, ended);
}

}  // namespace
