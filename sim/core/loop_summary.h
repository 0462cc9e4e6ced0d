// Steady loops of the machine's runner, summarised exactly.
//
// When the runner comes back to a block it branched back to (the head of a loop) after a few
// blocks of its own, it has the loop's path: the blocks of one iteration, each decoded, with
// the addresses its accesses went to. The summariser executes that path symbolically: every
// register and every RAM word is a value of the iteration's start plus a constant, or a
// constant. If each of them comes out of the iteration as itself plus a fixed step (a
// counter), as a constant, or as another one that steps plus a constant, and every access
// goes to the same address each time, then the iterations that follow the same path do the
// same thing with the counters moved on, and their number is known in advance: up to the first
// iteration where a conditional branch of the path (its flags from values that step) would go
// the other way, the end of the slice (the next wake-up a model asked for, the run's end), and
// the time until which each register access of the path is idempotent, as its model says (a
// port write that leaves the latch as it is, a status read that nothing can change before a
// given time; peripheral.h). Those iterations are then applied in one step: registers, RAM,
// flags, cycles, instructions, blocks and edge counters; the runner then runs on through the
// iteration that leaves the path.
//
// Anything the summariser cannot prove leaves the loop to run as it is: an operation on two
// values that both vary, a RAM access of another width or overlapping another, an access whose
// address moves, the stack pointer moving, PUSH/POP or a popped PC in the path, a model that
// does not call the access idempotent, an operand that would wrap within the iterations.
#pragma once

#include <cstdint>

namespace sim {

// What one summary did, for the caller's counts.
struct LoopSummary {
    std::uint64_t iterations = 0;
};

}  // namespace sim
