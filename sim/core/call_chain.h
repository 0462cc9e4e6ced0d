// The chain of calls that led to a point of the program, read from the stack with the call
// frame information (.debug_frame) of the image's debug information.
//
// From the registers at the point, each frame's rules give the caller's registers: the return
// address and the caller's stack pointer, and what the frame saved. A return address that is
// an EXC_RETURN value means an exception handler: the frame the core stacked on entry gives
// the interrupted code's PC and registers, and the walk goes on there. The walk ends where the
// stack shows no more: code without frame information (assembly), a return address outside
// the code, a stack word that cannot be read, a stack pointer that does not grow, or
// `max_frames`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/source_lines.h"

namespace sim {

struct CallFrame {
    std::uint32_t pc = 0;      // the point itself, then each caller's return address (no Thumb bit)
    bool interrupted = false;  // an exception interrupted the code here (pc is exact)
};

// Reads one word of the target's memory; false if there is none there.
using ReadWord = std::function<bool(std::uint32_t address, std::uint32_t& value)>;

// `registers`: r0..r12, sp, lr, pc, xPSR. The first frame is always the point itself.
std::vector<CallFrame> call_chain(const SourceLines& source, const std::array<std::uint32_t, 17>& registers,
                                  const ReadWord& read, unsigned max_frames = 32);

// Where a frame's code is: the call instruction for a return address (the address before it),
// the instruction itself otherwise.
inline std::uint32_t frame_lookup_address(const CallFrame& f, bool first) {
    return first || f.interrupted ? f.pc : f.pc - 1;
}

}  // namespace sim
