#include "sim/core/fast_runner.h"

#include "sim/core/loop_summary.h"

#include <bit>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kFlags = 0xF0000000u;  // N Z C V
constexpr std::uint32_t kN = 0x80000000u;
constexpr std::uint32_t kZ = 0x40000000u;
constexpr std::uint32_t kC = 0x20000000u;
constexpr std::uint32_t kV = 0x10000000u;
constexpr std::uint32_t kThumb = 1u << 24;
constexpr std::uint32_t kIt = (3u << 25) | (0x3Fu << 10);

constexpr std::uint32_t nz(std::uint32_t v) { return (v & kN) | (v == 0 ? kZ : 0u); }

// The operations as the runner executes them: loads and stores by size, and a compare fused
// with the conditional branch that ends its block (one dispatch for the pair, one operation per
// condition); End closes each block.
enum Op : std::uint8_t {
    kMovImm, kMovReg, kMovWide, kShiftLeft, kShiftRight, kShiftArith, kAddImm, kSubImm, kAddReg, kSubReg,
    kCmpImm, kCmpReg, kCmnReg, kNegate, kLogic, kExtend, kAdjustSp, kLoad4, kLoad2, kLoad1, kStore4, kStore2,
    kStore1, kPush, kPop, kBranchCond, kBranchZero, kBranch, kBranchLink,
    kCmpImmBranch,                       // + the branch's condition (0..13)
    kCmpRegBranch = kCmpImmBranch + 14,  // likewise
    kEnd = kCmpRegBranch + 14,
};

// Per condition code, the sixteen N Z C V combinations (bit NZCV) for which it holds.
constexpr std::uint16_t condition_mask(unsigned cond) {
    std::uint16_t mask = 0;
    for (std::uint32_t flags = 0; flags < 16; ++flags) {
        if (condition_holds(cond, flags << 28)) mask = static_cast<std::uint16_t>(mask | (1u << flags));
    }
    return mask;
}

constexpr bool holds(std::uint16_t mask, std::uint32_t apsr) { return ((mask >> (apsr >> 28)) & 1u) != 0; }

Op exec_op(const FastInsn& i) {
    switch (i.op) {
    case FastOp::MovImm: return kMovImm;
    case FastOp::MovReg: return kMovReg;
    case FastOp::MovWide: return kMovWide;
    case FastOp::ShiftLeft: return kShiftLeft;
    case FastOp::ShiftRight: return kShiftRight;
    case FastOp::ShiftArith: return kShiftArith;
    case FastOp::AddImm: return kAddImm;
    case FastOp::SubImm: return kSubImm;
    case FastOp::AddReg: return kAddReg;
    case FastOp::SubReg: return kSubReg;
    case FastOp::CmpImm: return kCmpImm;
    case FastOp::CmpReg: return kCmpReg;
    case FastOp::CmnReg: return kCmnReg;
    case FastOp::Negate: return kNegate;
    case FastOp::Logic: return kLogic;
    case FastOp::Extend: return kExtend;
    case FastOp::AdjustSp: return kAdjustSp;
    case FastOp::Load: return i.size == 4 ? kLoad4 : i.size == 2 ? kLoad2 : kLoad1;
    case FastOp::Store: return i.size == 4 ? kStore4 : i.size == 2 ? kStore2 : kStore1;
    case FastOp::LoadLiteral: return kLoad4;
    case FastOp::Push: return kPush;
    case FastOp::Pop: return kPop;
    case FastOp::BranchCond: return kBranchCond;
    case FastOp::BranchZero: return kBranchZero;
    case FastOp::Branch: return kBranch;
    case FastOp::BranchLink: return kBranchLink;
    }
    return kBranch;
}

}  // namespace

FastRunner::FastRunner(std::uint8_t* flash, std::uint32_t flash_size, std::uint8_t* ram, std::uint32_t ram_base,
                       std::uint32_t ram_size)
    : flash_(flash), flash_size_(flash_size), ram_(ram), ram_base_(ram_base), ram_size_(ram_size) {
    forget();
}

void FastRunner::forget() {
    runs_.clear();
    insns_.clear();
    exec_.clear();
    accesses_.clear();
    targets_.clear();
    at_.assign(flash_size_ / 2, -1);
    ++links_epoch_;
    code_moved_ = true;
    forget_plans();
}

std::int32_t FastRunner::add(const std::uint8_t* code, std::uint32_t size, std::uint32_t address,
                             const BlockCost& cost) {
    const auto block = decode_fast_block(code, size, address, flash_, flash_size_);
    if (!block) return -1;
    Run run;
    run.size = size;
    run.cost = cost;
    run.insns = static_cast<std::uint32_t>(insns_.size());
    run.insn_count = static_cast<std::uint32_t>(block->insns.size());
    run.accesses = static_cast<std::uint32_t>(accesses_.size());
    run.access_count = static_cast<std::uint32_t>(block->accesses.size());
    run.pops_pc = block->pops_pc;
    for (const FastAccess& a : block->accesses) {
        if (a.base == FastAccess::kAbsolute || run.bases > 2) continue;
        if (run.bases > 0 && run.base[0] == a.base) continue;
        if (run.bases > 1 && run.base[1] == a.base) continue;
        if (run.bases < 2) run.base[run.bases] = a.base;
        ++run.bases;
    }
    if (run.bases == 1) run.base[1] = run.base[0];
    // No base at all: the xPSR as the run was given it (r[16], left as it is until the run ends)
    // stands for both, so that takes() compares the same way for every block.
    if (run.bases == 0) run.base = {16, 16};
    // A conditional branch is charged its refill when it is taken to anywhere but the
    // fall-through: worked out here, so a taken branch adds it itself. A block that the cycle
    // model charges so but that ends otherwise (none is known) is the engine's.
    const FastOp last_op = block->insns.back().op;
    if (cost.conditional_branch && last_op != FastOp::BranchCond && last_op != FastOp::BranchZero) return -1;
    const auto refill = [&](std::uint32_t target) {
        return static_cast<std::uint8_t>(cost.conditional_branch && target != cost.fallthrough ? CycleModel::kRefill : 0);
    };
    run.exec = static_cast<std::uint32_t>(exec_.size());
    for (std::size_t n = 0; n < block->insns.size(); ++n) {
        const FastInsn& i = block->insns[n];
        Exec e{static_cast<std::uint8_t>(exec_op(i)), i.d, i.n, i.m, i.size, i.cond, i.list, i.imm, i.pc, 0};
        if (i.op == FastOp::LoadLiteral) e.size = 4;
        if (i.op == FastOp::BranchCond) e.list = condition_mask(i.cond);
        if (i.op == FastOp::BranchCond || i.op == FastOp::BranchZero) e.size = refill(i.imm);
        if (n + 2 == block->insns.size() && block->insns[n + 1].op == FastOp::BranchCond &&
            (i.op == FastOp::CmpImm || i.op == FastOp::CmpReg)) {
            e.op = static_cast<std::uint8_t>((i.op == FastOp::CmpImm ? kCmpImmBranch : kCmpRegBranch) +
                                             block->insns[n + 1].cond);
            e.target = block->insns[n + 1].imm;
            e.size = refill(e.target);
            exec_.push_back(e);
            break;
        }
        exec_.push_back(e);
    }
    exec_.push_back(Exec{kEnd});
    run.exec_count = static_cast<std::uint32_t>(exec_.size()) - run.exec;
    insns_.insert(insns_.end(), block->insns.begin(), block->insns.end());
    accesses_.insert(accesses_.end(), block->accesses.begin(), block->accesses.end());
    targets_.resize(accesses_.size());
    runs_.push_back(run);
    ++links_epoch_;
    code_moved_ = true;
    return static_cast<std::int32_t>(runs_.size() - 1);
}

// Every access of the block, checked before any of it runs (their addresses are known at the
// block's start, fast_block.h). With its base registers as they were when all of them were last
// found good, they go where they went then; the POP of the PC is looked at each time (what it
// pops may have changed).
[[gnu::always_inline]] inline bool FastRunner::takes(Run& run, const Registers& r, FastBus& bus) {
    if (r[run.base[0]] != run.checked[0] || r[run.base[1]] != run.checked[1] || !run.checked_good) [[unlikely]] {
        run.checked_good = false;
        if (!look_up(run, r, bus)) return false;
        if (run.bases <= 2) {
            run.checked = {r[run.base[0]], r[run.base[1]]};
            run.checked_good = true;
        }
    }
    if (run.pops_pc) {
        // The PC popped must be Thumb code in flash.
        const Target& t = targets_[run.accesses + run.access_count - 1];
        const FastAccess& a = accesses_[run.accesses + run.access_count - 1];
        std::uint32_t to = 0;
        std::memcpy(&to, t.host + 4u * (a.count - 1u), 4);
        if ((to & 1u) == 0 || to >= flash_size_) return false;
    }
    return true;
}

// Where each access of the block goes at the registers `r`; false if one of them would need the
// engine.
bool FastRunner::look_up(const Run& run, const Registers& r, FastBus& bus) {
    const FastAccess* const accesses = accesses_.data() + run.accesses;
    Target* const targets = targets_.data() + run.accesses;
    for (std::size_t k = 0; k < run.access_count; ++k) {
        const FastAccess& a = accesses[k];
        const std::uint32_t at = (a.base == FastAccess::kAbsolute ? 0u : r[a.base]) + static_cast<std::uint32_t>(a.offset);
        Target& t = targets[k];
        if (t.known && t.address == at) [[likely]] continue;
        const std::uint32_t bytes = a.count * a.size;
        t = {at, true, nullptr, nullptr};
        if ((at & (a.size - 1u)) != 0) {
            t.known = false;
        } else if (at >= ram_base_ && std::uint64_t{at} - ram_base_ + bytes <= ram_size_) {
            t.host = ram_ + (at - ram_base_);
        } else if (a.count == 1 && !a.store && std::uint64_t{at} + bytes <= flash_size_) {
            t.host = flash_ + at;
        } else if (a.count == 1 && (t.model = bus.model_at(at, a.size)) != nullptr) {
        } else {
            t.known = false;
        }
        if (!t.known) return false;
    }
    if (run.pops_pc) {
        // A store of the block into the slot of the PC popped would change it after the look at
        // it (takes()), so such a block is the engine's.
        const Target& t = targets[run.access_count - 1];
        const FastAccess& a = accesses[run.access_count - 1];
        const std::uint32_t slot = t.address + 4u * (a.count - 1u);
        for (std::size_t k = 0; k + 1 < run.access_count; ++k) {
            const FastAccess& s = accesses[k];
            const std::uint64_t low = targets[k].address;
            if (s.store && low < std::uint64_t{slot} + 4 && slot < low + s.count * s.size) {
                return false;
            }
        }
    }
    return true;
}

bool FastRunner::stops_debugger(const Run& run, std::uint32_t pc, const Registers& r,
                                const DebugPoints& points) const {
    if (points.breakpoint_in(pc, run.size)) return true;
    if (!points.watching()) return false;
    const FastAccess* const accesses = accesses_.data() + run.accesses;
    for (std::size_t k = 0; k < run.access_count; ++k) {
        const FastAccess& a = accesses[k];
        const std::uint32_t at = (a.base == FastAccess::kAbsolute ? 0u : r[a.base]) + static_cast<std::uint32_t>(a.offset);
        if (points.hit({at, static_cast<std::uint32_t>(a.count) * a.size, a.store})) return true;
    }
    return false;
}

namespace {

// The registers at an access that its model refuses, for the fault report (the block runs on).
Registers at_access(const Registers& r, std::uint32_t xpsr) {
    Registers now = r;
    now[16] = xpsr;
    return now;
}

}  // namespace

// A model's register read: left out while the same read, with no other model access since,
// gives what it gave before the time its model named; otherwise made at the time of the block.
std::uint32_t FastRunner::read_model(const Exec& i, Target& t, const Registers& r, std::uint32_t xpsr, FastBus& bus,
                                     std::uint64_t cycles) {
    if (t.written_stamp == stamp_) {
        if (cycles < t.quiet_before) return t.written;
        t.quiet_before = bus.quiet_until(*t.model, t.address, i.size, false, t.written);
        if (cycles < t.quiet_before) return t.written;
    } else {
        t.quiet_before = 0;
    }
    ++stamp_;
    std::uint32_t v = 0;
    if (bus.read(*t.model, t.address, i.size, v, i.pc)) [[likely]] {
        t.written = v;
        t.written_stamp = stamp_;
    } else {
        bus.refused(*t.model, t.address, i.size, false, 0, i.pc, at_access(r, xpsr));
    }
    t.read = v;
    return v;
}

// A model's register written: left out while it writes what the same store wrote, with no other
// model access since, before the time its model named (a port write that leaves the latch as it
// is); otherwise made at the time of the block.
void FastRunner::write_model(const Exec& i, Target& t, std::uint32_t v, const Registers& r, std::uint32_t xpsr,
                             FastBus& bus, std::uint64_t cycles) {
    if (t.written_stamp == stamp_ && t.written == v) {
        if (cycles < t.quiet_before) return;
        t.quiet_before = bus.quiet_until(*t.model, t.address, i.size, true, v);
        if (cycles < t.quiet_before) return;
    } else {
        t.quiet_before = 0;
    }
    ++stamp_;
    if (bus.write(*t.model, t.address, i.size, v, i.pc)) [[likely]] {
        t.written = v;
        t.written_stamp = stamp_;
    } else {
        bus.refused(*t.model, t.address, i.size, true, v, i.pc, at_access(r, xpsr));
    }
}

FastEnd FastRunner::run(std::uint32_t address, Registers& r, Counters& counters, const FastLimits& limits,
                        FastBus& bus) {
    if (code_moved_) {
        for (Run& run : runs_) {
            run.code = exec_.data() + run.exec;
            run.targets = targets_.data() + run.accesses;
        }
        code_moved_ = false;
    }
    // Most runs summarise nothing and have no debugger or edge counters: their boundaries make
    // only the engine's own checks, in a loop without the others'.
    if (!limits.summarise && !limits.points && !limits.edges && limits.stack_low <= limits.stack_high) {
        return run_blocks<true>(address, r, counters, limits, bus);
    }
    return run_blocks<false>(address, r, counters, limits, bus);
}

template <bool kPlain>
FastEnd FastRunner::run_blocks(std::uint32_t address, Registers& r, Counters& counters, const FastLimits& limits,
                               FastBus& outer_bus) {
    // With summarising on, the model accesses go through the recorder of outer loops' passes.
    if (!kPlain && limits.summarise && !passes_) passes_ = std::make_unique<PassRecorder>();
    FastBus& bus = !kPlain && limits.summarise ? passes_->attach(outer_bus, counters, limits, ram_, ram_size_) : outer_bus;
    const std::uint32_t xpsr_in = r[16];
    FastEnd end;
    end.pc = address;
    // Inside an IT block (the engine starts blocks at page boundaries, also within one) or out
    // of Thumb state (after a branch to an even address), the block is the engine's.
    if ((xpsr_in & (kIt | kThumb)) != kThumb) return end;

    // The flags, worked out only where they are read: N Z C V are `apsr` when `flag_kind` is
    // kFlagsKnown, else those of flag_a + flag_b (kFlagsAdd) or flag_a - flag_b (kFlagsSub), the
    // last flag-setting addition, subtraction or compare (most flags are set again before
    // anything reads them).
    constexpr unsigned kFlagsKnown = 0, kFlagsAdd = 1, kFlagsSub = 2;
    std::uint32_t apsr = xpsr_in & kFlags;
    unsigned flag_kind = kFlagsKnown;
    std::uint32_t flag_a = 0, flag_b = 0;
#define MATERIALISE()                                                                               \
    do {                                                                                            \
        if (flag_kind != kFlagsKnown) {                                                             \
            apsr = flag_kind == kFlagsAdd ? add_flags(flag_a, flag_b) : sub_flags(flag_a, flag_b);  \
            flag_kind = kFlagsKnown;                                                                \
        }                                                                                           \
    } while (false)
#define SET_ADD(a, b) (flag_a = (a), flag_b = (b), flag_kind = kFlagsAdd)
#define SET_SUB(a, b) (flag_a = (a), flag_b = (b), flag_kind = kFlagsSub)

    std::uint32_t pc = address;
    std::uint64_t blocks = 0;
    std::uint32_t last_pc = 0;
    Run* last_run = nullptr;  // the block that ran last
    Run* run = nullptr;       // the block at `pc`
    std::int32_t index = -1;
    // The counters as locals, given back to `counters` around every call that reads or moves
    // them (a model's access, a summary) and at the end.
    Counters c = counters;
    // The limits as locals: the end of the slice and the attention flag change only in a model's
    // access (or a fault it reports) and in a summary, so they are read again after those alone.
    const std::uint64_t* const stop_cycle = limits.stop_cycle;
    const bool* const attention = limits.attention;
    std::uint64_t stop = *attention ? 0 : *stop_cycle;
#define RELOAD() (stop = *attention ? 0 : *stop_cycle)
    const std::uint32_t stack_low = limits.stack_low, stack_high = limits.stack_high;
    const std::uint32_t stack_span = stack_high - stack_low;  // kPlain: stack_low <= stack_high
    const std::uint32_t spin_low = limits.spin_low, spin_span = limits.spin_span;
    const bool has_until = limits.until.has_value();
    const std::uint32_t until = limits.until.value_or(0);
    const std::uint32_t until_at = has_until ? until : 1u;  // 1: no block starts there
    const DebugPoints* const points = kPlain ? nullptr : limits.points;
    EdgeCounters* const edges = kPlain ? nullptr : limits.edges;
    const bool summarise_loops = !kPlain && limits.summarise;
    const std::uint32_t flash_size = flash_size_;
    const std::int32_t* const at = at_.data();
    Run* const runs = runs_.data();
    // A block's links to the blocks after it hold while nothing of this changes (not in a run).
    if (kPlain && (spin_low != linked_spin_low_ || spin_span != linked_spin_span_ || until_at != linked_until_)) {
        linked_spin_low_ = spin_low;
        linked_spin_span_ = spin_span;
        linked_until_ = until_at;
        ++links_epoch_;
    }
    const std::uint64_t epoch = links_epoch_;
    // Stores of an earlier run are not taken as made again in this one.
    ++stamp_;
    LoopPath path;
    // The first block is not preceded by a boundary of the runner's own.
    goto first;
    for (;;) {
        // What the engine's block hook does at the start of a block (the block before has been
        // charged).
        if (c.cycles >= stop) {
            end.slice_over = true;
            break;
        }
        // At run_until's target the engine stops before its block hook looks at anything.
        if (pc == until_at) [[unlikely]] break;
        if constexpr (!kPlain) {
            if (r[13] < stack_low || r[13] > stack_high) {
                end.slice_over = true;
                end.stack_left = true;
                break;
            }
        } else {
            if (r[13] - stack_low > stack_span) {
                end.slice_over = true;
                end.stack_left = true;
                break;
            }
            // The block after this one as it was found before.
            if (last_run->links_epoch == epoch) {
                if (pc == last_run->link_pc[0]) {
                    run = last_run->link_run[0];
                    goto linked;
                }
                if (pc == last_run->link_pc[1]) {
                    run = last_run->link_run[1];
                    goto linked;
                }
            }
        }
    first:
        if (pc >= flash_size) break;
        index = at[pc >> 1];
        if (index < 0) break;
        run = runs + index;
        if (pc - spin_low <= spin_span) break;
        if (has_until && until - pc < run->size) [[unlikely]] break;
        if constexpr (!kPlain) {
            if (points && stops_debugger(*run, pc, r, *points)) [[unlikely]] break;
        } else if (last_run) {
            // Linked: the fall-through in the first slot, any other block in the second.
            if (last_run->links_epoch != epoch) {
                last_run->links_epoch = epoch;
                last_run->link_pc = {1u, 1u};
            }
            const unsigned slot = pc == last_run->cost.fallthrough ? 0 : 1;
            last_run->link_pc[slot] = pc;
            last_run->link_run[slot] = run;
        }
    linked: __attribute__((unused));
        if (!takes(*run, r, bus)) break;

        if constexpr (!kPlain) {
            if (summarise_loops) [[unlikely]] {
                MATERIALISE();
                std::uint32_t flags = apsr;
                counters = c;
                bool applied = false;
                if (path.following && pc == path.head) {
                    // One iteration of the loop is complete: the whole ones that must follow it
                    // the same way are applied at once, then the loop runs on from its head.
                    if (path.length != 0) {
                        const std::uint64_t n = summarise(path, r, flags, counters, limits, bus);
                        RELOAD();
                        ++stamp_;  // what the summary did counts as an access
                        if (n != 0) {
                            blocks += n * path.length;
                            ++end.summaries;
                            end.summarised += n;
                            applied = true;
                        }
                    }
                    path.length = 0;
                    path.cycles = counters.cycles;
                    path.instructions = counters.instructions;
                } else if (blocks != 0 && pc <= last_pc) {
                    // A branch back: the head of a loop, perhaps.
                    if (path.following) outer_loop(path.head);
                    path.head = pc;
                    path.following = true;
                    path.length = 0;
                    path.cycles = counters.cycles;
                    path.instructions = counters.instructions;
                }
                if (!applied) {
                    if (path.following) {
                        if (path.length == kMaxPath) {
                            path.following = false;
                            outer_loop(path.head);
                        } else {
                            path.blocks[path.length] = index;
                            path.pcs[path.length] = pc;
                            ++path.length;
                        }
                    }
                    if (const std::uint64_t n = passes_->enter(pc, r, flags, blocks)) {
                        ++end.summaries;
                        end.summarised += n;
                        path.following = false;
                        applied = true;
                    }
                }
                c = counters;
                apsr = flags;
                if (applied) continue;
            }
        }

        ++blocks;
        if constexpr (!kPlain) {
            if (edges) [[unlikely]] edges->enter(pc);
        }
        last_run = run;
        last_pc = pc;
        std::uint32_t next = run->cost.fallthrough;
        Target* targets = run->targets;
        // A model's access, at the time of the block; the limits are read again after it. The
        // same access made again with no other model access in between, before the time the
        // model named for it, is left out (read_model(), write_model()): a read would give what
        // it gave (a status bit that only a later event changes), a store would write what it
        // wrote (a port write that leaves the latch as it is), and neither would change anything
        // (the model names no time while anybody watches).
#define READ_MODEL(t, into)                                                                         \
    do {                                                                                            \
        if ((t).written_stamp == stamp_ && c.cycles < (t).quiet_before) {                           \
            into = (t).written;                                                                     \
        } else {                                                                                    \
            MATERIALISE();                                                                          \
            counters = c;                                                                           \
            into = read_model(*i, (t), r, (xpsr_in & ~kFlags) | apsr, bus, c.cycles);               \
            c = counters;                                                                           \
            RELOAD();                                                                               \
        }                                                                                           \
    } while (false)
#define WRITE_MODEL(t, v)                                                                           \
    do {                                                                                            \
        if (!((t).written == (v) && (t).written_stamp == stamp_ && c.cycles < (t).quiet_before)) {  \
            MATERIALISE();                                                                          \
            counters = c;                                                                           \
            write_model(*i, (t), (v), r, (xpsr_in & ~kFlags) | apsr, bus, c.cycles);                \
            c = counters;                                                                           \
            RELOAD();                                                                               \
        }                                                                                           \
    } while (false)
        // Direct threading: each handler jumps on to the next instruction's own; a block ends on
        // its End.
#define NEXT_INSN() goto* kHandlers[(++i)->op]
#define COMPARE_BRANCH_IMM(k) &&op_CmpImmBranch##k
#define COMPARE_BRANCH_REG(k) &&op_CmpRegBranch##k
#define EACH_CONDITION(F) F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9), F(10), F(11), F(12), F(13)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
        static const void* const kHandlers[] = {&&op_MovImm, &&op_MovReg, &&op_MovWide, &&op_ShiftLeft, &&op_ShiftRight, &&op_ShiftArith, &&op_AddImm, &&op_SubImm, &&op_AddReg, &&op_SubReg, &&op_CmpImm, &&op_CmpReg, &&op_CmnReg, &&op_Negate, &&op_Logic, &&op_Extend, &&op_AdjustSp, &&op_Load4, &&op_Load2, &&op_Load1, &&op_Store4, &&op_Store2, &&op_Store1, &&op_Push, &&op_Pop, &&op_BranchCond, &&op_BranchZero, &&op_Branch, &&op_BranchLink, EACH_CONDITION(COMPARE_BRANCH_IMM), EACH_CONDITION(COMPARE_BRANCH_REG), &&op_End};
        static_assert(sizeof kHandlers / sizeof kHandlers[0] == kEnd + 1);
        const Exec* i = run->code;
        goto* kHandlers[i->op];
            op_MovImm:
                r[i->d] = i->imm;
                MATERIALISE();
                apsr = (apsr & (kC | kV)) | (i->imm == 0 ? kZ : 0u);
                NEXT_INSN();
            op_MovReg:
                r[i->d] = r[i->m];
                NEXT_INSN();
            op_MovWide:
                r[i->d] = i->imm;
                NEXT_INSN();
            op_ShiftLeft: {
                const std::uint32_t v = r[i->m];
                const std::uint32_t out = v << i->imm;
                MATERIALISE();
                std::uint32_t carry = apsr & kC;
                if (i->imm != 0) carry = ((v >> (32 - i->imm)) & 1u) << 29;
                apsr = nz(out) | carry | (apsr & kV);
                r[i->d] = out;
                NEXT_INSN();
            }
            op_ShiftRight:
            op_ShiftArith: {
                const std::uint32_t v = r[i->m];
                const bool arith = i->op == kShiftArith;
                std::uint32_t out;
                if (i->imm == 32) out = arith && (v >> 31) ? 0xFFFFFFFFu : 0u;
                else out = arith ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> i->imm) : v >> i->imm;
                const std::uint32_t carry = ((v >> (i->imm - 1)) & 1u) << 29;
                MATERIALISE();
                apsr = nz(out) | carry | (apsr & kV);
                r[i->d] = out;
                NEXT_INSN();
            }
            op_AddImm:
                SET_ADD(r[i->n], i->imm);
                r[i->d] = flag_a + flag_b;
                NEXT_INSN();
            op_SubImm:
                SET_SUB(r[i->n], i->imm);
                r[i->d] = flag_a - flag_b;
                NEXT_INSN();
            op_AddReg:
                SET_ADD(r[i->n], r[i->m]);
                r[i->d] = flag_a + flag_b;
                NEXT_INSN();
            op_SubReg:
                SET_SUB(r[i->n], r[i->m]);
                r[i->d] = flag_a - flag_b;
                NEXT_INSN();
            op_CmpImm:
                SET_SUB(r[i->n], i->imm);
                NEXT_INSN();
            op_CmpReg:
                SET_SUB(r[i->n], r[i->m]);
                NEXT_INSN();
            op_CmnReg:
                SET_ADD(r[i->n], r[i->m]);
                NEXT_INSN();
            op_Negate:
                SET_SUB(0u, r[i->n]);
                r[i->d] = flag_a - flag_b;
                NEXT_INSN();
            // A compare and the conditional branch after it, one handler per condition: the
            // branch is decided from the operands. A branch ends its block (fast_block.h), so its
            // handler goes on to the End itself.
#define COMPARE_BRANCH(k)                                                                           \
    op_CmpImmBranch##k:                                                                             \
        SET_SUB(r[i->n], i->imm);                                                                   \
        if (compare_holds(k, flag_a, flag_b)) {                                                     \
            next = i->target;                                                                       \
            c.cycles += i->size;                                                                    \
        }                                                                                           \
        goto op_End;                                                                                \
    op_CmpRegBranch##k:                                                                             \
        SET_SUB(r[i->n], r[i->m]);                                                                  \
        if (compare_holds(k, flag_a, flag_b)) {                                                     \
            next = i->target;                                                                       \
            c.cycles += i->size;                                                                    \
        }                                                                                           \
        goto op_End;
            COMPARE_BRANCH(0) COMPARE_BRANCH(1) COMPARE_BRANCH(2) COMPARE_BRANCH(3) COMPARE_BRANCH(4)
            COMPARE_BRANCH(5) COMPARE_BRANCH(6) COMPARE_BRANCH(7) COMPARE_BRANCH(8) COMPARE_BRANCH(9)
            COMPARE_BRANCH(10) COMPARE_BRANCH(11) COMPARE_BRANCH(12) COMPARE_BRANCH(13)
            op_Logic: {
                const std::uint32_t a = r[i->n], b = r[i->m];
                std::uint32_t v;
                switch (i->cond) {
                case 0: v = a & b; break;
                case 1: v = a ^ b; break;
                case 2: v = a | b; break;
                case 3: v = a & ~b; break;
                case 4: v = ~b; break;
                case 5: v = a * b; break;
                default: v = a & b; break;
                }
                MATERIALISE();
                apsr = nz(v) | (apsr & (kC | kV));
                if (i->cond != 6) r[i->d] = v;
                NEXT_INSN();
            }
            op_Extend: {
                const std::uint32_t v = r[i->m];
                switch (i->cond) {
                case 0: r[i->d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); break;
                case 1: r[i->d] = static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); break;
                case 2: r[i->d] = v & 0xFFFFu; break;
                default: r[i->d] = v & 0xFFu; break;
                }
                NEXT_INSN();
            }
            op_BranchZero:
                if ((r[i->n] == 0) == (i->cond == 0)) {
                    next = i->imm;
                    c.cycles += i->size;
                }
                goto op_End;
            op_AdjustSp:
                r[13] += i->imm;
                NEXT_INSN();
            op_Load4: {
                Target& t = *targets++;
                if (t.host) [[likely]] {
                    std::memcpy(&r[i->d], t.host, 4);
                } else {
                    READ_MODEL(t, r[i->d]);
                }
                NEXT_INSN();
            }
            op_Load2: {
                Target& t = *targets++;
                if (t.host) [[likely]] {
                    std::uint16_t v;
                    std::memcpy(&v, t.host, 2);
                    r[i->d] = v;
                } else {
                    READ_MODEL(t, r[i->d]);
                }
                NEXT_INSN();
            }
            op_Load1: {
                Target& t = *targets++;
                if (t.host) r[i->d] = *t.host;
                else READ_MODEL(t, r[i->d]);
                NEXT_INSN();
            }
            op_Store4: {
                Target& t = *targets++;
                const std::uint32_t v = r[i->d];
                if (t.host) [[likely]] std::memcpy(t.host, &v, 4);
                else WRITE_MODEL(t, v);
                NEXT_INSN();
            }
            op_Store2: {
                Target& t = *targets++;
                const std::uint32_t v = static_cast<std::uint16_t>(r[i->d]);
                if (t.host) {
                    const auto half = static_cast<std::uint16_t>(v);
                    std::memcpy(t.host, &half, 2);
                } else {
                    WRITE_MODEL(t, v);
                }
                NEXT_INSN();
            }
            op_Store1: {
                Target& t = *targets++;
                const std::uint32_t v = static_cast<std::uint8_t>(r[i->d]);
                if (t.host) *t.host = static_cast<std::uint8_t>(v);
                else WRITE_MODEL(t, v);
                NEXT_INSN();
            }
            op_Push: {
                std::uint8_t* p = (targets++)->host;
                for (std::uint32_t list = i->list & 0x7FFFu; list != 0; list &= list - 1) {
                    std::memcpy(p, &r[static_cast<unsigned>(std::countr_zero(list))], 4);
                    p += 4;
                }
                r[13] -= 4u * i->size;
                NEXT_INSN();
            }
            op_Pop: {
                const std::uint8_t* p = (targets++)->host;
                for (std::uint32_t list = i->list; list != 0; list &= list - 1) {
                    const auto reg = static_cast<unsigned>(std::countr_zero(list));
                    std::uint32_t v = 0;
                    std::memcpy(&v, p, 4);
                    p += 4;
                    if (reg == 15) next = v & ~1u;
                    else r[reg] = v;
                }
                r[13] += 4u * i->size;
                NEXT_INSN();
            }
            op_BranchCond:
                MATERIALISE();
                if (holds(i->list, apsr)) {
                    next = i->imm;
                    c.cycles += i->size;
                }
                goto op_End;
            op_Branch:
                next = i->imm;
                goto op_End;
            op_BranchLink:
                r[14] = (i->pc + 4) | 1u;
                next = i->imm;
                goto op_End;
            op_End:
#pragma GCC diagnostic pop
#undef COMPARE_BRANCH
#undef EACH_CONDITION
#undef COMPARE_BRANCH_REG
#undef COMPARE_BRANCH_IMM
#undef NEXT_INSN
#undef WRITE_MODEL
#undef READ_MODEL
        // Charged as the engine's block hook does at the start of the next block (a taken
        // branch has added its refill): the runner looks at the next one (and may leave it to the
        // engine) only after this.
        c.cycles += run->cost.cycles;
        c.instructions += run->cost.instructions;
        pc = next;
    }
    counters = c;
    MATERIALISE();
    r[15] = pc;
    r[16] = (xpsr_in & ~kFlags) | apsr;
    end.pc = pc;
    end.blocks = blocks;
    if (blocks != 0) {
        end.last_block = last_pc;
        end.last_size = last_run->size;
    }
    return end;
#undef RELOAD
#undef SET_SUB
#undef SET_ADD
#undef MATERIALISE
}

}  // namespace sim
