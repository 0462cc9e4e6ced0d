// The exception model on the irq test image: frames, EXC_RETURN, tail-chaining, priorities,
// level lines, ISPR/ICPR and IT blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/probe_machine.h"
#include "sim/core/machine.h"

namespace {

using sim::Machine;
using sim::microseconds;
using sim::StopReason;

constexpr unsigned kIrqBase = 16;
constexpr std::uint32_t kIPR0 = 0xE000E400;

class Exceptions : public testing_support::ProbeMachine {
protected:
    Exceptions() : ProbeMachine("irq.elf") {}

    // Boots to the spin loop with `pad` set (1: SP is 4 bytes off 8-byte alignment there).
    void boot(std::uint32_t pad = 0) {
        ASSERT_EQ(machine.run_until("main", microseconds(500)).reason, StopReason::Reached);
        machine.set_global("pad", pad);
        ASSERT_EQ(machine.run_until("spin", microseconds(500)).reason, StopReason::Reached);
    }

    std::uint32_t word(const std::string& array, unsigned index) {
        return machine.read32(machine.address_of(array) + 4 * index);
    }
    std::vector<std::uint32_t> trace() {
        std::vector<std::uint32_t> t;
        for (unsigned i = 0; i < machine.global("trace_len"); ++i) t.push_back(word("trace", i));
        return t;
    }
    std::uint32_t frame(unsigned irq, unsigned i) { return word("frame", irq * 8 + i); }
};

TEST_F(Exceptions, FrameIsPushedAlignedAndPoppedWithEveryRegisterIntact) {
    for (const std::uint32_t pad : {0u, 1u}) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        machine.reset();
        boot(pad);
        std::array<std::uint32_t, 17> before{};
        for (unsigned r = 0; r < 17; ++r) before[r] = machine.reg(r);
        const std::uint32_t sp = before[13];
        ASSERT_EQ(sp % 8, pad ? 4u : 0u);

        probe.raise(1);
        ASSERT_EQ(machine.run_for(microseconds(200)).reason, StopReason::TimeLimit);

        EXPECT_EQ(word("count", 1), 1u);
        EXPECT_EQ(machine.exceptions_taken(kIrqBase + 1), 1u);
        EXPECT_EQ(word("exc_return", 1), 0xFFFFFFF9u);
        EXPECT_EQ(word("ipsr", 1), kIrqBase + 1);
        // r0-r3, r12, lr, return address, xPSR with bit 9 marking the padding word.
        const std::array<std::uint32_t, 8> expected{before[0], before[1], before[2],  before[3],
                                                    before[12], before[14], machine.address_of("spin"),
                                                    before[16] | (pad ? 0x200u : 0u)};
        for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(frame(1, i), expected[i]) << "frame word " << i;
        const std::uint32_t frame_at = (sp - 32) & ~7u;
        EXPECT_EQ(frame_at, sp - 32 - 4 * pad);
        EXPECT_EQ(machine.read32(frame_at), before[0]);

        for (unsigned r = 0; r < 17; ++r) EXPECT_EQ(machine.reg(r), before[r]) << "register " << r;
        EXPECT_EQ(machine.current_exception(), 0u);
    }
}

TEST_F(Exceptions, LowerNumberFirstAndTheSecondTailChains) {
    boot();
    probe.raise(1);
    machine.run_for(microseconds(200));
    probe.raise(2);
    machine.run_for(microseconds(200));
    const std::uint64_t alone1 = machine.exception_cycles(kIrqBase + 1);
    const std::uint64_t alone2 = machine.exception_cycles(kIrqBase + 2);

    machine.reset();
    boot();
    probe.raise(2);
    probe.raise(1);
    machine.run_for(microseconds(200));
    EXPECT_EQ(trace(), (std::vector<std::uint32_t>{1, 0x81, 2, 0x82}));
    // The first handler leaves without the 12-cycle unstacking; the second enters by a
    // 6-cycle tail-chain instead of a 12-cycle entry.
    EXPECT_EQ(alone1 - machine.exception_cycles(kIrqBase + 1), 12u);
    EXPECT_EQ(alone2 - machine.exception_cycles(kIrqBase + 2), 6u);
    EXPECT_EQ(word("exc_return", 2), 0xFFFFFFF9u);
    EXPECT_EQ(machine.pc(), machine.address_of("spin"));
}

TEST_F(Exceptions, OnlyAStrictlyHigherPriorityPreempts) {
    // Handler 0 raises line 1 while it runs.
    struct Case {
        const char* name;
        std::uint32_t ipr0;  // byte 0: interrupt 0, byte 1: interrupt 1
        std::vector<std::uint32_t> trace;
        std::uint32_t exc_return1;
    };
    const Case cases[] = {
        {"equal priorities wait", 0x0000, {0, 0x80, 1, 0x81}, 0xFFFFFFF9},
        {"higher priority pre-empts", 0x2040, {0, 1, 0x81, 0x80}, 0xFFFFFFF1},
        {"lower priority waits", 0x4000, {0, 0x80, 1, 0x81}, 0xFFFFFFF9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.reset();
        boot();
        machine.write32(kIPR0, c.ipr0);
        machine.write32(machine.address_of("raise_in"), 1u << 1);
        probe.raise(0);
        machine.run_for(microseconds(300));
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(word("exc_return", 1), c.exc_return1);
        if (c.exc_return1 == 0xFFFFFFF1) {
            EXPECT_EQ(frame(1, 7) & 0x1FF, kIrqBase + 0);  // stacked IPSR of the pre-empted handler
        }
        EXPECT_FALSE(machine.fault()) << machine.fault()->describe();
    }
}

TEST_F(Exceptions, ALineStillHighAtReturnPendsAgain) {
    boot();
    probe.hold(1, 2);  // the handler's first two clears do not take
    probe.raise(1);
    machine.run_for(microseconds(500));
    EXPECT_EQ(trace(), (std::vector<std::uint32_t>{1, 0x81, 1, 0x81, 1, 0x81}));
    EXPECT_EQ(machine.exceptions_taken(kIrqBase + 1), 3u);
    EXPECT_FALSE(machine.nvic().pending(1));
}

TEST_F(Exceptions, ProgramPendsAndClearsThroughIsprAndIcpr) {
    boot();
    machine.call("pend", {1u << 3});
    EXPECT_EQ(word("count", 3), 1u);
    EXPECT_EQ(word("frame", 3 * 8 + 6) & 1u, 0u);

    // Disabled, pended (seen pending), cleared (no longer), enabled: it never runs.
    EXPECT_EQ(machine.call("pend_clear", {1u << 4}), 1u);
    EXPECT_EQ(word("count", 4), 0u);
    EXPECT_FALSE(machine.nvic().pending(4));
    EXPECT_TRUE(machine.nvic().enabled(4));
}

TEST_F(Exceptions, InterruptRaisedBeforeAnItBlockIsTakenAfterIt) {
    // The IT block straddles a 1 KB boundary, where the engine starts a new block in its middle.
    ASSERT_EQ(machine.address_of("it_second") % 1024, 0u);
    struct Case {
        std::uint32_t arg, result;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}}) {
        SCOPED_TRACE("r0 = " + std::to_string(c.arg));
        machine.reset();
        boot();
        EXPECT_EQ(machine.call("it_cross", {c.arg}), c.result);
        EXPECT_EQ(word("count", 3), 1u);
        EXPECT_EQ(frame(3, 6), machine.address_of("it_after"));  // stacked return address
        EXPECT_EQ(frame(3, 7) & 0x0600FC00u, 0u);                 // no IT state stacked
    }
}

TEST_F(Exceptions, SameInputsGiveTheSameRunTwice) {
    struct Run {
        sim::Time time;
        std::uint64_t cycles, instructions;
        std::vector<std::uint8_t> ram;
        std::vector<std::uint32_t> trace;
    };
    auto once = [&] {
        machine.reset();
        boot();
        const sim::Time t0 = machine.now();
        // A handler takes some 50 us at the reset clock of 4 MHz.
        probe.raise_at(2, t0 + microseconds(10));
        probe.raise_at(1, t0 + microseconds(100));
        probe.raise_at(3, t0 + microseconds(100));
        probe.raise_at(0, t0 + microseconds(300));
        machine.run_for(microseconds(500));
        return Run{machine.now(), machine.cycles(), machine.instructions(),
                   machine.read_bytes(sim::kRamBase, sim::kRamSize), trace()};
    };
    const Run a = once();
    const Run b = once();
    EXPECT_EQ(a.trace, (std::vector<std::uint32_t>{2, 0x82, 1, 0x81, 3, 0x83, 0, 0x80}));
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.ram, b.ram);
    EXPECT_EQ(a.trace, b.trace);
}

}  // namespace
