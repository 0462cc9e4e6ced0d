// The machine's own runner for blocks of plain Thumb code (fast_block.h).
//
// It runs decoded blocks from flash exactly as the engine would: the same instructions, each
// block's cost charged at the start of the next one, the same checks at each boundary (the end
// of the slice, attention, the stack pointer), and every register access through the bus at
// the time of its block, but one that repeats the last access of the same instruction with no
// other model access between while its model says that changes nothing. It leaves off at the
// first block it cannot take: one not decoded, one whose accesses would need the engine (an
// unmapped or unaligned address, a store to flash, a POP into the PC that does not go to Thumb
// code in flash or whose slot the block stores to), run_until's target, the hung handlers, and
// one that holds a breakpoint or makes a watched access; and it takes none while the CPU is
// inside an IT block or out of Thumb state. It knows nothing of the engine: it works on the
// registers it is given, RAM and flash as host memory, and the models through a narrow bus.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/core/cycle_model.h"
#include "sim/core/debug_points.h"
#include "sim/core/fast_block.h"
#include "sim/core/peripheral.h"

namespace sim {

// r0..r12, sp, lr, pc, xPSR.
using Registers = std::array<std::uint32_t, 17>;

// What the runner reaches of the bus besides RAM and flash.
class FastBus {
public:
    virtual ~FastBus() = default;
    // The model that answers `size` bytes at `address`, or nullptr.
    virtual Peripheral* model_at(std::uint32_t address, unsigned size) = 0;
    // A register access by the instruction at `pc`, at the current time; false if the model
    // refuses it.
    virtual bool read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
                      std::uint32_t pc) = 0;
    virtual bool write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
                       std::uint32_t pc) = 0;
    // Reports a refused access; `registers` are those at the access (the block runs on).
    virtual void refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                         std::uint32_t pc, const Registers& registers) = 0;
    // The cycle count before which the access, made again and again from now on, changes
    // nothing (a read: returns `value` each time); 0 if it is not idempotent now, ~0 if
    // nothing but another access can change that (peripheral.h, idempotent_until()).
    virtual std::uint64_t quiet_until(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                                      std::uint32_t value) = 0;
};

// Edge coverage of the program: at the entry of each block, the counter of the pair (the block
// before, this block) goes up by one. The counters are the caller's (a fuzzer's), a power of two
// of them; the history is the hashed block before.
struct EdgeCounters {
    std::uint8_t* counters = nullptr;  // nullptr: off
    std::uint32_t mask = 0;            // their number - 1
    std::uint32_t previous = 0;

    [[gnu::always_inline]] void enter(std::uint32_t address) {
        const std::uint32_t here = (address >> 1) * 2654435761u;
        ++counters[(here ^ previous) & mask];
        previous = here >> 1;
    }
};

// What the runner checks at each block boundary, as the engine's block hook does.
struct FastLimits {
    const std::uint64_t* stop_cycle = nullptr;  // the slice ends at this cycle (it moves when a model asks)
    const bool* attention = nullptr;            // an interrupt may be ready, a fault or a stop is pending
    std::uint32_t stack_low = 0;
    std::uint32_t stack_high = 0;
    std::optional<std::uint32_t> until;         // run_until's address in the run in progress
    std::uint32_t spin_low = 1;                 // the hung handlers lie in spin_low..spin_low + spin_span
    std::uint32_t spin_span = 0;
    // Set while a debugger has points set: a block that holds a breakpoint or would make a
    // watched access is left to the engine, which stops at the exact instruction.
    const DebugPoints* points = nullptr;
    EdgeCounters* edges = nullptr;              // counted too, when on
    bool summarise = false;                     // steady loops summarised (loop_summary.h)
};

// How a run of the runner ended.
struct FastEnd {
    std::uint32_t pc = 0;                  // where the engine takes over
    std::uint64_t blocks = 0;              // blocks run
    bool slice_over = false;               // the engine would have stopped here
    bool stack_left = false;               // the stack pointer left the stack block after `last_block`
    std::optional<BlockCost> unfinished;   // the last block run, charged at the next boundary
    std::uint32_t last_block = 0;
    std::uint32_t last_size = 0;
    std::uint64_t summaries = 0;           // loops summarised
    std::uint64_t summarised = 0;          // iterations they applied
};

// A loop the runner summarised: at its head, how many summaries and how many iterations (or,
// for an outer loop's passes, passes) they applied.
struct LoopCount {
    std::uint32_t head = 0;
    bool passes = false;
    std::uint64_t summaries = 0, iterations = 0;
};

struct LoopPlan;      // loop_summary.cpp
class PassRecorder;   // loop_summary.h

class FastRunner {
public:
    // RAM and flash as the engine sees them (the same host bytes).
    FastRunner(std::uint8_t* flash, std::uint32_t flash_size, std::uint8_t* ram, std::uint32_t ram_base,
               std::uint32_t ram_size);
    ~FastRunner();
    static constexpr unsigned kMaxPath = 8;  // blocks of a loop's iteration that can be summarised
    FastRunner(const FastRunner&) = delete;
    FastRunner& operator=(const FastRunner&) = delete;

    // Decodes the block of `size` bytes at `address` in flash (`code` holds its bytes) and
    // keeps it with `cost`; returns its index, or -1 if it is not in the subset.
    std::int32_t add(const std::uint8_t* code, std::uint32_t size, std::uint32_t address, const BlockCost& cost);
    // The block that the engine reports at `address` now is the one of `index` (-1: none).
    void place(std::uint32_t address, std::int32_t index) {
        if (at_[address >> 1] == index) return;
        at_[address >> 1] = index;
        ++links_epoch_;
    }
    void forget();

    // Runs from `address` (a placed block) on `regs`, charging `counters`.
    FastEnd run(std::uint32_t address, Registers& regs, Counters& counters, const FastLimits& limits, FastBus& bus);
    // The loops summarised since the counts were cleared, by head (loop_summary.cpp).
    std::vector<LoopCount> loop_counts() const;
    void clear_loop_counts();
    // The instructions of the block placed at `pc` (nullptr if none), for the pass recorder.
    const FastInsn* block_at(std::uint32_t pc, std::uint32_t& count) const;

private:
    struct Exec;
    struct Target;
    struct Run {
        std::uint32_t size = 0;
        BlockCost cost;
        std::uint32_t insns = 0, insn_count = 0;
        std::uint32_t accesses = 0, access_count = 0;
        bool pops_pc = false;
        // The block as the runner executes it (exec_): compares fused with the branch after them.
        std::uint32_t exec = 0, exec_count = 0;
        // The base registers of its accesses (up to two, `bases` of them; 3: more, each access is
        // looked at every time) and their values when every access was last found good: with the
        // same values the accesses go where they went (the absolute ones always do).
        std::uint8_t bases = 0;
        std::array<std::uint8_t, 2> base{};
        std::array<std::uint32_t, 2> checked{};
        bool checked_good = false;
        // Where its instructions and its accesses' targets lie (set again after the vectors grow).
        const Exec* code = nullptr;
        Target* targets = nullptr;
        // The blocks that followed it (by their address; 1: none), found while the runner's
        // links_epoch_ was `links_epoch`: the next block is taken from here without a look-up.
        std::array<std::uint32_t, 2> link_pc{1u, 1u};
        std::array<Run*, 2> link_run{};
        std::uint64_t links_epoch = 0;
    };
    // An instruction as the runner executes it (fast_runner.cpp).
    struct Exec {
        std::uint8_t op = 0;
        std::uint8_t d = 0;
        std::uint8_t n = 0;
        std::uint8_t m = 0;
        std::uint8_t size = 0;
        std::uint8_t cond = 0;
        std::uint16_t list = 0;
        std::uint32_t imm = 0;
        std::uint32_t pc = 0;
        std::uint32_t target = 0;  // a fused compare's branch target
    };
    // Where each access of a block went last time (the address and what answers there), so
    // that a loop's accesses are looked up once.
    struct Target {
        std::uint32_t address = 0;
        bool known = false;
        std::uint8_t* host = nullptr;  // RAM or flash
        Peripheral* model = nullptr;
        std::uint32_t read = 0;        // what the model answered last (loop_summary.cpp)
        // A store to a model: the value it wrote last, when (the runner's access stamp just
        // after it: the same stamp now means the same run and no model access since), and the
        // cycle before which writing it again changes nothing while no other model access comes
        // between (0: not known to be so).
        std::uint32_t written = 0;
        std::uint64_t written_stamp = 0;
        std::uint64_t quiet_before = 0;
    };
    // The loop being followed: its head's block and the blocks of one iteration so far, with
    // the counters when it last started.
    struct LoopPath {
        std::uint32_t head = ~0u;
        bool following = false;
        unsigned length = 0;
        std::array<std::int32_t, kMaxPath> blocks{};
        std::array<std::uint32_t, kMaxPath> pcs{};
        std::uint64_t cycles = 0, instructions = 0;
    };
    // Works out what an iteration of `path` does (loop_summary.cpp); false if it cannot.
    bool analyse(const LoopPath& path, LoopPlan& plan) const;
    void forget_plans();
    // The loop at `head` was left unfollowed (its iteration too long, or holding another loop):
    // unless it has a plan of its own, its passes are followed (loop_summary.cpp).
    void outer_loop(std::uint32_t head);
    // Applies the whole iterations of `path` that must go as the last one did (loop_summary.cpp);
    // returns their number, 0 if none.
    std::uint64_t summarise(const LoopPath& path, Registers& regs, std::uint32_t& apsr, Counters& counters,
                            const FastLimits& limits, FastBus& bus);

    // The loop over blocks; `kPlain`: no loop summarising, debugger or edge counters, so the
    // boundaries hold only the engine's own checks.
    template <bool kPlain>
    FastEnd run_blocks(std::uint32_t address, Registers& regs, Counters& counters, const FastLimits& limits,
                       FastBus& bus);
    bool takes(Run& run, const Registers& regs, FastBus& bus);
    bool look_up(const Run& run, const Registers& regs, FastBus& bus);
    bool stops_debugger(const Run& run, std::uint32_t pc, const Registers& regs, const DebugPoints& points) const;
    // A model's register read or written by the instruction `i` through `t`, at the time in the
    // bus's counters, unless it is one left out (fast_runner.cpp); `xpsr` and `regs` are the
    // registers at the access, for a refusal's report.
    std::uint32_t read_model(const Exec& i, Target& t, const Registers& regs, std::uint32_t xpsr, FastBus& bus,
                             std::uint64_t cycles);
    void write_model(const Exec& i, Target& t, std::uint32_t value, const Registers& regs, std::uint32_t xpsr,
                     FastBus& bus, std::uint64_t cycles);

    std::uint8_t* flash_;
    std::uint32_t flash_size_;
    std::uint8_t* ram_;
    std::uint32_t ram_base_;
    std::uint32_t ram_size_;
    std::vector<Run> runs_;
    std::vector<FastInsn> insns_;
    std::vector<Exec> exec_;
    // Goes up at the start of each run, at each model access made and at each summary: a store's
    // stamp equal to it means nothing has come between (the engine's accesses, between runs, are
    // not counted: a store's memory holds within one run).
    std::uint64_t stamp_ = 0;
    // Goes up whenever the blocks, where they are placed, the hung handlers' range or run_until's
    // target change: the links between blocks found before are not used again.
    std::uint64_t links_epoch_ = 1;
    std::uint32_t linked_spin_low_ = 1, linked_spin_span_ = 0, linked_until_ = 1;
    bool code_moved_ = true;  // the vectors have grown since each block's `code` and `targets` were set
    std::vector<FastAccess> accesses_;
    std::vector<Target> targets_;
    std::vector<std::int32_t> at_;  // per flash halfword
    std::unordered_map<std::uint32_t, std::unique_ptr<LoopPlan>> plans_;  // by the loop's head
    std::unique_ptr<PassRecorder> passes_;  // while summarising
    std::unordered_map<std::uint32_t, LoopCount> loop_counts_;  // counting loops summarised, by head
};

}  // namespace sim
