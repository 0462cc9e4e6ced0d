// Every fault class stops the run with a report that names the instruction and the reason.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/probe_machine.h"
#include "sim/core/machine.h"

namespace {

using sim::FaultKind;
using sim::Machine;
using sim::microseconds;

// Calls routines of the faults.elf image by name and reads each failure from two sides: the
// exception that machine.call throws and the record kept in machine.fault(). That record lasts
// until a reset, so the table-driven test resets the machine and runs to main before each call.
// The other tests check the full description text and how lookups by symbol name fail.
class Faults : public testing_support::ProbeMachine {
protected:
    Faults() : ProbeMachine("faults.elf") {}
};

TEST_F(Faults, EachClassIsCaughtAtItsInstruction) {
    struct Case {
        const char* function;
        FaultKind kind;
        const char* message;  // part of the one-line message
        const char* at;       // label of the faulting instruction, "" if none
    };
    // An empty label leaves the pc unchecked; stack_overflow is then checked by symbol and stack
    // pointer instead. The two hang cases expect the pc in the handler that spins, not in the
    // routine called.
    const Case cases[] = {
        {"read_unmapped", FaultKind::UnmappedRead, "unmapped read of 4 bytes at 0x50000004", "read_unmapped_at"},
        {"write_unmapped", FaultKind::UnmappedWrite, "unmapped write of 4 bytes at 0x50000008", "write_unmapped_at"},
        {"write_flash", FaultKind::FlashWrite, "write to flash: 4 bytes at 0x00000100", "write_flash_at"},
        {"undefined", FaultKind::UndefinedInstruction, "undefined instruction", "undefined_at"},
        {"stack_overflow", FaultKind::StackOverflow, "left the stack block", ""},
        {"unknown_register", FaultKind::UnknownRegister, "unknown register PROBE+0x40 (write of 4 bytes",
         "unknown_register_at"},
        {"unknown_system_register", FaultKind::UnknownRegister, "unknown register NVIC+0x10 (read of 4 bytes",
         "unknown_system_register_at"},
        {"default_interrupt", FaultKind::HungInHandler, "hung in Default_Handler", "Default_Handler"},
        {"hard_fault", FaultKind::HungInHandler, "hung in HardFault_Handler", "HardFault_Handler"},
        {"arm_state", FaultKind::InvalidState, "invalid state", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        machine.reset();
        // Reset drops the fault of the case before, which would otherwise stop this run at once;
        // reaching main lets the start-up code finish before the call.
        ASSERT_EQ(machine.run_until("main", microseconds(200)).reason, sim::StopReason::Reached);
        std::string thrown;
        try {
            machine.call(c.function, {0x1234});
        } catch (const std::runtime_error& e) {
            // If the call returns normally, the string stays empty and the search for the message
            // in it fails below.
            thrown = e.what();
        }
        // Must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(machine.fault().has_value());
        const sim::Fault& f = *machine.fault();
        EXPECT_EQ(f.kind, c.kind) << f.describe();
        EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
        EXPECT_NE(thrown.find(f.message), std::string::npos) << thrown;
        if (*c.at) {
            EXPECT_EQ(f.pc, machine.address_of(c.at)) << f.describe();
            EXPECT_EQ(f.registers[15], f.pc);
        }
        if (c.kind == FaultKind::StackOverflow) {
            EXPECT_EQ(f.symbol, "stack_overflow");
            // The stack grows downwards and Stack_Mem is the lowest address of its block, so a
            // stack pointer below it has left the block.
            EXPECT_LT(f.registers[13], machine.address_of("Stack_Mem"));
        }
        // The machine stays stopped until a reset.
        EXPECT_EQ(machine.run_for(microseconds(10)).reason, sim::StopReason::Fault);
    }
    machine.reset();
    EXPECT_FALSE(machine.fault().has_value());
}

TEST_F(Faults, DescriptionNamesTheFunctionAndShowsTheRegisters) {
    EXPECT_THROW(machine.call("write_unmapped", {0xCAFE0001}), std::runtime_error);
    const std::string d = machine.fault()->describe();
    EXPECT_NE(d.find("at pc 0x"), std::string::npos) << d;
    EXPECT_NE(d.find(" in write_unmapped"), std::string::npos) << d;
    // The call's argument arrives in r0. r1 holds the base address of the store, which goes 8
    // bytes above it, at 0x50000008.
    EXPECT_NE(d.find("r0   0xCAFE0001"), std::string::npos) << d;
    EXPECT_NE(d.find("r1   0x50000000"), std::string::npos) << d;
}

TEST_F(Faults, ByNameApiRefusesUnknownSymbols) {
    EXPECT_THROW(machine.address_of("no_such_thing"), std::runtime_error);
    EXPECT_THROW(machine.call("no_such_thing", {}), std::runtime_error);
    EXPECT_THROW(machine.global("Stack_Mem"), std::runtime_error);  // 512 bytes: not a scalar
    EXPECT_EQ(machine.global_bytes("Stack_Mem").size(), 512u);
}

}  // namespace
