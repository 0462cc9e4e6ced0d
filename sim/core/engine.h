// What the machine's own files share about the engine and the CPU state: the engine's register
// ids, the bits of xPSR, the EXC_RETURN values, and small helpers. Not for use outside sim/core.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/core/image.h"

namespace sim::engine {

constexpr std::uint32_t kXpsrT = 1u << 24;
constexpr std::uint32_t kXpsrIt = (3u << 25) | (0x3Fu << 10);
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrFlags = 0xF8000000u;  // N Z C V Q
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnLow = 0xFFFFFFF0;  // EXC_RETURN values lie at or above this

// r0..r12, sp, lr, pc, xPSR as the machine numbers them.
constexpr int kRegIds[17] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC, UC_ARM_REG_XPSR};

inline std::string hex(std::uint32_t v, int digits = 8) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, static_cast<unsigned>(v));
    return b;
}

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

inline bool in_ram(std::uint32_t a, std::size_t n) { return a >= kRamBase && a - kRamBase + n <= kRamSize; }
inline bool in_flash(std::uint32_t a, std::size_t n) { return a - kFlashBase + n <= kFlashSize; }

}  // namespace sim::engine
