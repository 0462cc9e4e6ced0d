// The IT block state of xPSR (ITSTATE: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10) and the
// steps the debugger needs to run an IT block one instruction at a time: the engine runs the
// rest of an IT block in one go, so a single instruction is run as a block of one (its own
// condition, nothing after it) and the state for the instructions after it put back.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr std::uint32_t kXpsrItBits = (3u << 25) | (0x3Fu << 10);

constexpr std::uint32_t itstate(std::uint32_t xpsr) { return ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu); }

constexpr std::uint32_t with_itstate(std::uint32_t xpsr, std::uint32_t it) {
    return (xpsr & ~kXpsrItBits) | ((it & 3u) << 25) | ((it & 0xFCu) << 8);
}

// An IT instruction (0xBFxy with a mask y other than 0; 0xBFx0 are the hints, NOP and the like).
constexpr bool is_it_instruction(std::uint16_t halfword) { return (halfword & 0xFF00u) == 0xBF00u && (halfword & 0xFu) != 0; }

// The state after one instruction of the block ran (ITAdvance): 0 once the block is over.
constexpr std::uint32_t it_advance(std::uint32_t it) {
    return (it & 7u) == 0 ? 0u : (it & 0xE0u) | ((it << 1) & 0x1Fu);
}

// The state that runs only the current instruction of the block, under its own condition.
constexpr std::uint32_t it_single(std::uint32_t it) { return (it & 0xF0u) | 0x8u; }

// How many instructions of the block are still to run (the current one included).
constexpr unsigned it_left(std::uint32_t it) {
    const std::uint32_t mask = it & 0xFu;
    return mask == 0 ? 0u : 4u - static_cast<unsigned>(__builtin_ctz(mask));
}

static_assert(it_advance(0x06) == 0x0C && it_advance(0x0C) == 0x18 && it_advance(0x18) == 0);  // ITTE EQ
static_assert(it_single(0x0C) == 0x08 && it_single(0x18) == 0x18);
static_assert(it_left(0x06) == 3 && it_left(0x18) == 1 && it_left(0) == 0);
static_assert(itstate(with_itstate(0x01000000, 0xA5)) == 0xA5);

}  // namespace sim
