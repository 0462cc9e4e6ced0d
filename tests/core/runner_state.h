// What a run leaves, for comparing the machine's block runner with the engine: every register,
// all of RAM, the counters and time, the fault, and each register access with its time and
// its exact instruction.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace runner_check {

struct State {
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> ram;
    std::uint64_t cycles = 0, instructions = 0;
    sim::Time now = 0;
    std::string fault;
    std::vector<std::string> accesses;  // "time pc R/W address value"
    std::uint64_t fast_blocks = 0;
    std::uint64_t interrupts = 0;  // exceptions taken
};

inline State capture(sim::Machine& m) {
    State s;
    for (unsigned r = 0; r <= 16; ++r) s.regs.push_back(m.reg(r));
    s.ram = m.read_bytes(sim::kRamBase, sim::kRamSize);
    s.cycles = m.cycles();
    s.instructions = m.instructions();
    s.now = m.now();
    if (m.fault()) s.fault = m.fault()->describe();
    for (const auto& a : m.access_log().entries()) {
        s.accesses.push_back(std::to_string(a.time) + " " + std::to_string(a.pc) + (a.write ? " W " : " R ") +
                             std::to_string(a.address) + " " + std::to_string(a.value));
    }
    s.fast_blocks = m.fast_blocks_run();
    for (unsigned n = 0; n < sim::Machine::kExceptions; ++n) s.interrupts += m.exceptions_taken(n);
    return s;
}

// What any two runs of the same program must agree in (differences are reported); true if they do.
inline bool expect_alike(const State& a, const State& b) {
    for (unsigned r = 0; r <= 16; ++r) EXPECT_EQ(a.regs[r], b.regs[r]) << "register " << r;
    EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.now, b.now);
    EXPECT_EQ(a.fault, b.fault);
    EXPECT_EQ(a.accesses, b.accesses);
    EXPECT_EQ(a.interrupts, b.interrupts);
    return a.regs == b.regs && a.ram == b.ram && a.cycles == b.cycles && a.instructions == b.instructions &&
           a.now == b.now && a.fault == b.fault && a.accesses == b.accesses && a.interrupts == b.interrupts;
}

// `fast` ran with the runner, `engine` without; true if they agree.
inline bool expect_same(const State& fast, const State& engine) {
    const bool alike = expect_alike(fast, engine);
    EXPECT_EQ(engine.fast_blocks, 0u);
    return alike && engine.fast_blocks == 0;
}

// Two runs that must agree in everything, the blocks the runner ran (or summarised) included.
inline bool expect_equal(const State& a, const State& b) {
    const bool alike = expect_alike(a, b);
    EXPECT_EQ(a.fast_blocks, b.fast_blocks);
    return alike && a.fast_blocks == b.fast_blocks;
}

}  // namespace runner_check
