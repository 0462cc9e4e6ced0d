// The machine's own runner for plain Thumb blocks against the engine: the same program run with
// the runner on and off must leave the same registers, flags, RAM, counters, time, register
// accesses (with their times and exact instructions) and faults. Snippets of code are written into
// unused flash of the real image; the end-to-end cases drive the real firmware.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip/line_record.h"
#include "sim/board/board.h"
#include "sim/core/fast_block.h"
#include "core/runner_state.h"

namespace {

using sim::Board;
using sim::Machine;
using runner_check::State;
using runner_check::capture;
using runner_check::expect_same;

constexpr std::uint32_t kCode = 0x7000;  // far above the firmware's own code
constexpr std::uint32_t kGpio = 0x2009C000;

struct Snippet {
    const char* name;
    std::vector<std::uint16_t> code;  // at kCode; ends on `b .` (the stop)
    std::vector<std::uint32_t> regs;  // r0.. at the start (SP: 64 bytes below the stack's top)
    std::uint32_t flags = 0;          // N Z C V in bits 31..28
    bool runs_fast = true;            // some block of it is one for the machine's runner
    const char* fault = "";           // the start of the fault's description, "" for none
};

// Runs a snippet from kCode to its final `b .` (or a fault) with the runner on or off.
State run_snippet(const Snippet& s, bool fast) {
    Board board;
    board.load(QELVANO_ELF);
    Machine& m = board.machine();
    m.set_fast_blocks(fast);
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : s.code) {
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    m.write_bytes(kCode, bytes);
    for (unsigned r = 0; r < s.regs.size(); ++r) m.set_reg(r, s.regs[r]);
    m.set_reg(13, m.address_of("__initial_sp") - 64);
    if (s.regs.size() > 14 && s.regs[14] != 0) m.set_reg(14, s.regs[14]);
    m.set_reg(16, (1u << 24) | s.flags);
    m.set_reg(15, kCode);
    m.access_log().enable(true);
    m.run_until_address(kCode + 2 * static_cast<std::uint32_t>(s.code.size() - 1), sim::milliseconds(1));
    return capture(m);
}

std::uint16_t lo(std::uint32_t w) { return static_cast<std::uint16_t>(w); }
std::uint16_t hi(std::uint32_t w) { return static_cast<std::uint16_t>(w >> 16); }

// The flags of an addition and a subtraction against the same sums worked out in 64 bits, and
// every condition decided from a compare's operands against the condition on its flags, over
// the values where the flags turn.
TEST(FastBlocks, FlagsAndComparesAgreeWithWideArithmetic) {
    const std::vector<std::uint32_t> values = {0,          1,          2,          0x7E,       0x7F,
                                               0x80,       0xFF,       0x7FFFFFFE, 0x7FFFFFFF, 0x80000000,
                                               0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678, 0xEDCBA988};
    const auto expected = [](std::uint32_t a, std::uint32_t b, bool add) {
        const std::uint64_t wide = add ? std::uint64_t{a} + b : std::uint64_t{a} + std::uint32_t(~b) + 1u;
        const std::int64_t sa = static_cast<std::int32_t>(a), sb = static_cast<std::int32_t>(b);
        const std::int64_t exact = add ? sa + sb : sa - sb;
        const auto v = static_cast<std::uint32_t>(wide);
        std::uint32_t f = 0;
        if (v >> 31) f |= 8u;
        if (v == 0) f |= 4u;
        if (wide >> 32) f |= 2u;
        if (exact != static_cast<std::int32_t>(v)) f |= 1u;
        return f << 28;
    };
    for (const std::uint32_t a : values) {
        for (const std::uint32_t b : values) {
            SCOPED_TRACE(testing::Message() << std::hex << a << ", " << b);
            EXPECT_EQ(sim::add_flags(a, b), expected(a, b, true));
            EXPECT_EQ(sim::sub_flags(a, b), expected(a, b, false));
            for (unsigned cond = 0; cond < 14; ++cond) {
                EXPECT_EQ(sim::compare_holds(cond, a, b), sim::condition_holds(cond, expected(a, b, false)))
                    << "condition " << cond;
            }
        }
    }
}

TEST(FastBlocks, SnippetsLeaveTheSameStateAsTheEngine) {
    std::vector<Snippet> cases = {
        {"adds/subs/cmp/mov flags and results",
         {0x1844,   // adds r4, r0, r1      (0x7FFFFFFF + 1: N V)
          0x1E55,   // subs r5, r2, #1      (0 - 1: N, no carry)
          0x36C8,   // adds r6, #200        (carry out)
          0x3F05,   // subs r7, #5
          0x428B,   // cmp r3, r1           (0x80000000 - 1: C V)
          0x46A0,   // mov r8, r4
          0x45A8,   // cmp r8, r5
          0x1A89,   // subs r1, r1, r2
          0x2000,   // movs r0, #0          (Z, C and V kept)
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0x7FFFFFFF, 1, 0, 0x80000000, 0, 0, 0xFFFFFF80, 3}},
        {"loads and stores of every width, SP adjustments, PUSH and POP",
         {0xB50F,   // push {r0-r3, lr}
          0x9C01,   // ldr r4, [sp, #4]
          0x9402,   // str r4, [sp, #8]
          0x466E,   // mov r6, sp
          0x7875,   // ldrb r5, [r6, #1]
          0x80F5,   // strh r5, [r6, #6]
          0x88F7,   // ldrh r7, [r6, #6]
          0x70F7,   // strb r7, [r6, #3]
          0xB082,   // sub sp, #8
          0xB002,   // add sp, #8
          0xBC0F,   // pop {r0-r3}
          0xBC10,   // pop {r4}
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0x11223344, 0xA5A55A5A, 0xCAFEF00D, 0x01020304, 0, 0, 0, 0}},
        {"a literal, a loop counting down, POP into the PC",
         {0x4902,   // ldr r1, [pc, #8]     (the literal below)
          0xB510,   // push {r4, lr}
          0x2403,   // movs r4, #3
          0x3C01,   // loop: subs r4, #1
          0xD1FD,   // bne loop
          0xBD10,   // pop {r4, pc}
          lo(0x89ABCDEF), hi(0x89ABCDEF),
          0xE7FE},  // b .             (where LR returns)
         {0, 0, 0, 0, 0x55}},
        {"port writes and reads in a loop, logged with their times",
         {0x4C04,   // ldr r4, [pc, #16]    (GPIO)
          0x25FF,   // movs r5, #255
          0x3501,   // adds r5, #1
          0x6225,   // str r5, [r4, #0x20]  (FIO1DIR)
          0x63A5,   // loop: str r5, [r4, #0x38]  (FIO1SET)
          0x63E5,   // str r5, [r4, #0x3C]  (FIO1CLR)
          0x6B66,   // ldr r6, [r4, #0x34]  (FIO1PIN)
          0x3801,   // subs r0, #1
          0xD1FA,   // bne loop
          0xE001,   // b end
          lo(kGpio), hi(kGpio),
          0xE7FE},  // end: b .
         {5}},
        {"wide moves, shifts, a call, a port read through a literal base",
         {0xF241, 0x2034,  // movw r0, #0x1234
          0xF04F, 0x11AB,  // mov.w r1, #0x00AB00AB
          0xF04F, 0x4200,  // mov.w r2, #0x80000000
          0x010B,          // lsls r3, r1, #4
          0x0FD4,          // lsrs r4, r2, #31
          0x1015,          // asrs r5, r2, #32
          0x0056,          // lsls r6, r2, #1       (0 with a carry out)
          0xF000, 0xF802,  // bl func
          0x001F,          // lsls r7, r3, #0       (a move: the carry is kept)
          0xE007,          // b end
          0xB500,          // func: push {lr}
          0x4C02,          // ldr r4, [pc, #8]      (GPIO)
          0x6B65,          // ldr r5, [r4, #0x34]   (FIO1PIN)
          0xBD00,          // pop {pc}
          0xBF00, 0xBF00,
          lo(kGpio), hi(kGpio),
          0xE7FE},         // end: b .
         {}},
        {"logical operations, multiply, negate, extends, CBZ and CBNZ",
         {0x4604, 0x400C,  // mov r4, r0; ands r4, r1
          0x4605, 0x404D,  // mov r5, r0; eors r5, r1
          0x4606, 0x430E,  // mov r6, r0; orrs r6, r1
          0x4607, 0x438F,  // mov r7, r0; bics r7, r1
          0x4353,          // muls r3, r2
          0x4208,          // tst r0, r1
          0x4252,          // negs r2, r2
          0x42DA,          // cmn r2, r3
          0xB241,          // sxtb r1, r0
          0xB280,          // uxth r0, r0
          0x43FF,          // mvns r7, r7
          0xB103,          // cbz r3, +2          (not taken)
          0x2301,          // movs r3, #1
          0xB903,          // cbnz r3, +2         (taken)
          0x2302,          // movs r3, #2
          0xE7FF,          // b next
          0xE7FE},         // b .
         {0xF0F0F0F0, 0x0FF00FF0, 0x80, 5}},
        {"a refused register read faults at its instruction",
         {0x6BE6,   // ldr r6, [r4, #0x3C]  (FIO1CLR cannot be read)
          0x2701,   // movs r7, #1
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0, 0, 0, 0, kGpio}, 0, true, "unknown register GPIO+0x3C (read"},
        {"an unmapped store is left to the engine",
         {0x6025,   // str r5, [r4]
          0x2701,   // movs r7, #1
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0, 0, 0, 0, 0x30000000, 7}, 0, false, "unmapped write"},
        {"a store to flash is left to the engine",
         {0x6025,   // str r5, [r4]
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0, 0, 0, 0, 0x100, 7}, 0, false, "write to flash"},
        {"an unaligned word load is left to the engine",
         {0x6826,   // ldr r6, [r4]
          0xE7FF,   // b next
          0xE7FE},  // b .
         {0, 0, 0, 0, 0x10000102}, 0, false},
        {"the stack pointer leaving the stack block",
         {0xB0FF,   // sub sp, #508
          0xB0FF,   // sub sp, #508
          0xE7FF,   // b next
          0x2101,   // movs r1, #1
          0xE7FF,   // b next
          0xE7FE},  // b .
         {}, 0, true, "stack pointer"},
    };
    // Every condition against every combination of the flags.
    for (unsigned cond = 0; cond < 14; ++cond) {
        for (unsigned nzcv = 0; nzcv < 16; ++nzcv) {
            cases.push_back({"conditional branch",
                             {static_cast<std::uint16_t>(0xD000 | cond << 8),  // b<cond> skip
                              0x2401,                                           // movs r4, #1
                              0x2502,                                           // skip: movs r5, #2
                              0xE7FF,                                           // b next
                              0xE7FE},                                          // b .
                             {0, 0, 0, 0, 9, 9},
                             nzcv << 28});
        }
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Snippet& s = cases[n];
        SCOPED_TRACE(std::to_string(n) + ": " + s.name + " flags " + std::to_string(s.flags >> 28));
        Snippet with_lr = s;
        if (with_lr.regs.size() < 15) with_lr.regs.resize(15, 0);
        if (std::string(s.name).find("POP into the PC") != std::string::npos) {
            with_lr.regs[14] = (kCode + 2 * static_cast<std::uint32_t>(s.code.size() - 1)) | 1u;
        }
        const State fast = run_snippet(with_lr, true);
        const State engine = run_snippet(with_lr, false);
        expect_same(fast, engine);
        EXPECT_EQ(fast.fault.substr(0, std::string(s.fault).size()), s.fault);
        if (*s.fault == 0) {
            EXPECT_EQ(fast.regs[15], kCode + 2 * static_cast<std::uint32_t>(s.code.size() - 1));
        }
        if (s.runs_fast) EXPECT_GT(fast.fast_blocks, 0u) << "the machine's runner never took a block";
        else EXPECT_EQ(fast.fast_blocks, 0u);
    }
}

// The real firmware, as a person at the bench drives it: start-up, a key pressed with contact
// bounce, two touches on the display, the I/O page with its readings. Both runs must send the
// same bytes at the same times and end in the same state.
TEST(FastBlocks, TheFirmwareRunsTheSameWithAndWithoutTheRunner) {
    struct Run {
        State state;
        std::vector<std::string> line;  // UART1 traffic
        std::uint64_t pulses = 0;
    };
    const auto drive = [](bool fast) {
        Board board;
        sim::LineRecord record(board.uart1());
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_fast_blocks(fast);
        board.io().set_voltage(2, 1.25);
        m.run_for(sim::milliseconds(180));
        board.io().press(1, {3, sim::microseconds(300)});
        m.run_for(sim::milliseconds(10));
        board.io().release(1, {2, sim::microseconds(200)});
        m.run_for(sim::milliseconds(15));
        board.display().touch(0, 4);
        m.run_for(sim::milliseconds(40));
        m.access_log().enable(true);  // a window with every register access and its time
        m.run_for(sim::milliseconds(3));
        m.access_log().enable(false);
        board.display().touch(0, 2);
        m.run_for(sim::milliseconds(30));
        Run r;
        r.state = capture(m);
        for (const auto& b : record.traffic()) {
            r.line.push_back(std::to_string(b.start) + " " + std::to_string(b.end) + " " + std::to_string(b.byte) +
                             (b.from_board ? " >" : " <"));
        }
        r.pulses = board.io().pulses();
        return r;
    };
    const Run fast = drive(true);
    const Run engine = drive(false);
    expect_same(fast.state, engine.state);
    EXPECT_EQ(fast.line, engine.line);
    EXPECT_EQ(fast.pulses, engine.pulses);
    EXPECT_GT(fast.line.size(), 50u);
    EXPECT_GT(fast.state.accesses.size(), 1000u);
    EXPECT_GT(fast.state.fast_blocks, 100000u);
    EXPECT_EQ(fast.state.fault, "");
}

// run_until's target inside a block that the runner has run before, and entered from the block
// before it without looking it up again: each run stops at its target at the same time as the
// engine's, with the target moved between the runs.
TEST(FastBlocks, RunUntilStopsInsideABlockEnteredBefore) {
    struct Run {
        State state;
        std::vector<std::string> stops;
    };
    const auto drive = [](bool fast) {
        Board board;
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_fast_blocks(fast);
        m.set_summarise(false);
        m.run_for(sim::milliseconds(150));  // the main loop's passes, delay(1) called from each
        const std::uint32_t delay = m.address_of("delay");
        Run r;
        // The second and third instructions of delay's first block, then its start.
        for (const std::uint32_t at : {delay + 2, delay + 4, delay + 2, delay}) {
            const sim::RunResult stop = m.run_until_address(at, sim::milliseconds(5));
            r.stops.push_back(std::to_string(static_cast<int>(stop.reason)) + " " + std::to_string(stop.time) + " " +
                              std::to_string(stop.pc));
            EXPECT_EQ(stop.reason, sim::StopReason::Reached) << "at " << at;
            EXPECT_EQ(stop.pc, at);
        }
        r.state = capture(m);
        return r;
    };
    const Run fast = drive(true);
    const Run engine = drive(false);
    EXPECT_EQ(fast.stops, engine.stops);
    expect_same(fast.state, engine.state);
    EXPECT_GT(fast.state.fast_blocks, 10000u);
}

// A store to a port that writes again what the same store wrote last, with no other register
// access between, changes nothing and may be left out; here a loop sets the pulse pin three
// times and clears it once, ten times over, so each set after a clear must reach the port.
// With the runner on and off the same state, counters and pulses; with a level watcher set,
// every one of the stores reaches the port.
TEST(FastBlocks, RepeatedPortStoresChangeWhatTheEngineChanges) {
    const std::vector<std::uint16_t> code = {
        0x6225,  // str r5, [r4, #32]   FIO1DIR: the pulse pin an output
        0x63A5,  // str r5, [r4, #56]   FIO1SET             <- sets
        0x3901,  // subs r1, #1
        0xD1FC,  // bne sets
        0x2103,  // movs r1, #3
        0x63E5,  // str r5, [r4, #60]   FIO1CLR
        0x3801,  // subs r0, #1
        0xD1F8,  // bne sets
        0xE7FE,  // b .
    };
    struct Outcome {
        State state;
        std::uint64_t pulses = 0;
        std::uint64_t watched = 0;  // calls of the level watcher
    };
    const auto drive = [&](bool fast, bool watch) {
        Board board;
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_fast_blocks(fast);
        Outcome o;
        if (watch) board.gpio().set_level_watcher([&o](unsigned) { ++o.watched; });
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t h : code) {
            bytes.push_back(static_cast<std::uint8_t>(h));
            bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        m.write_bytes(kCode, bytes);
        for (const auto& [reg, value] : {std::pair{0u, 10u}, {1u, 3u}, {4u, kGpio}, {5u, 0x100u}}) m.set_reg(reg, value);
        m.set_reg(13, m.address_of("__initial_sp") - 64);
        m.set_reg(16, 1u << 24);
        m.set_reg(15, kCode);
        m.run_until_address(kCode + 2 * static_cast<std::uint32_t>(code.size() - 1), sim::milliseconds(1));
        o.state = capture(m);
        o.pulses = board.io().pulses();
        return o;
    };
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "watched" : "not watched");
        const Outcome fast = drive(true, watch);
        const Outcome engine = drive(false, watch);
        expect_same(fast.state, engine.state);
        EXPECT_GT(fast.state.fast_blocks, 10u);
        EXPECT_EQ(fast.state.fault, "");
        EXPECT_EQ(fast.pulses, 10u);
        EXPECT_EQ(engine.pulses, 10u);
        EXPECT_EQ(fast.watched, engine.watched);
        // With the watcher: the direction, then three sets and a clear a round.
        EXPECT_EQ(fast.watched, watch ? 1u + 10u * 4u : 0u);
    }
}

// A poll of a status bit that only a later event changes: the reads made again with nothing
// between are left out and give what the last one gave, and the loop leaves at the instruction
// and cycle the engine leaves at (here: UART0's transmit holding register empty again, polled
// for two characters).
TEST(FastBlocks, StatusPollsEndWhereTheEngineEndsThem) {
    const std::vector<std::uint16_t> code = {
        0x2083,  // movs r0, #0x83
        0x60C8,  // str r0, [r1, #12]    LCR: 8 bits, DLAB
        0x2001,  // movs r0, #1
        0x6008,  // str r0, [r1, #0]     DLL: a rate
        0x2003,  // movs r0, #3
        0x60C8,  // str r0, [r1, #12]    LCR: DLAB back at 0
        0x2041,  // movs r0, #0x41       <- again
        0x6008,  // str r0, [r1, #0]     THR
        0x694A,  // ldr r2, [r1, #20]    LSR   <- poll
        0x0692,  // lsls r2, r2, #26     THRE into N
        0xD5FC,  // bpl poll
        0x3301,  // adds r3, #1
        0x2B02,  // cmp r3, #2
        0xD1F7,  // bne again
        0xE7FE,  // b .
    };
    const auto drive = [&](bool fast) {
        Board board;
        board.load(QELVANO_ELF);
        Machine& m = board.machine();
        m.set_fast_blocks(fast);
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t h : code) {
            bytes.push_back(static_cast<std::uint8_t>(h));
            bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        m.write_bytes(kCode, bytes);
        m.set_reg(1, 0x4000C000);  // UART0
        m.set_reg(3, 0);
        m.set_reg(13, m.address_of("__initial_sp") - 64);
        m.set_reg(16, 1u << 24);
        m.set_reg(15, kCode);
        m.run_until_address(kCode + 2 * static_cast<std::uint32_t>(code.size() - 1), sim::milliseconds(20));
        return capture(m);
    };
    const State fast = drive(true);
    const State engine = drive(false);
    expect_same(fast, engine);
    EXPECT_EQ(fast.fault, "");
    EXPECT_EQ(fast.regs[15], kCode + 2 * static_cast<std::uint32_t>(code.size() - 1));
    EXPECT_GT(fast.instructions, 100u) << "the polls should have waited for the character";
    EXPECT_GT(fast.fast_blocks, 30u);
}

}  // namespace
