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

#include <array>
#include <cstdint>

#include "sim/core/fast_runner.h"

namespace sim {

namespace loop {

// A value during the iteration: a constant, or a location's value at the iteration's start
// plus a constant, or something the summariser does not follow.
inline constexpr int kConst = -1;
inline constexpr int kOpaque = -2;
inline constexpr int kCells = 16;        // locations 0..14: registers; 16..: RAM cells
inline constexpr unsigned kMaxCells = 8;

struct Sym {
    int loc = kConst;
    std::uint32_t c = 0;
    static Sym constant(std::uint32_t v) { return {kConst, v}; }
    static Sym opaque() { return {kOpaque, 0}; }
    bool is_const() const { return loc == kConst; }
};

inline Sym plus(Sym s, std::uint32_t k) {
    if (s.loc == kOpaque) return s;
    s.c += k;
    return s;
}

// The flags: constants (some bits perhaps still as at the iteration's start), those of a
// subtraction or an addition of two values, the iteration's own (not set yet), or unknown.
struct Flags {
    enum Kind { Start, Const, Sub, Add, Opaque } kind = Start;
    std::uint32_t apsr = 0;
    Sym a, b;
    // Const: the bits of N Z C V set in the iteration; the others are as at its start.
    std::uint32_t known = 0xF0000000u;
};

struct Cell {
    std::uint32_t address = 0;
    unsigned size = 0;
    std::uint8_t* host = nullptr;
    Sym value;
    bool written = false;
};

// A branch of the path whose way depends on values: it must go `taken` in every iteration
// summarised.
struct Decision {
    bool zero = false;  // CBZ/CBNZ on `value`; otherwise B<cond> on `flags`
    unsigned cond = 0;
    Flags flags;
    Sym value;
    bool taken = false;
};

}  // namespace loop

// What one iteration of a loop's path does, worked out once for the path and the addresses
// its accesses go to: each register's and RAM word's value at its end, the
// branches whose way depends on values, the values that must not move, and the accesses to
// check before it is used again.
struct LoopPlan {
    std::array<std::int32_t, FastRunner::kMaxPath> blocks{};
    unsigned length = 0;
    bool usable = false;
    std::array<loop::Sym, 15> reg{};
    loop::Flags flags;
    std::array<loop::Cell, loop::kMaxCells> cells{};
    unsigned cell_count = 0;
    std::array<loop::Decision, FastRunner::kMaxPath> decisions{};
    unsigned decision_count = 0;
    std::array<loop::Sym, 64> fixed{};
    unsigned fixed_count = 0;
    // Every access of the path: where it went, and for a model's register what it read or
    // (as a value) writes.
    struct Access {
        std::uint32_t target = 0;  // index in targets_
        std::uint32_t address = 0;
        Peripheral* model = nullptr;
        bool store = false;
        unsigned size = 0;
        loop::Sym value;
        std::uint32_t read = 0;
    };
    std::array<Access, 32> accesses{};
    unsigned access_count = 0;
    // Each location's step per iteration (registers 0..14, then the cells).
    std::array<std::uint32_t, loop::kCells + loop::kMaxCells> step{};

    // What one iteration leaves in location `loc` (a register 0..14, or a cell from kCells on):
    // a cell the iteration does not write keeps its own value.
    loop::Sym left(unsigned loc) const {
        if (loc < 15) return reg[loc];
        const loop::Cell& c = cells[loc - loop::kCells];
        return c.written ? c.value : loop::Sym{static_cast<int>(loc), 0};
    }
};

}  // namespace sim
