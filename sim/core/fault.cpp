/*
 * Turns a fault that stopped or interrupted the simulated CPU into text, and works out where it
 * happened. locate() resolves pc to a source location and rebuilds the list of callers from the
 * saved registers and the stack, so both must still match the fault when it runs. describe() and
 * summary() only format the stored fields; without a location they fall back to the symbol name.
 */
#include "sim/core/fault.h"

#include <cstdio>

namespace sim {

const char* to_string(FaultKind kind) {
    switch (kind) {
        case FaultKind::UnmappedRead: return "unmapped read";
        case FaultKind::UnmappedWrite: return "unmapped write";
        case FaultKind::UnmappedFetch: return "unmapped fetch";
        case FaultKind::FlashWrite: return "write to flash";
        case FaultKind::UndefinedInstruction: return "undefined instruction";
        case FaultKind::InvalidState: return "invalid state";
        case FaultKind::StackOverflow: return "stack overflow";
        case FaultKind::UnknownRegister: return "unknown register";
        case FaultKind::HungInHandler: return "hung in handler";
        case FaultKind::BadExceptionReturn: return "bad exception return";
        case FaultKind::Unsupported: return "unsupported";
        case FaultKind::NoCoprocessor: return "no coprocessor";
        case FaultKind::Unaligned: return "unaligned access";
        case FaultKind::DivideByZero: return "division by zero";
        case FaultKind::Lockup: return "lockup";
    }
    return "fault";
}

std::string Fault::describe() const {
    static constexpr const char* kNames[17] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                               "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
    std::string out = message;
    if (!taken.empty()) out += "\n  " + taken;
    char line[96];
    std::snprintf(line, sizeof line, "\n  at pc 0x%08X", static_cast<unsigned>(pc));
    out += line;
    // A source location is preferred, then the bare symbol, and with neither the report says so.
    if (!location.function.empty() || location.known()) {
        out += " in " + location.describe();
    } else if (!symbol.empty()) {
        out += " in " + symbol;
    } else {
        out += ", outside every symbol";
    }
    for (const Caller& c : callers) {
        std::snprintf(line, sizeof line, "\n  %s 0x%08X", c.interrupted ? "interrupted at" : "called from   ",
                      static_cast<unsigned>(c.pc));
        out += line;
        const std::string where = c.location.describe();
        if (!where.empty()) out += " in " + where;
    }
    for (unsigned i = 0; i < registers.size(); ++i) {
        // Four registers go on a row: indexes 0, 4, 8, 12 and 16 start a new line, which leaves
        // xpsr alone on the fifth. kNames must keep the order of the registers array.
        std::snprintf(line, sizeof line, "%s%-4s 0x%08X", i % 4 == 0 ? "\n  " : "  ", kNames[i],
                      static_cast<unsigned>(registers[i]));
        out += line;
    }
    return out;
}

std::string Fault::summary() const {
    char line[48];
    std::snprintf(line, sizeof line, " at pc 0x%08X", static_cast<unsigned>(pc));
    std::string out = message + line;
    // Unlike describe(), nothing is printed about the place when neither location nor symbol is
    // known.
    const std::string where = location.describe();
    if (!where.empty()) out += " in " + where;
    else if (!symbol.empty()) out += " in " + symbol;
    if (!taken.empty()) out += "; " + taken;
    for (const Caller& c : callers) {
        std::snprintf(line, sizeof line, "; %s 0x%08X", c.interrupted ? "interrupted at" : "called from",
                      static_cast<unsigned>(c.pc));
        out += line;
        const std::string at = c.location.describe();
        if (!at.empty()) out += " in " + at;
    }
    return out;
}

void Fault::locate(const SourceLines& source, const ReadWord& read) {
    location = source.at(pc);
    callers.clear();
    std::array<std::uint32_t, 17> at = registers;
    // The walk starts at the fault's own pc, which can differ from the saved r15; the registers
    // that get reported stay unchanged.
    at[15] = pc;
    const std::vector<CallFrame> chain = call_chain(source, at, read);
    // Entry 0 is the faulting frame itself, already held in location.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // The caller's pc stays the raw return address for printing, while the source lookup uses
        // an adjusted one, as the line after a call may belong to another statement.
        callers.push_back({chain[i].pc, chain[i].interrupted, source.at(frame_lookup_address(chain[i], false))});
    }
}

}  // namespace sim
