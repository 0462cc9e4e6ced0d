// What stops a run of the simulated CPU, and how it is reported.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/call_chain.h"
#include "sim/core/source_lines.h"

namespace sim {

enum class FaultKind {
    UnmappedRead,          // a load from an address that nothing maps
    UnmappedWrite,         // a store to an address that nothing maps
    UnmappedFetch,         // an instruction fetch from an address that nothing maps
    FlashWrite,            // a store into flash (read-only to the program)
    UndefinedInstruction,  // an encoding the Cortex-M3 does not execute (udf, coprocessor, ...)
    InvalidState,          // a branch to an address without the Thumb bit, a vector without it
    StackOverflow,         // the stack pointer left the stack block
    UnknownRegister,       // a model refused the access (no register there, or a wrong width)
    HungInHandler,         // execution reached a default or fault handler, which spins forever
    BadExceptionReturn,    // an EXC_RETURN value that does not match the active exception
    Unsupported,           // something the CPU model does not simulate (SVC, BKPT, WFI, PSP)
    NoCoprocessor,         // a coprocessor instruction (the core has none)
    Unaligned,             // an unaligned load or store while CCR traps them
    DivideByZero,          // SDIV or UDIV by zero while CCR traps it
    Lockup,                // a fault at HardFault's priority: the core stops
};

const char* to_string(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::Unsupported;
    std::uint32_t pc = 0;       // the instruction that faulted (or the block it lies in)
    std::string symbol;         // the function PC lies in, "" when unknown
    std::uint32_t address = 0;  // the address accessed, where there is one
    // r0..r12, sp, lr, pc, xPSR at the moment the run stopped.
    std::array<std::uint32_t, 17> registers{};
    std::string message;        // one line: what happened
    // A fault the core took as an exception: its number (3 HardFault .. 6 UsageFault) and how
    // it was taken, as one line ("taken as BusFault: CFSR 0x00008200, BFAR 0x50000004");
    // 0 and "" for one that stopped the run where it happened.
    unsigned exception = 0;
    std::string taken;
    // With the image's debug information: the function, file and line of pc, and the calls
    // that led there as far as the stack shows them, the nearest caller first.
    SourceLocation location;
    struct Caller {
        std::uint32_t pc = 0;      // the return address, or the interrupted instruction
        bool interrupted = false;  // an exception handler was running above this frame
        SourceLocation location;   // of the call instruction or the interrupted one
    };
    std::vector<Caller> callers;

    // Fills location and callers from the registers and the stack.
    void locate(const SourceLines& source, const ReadWord& read);

    // Several lines: the message, how it was taken, where it happened and the calls that led
    // there, and the registers.
    std::string describe() const;
    // One line: the message, where it happened, how it was taken and the calls that led there.
    std::string summary() const;
};

}  // namespace sim
