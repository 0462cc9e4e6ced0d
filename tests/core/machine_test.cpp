// The test interface of the machine: calls, runs to a symbol, globals, the access log, stopping
// on request and stack painting.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/probe_machine.h"
#include "sim/core/machine.h"

namespace {

using sim::Machine;
using sim::microseconds;
using sim::StopReason;

class MachineApi : public testing_support::ProbeMachine {
protected:
    MachineApi() : ProbeMachine("faults.elf") {}
};

TEST_F(MachineApi, RunUntilFindsTheNextArrival) {
    const sim::RunResult r = machine.run_until("main", microseconds(100));
    EXPECT_EQ(r.reason, StopReason::Reached);
    EXPECT_EQ(r.pc, machine.address_of("main"));
    EXPECT_EQ(machine.pc(), machine.address_of("main"));
    // Already there: it runs on, and main is not entered again.
    const sim::Time t0 = machine.now();
    EXPECT_EQ(machine.run_until("main", microseconds(100)).reason, StopReason::TimeLimit);
    EXPECT_GE(machine.now(), t0 + microseconds(100));
    EXPECT_GT(machine.global("ticks"), 0u);

    // In a loop, each run stops at the very next pass.
    ASSERT_EQ(machine.run_until("main_loop", microseconds(100)).reason, StopReason::Reached);
    for (int pass = 0; pass < 3; ++pass) {
        const std::uint32_t ticks = machine.global("ticks");
        ASSERT_EQ(machine.run_until("main_loop", microseconds(100)).reason, StopReason::Reached);
        EXPECT_EQ(machine.global("ticks"), ticks + 1);
    }
}

TEST_F(MachineApi, CallRestoresTheCallersRegisters) {
    machine.run_until("main", microseconds(100));
    machine.run_for(microseconds(20));
    std::array<std::uint32_t, 17> before{};
    for (unsigned r = 0; r < 17; ++r) before[r] = machine.reg(r);

    EXPECT_EQ(machine.call("deep", {3}), 0u);
    for (unsigned r = 0; r < 17; ++r) EXPECT_EQ(machine.reg(r), before[r]) << "register " << r;

    // A function that does not return within the limit: an error, no fault, registers back.
    try {
        machine.call("forever", {}, microseconds(50));
        ADD_FAILURE() << "forever returned";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("did not return"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(machine.fault().has_value());
    for (unsigned r = 0; r < 17; ++r) EXPECT_EQ(machine.reg(r), before[r]) << "register " << r;
    EXPECT_THROW(machine.call("deep", {1, 2, 3, 4, 5}), std::invalid_argument);
}

TEST_F(MachineApi, GlobalsByNameAndSize) {
    machine.run_until("main", microseconds(100));
    machine.set_global("ticks", 0x12345678);
    EXPECT_EQ(machine.global("ticks"), 0x12345678u);
    EXPECT_EQ(machine.read32(machine.address_of("ticks")), 0x12345678u);
    EXPECT_EQ(machine.global_bytes("ticks"), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_THROW(machine.read32(0x50000000), std::out_of_range);
    EXPECT_THROW(machine.read32(testing_support::Probe::kBase + 0x40), std::out_of_range);  // refused register
}

TEST_F(MachineApi, AccessLogRecordsProgramAccessesWithTheirInstruction) {
    machine.call("probe_write", {0x10});
    EXPECT_TRUE(machine.access_log().entries().empty());  // off unless switched on

    machine.access_log().enable();
    const sim::Time t0 = machine.now();
    machine.call("probe_write", {0x20});
    const sim::Time t1 = machine.now();
    machine.access_log().disable();
    machine.call("probe_write", {0x40});

    const auto& log = machine.access_log().entries();
    ASSERT_EQ(log.size(), 1u);
    const sim::Access& a = log[0];
    EXPECT_TRUE(a.write);
    EXPECT_EQ(a.address, testing_support::Probe::kBase + testing_support::Probe::kLineClr);
    EXPECT_EQ(a.value, 0x20u);
    EXPECT_EQ(a.size, 4u);
    EXPECT_EQ(a.reg, "LINE_CLR");
    EXPECT_EQ(a.pc, machine.address_of("probe_write_at"));
    EXPECT_GE(a.time, t0);
    EXPECT_LE(a.time, t1);
    EXPECT_EQ(a.describe(), "W LINE_CLR = 0x00000020");
}

TEST_F(MachineApi, RequestStopEndsTheRunAtTheNextBlock) {
    probe.on_write = [&](std::uint32_t, std::uint32_t) { machine.request_stop(); };
    machine.run_until("main", microseconds(100));
    const std::uint32_t main_pc = machine.pc();
    machine.set_reg(0, 1);
    machine.set_reg(14, main_pc | 1);  // probe_write returns into main's loop
    machine.set_reg(15, machine.address_of("probe_write"));
    const sim::RunResult r = machine.run_for(microseconds(1000));
    EXPECT_EQ(r.reason, StopReason::Stopped);
    EXPECT_LT(machine.now(), microseconds(100) + microseconds(5));
    // A later run is not affected.
    EXPECT_EQ(machine.run_for(microseconds(10)).reason, StopReason::TimeLimit);
}

TEST_F(MachineApi, StackHighWaterAfterPainting) {
    EXPECT_THROW(machine.stack_high_water(), std::logic_error);
    struct Case {
        std::uint32_t depth, bytes;  // 16 bytes a level: r4, lr and an 8-byte local
    };
    for (const Case c : {Case{1, 16}, Case{4, 64}, Case{20, 320}}) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        machine.reset();  // SP at the top of the stack block
        machine.paint_stack();
        machine.call("deep", {c.depth});
        EXPECT_EQ(machine.stack_high_water(), c.bytes);
    }
}

}  // namespace
