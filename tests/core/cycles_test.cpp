// The cycle model: known instruction sequences cost their documented cycles, and time follows
// CCLK from the system-control model.
#include <gtest/gtest.h>

#include "support/probe_machine.h"

namespace {

using sim::Machine;

// Measures what a call costs by reading the machine's cycle, instruction and time counters before
// and after it and comparing the differences. The fixture first runs the image to main, so
// start-up stays outside each measurement. One test checks fixed counts at the reset clock; the
// other changes the clock divider and checks that the same 41 cycles stretch with it.
class Cycles : public testing_support::ProbeMachine {
protected:
    Cycles() : ProbeMachine("cycles.elf") { machine.run_until("main", sim::microseconds(100)); }
};

TEST_F(Cycles, SequencesCostTheirDocumentedCycles) {
    struct Case {
        const char* function;
        std::uint32_t arg;
        std::uint64_t cycles, instructions;
    };
    // Each pass of the loop adds 4 cycles and 2 instructions to a fixed 1 of each, so an argument
    // of 10 gives 41 and 21.
    const Case cases[] = {
        {"straight", 0, 31, 11},
        {"loop", 1, 4 * 1 + 1, 2 * 1 + 1},
        {"loop", 10, 4 * 10 + 1, 2 * 10 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.arg) + ")");
        const std::uint64_t c0 = machine.cycles();
        const std::uint64_t i0 = machine.instructions();
        const sim::Time t0 = machine.now();
        machine.call(c.function, {c.arg});
        EXPECT_EQ(machine.cycles() - c0, c.cycles);
        EXPECT_EQ(machine.instructions() - i0, c.instructions);
        EXPECT_EQ(machine.now() - t0, c.cycles * 250'000);  // 4 MHz after reset
    }
}

TEST_F(Cycles, CyclePeriodFollowsCclk) {
    // The internal RC oscillator (4 MHz) divided by CCLKCFG + 1.
    struct Case {
        std::uint32_t cclkcfg;
        sim::Time period;
    };
    for (const Case c : {Case{0, 250'000}, Case{1, 500'000}, Case{3, 1'000'000}}) {
        SCOPED_TRACE("CCLKCFG " + std::to_string(c.cclkcfg));
        machine.system_control().force(sim::SystemControl::kCCLKCFG, c.cclkcfg);
        const sim::Time t0 = machine.now();
        machine.call("loop", {10});
        EXPECT_EQ(machine.now() - t0, 41 * c.period);
    }
}

}  // namespace
