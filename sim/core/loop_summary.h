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
#include <utility>
#include <vector>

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

namespace sim {

// Passes of an outer loop: one whose iteration holds calls, pushes and pops, loops of its own
// (summarised or not) and accesses that change a model, such as the main loop's idle pass
// with its pulse on a port. The loops that LoopPlan cannot take, and that have no plan of
// their own, become heads of such passes. At a head the recorder keeps the registers, the
// flags, the whole RAM and the state of the models that the last pass changed; through the
// pass it stands between the runner and the bus, asking each model access's model before it
// is made whether it changes anything (and until when it would not). Back at the head, if
// the machine is as it was (registers, flags, RAM, the changed models' states, the edge
// history) and every access that changed something was a write to a model that gives its
// state (peripheral.h), each following pass must do exactly what this one did: the same
// blocks, the same writes at the same point of the pass, the same cycles. Those passes are
// then applied at once, up to the end of the slice and the earliest time any of the pass's
// accesses stops being idempotent: the changing writes are made again, each at its own
// cycle, so that every observer of the model sees them at their times; the counters, the
// edges and the block count move on by whole passes; nothing else changes.
//
// A pass may also leave one register moved on by a constant (a pass counter) if, in the
// blocks the pass entered, that register is only added to or subtracted from by constants and
// compared with constants or with registers the pass never writes, and the flags of those
// instructions are read only by conditional branches: each following pass then differs only
// in that register, and the branches on it are worked out pass by pass from its values.
class PassRecorder final : public FastBus {
public:
    static constexpr std::uint64_t kMaxBlocks = 1u << 14;  // blocks of a pass followed
    static constexpr unsigned kMaxChanges = 64;             // changing writes in a pass

    // For a run of the runner on `bus`: the recorder to give the blocks instead.
    FastBus& attach(FastBus& bus, Counters& counters, const FastLimits& limits, std::uint8_t* ram,
                    std::uint32_t ram_size);
    // The loop at `head` is not one LoopPlan takes: its passes are followed from now on.
    void consider(std::uint32_t head);
    // The code changed: every head is forgotten.
    void forget();
    // The runner whose blocks the passes are made of.
    void set_runner(const FastRunner& runner) { runner_ = &runner; }
    // The passes applied so far, by head.
    const std::vector<LoopCount>& counts() const { return counts_; }
    void clear_counts() { counts_.clear(); }

    // At the entry of the block at `pc` (before it is counted), with the runner's registers,
    // flags and block count. Returns the number of whole passes applied (the runner then
    // enters the head again), 0 if none.
    // A pass counter moved on by the passes applied is in `r` and `apsr` as they leave it.
    std::uint64_t enter(std::uint32_t pc, Registers& r, std::uint32_t& apsr, std::uint64_t& blocks);
    // The inner loop of `length` blocks at `pcs` has been summarised by `n` iterations.
    void summarised(const std::uint32_t* pcs, unsigned length, std::uint64_t n);

    Peripheral* model_at(std::uint32_t address, unsigned size) override { return bus_->model_at(address, size); }
    bool read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
              std::uint32_t pc) override;
    bool write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
               std::uint32_t pc) override;
    void refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                 std::uint32_t pc, const Registers& registers) override;
    std::uint64_t quiet_until(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                              std::uint32_t value) override;

private:
    struct Change {
        Peripheral* model;
        std::uint32_t address;
        unsigned size;
        std::uint32_t value;
        std::uint32_t pc;
        std::uint64_t offset;  // cycles from the pass's start
    };
    struct Image {
        Peripheral* model;
        std::vector<std::uint8_t> bytes;
    };
    void start(std::uint32_t pc, const Registers& r, std::uint32_t apsr, std::uint64_t blocks);
    std::uint64_t finish(Registers& r, std::uint32_t& apsr, std::uint64_t& blocks);
    void count_edge(std::uint32_t pc);
    // A pass that left one register `reg` moved on by `step` and all else as it found it:
    // the passes that can follow it the same way (its counter moved on), 0 if none.
    std::uint64_t counted_passes(unsigned reg, std::uint32_t start, std::uint32_t step, std::uint64_t most,
                                 std::uint32_t& apsr);
    void fail() { ok_ = false; }

    FastBus* bus_ = nullptr;
    Counters* counters_ = nullptr;
    const FastLimits* limits_ = nullptr;
    std::uint8_t* ram_ = nullptr;
    std::uint32_t ram_size_ = 0;
    std::vector<std::uint32_t> heads_;
    std::uint64_t head_bits_ = 0;           // bit (pc / 2) % 64 of each head: most blocks are no head

    bool recording_ = false;
    bool ok_ = false;
    std::uint32_t head_ = 0;
    std::uint64_t start_cycles_ = 0, start_instructions_ = 0, start_blocks_ = 0;
    std::array<std::uint32_t, 15> start_regs_{};
    std::uint32_t start_apsr_ = 0;
    std::uint32_t start_previous_ = 0;
    std::vector<std::uint8_t> ram_at_start_;
    std::vector<Image> images_;             // the models the last pass changed, at the start
    std::vector<Peripheral*> changed_;      // the models this pass changed
    std::vector<Change> changes_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> edges_;  // counter, increments
    std::uint64_t pass_blocks_ = 0;
    std::uint64_t until_ = 0;               // the earliest cycle an access of the pass stops being idempotent
    unsigned failures_ = 0, skip_ = 0;
    std::vector<std::uint8_t> scratch_;
    std::vector<LoopCount> counts_;
    const FastRunner* runner_ = nullptr;
    std::vector<std::uint32_t> sequence_;  // the blocks the pass entered, in order (not those summarised)
    static constexpr std::size_t kMaxCountedWork = std::size_t{1} << 22;  // instructions of counted passes worked out at once
};

}  // namespace sim
