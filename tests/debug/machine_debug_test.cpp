// The machine's debug interface on the firmware image: breakpoints and watchpoints stop at the
// exact instruction whichever path runs the block (the engine or the machine's own runner),
// a step is one instruction and leaves a pending interrupt for the next run, and nothing moves
// while the machine is halted.
#include <unistd.h>

#include <array>
#include <fstream>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/chip/line_record.h"
#include "sim/core/it_state.h"
#include "sim/board/board.h"

namespace {

using sim::StopReason;
using sim::WatchKind;

constexpr std::uint32_t kIser0 = 0xE000E100;
constexpr std::uint32_t kIspr0 = 0xE000E200;
constexpr unsigned kTimer0Exception = 16 + 1;
constexpr std::uint32_t kU1Thr = 0x40010000;
constexpr std::uint32_t kU1Lsr = 0x40010014;

// A booted board halted in the main loop, the machine's runner on or off.
class Halted : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        board.load(QELVANO_ELF);
        m.set_fast_blocks(GetParam());
        ASSERT_EQ(m.run_until("Key", sim::seconds(1)).reason, StopReason::Reached);
    }
    std::array<std::uint32_t, 17> registers() const {
        std::array<std::uint32_t, 17> r{};
        for (unsigned i = 0; i < 17; ++i) r[i] = m.reg(i);
        return r;
    }
    // Runs on, resuming after each stop that is not the one wanted, until `reason` or `limit`.
    sim::RunResult run_to(StopReason reason, sim::Time limit = sim::seconds(1)) {
        const sim::Time end = m.now() + limit;
        sim::RunResult r;
        do {
            r = m.run_for(end - m.now());
        } while (r.reason != reason && r.reason != StopReason::Fault && m.now() < end);
        return r;
    }

    sim::Board board;
    sim::Machine& m = board.machine();
};

INSTANTIATE_TEST_SUITE_P(BothPaths, Halted, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Runner" : "EngineOnly"; });

TEST_P(Halted, ABreakpointStopsBeforeItsInstructionInTheStateOfArrivingThere) {
    // An instruction in the middle of a block, a function's first one.
    const std::vector<std::uint32_t> targets = {m.address_of("Key") + 2, m.address_of("delay")};
    for (const std::uint32_t at : targets) {
        SCOPED_TRACE(at);
        sim::Board reference;
        reference.load(QELVANO_ELF);
        reference.machine().set_fast_blocks(GetParam());
        ASSERT_EQ(reference.machine().run_until("Key", sim::seconds(1)).reason, StopReason::Reached);
        sim::Board debugged;
        debugged.load(QELVANO_ELF);
        debugged.machine().set_fast_blocks(GetParam());
        ASSERT_EQ(debugged.machine().run_until("Key", sim::seconds(1)).reason, StopReason::Reached);

        debugged.machine().add_breakpoint(at);
        const auto stop = debugged.machine().run_for(sim::seconds(1));
        ASSERT_EQ(stop.reason, StopReason::Breakpoint);
        EXPECT_EQ(stop.pc, at);
        ASSERT_EQ(reference.machine().run_until_address(at, sim::seconds(1)).reason, StopReason::Reached);
        for (unsigned r = 0; r < 17; ++r) EXPECT_EQ(debugged.machine().reg(r), reference.machine().reg(r)) << "r" << r;
        EXPECT_EQ(debugged.machine().read_bytes(sim::kRamBase, sim::kRamSize),
                  reference.machine().read_bytes(sim::kRamBase, sim::kRamSize));

        // Resumed, the run goes on from the breakpoint to its next arrival.
        const sim::Time first = debugged.machine().now();
        const auto again = debugged.machine().run_for(sim::seconds(1));
        EXPECT_EQ(again.reason, StopReason::Breakpoint);
        EXPECT_EQ(again.pc, at);
        EXPECT_GT(debugged.machine().now(), first);
        EXPECT_TRUE(debugged.machine().remove_breakpoint(at));
        EXPECT_EQ(debugged.machine().run_for(sim::milliseconds(20)).reason, StopReason::TimeLimit);
    }
}

TEST_P(Halted, ABreakpointAtThePcStopsAtOnceUnlessTheRunResumesFromIt) {
    const std::uint32_t key = m.pc();
    const sim::Time t = m.now();
    m.add_breakpoint(key);
    const auto stop = m.run_for(sim::seconds(1));
    EXPECT_EQ(stop.reason, StopReason::Breakpoint);
    EXPECT_EQ(stop.pc, key);
    EXPECT_EQ(m.now(), t);
    // Resuming from that stop runs on to the next arrival.
    const auto next = m.run_for(sim::seconds(1));
    EXPECT_EQ(next.reason, StopReason::Breakpoint);
    EXPECT_EQ(next.pc, key);
    EXPECT_GT(m.now(), t);
}

TEST_P(Halted, ABreakpointInsideAnItBlockStopsThereAndTheBlockRunsOnFromIt) {
    // The first IT block of TICK_work, its second instruction (the tick runs on the I/O page).
    board.display().press(0, 4);
    std::uint32_t it = m.address_of("TICK_work");
    while (!sim::is_it_instruction(m.read16(it))) it += 2;
    const std::uint32_t inside = it + 4;
    m.add_breakpoint(inside);
    const auto stop = run_to(StopReason::Breakpoint);
    ASSERT_EQ(stop.reason, StopReason::Breakpoint);
    EXPECT_EQ(stop.pc, inside);
    EXPECT_NE(sim::itstate(m.reg(16)), 0u);
    m.clear_debug_points();
    EXPECT_EQ(m.run_for(sim::milliseconds(50)).reason, StopReason::TimeLimit);
    EXPECT_FALSE(m.fault().has_value());
}

TEST_P(Halted, NothingMovesWhileHalted) {
    m.add_breakpoint(m.address_of("delay"));
    ASSERT_EQ(run_to(StopReason::Breakpoint).reason, StopReason::Breakpoint);
    const sim::Time t = m.now();
    const auto cycles = m.cycles();
    sim::LineRecord record(board.uart1());
    const auto regs = registers();
    (void)m.read_bytes(sim::kRamBase, sim::kRamSize);
    (void)m.read32(sim::kFlashBase);
    m.set_reg(0, m.reg(0));
    EXPECT_EQ(m.now(), t);
    EXPECT_EQ(m.cycles(), cycles);
    EXPECT_TRUE(record.traffic().empty());
    EXPECT_EQ(registers(), regs);
}

TEST_P(Halted, AWatchpointStopsBeforeTheAccessOfAnySizeAndAlignment) {
    const std::uint32_t winflg = m.address_of("WINFLG");
    struct Case {
        const char* name;
        sim::Watchpoint point;
        std::uint32_t first;  // the watched address the store reaches
    };
    const Case cases[] = {
        {"the byte", {winflg, 1, WatchKind::Write}, winflg},
        {"two bytes ending on it, unaligned", {winflg - 1, 2, WatchKind::Write}, winflg},
        {"the word around it", {winflg & ~3u, 4, WatchKind::Write}, winflg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board b;
        b.load(QELVANO_ELF);
        b.machine().set_fast_blocks(GetParam());
        ASSERT_EQ(b.machine().run_until("Key", sim::seconds(1)).reason, StopReason::Reached);
        b.machine().add_watchpoint(c.point);
        b.display().press(0, 4);  // the menu's I/O button: WINFLG becomes 4
        sim::RunResult stop;
        do {
            stop = b.machine().run_for(sim::seconds(1));
        } while (stop.reason == StopReason::Watchpoint && !b.machine().watch_hit()->write);
        ASSERT_EQ(stop.reason, StopReason::Watchpoint);
        ASSERT_TRUE(b.machine().watch_hit().has_value());
        EXPECT_EQ(b.machine().watch_hit()->address, c.first);
        EXPECT_EQ(b.machine().symbol_at(stop.pc), "Dispatch");
        // Nothing of the store has run; one step runs it.
        EXPECT_EQ(b.machine().global("WINFLG"), 0u);
        EXPECT_EQ(b.machine().step().reason, StopReason::Step);
        EXPECT_EQ(b.machine().global("WINFLG"), 4u);
    }
}

TEST_P(Halted, AWatchpointOnARegisterStopsAtTheInstructionThatMakesTheAccess) {
    struct Case {
        const char* name;
        sim::Watchpoint point;
        bool write;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"a write of U1THR", {kU1Thr, 4, WatchKind::Write}, true, kU1Thr},
        {"a read of U1LSR, watched from the byte before", {kU1Lsr - 1, 2, WatchKind::Read}, false, kU1Lsr},
        {"any access of U1LSR", {kU1Lsr, 1, WatchKind::Access}, false, kU1Lsr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.add_watchpoint(c.point);
        board.display().press(0, 4);  // the answer goes out through U1THR, paced by U1LSR
        const auto stop = run_to(StopReason::Watchpoint);
        ASSERT_EQ(stop.reason, StopReason::Watchpoint);
        EXPECT_EQ(m.watch_hit()->address, c.address);
        // The step makes exactly the access, from the instruction the run stopped at.
        m.access_log().clear();
        m.access_log().enable();
        ASSERT_EQ(m.step().reason, StopReason::Step);
        m.access_log().disable();
        ASSERT_EQ(m.access_log().entries().size(), 1u);
        const sim::Access& a = m.access_log().entries()[0];
        EXPECT_EQ(a.address, c.address);
        EXPECT_EQ(a.write, c.write);
        EXPECT_EQ(a.pc, stop.pc);
        EXPECT_TRUE(m.remove_watchpoint(c.point));
        EXPECT_FALSE(m.remove_watchpoint(c.point));
        // With the point gone the rest of the answer, and what the touch brings, run through.
        ASSERT_EQ(m.run_for(sim::milliseconds(100)).reason, StopReason::TimeLimit);
    }
}

TEST_P(Halted, AStepLeavesAPendingInterruptPendingUntilTheRunResumes) {
    const std::uint32_t handler = m.address_of("TIMER0_IRQHandler");
    const auto taken = m.exceptions_taken(kTimer0Exception);
    m.write32(kIser0, 1u << 1);
    m.write32(kIspr0, 1u << 1);
    const std::uint32_t pc = m.pc();
    const sim::Time before = m.now();
    ASSERT_EQ(m.step().reason, StopReason::Step);
    EXPECT_NE(m.pc(), pc);
    EXPECT_LE(m.pc() - pc, 4u);  // one instruction on, in thread mode
    EXPECT_EQ(m.current_exception(), 0u);
    EXPECT_EQ(m.exceptions_taken(kTimer0Exception), taken);
    EXPECT_GT(m.now(), before);  // the instruction's cycles, no more
    EXPECT_LT(m.now() - before, sim::nanoseconds(200));

    // The run resumes with it.
    m.add_breakpoint(handler);
    const auto stop = m.run_for(sim::milliseconds(1));
    EXPECT_EQ(stop.reason, StopReason::Breakpoint);
    EXPECT_EQ(stop.pc, handler);
    EXPECT_EQ(m.current_exception(), kTimer0Exception);
}

TEST_P(Halted, AStepAskedToEntersThePendingInterrupt) {
    m.write32(kIser0, 1u << 1);
    m.write32(kIspr0, 1u << 1);
    ASSERT_EQ(m.step(true).reason, StopReason::Step);
    EXPECT_EQ(m.pc(), m.address_of("TIMER0_IRQHandler"));
    EXPECT_EQ(m.current_exception(), kTimer0Exception);
}

TEST(DebugPointsCost, TheRunnerTakesItsBlocksAgainOnceThePointsAreGone) {
    sim::Board board;
    board.load(QELVANO_ELF);
    sim::Machine& m = board.machine();
    ASSERT_EQ(m.run_until("Key", sim::seconds(1)).reason, StopReason::Reached);
    m.add_watchpoint({m.address_of("WINFLG"), 1, WatchKind::Write});
    m.add_breakpoint(m.address_of("TICK_work"));
    m.clear_debug_points();
    const auto before = m.fast_blocks_run();
    ASSERT_EQ(m.run_for(sim::milliseconds(20)).reason, StopReason::TimeLimit);
    EXPECT_GT(m.fast_blocks_run(), before + 1000);
}

}  // namespace

// Single steps from the reset vector through the start-up code's loops (the copy of the data
// section, the zeroing of the rest, the oscillator wait in SystemInit) until SystemInit has
// returned: each step runs one instruction and moves the PC on, on a loop's second and later
// passes too (where the engine has chained the loop's blocks).
TEST(Steps, EachStepRunsOneInstructionAndMovesThePcThroughEveryLoop) {
    for (const bool runner : {true, false}) {
        SCOPED_TRACE(runner ? "runner" : "engine only");
        sim::Board board;
        board.load(QELVANO_ELF);
        sim::Machine& m = board.machine();
        m.set_fast_blocks(runner);
        const std::uint32_t init = m.address_of("SystemInit");
        const std::uint32_t init_end = init + m.size_of("SystemInit");
        std::uint32_t pc = m.pc();
        bool in_init = false;
        int steps = 0;
        for (; steps < 100'000; ++steps) {
            const std::uint64_t before = m.instructions();
            ASSERT_EQ(m.step().reason, StopReason::Step) << "step " << steps;
            ASSERT_EQ(m.instructions(), before + 1) << "step " << steps;
            ASSERT_NE(m.pc(), pc) << "step " << steps << " stayed at " << std::hex << pc;
            pc = m.pc();
            const bool inside = pc - init < init_end - init;
            if (in_init && !inside) break;
            in_init = in_init || inside;
        }
        EXPECT_TRUE(in_init);
        EXPECT_LT(steps, 100'000) << "SystemInit did not return";
    }
}

// A debugger steps and runs in turn (GDB's next, a breakpoint stepped over): the memory the
// engine needs for its translations stays bounded however often it does.
TEST(Steps, StepsAndRunsInTurnKeepTheMemoryBounded) {
    const auto resident = [] {
        std::ifstream f("/proc/self/statm");
        std::size_t pages = 0, rss = 0;
        f >> pages >> rss;
        return rss * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    };
    sim::Board board;
    board.load(QELVANO_ELF);
    sim::Machine& m = board.machine();
    ASSERT_EQ(m.run_until("Key", sim::seconds(1)).reason, StopReason::Reached);
    const std::size_t before = resident();
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(m.step().reason, StopReason::Step);
        m.run_for(sim::microseconds(200));
    }
    const std::size_t grown = resident() > before ? resident() - before : 0;
    EXPECT_LT(grown, std::size_t{64} << 20) << grown / 1000000 << " MB";
}
