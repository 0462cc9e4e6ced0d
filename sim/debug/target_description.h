// The documents GDB reads about the target: the target description (an M-profile core, so GDB
// names the registers as the Cortex-M3 has them) and the memory map (flash marked as flash, so
// that GDB sets hardware breakpoints there).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sim/debug/gdb_target.h"

namespace sim::gdb {

// The registers in the description's order: r0..r12, sp, lr, pc, xpsr, then the system
// registers. Each is 32 bits wide in the g/G/p/P packets.
struct RegisterInfo {
    const char* name;
    const char* type;   // "int", "data_ptr" or "code_ptr"
    const char* group;  // "general" or "system"
};

inline constexpr unsigned kPcRegister = 15;
inline constexpr unsigned kXpsrRegister = 16;
inline constexpr std::array<RegisterInfo, 23> kRegisters{{
    {"r0", "int", "general"},  {"r1", "int", "general"},   {"r2", "int", "general"},
    {"r3", "int", "general"},  {"r4", "int", "general"},   {"r5", "int", "general"},
    {"r6", "int", "general"},  {"r7", "int", "general"},   {"r8", "int", "general"},
    {"r9", "int", "general"},  {"r10", "int", "general"},  {"r11", "int", "general"},
    {"r12", "int", "general"}, {"sp", "data_ptr", "general"}, {"lr", "int", "general"},
    {"pc", "code_ptr", "general"}, {"xpsr", "int", "general"},
    {"msp", "data_ptr", "system"}, {"psp", "data_ptr", "system"}, {"primask", "int", "system"},
    {"basepri", "int", "system"}, {"faultmask", "int", "system"}, {"control", "int", "system"},
}};

// The target description (qXfer:features:read:target.xml).
std::string target_xml();
// The memory map (qXfer:memory-map:read), from the target's regions.
std::string memory_map_xml(const std::vector<MemoryRegion>& regions);

}  // namespace sim::gdb
