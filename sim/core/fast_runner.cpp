#include "sim/core/fast_runner.h"

#include "sim/core/loop_summary.h"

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
// with the conditional branch that ends its block (one dispatch for the pair); End closes each
// block.
enum Op : std::uint8_t {
    kMovImm, kMovReg, kMovWide, kShiftLeft, kShiftRight, kShiftArith, kAddImm, kSubImm, kAddReg, kSubReg,
    kCmpImm, kCmpReg, kCmnReg, kNegate, kLogic, kExtend, kAdjustSp, kLoad4, kLoad2, kLoad1, kStore4, kStore2,
    kStore1, kPush, kPop, kBranchCond, kBranchZero, kBranch, kBranchLink, kCmpImmBranch, kCmpRegBranch, kEnd,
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
    run.exec = static_cast<std::uint32_t>(exec_.size());
    for (std::size_t n = 0; n < block->insns.size(); ++n) {
        const FastInsn& i = block->insns[n];
        Exec e{static_cast<std::uint8_t>(exec_op(i)), i.d, i.n, i.m, i.size, i.cond, i.list, i.imm, i.pc, 0};
        if (i.op == FastOp::LoadLiteral) e.size = 4;
        if (i.op == FastOp::BranchCond) e.list = condition_mask(i.cond);
        if (n + 2 == block->insns.size() && block->insns[n + 1].op == FastOp::BranchCond &&
            (i.op == FastOp::CmpImm || i.op == FastOp::CmpReg)) {
            e.op = i.op == FastOp::CmpImm ? kCmpImmBranch : kCmpRegBranch;
            e.list = condition_mask(block->insns[n + 1].cond);
            e.target = block->insns[n + 1].imm;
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
    return static_cast<std::int32_t>(runs_.size() - 1);
}

// Every access of the block, checked before any of it runs (their addresses are known at the
// block's start, fast_block.h). With its base registers as they were when all of them were last
// found good, they go where they went then; the POP of the PC is looked at each time (what it
// pops may have changed).
[[gnu::always_inline]] inline bool FastRunner::takes(Run& run, const Registers& r, FastBus& bus) {
    if (!(run.checked_good && (run.bases == 0 || (run.bases <= 2 && r[run.base[0]] == run.checked[0] &&
                                                   r[run.base[1]] == run.checked[1])))) {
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

FastEnd FastRunner::run(std::uint32_t address, Registers& r, Counters& counters, const FastLimits& limits,
                        FastBus& outer_bus) {
    // With summarising on, the model accesses go through the recorder of outer loops' passes.
    if (limits.summarise && !passes_) passes_ = std::make_unique<PassRecorder>();
    FastBus& bus = limits.summarise ? passes_->attach(outer_bus, counters, limits, ram_, ram_size_) : outer_bus;
    const std::uint32_t xpsr_in = r[16];
    std::uint32_t apsr = xpsr_in & kFlags;
    FastEnd end;
    end.pc = address;
    // Inside an IT block (the engine starts blocks at page boundaries, also within one) or out
    // of Thumb state (after a branch to an even address), the block is the engine's.
    if ((xpsr_in & (kIt | kThumb)) != kThumb) return end;
    std::uint32_t pc = address;
    std::uint64_t blocks = 0;
    std::uint32_t last_pc = 0, last_size = 0;  // the block that ran last
    // The limits as locals: the end of the slice and the attention flag change only in a model's
    // access (or a fault it reports) and in a summary, so they are read again after those alone.
    const std::uint64_t* const stop_cycle = limits.stop_cycle;
    const bool* const attention = limits.attention;
    std::uint64_t stop = 0;
    const auto reload = [&] { stop = *attention ? 0 : *stop_cycle; };
    reload();
    const std::uint32_t stack_low = limits.stack_low, stack_high = limits.stack_high;
    const std::uint32_t spin_low = limits.spin_low, spin_span = limits.spin_span;
    const bool has_until = limits.until.has_value();
    const std::uint32_t until = limits.until.value_or(0);
    const DebugPoints* const points = limits.points;
    EdgeCounters* const edges = limits.edges;
    const bool summarise_loops = limits.summarise;
    const std::uint32_t flash_size = flash_size_;
    const std::int32_t* const at = at_.data();
    Run* const runs = runs_.data();
    const Exec* const exec = exec_.data();
    Target* const all_targets = targets_.data();
    // Model accesses of this run so far, for the stores left out (the engine's, between runs,
    // are not counted: a store's memory holds within one run).
    const std::uint64_t serial = ++runs_started_;
    std::uint64_t model_accesses = 0;
    const bool looked_at = has_until || points != nullptr;
    LoopPath path;
    // The first block is not preceded by a boundary of the runner's own.
    goto first;
    for (;;) {
        // What the engine's block hook does at the start of a block (the block before has been
        // charged).
        if (counters.cycles >= stop) {
            end.slice_over = true;
            break;
        }
        // At run_until's target the engine stops before its block hook looks at anything.
        if (has_until && pc == until) [[unlikely]] break;
        if (r[13] < stack_low || r[13] > stack_high) {
            end.slice_over = true;
            end.stack_left = true;
            break;
        }
    first:
        if (pc >= flash_size) break;
        const std::int32_t index = at[pc >> 1];
        if (index < 0) break;
        Run& run = runs[static_cast<std::size_t>(index)];
        if (pc - spin_low <= spin_span) break;
        if (looked_at) [[unlikely]] {
            if (has_until && until - pc < run.size) break;
            if (points && stops_debugger(run, pc, r, *points)) break;
        }
        if (!takes(run, r, bus)) break;

        if (summarise_loops) [[unlikely]] {
            if (path.following && pc == path.head) {
                // One iteration of the loop is complete: the whole ones that must follow it
                // the same way are applied at once, then the loop runs on from its head.
                if (path.length != 0) {
                    const std::uint64_t n = summarise(path, r, apsr, counters, limits, bus);
                    reload();
                    ++model_accesses;  // what the summary did counts as an access
                    if (n != 0) {
                        blocks += n * path.length;
                        ++end.summaries;
                        end.summarised += n;
                        path.length = 0;
                        path.cycles = counters.cycles;
                        path.instructions = counters.instructions;
                        continue;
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
            if (const std::uint64_t n = passes_->enter(pc, r, apsr, blocks)) {
                ++end.summaries;
                end.summarised += n;
                path.following = false;
                continue;
            }
        }

        ++blocks;
        if (edges) [[unlikely]] edges->enter(pc);
        last_size = run.size;
        last_pc = pc;
        std::uint32_t next = run.cost.fallthrough;
        Target* targets = all_targets + run.accesses;
        const auto add = [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t v = a + b;
            apsr = nz(v) | (v < a ? kC : 0u) | ((((a ^ v) & (b ^ v)) >> 31) << 28);
            return v;
        };
        const auto sub = [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t v = a - b;
            apsr = nz(v) | (a >= b ? kC : 0u) | ((((a ^ b) & (a ^ v)) >> 31) << 28);
            return v;
        };
        // The registers at an access that the model refuses, for the fault report.
        const auto at_access = [&] {
            Registers now = r;
            now[16] = (xpsr_in & ~kFlags) | apsr;
            return now;
        };
        // A model's access, at the time of the block; the limits are read again after it. The
        // same access made again with no other model access in between, before the time the
        // model named for it, is left out: a read would give what it gave (a status bit that
        // only a later event changes), a store would write what it wrote (a port write that
        // leaves the latch as it is), and neither would change anything (the model names no
        // time while anybody watches).
        const auto again = [&](const Target& t) {
            return t.written_run == serial && t.written_after == model_accesses;
        };
        const auto quiet = [&](const Exec& i, Target& t, bool store, std::uint32_t v) {
            if (!again(t) || t.written != v) {
                t.quiet_before = 0;
                return false;
            }
            if (counters.cycles < t.quiet_before) return true;
            t.quiet_before = bus.quiet_until(*t.model, t.address, i.size, store, v);
            return counters.cycles < t.quiet_before;
        };
        const auto made = [&](Target& t, std::uint32_t v) {
            t.written = v;
            t.written_run = serial;
            t.written_after = model_accesses;
        };
        const auto load = [&](const Exec& i, Target& t) {
            if (quiet(i, t, false, t.written)) return t.written;
            ++model_accesses;
            std::uint32_t v = 0;
            if (bus.read(*t.model, t.address, i.size, v, i.pc)) [[likely]] {
                made(t, v);
            } else {
                bus.refused(*t.model, t.address, i.size, false, 0, i.pc, at_access());
            }
            t.read = v;
            reload();
            return v;
        };
        const auto repeats = [&](const Target& t, std::uint32_t v) { return t.written == v && again(t); };
        const auto store = [&](const Exec& i, Target& t, std::uint32_t v) {
            if (quiet(i, t, true, v)) return;
            ++model_accesses;
            if (bus.write(*t.model, t.address, i.size, v, i.pc)) [[likely]] {
                made(t, v);
            } else {
                bus.refused(*t.model, t.address, i.size, true, v, i.pc, at_access());
            }
            reload();
        };
        // Direct threading: each handler jumps on to the next instruction's own; a block ends on
        // its End.
#define NEXT_INSN() goto* kHandlers[(++i)->op]
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
        static const void* const kHandlers[] = {&&op_MovImm, &&op_MovReg, &&op_MovWide, &&op_ShiftLeft, &&op_ShiftRight, &&op_ShiftArith, &&op_AddImm, &&op_SubImm, &&op_AddReg, &&op_SubReg, &&op_CmpImm, &&op_CmpReg, &&op_CmnReg, &&op_Negate, &&op_Logic, &&op_Extend, &&op_AdjustSp, &&op_Load4, &&op_Load2, &&op_Load1, &&op_Store4, &&op_Store2, &&op_Store1, &&op_Push, &&op_Pop, &&op_BranchCond, &&op_BranchZero, &&op_Branch, &&op_BranchLink, &&op_CmpImmBranch, &&op_CmpRegBranch, &&op_End};
        const Exec* i = exec + run.exec;
        goto* kHandlers[i->op];
            op_MovImm:
                r[i->d] = i->imm;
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
                std::uint32_t c = apsr & kC;
                if (i->imm != 0) c = ((v >> (32 - i->imm)) & 1u) << 29;
                apsr = nz(out) | c | (apsr & kV);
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
                const std::uint32_t c = ((v >> (i->imm - 1)) & 1u) << 29;
                apsr = nz(out) | c | (apsr & kV);
                r[i->d] = out;
                NEXT_INSN();
            }
            op_AddImm:
                r[i->d] = add(r[i->n], i->imm);
                NEXT_INSN();
            op_SubImm:
                r[i->d] = sub(r[i->n], i->imm);
                NEXT_INSN();
            op_AddReg:
                r[i->d] = add(r[i->n], r[i->m]);
                NEXT_INSN();
            op_SubReg:
                r[i->d] = sub(r[i->n], r[i->m]);
                NEXT_INSN();
            op_CmpImm:
                sub(r[i->n], i->imm);
                NEXT_INSN();
            op_CmpReg:
                sub(r[i->n], r[i->m]);
                NEXT_INSN();
            op_CmnReg:
                add(r[i->n], r[i->m]);
                NEXT_INSN();
            op_Negate:
                r[i->d] = sub(0, r[i->n]);
                NEXT_INSN();
            op_CmpImmBranch:
                sub(r[i->n], i->imm);
                if (holds(i->list, apsr)) next = i->target;
                NEXT_INSN();
            op_CmpRegBranch:
                sub(r[i->n], r[i->m]);
                if (holds(i->list, apsr)) next = i->target;
                NEXT_INSN();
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
                if ((r[i->n] == 0) == (i->cond == 0)) next = i->imm;
                NEXT_INSN();
            op_AdjustSp:
                r[13] += i->imm;
                NEXT_INSN();
            op_Load4: {
                Target& t = *targets++;
                if (t.host) [[likely]] {
                    std::memcpy(&r[i->d], t.host, 4);
                } else {
                    r[i->d] = load(*i, t);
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
                    r[i->d] = load(*i, t);
                }
                NEXT_INSN();
            }
            op_Load1: {
                Target& t = *targets++;
                r[i->d] = t.host ? *t.host : load(*i, t);
                NEXT_INSN();
            }
            op_Store4: {
                Target& t = *targets++;
                if (t.host) [[likely]] std::memcpy(t.host, &r[i->d], 4);
                else if (!(repeats(t, r[i->d]) && counters.cycles < t.quiet_before)) store(*i, t, r[i->d]);
                NEXT_INSN();
            }
            op_Store2: {
                Target& t = *targets++;
                const auto v = static_cast<std::uint16_t>(r[i->d]);
                if (t.host) std::memcpy(t.host, &v, 2);
                else if (!(repeats(t, v) && counters.cycles < t.quiet_before)) store(*i, t, v);
                NEXT_INSN();
            }
            op_Store1: {
                Target& t = *targets++;
                const auto v = static_cast<std::uint8_t>(r[i->d]);
                if (t.host) *t.host = v;
                else if (!(repeats(t, v) && counters.cycles < t.quiet_before)) store(*i, t, v);
                NEXT_INSN();
            }
            op_Push: {
                std::uint8_t* p = (targets++)->host;
                for (unsigned reg = 0; reg < 15; ++reg) {
                    if ((i->list >> reg) & 1u) {
                        std::memcpy(p, &r[reg], 4);
                        p += 4;
                    }
                }
                r[13] -= 4u * i->size;
                NEXT_INSN();
            }
            op_Pop: {
                const std::uint8_t* p = (targets++)->host;
                for (unsigned reg = 0; reg < 16; ++reg) {
                    if ((i->list >> reg) & 1u) {
                        std::uint32_t v = 0;
                        std::memcpy(&v, p, 4);
                        p += 4;
                        if (reg == 15) next = v & ~1u;
                        else r[reg] = v;
                    }
                }
                r[13] += 4u * i->size;
                NEXT_INSN();
            }
            op_BranchCond:
                if (holds(i->list, apsr)) next = i->imm;
                NEXT_INSN();
            op_Branch:
                next = i->imm;
                NEXT_INSN();
            op_BranchLink:
                r[14] = (i->pc + 4) | 1u;
                next = i->imm;
                NEXT_INSN();
            op_End:
#pragma GCC diagnostic pop
#undef NEXT_INSN
        // Charged as the engine's block hook does at the start of the next block: the runner
        // looks at the next one (and may leave it to the engine) only after this.
        counters.charge(run.cost, next);
        pc = next;
    }
    r[15] = pc;
    r[16] = (xpsr_in & ~kFlags) | apsr;
    end.pc = pc;
    end.blocks = blocks;
    if (blocks != 0) {
        end.last_block = last_pc;
        end.last_size = last_size;
    }
    return end;
}

}  // namespace sim
