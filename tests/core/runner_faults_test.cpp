// Programs on which the runner path and the engine path once went wrong, each with what the
// chip does: a loop whose engine slice stops after a conditional branch, code written to RAM
// and patched between two calls across a reset, code in RAM translated but not run before a
// reset, a stack left by the block before run_until's target, an instruction the engine cannot
// take followed by a reset, unaligned accesses to peripheral registers, and stepping against
// running.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/runner_state.h"
#include "sim/board/board.h"
#include "support/thumb_code.h"

namespace {

using sim::Board;
using sim::FaultKind;
using sim::Machine;

constexpr std::uint32_t kThumb = 1u << 24;

using test_support::bytes_of;

// The firmware's flash with `code` at `at`, as a .bin image of its own (no symbols: the whole
// RAM is the stack), so that the program is the image's code and not a patch of it.
std::string image_with(Board& board, std::uint32_t at, const std::vector<std::uint16_t>& code, const std::string& name) {
    std::vector<std::uint8_t> flash = board.machine().read_bytes(0, sim::kFlashSize);
    const std::vector<std::uint8_t> bytes = bytes_of(code);
    std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
    // The boot ROM's checksum: vector entries 0..7 add up to 0.
    std::uint32_t sum = 0;
    for (unsigned k = 0; k < 7; ++k) sum += board.machine().read32(4 * k);
    const std::uint32_t check = 0u - sum;
    std::memcpy(flash.data() + 28, &check, 4);
    const std::string path = ::testing::TempDir() + "runner_faults_" + name + "_" + std::to_string(::getpid()) + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(flash.data(), 1, flash.size(), f);
    std::fclose(f);
    return path;
}

class RunnerFaults : public ::testing::Test {
protected:
    RunnerFaults() { board.load(QELVANO_ELF); }
    Machine& m() { return board.machine(); }
    // Loads the firmware with `code` at `at` as its own image, from reset (RAM as the stack).
    void load_with(std::uint32_t at, const std::vector<std::uint16_t>& code, const char* name) {
        const std::string path = image_with(board, at, code, name);
        board.load(path);
        std::remove(path.c_str());
    }
    // Resets and starts the image's code at `at` with SP at `sp`.
    void restart(std::uint32_t at, std::uint32_t sp) {
        board.reset();
        m().set_reg(13, sp);
        m().set_reg(14, 0xFFFFFFFF);
        m().set_reg(16, kThumb);
        m().set_reg(15, at);
    }
    // Resets, writes `code` at `at` and starts there with `regs` (SP 64 bytes below the stack's top).
    void start(std::uint32_t at, const std::vector<std::uint16_t>& code, const std::vector<std::uint32_t>& regs = {}) {
        board.reset();
        m().write_bytes(at, bytes_of(code));
        for (unsigned r = 0; r < regs.size(); ++r) m().set_reg(r, regs[r]);
        m().set_reg(13, m().address_of("__initial_sp") - 64);
        m().set_reg(14, 0xFFFFFFFF);
        m().set_reg(16, kThumb);
        m().set_reg(15, at);
    }
    Board board;
};

// A counting loop whose first pass runs on the engine: the engine's slice ends before the
// loop's head, right after the block ending in the conditional branch, and the runner takes
// over from the head the engine's block hook saw.
TEST_F(RunnerFaults, TheRunnerTakesOverWhereTheEnginesBlockHookStopped) {
    const std::vector<std::uint16_t> loop = {
        0x2000,   // movs r0, #0
        0x2100,   // movs r1, #0
        0x3001,   // adds r0, #1          (the loop's head)
        0x3102,   // adds r1, #2
        0x28C8,   // cmp r0, #200
        0xDBFB,   // blt head
        0xE7FE};  // b .
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "runner" : "engine");
        m().set_fast_blocks(fast);
        const std::uint64_t ran_before = m().fast_blocks_run();
        start(0x4000, loop);
        ASSERT_EQ(m().run_until_address(0x400C, sim::milliseconds(1)).reason, sim::StopReason::Reached);
        EXPECT_EQ(m().reg(0), 200u);
        EXPECT_EQ(m().reg(1), 400u);
        // One pass on the engine's first block, 199 on the loop's; cmp/adds/adds/blt each.
        EXPECT_EQ(m().instructions(), 2u + 4u * 200u);
        if (fast) {
            EXPECT_GE(m().fast_blocks_run() - ran_before, 150u);
        }
    }
}

// Code written to RAM and called, patched and called again, after a reset too: the second call
// runs the patched code, whichever path made the store.
TEST_F(RunnerFaults, PatchedRamCodeRunsPatchedAfterAReset) {
    const std::vector<std::uint16_t> program = {
        0x4E04,   // ldr r6, =0x10001800
        0x4D05,   // ldr r5, =0x47702001  (movs r0, #1; bx lr)
        0x6035,   // str r5, [r6]
        0x4C05,   // ldr r4, =0x10001801
        0x47A0,   // blx r4
        0x4D05,   // ldr r5, =0x2102      (movs r1, #2)
        0x8035,   // strh r5, [r6]        (a block of the runner's)
        0xE7FF,   // b next
        0x47A0,   // blx r4
        0xE7FE,   // b .
        0x1800, 0x1000, 0x2001, 0x4770, 0x1801, 0x1000, 0x2102, 0x0000};
    load_with(0x4000, program, "ram_code");
    for (const bool fast : {true, false}) {
        m().set_fast_blocks(fast);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(fast ? "runner" : "engine") + ", run " + std::to_string(run));
            restart(0x4000, 0x10001000);
            ASSERT_EQ(m().run_until_address(0x4012, sim::milliseconds(1)).reason, sim::StopReason::Reached)
                << (m().fault() ? m().fault()->describe() : "");
            EXPECT_EQ(m().reg(0), 1u);
            EXPECT_EQ(m().reg(1), 2u);
        }
    }
}

// Code in RAM that the engine translated while the slice ended at its block's start (the block
// hook stopped before it) is forgotten by a reset like code that ran: the code written there
// next runs as written. The first run is cut after 1 to 8 cycles, so that one of them ends at
// the RAM block.
TEST_F(RunnerFaults, RamCodeTranslatedAtASliceEndIsForgottenByAReset) {
    const std::vector<std::uint16_t> call = {
        0x47E0,   // blx r12
        0xE7FE};  // b .
    constexpr std::uint32_t kRamCode = 0x10001840;
    const auto call_ram = [&](std::uint16_t movs) {
        start(0x4000, call);
        m().write16(kRamCode, movs);        // movs r0, #n
        m().write16(kRamCode + 2, 0x4770);  // bx lr
        m().set_reg(12, kRamCode | 1u);
    };
    for (const bool fast : {true, false}) {
        m().set_fast_blocks(fast);
        for (unsigned cycles = 1; cycles <= 8; ++cycles) {
            SCOPED_TRACE(std::string(fast ? "runner" : "engine") + ", first run " + std::to_string(cycles) + " cycles");
            call_ram(0x2001);
            m().run_for(sim::nanoseconds(250) * cycles);  // 4 MHz after reset
            call_ram(0x2002);
            ASSERT_EQ(m().run_until_address(0x4002, sim::milliseconds(1)).reason, sim::StopReason::Reached)
                << (m().fault() ? m().fault()->describe() : "");
            EXPECT_EQ(m().reg(0), 2u);
        }
    }
}

// The last block before run_until's target leaves the stack pointer past the stack's top: the
// run reaches the target on both paths (the engine stops there before its block hook looks at
// the stack), and the next run reports the stack left on both.
TEST_F(RunnerFaults, RunUntilReachesItsTargetBeforeTheStackIsLookedAt) {
    const std::vector<std::uint16_t> program = {
        0xB00F,   // add sp, #60          (4 bytes below the stack's top)
        0xBC01,   // pop {r0}             (at the top)
        0xBC01,   // pop {r0}             (past it)
        0xE7FF,   // b next
        0xE7FE};  // b .                  (the target)
    using runner_check::capture;
    runner_check::State reached[2], after[2];
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "runner" : "engine");
        m().set_fast_blocks(fast);
        start(0x4000, program);
        EXPECT_EQ(m().run_until_address(0x4008, sim::milliseconds(1)).reason, sim::StopReason::Reached);
        reached[fast] = capture(m());
        EXPECT_EQ(reached[fast].fault, "");
        EXPECT_EQ(m().reg(13), m().address_of("__initial_sp") + 4);
        EXPECT_EQ(m().run_for(sim::microseconds(50)).reason, sim::StopReason::Fault);
        after[fast] = capture(m());
        EXPECT_EQ(after[fast].fault.rfind("stack pointer", 0), 0u) << after[fast].fault;
    }
    EXPECT_GT(reached[1].fast_blocks, reached[0].fast_blocks);
    reached[0].fast_blocks = reached[1].fast_blocks = after[0].fast_blocks = after[1].fast_blocks = 0;
    runner_check::expect_same(reached[1], reached[0]);
    runner_check::expect_same(after[1], after[0]);
}

// An instruction the engine stops on with an exception of its own leaves nothing behind a
// reset: the next run executes.
TEST_F(RunnerFaults, AnEngineExceptionDoesNotOutliveAReset) {
    // blx sp with its should-be-zero bits set; then movs r0, #5; adds r0, #1; b next; b .
    load_with(0x4000, {0x47EC, 0xE7FE, 0x2005, 0x3001, 0xE7FF, 0xE7FE}, "engine_exception");
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "runner" : "engine");
        m().set_fast_blocks(fast);
        restart(0x4000, 0x10001000);
        m().run_for(sim::microseconds(10));
        ASSERT_TRUE(m().fault().has_value());
        EXPECT_EQ(m().fault()->kind, FaultKind::Unsupported) << m().fault()->describe();
        for (int run = 0; run < 2; ++run) {
            restart(0x4004, 0x10001000);
            ASSERT_EQ(m().run_until_address(0x400A, sim::milliseconds(1)).reason, sim::StopReason::Reached)
                << (m().fault() ? m().fault()->describe() : "");
            EXPECT_EQ(m().reg(0), 6u);
            EXPECT_EQ(m().instructions(), 3u);
        }
    }
}

// An unaligned access to a peripheral's registers is reported at its own instruction and at
// the address it made, with the access log on or off, on the system block and on the GPIO's.
TEST_F(RunnerFaults, UnalignedPeripheralAccessIsReportedAtItsInstruction) {
    struct Case {
        const char* name;
        std::uint16_t insn;     // at 0x4002, after a nop
        std::uint32_t base;     // in r6
        std::uint32_t address;  // what it accesses
    };
    const Case cases[] = {
        {"ldrh from the system block", 0x8FF5, 0xE000E201, 0xE000E23F},  // ldrh r5, [r6, #62]
        {"ldr from the GPIO block", 0x6875, 0x2009C002, 0x2009C006},     // ldr r5, [r6, #4]
        {"strh to the GPIO block", 0x8075, 0x2009C003, 0x2009C005},      // strh r5, [r6, #2]
    };
    for (const Case& c : cases) {
        for (const bool fast : {true, false}) {
            for (const bool log : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (fast ? ", runner" : ", engine") + (log ? ", log on" : ", log off"));
                m().set_fast_blocks(fast);
                start(0x4000, {0xBF00, c.insn, 0xE7FF, 0xE7FE}, {0, 0, 0, 0, 0, 0, c.base});
                m().access_log().enable(log);
                m().run_for(sim::microseconds(10));
                m().access_log().enable(false);
                ASSERT_TRUE(m().fault().has_value());
                EXPECT_EQ(m().fault()->pc, 0x4002u) << m().fault()->describe();
                EXPECT_EQ(m().fault()->address, c.address) << m().fault()->describe();
            }
        }
    }
}

// The cycles of a program do not depend on how a debugger walks it: stepped to its end, it
// takes what it takes run to its end, loads that pipeline behind a load or store included.
TEST_F(RunnerFaults, SteppingTakesTheCyclesOfRunning) {
    const std::vector<std::uint16_t> program = {
        0x6030,   // str r0, [r6]
        0x6831,   // ldr r1, [r6]          (pipelined behind the store)
        0x6872,   // ldr r2, [r6, #4]      (and behind the load)
        0x60B2,   // str r2, [r6, #8]
        0x3001,   // adds r0, #1
        0x6833,   // ldr r3, [r6]          (after an add: not pipelined)
        0x2803,   // cmp r0, #3
        0xD1F7,   // bne start             (taken twice)
        0xB403,   // push {r0, r1}
        0x9C00,   // ldr r4, [sp]          (pipelined behind the push? no: a multiple)
        0xBC03,   // pop {r0, r1}
        0xE7FF,   // b next
        0xE7FE};  // b .
    const std::uint32_t end = 0x4000 + 2 * static_cast<std::uint32_t>(program.size() - 1);
    struct Walk {
        std::uint64_t cycles, instructions;
    };
    const auto walk = [&](bool fast, bool step) {
        m().set_fast_blocks(fast);
        start(0x4000, program, {0, 0, 0, 0, 0, 0, 0x10001000});
        if (step) {
            for (int n = 0; n < 200 && m().pc() != end && !m().fault(); ++n) m().step();
        } else {
            m().run_until_address(end, sim::milliseconds(1));
        }
        EXPECT_EQ(m().pc(), end);
        EXPECT_FALSE(m().fault().has_value());
        return Walk{m().cycles(), m().instructions()};
    };
    const Walk run = walk(false, false);
    for (const bool fast : {true, false}) {
        for (const bool step : {true, false}) {
            SCOPED_TRACE(std::string(fast ? "runner" : "engine") + (step ? ", stepped" : ", run"));
            const Walk w = walk(fast, step);
            EXPECT_EQ(w.cycles, run.cycles);
            EXPECT_EQ(w.instructions, run.instructions);
        }
    }
}

}  // namespace
