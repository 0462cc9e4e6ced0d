// Steady loops summarised (loop_summary.h): the symbolic run of one iteration, the number of
// iterations that must go the same way, and their effect applied at once.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "sim/core/loop_summary.h"

namespace sim {

using namespace loop;

namespace {

constexpr std::uint32_t kN = 0x80000000u;
constexpr std::uint32_t kZ = 0x40000000u;
constexpr std::uint32_t kC = 0x20000000u;
constexpr std::uint32_t kV = 0x10000000u;
constexpr std::uint32_t kFlags = kN | kZ | kC | kV;

std::uint32_t nz(std::uint32_t v) { return (v & kN) | (v == 0 ? kZ : 0u); }

// The largest m (>= 0) for which x + m * step stays on one side of both the unsigned and the
// signed wrap, so that comparisons of it change at most once; `step` as a signed amount.
std::uint64_t no_wrap(std::uint32_t x, std::int64_t step) {
    if (step == 0) return std::numeric_limits<std::uint64_t>::max();
    const std::int64_t sx = static_cast<std::int32_t>(x);
    std::uint64_t room_u, room_s;
    if (step > 0) {
        room_u = (0xFFFFFFFFull - x) / static_cast<std::uint64_t>(step);
        room_s = static_cast<std::uint64_t>(0x7FFFFFFFll - sx) / static_cast<std::uint64_t>(step);
    } else {
        room_u = x / static_cast<std::uint64_t>(-step);
        room_s = static_cast<std::uint64_t>(sx + 0x80000000ll) / static_cast<std::uint64_t>(-step);
    }
    return std::min(room_u, room_s);
}

std::int64_t signed_step(std::uint32_t step) { return static_cast<std::int32_t>(step); }

}  // namespace

FastRunner::~FastRunner() = default;

void FastRunner::outer_loop(std::uint32_t head) {
    const auto plan = plans_.find(head);
    if (plan == plans_.end() || !plan->second->usable) {
        passes_->set_runner(*this);
        passes_->consider(head);
    }
}

const FastInsn* FastRunner::block_at(std::uint32_t pc, std::uint32_t& count) const {
    if (pc >= flash_size_ || at_[pc >> 1] < 0) return nullptr;
    const Run& run = runs_[static_cast<std::size_t>(at_[pc >> 1])];
    count = run.insn_count;
    return insns_.data() + run.insns;
}

void FastRunner::forget_plans() {
    plans_.clear();
    if (passes_) passes_->forget();
}

bool FastRunner::analyse(const LoopPath& path, LoopPlan& plan) const {
    // Each block once in the path: the addresses its accesses went to are this iteration's.
    for (unsigned j = 0; j < path.length; ++j) {
        for (unsigned k = j + 1; k < path.length; ++k) {
            if (path.blocks[j] == path.blocks[k]) return false;
        }
    }
    auto& reg = plan.reg;
    for (int i = 0; i < 15; ++i) reg[static_cast<unsigned>(i)] = {i, 0};
    Flags& flags = plan.flags;
    auto& cells = plan.cells;
    unsigned& cell_count = plan.cell_count;
    auto& decisions = plan.decisions;
    unsigned& decision_count = plan.decision_count;
    auto& fixed = plan.fixed;
    unsigned& fixed_count = plan.fixed_count;

    const auto must_be_fixed = [&](Sym s) {
        if (s.loc == kOpaque || fixed_count == fixed.size()) return false;
        fixed[fixed_count++] = s;
        return true;
    };
    const auto cell_at = [&](std::uint32_t address, unsigned size, std::uint8_t* host) -> Cell* {
        for (unsigned k = 0; k < cell_count; ++k) {
            Cell& c = cells[k];
            if (c.address == address && c.size == size) return &c;
            if (address < c.address + c.size && c.address < address + size) return nullptr;  // overlaps
        }
        if (cell_count == kMaxCells) return nullptr;
        Cell& c = cells[cell_count];
        c = {address, size, host, {kCells + static_cast<int>(cell_count), 0}, false};
        ++cell_count;
        return &c;
    };

    for (unsigned j = 0; j < path.length; ++j) {
        const Run& run = runs_[static_cast<std::size_t>(path.blocks[j])];
        const std::uint32_t next_pc = j + 1 < path.length ? path.pcs[j + 1] : path.head;
        const std::array<Sym, 15> at_start = reg;
        const FastAccess* const accesses = accesses_.data() + run.accesses;
        const Target* const targets = targets_.data() + run.accesses;
        const FastInsn* const insns = insns_.data() + run.insns;
        std::size_t k = 0;
        const auto note_access = [&](std::size_t n, const Target& t, bool store, unsigned size, Sym value) {
            if (plan.access_count == plan.accesses.size()) return false;
            plan.accesses[plan.access_count++] = {static_cast<std::uint32_t>(run.accesses + n), t.address, t.model,
                                                  store, size, value, t.read};
            return true;
        };
        for (std::uint32_t n = 0; n < run.insn_count; ++n) {
            const FastInsn& i = insns[n];
            const bool last = n + 1 == run.insn_count;
            switch (i.op) {
            case FastOp::MovImm:
                reg[i.d] = Sym::constant(i.imm);
                if (flags.kind == Flags::Start) flags = {Flags::Const, 0, {}, {}, 0};
                if (flags.kind == Flags::Const) {
                    flags.apsr = (flags.apsr & (kC | kV)) | (i.imm == 0 ? kZ : 0u);
                    flags.known |= kN | kZ;
                } else {
                    flags.kind = Flags::Opaque;
                }
                break;
            case FastOp::MovReg: reg[i.d] = reg[i.m]; break;
            case FastOp::MovWide: reg[i.d] = Sym::constant(i.imm); break;
            case FastOp::AddImm:
                flags = {Flags::Add, 0, reg[i.n], Sym::constant(i.imm)};
                reg[i.d] = plus(reg[i.n], i.imm);
                break;
            case FastOp::SubImm:
                flags = {Flags::Sub, 0, reg[i.n], Sym::constant(i.imm)};
                reg[i.d] = plus(reg[i.n], 0u - i.imm);
                break;
            case FastOp::AddReg:
            case FastOp::SubReg: {
                const Sym a = reg[i.n], b = reg[i.m];
                const bool add = i.op == FastOp::AddReg;
                flags = {add ? Flags::Add : Flags::Sub, 0, a, b};
                if (b.is_const()) reg[i.d] = plus(a, add ? b.c : 0u - b.c);
                else if (a.is_const() && add) reg[i.d] = plus(b, a.c);
                else reg[i.d] = Sym::opaque();
                break;
            }
            case FastOp::CmpImm: flags = {Flags::Sub, 0, reg[i.n], Sym::constant(i.imm)}; break;
            case FastOp::CmpReg: flags = {Flags::Sub, 0, reg[i.n], reg[i.m]}; break;
            case FastOp::CmnReg: flags = {Flags::Add, 0, reg[i.n], reg[i.m]}; break;
            case FastOp::Negate:
                flags = {Flags::Sub, 0, Sym::constant(0), reg[i.n]};
                reg[i.d] = reg[i.n].is_const() ? Sym::constant(0u - reg[i.n].c) : Sym::opaque();
                break;
            case FastOp::ShiftLeft:
            case FastOp::ShiftRight:
            case FastOp::ShiftArith:
            case FastOp::Logic:
            case FastOp::Extend: {
                // Followed only on constants, by running the instruction on them.
                const bool two = i.op == FastOp::Logic;
                const Sym a = reg[two ? i.n : i.m], b = reg[i.m];
                const bool sets_flags = i.op != FastOp::Extend;
                if (!a.is_const() || !b.is_const()) {
                    if (i.op != FastOp::Logic || i.cond != 6) reg[i.d] = Sym::opaque();
                    if (sets_flags) flags.kind = Flags::Opaque;
                    break;
                }
                // Flags not set yet in the iteration: those it leaves alone stay as they were.
                if (sets_flags && flags.kind == Flags::Start) flags = {Flags::Const, 0, {}, {}, 0};
                Registers scratch{};
                scratch[i.n] = a.c;
                scratch[i.m] = b.c;
                std::uint32_t f = flags.kind == Flags::Const ? flags.apsr : 0u;
                std::uint32_t out = 0;
                const std::uint32_t v = scratch[i.m];
                switch (i.op) {
                case FastOp::ShiftLeft:
                    out = v << i.imm;
                    f = nz(out) | (i.imm != 0 ? ((v >> (32 - i.imm)) & 1u) << 29 : f & kC) | (f & kV);
                    if (flags.kind == Flags::Const) flags.known |= kN | kZ | (i.imm != 0 ? kC : 0u);
                    break;
                case FastOp::ShiftRight:
                case FastOp::ShiftArith: {
                    const bool arith = i.op == FastOp::ShiftArith;
                    if (i.imm == 32) out = arith && (v >> 31) ? 0xFFFFFFFFu : 0u;
                    else out = arith ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> i.imm) : v >> i.imm;
                    f = nz(out) | (((v >> (i.imm - 1)) & 1u) << 29) | (f & kV);
                    if (flags.kind == Flags::Const) flags.known |= kN | kZ | kC;
                    break;
                }
                case FastOp::Logic: {
                    const std::uint32_t x = scratch[i.n], y = scratch[i.m];
                    switch (i.cond) {
                    case 1: out = x ^ y; break;
                    case 2: out = x | y; break;
                    case 3: out = x & ~y; break;
                    case 4: out = ~y; break;
                    case 5: out = x * y; break;
                    default: out = x & y; break;
                    }
                    if (flags.kind == Flags::Const) {
                        f = nz(out) | (f & (kC | kV));
                        flags.known |= kN | kZ;
                    }
                    break;
                }
                default:
                    switch (i.cond) {
                    case 0: out = static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); break;
                    case 1: out = static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); break;
                    case 2: out = v & 0xFFFFu; break;
                    default: out = v & 0xFFu; break;
                    }
                    break;
                }
                if (i.op != FastOp::Logic || i.cond != 6) reg[i.d] = Sym::constant(out);
                if (sets_flags) {
                    if (flags.kind == Flags::Const) flags.apsr = f;
                    else flags.kind = Flags::Opaque;  // C and V kept from flags not known
                }
                break;
            }
            case FastOp::Load:
            case FastOp::LoadLiteral:
            case FastOp::Store: {
                const FastAccess& a = accesses[k];
                const Target& t = targets[k];
                const bool store = i.op == FastOp::Store;
                const unsigned size = i.op == FastOp::LoadLiteral ? 4u : i.size;
                if (!note_access(k, t, store, size, store ? reg[i.d] : Sym{})) return false;
                ++k;
                if (a.base != FastAccess::kAbsolute && !must_be_fixed(at_start[a.base])) return false;
                const bool in_flash = t.host && t.host >= flash_ && t.host < flash_ + flash_size_;
                if (t.host && in_flash) {
                    std::uint32_t v = 0;
                    std::memcpy(&v, t.host, size);
                    reg[i.d] = Sym::constant(v);
                } else if (t.host) {
                    Cell* c = cell_at(t.address, size, t.host);
                    if (!c) return false;
                    const std::uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1u;
                    if (store) {
                        const Sym v = reg[i.d];
                        if (v.loc == kOpaque || (size != 4 && !v.is_const())) return false;
                        c->value = v.is_const() ? Sym::constant(v.c & mask) : v;
                        c->written = true;
                    } else {
                        if (c->written && size != 4 && !c->value.is_const()) return false;
                        reg[i.d] = c->value;
                    }
                } else {
                    // A model's register: a value written must not move; one read is what it
                    // read (the model says for how long, when the plan is used).
                    if (store && !must_be_fixed(reg[i.d])) return false;
                    if (!store) reg[i.d] = Sym::constant(t.read);
                }
                break;
            }
            case FastOp::BranchCond:
            case FastOp::BranchZero: {
                if (!last || decision_count == decisions.size()) return false;
                const std::uint32_t fallthrough = run.cost.fallthrough;
                if (i.imm == fallthrough) break;  // either way leads on
                Decision& d = decisions[decision_count++];
                d.zero = i.op == FastOp::BranchZero;
                d.cond = i.cond;
                d.flags = flags;
                d.value = d.zero ? reg[i.n] : Sym{};
                d.taken = next_pc == i.imm;
                if (!d.taken && next_pc != fallthrough) return false;
                if (!d.zero && (flags.kind == Flags::Start || flags.kind == Flags::Opaque)) return false;
                if (!d.zero && flags.kind != Flags::Const &&
                    (flags.a.loc == kOpaque || flags.b.loc == kOpaque)) {
                    return false;
                }
                if (!d.zero && flags.kind == Flags::Const) {
                    // Decided by the bits the iteration set, whatever the others are.
                    const std::uint32_t unknown = ~flags.known & kFlags;
                    for (std::uint32_t other = unknown;; other = (other - 1) & unknown) {
                        if (condition_holds(d.cond, (flags.apsr & flags.known) | other) != d.taken) return false;
                        if (other == 0) break;
                    }
                }
                if (d.zero && d.value.loc == kOpaque) return false;
                break;
            }
            case FastOp::Branch: break;
            case FastOp::BranchLink: reg[14] = Sym::constant((i.pc + 4) | 1u); break;
            case FastOp::AdjustSp:
            case FastOp::Push:
            case FastOp::Pop: return false;
            }
        }
    }

    // Each location's step per iteration, from what the iteration leaves in it.
    auto& step = plan.step;
    for (unsigned x = 0; x < kCells + cell_count; ++x) {
        if (x >= 15 && x < kCells) continue;
        const Sym s = plan.left(x);
        const bool narrow = x >= kCells && cells[x - kCells].size != 4;
        if (s.loc == kOpaque) return false;
        if (s.is_const()) {
            step[x] = 0;
        } else if (s.loc == static_cast<int>(x)) {
            step[x] = s.c;
        } else {
            const Sym y = plan.left(static_cast<unsigned>(s.loc));
            if (y.is_const()) {
                // A copy of a location that the iteration sets to a constant: the same from
                // the second iteration on (summarise() finds it so before it uses the plan).
                step[x] = 0;
            } else if (y.loc != s.loc) {
                return false;  // following a location that does not step itself
            } else {
                step[x] = y.c;
            }
        }
        if (narrow && step[x] != 0) return false;
    }
    if (step[13] != 0) return false;  // the stack pointer stays
    for (unsigned n = 0; n < fixed_count; ++n) {
        if (!fixed[n].is_const() && step[static_cast<unsigned>(fixed[n].loc)] != 0) return false;
    }
    for (unsigned n = 0; n < decision_count; ++n) {
        const Decision& d = decisions[n];
        if (!d.zero && d.flags.kind != Flags::Const) {
            const bool a_moves = !d.flags.a.is_const() && step[static_cast<unsigned>(d.flags.a.loc)] != 0;
            const bool b_moves = !d.flags.b.is_const() && step[static_cast<unsigned>(d.flags.b.loc)] != 0;
            if (a_moves && b_moves) return false;
        }
    }
    if (flags.kind == Flags::Opaque) return false;
    if ((flags.kind == Flags::Sub || flags.kind == Flags::Add) && (flags.a.loc == kOpaque || flags.b.loc == kOpaque)) {
        return false;
    }
    return true;
}

std::uint64_t FastRunner::summarise(const LoopPath& path, Registers& r, std::uint32_t& apsr, Counters& counters,
                                    const FastLimits& limits, FastBus& bus) {
    if (*limits.attention) return 0;
    const std::uint64_t cycles = counters.cycles - path.cycles;
    const std::uint64_t instructions = counters.instructions - path.instructions;
    if (cycles == 0 || *limits.stop_cycle <= counters.cycles) return 0;

    // The plan of this path with these addresses (and values read), worked out again if the
    // loop took another path or its accesses went elsewhere.
    std::unique_ptr<LoopPlan>& slot = plans_[path.head];
    if (!slot) slot = std::make_unique<LoopPlan>();
    LoopPlan* plan = slot.get();
    bool same = plan->length == path.length &&
                std::equal(path.blocks.begin(), path.blocks.begin() + path.length, plan->blocks.begin());
    for (unsigned n = 0; same && n < plan->access_count; ++n) {
        const LoopPlan::Access& a = plan->accesses[n];
        const Target& t = targets_[a.target];
        same = t.address == a.address && (a.store || !a.model || t.read == a.read);
    }
    if (!same) {
        *plan = LoopPlan{};
        plan->length = path.length;
        std::copy(path.blocks.begin(), path.blocks.begin() + path.length, plan->blocks.begin());
        plan->usable = analyse(path, *plan);
    }
    if (!plan->usable) return 0;
    const Flags& flags = plan->flags;
    const auto& cells = plan->cells;
    const unsigned cell_count = plan->cell_count;
    const auto& decisions = plan->decisions;
    const unsigned decision_count = plan->decision_count;
    const auto& step = plan->step;

    // The locations' values now, at the start of the next iteration, as the plan has them.
    std::array<std::uint32_t, kCells + kMaxCells> now{};
    for (unsigned i = 0; i < 15; ++i) now[i] = r[i];
    for (unsigned k = 0; k < cell_count; ++k) {
        std::uint32_t v = 0;
        std::memcpy(&v, cells[k].host, cells[k].size);
        now[kCells + k] = v;
    }
    for (unsigned x = 0; x < kCells + cell_count; ++x) {
        if (x >= 15 && x < kCells) continue;
        const Sym s = plan->left(x);
        if (s.is_const()) {
            const std::uint32_t mask =
                x >= kCells && cells[x - kCells].size != 4 ? (1u << (8 * cells[x - kCells].size)) - 1u : ~0u;
            if ((now[x] & mask) != (s.c & mask)) return 0;
        } else if (s.loc != static_cast<int>(x)) {
            const auto y = static_cast<unsigned>(s.loc);
            if (now[x] != now[y] - step[y] + s.c) return 0;
        }
    }
    // The models' accesses: for how long each stays idempotent.
    std::uint64_t bound = *limits.stop_cycle;  // no iteration's access at or past this cycle
    for (unsigned n = 0; n < plan->access_count; ++n) {
        const LoopPlan::Access& a = plan->accesses[n];
        if (!a.model) continue;
        std::uint32_t value = a.read;
        if (a.store) {
            value = a.value.is_const() ? a.value.c : now[static_cast<unsigned>(a.value.loc)] + a.value.c;
            if (a.size != 4) value &= (1u << (8 * a.size)) - 1u;
        }
        const std::uint64_t until = bus.quiet_until(*a.model, a.address, a.size, a.store, value);
        if (until == 0) return 0;
        bound = std::min(bound, until);
    }

    // How many iterations can pass: the slice's end and the models' quiet times first.
    if (bound <= counters.cycles) return 0;
    std::uint64_t limit = std::min<std::uint64_t>((bound - counters.cycles) / cycles, std::uint64_t{1} << 40);
    const auto value_at = [&](Sym s, std::uint64_t m) -> std::uint32_t {
        if (s.is_const()) return s.c;
        const auto loc = static_cast<unsigned>(s.loc);
        return now[loc] + static_cast<std::uint32_t>(m) * step[loc] + s.c;
    };
    const auto step_of = [&](Sym s) { return s.is_const() ? 0u : step[static_cast<unsigned>(s.loc)]; };
    const auto flags_at = [&](const Flags& f, std::uint64_t m) -> std::uint32_t {
        if (f.kind == Flags::Const) return f.apsr & kFlags;
        const std::uint32_t a = value_at(f.a, m), b = value_at(f.b, m);
        return f.kind == Flags::Add ? add_flags(a, b) : sub_flags(a, b);
    };
    const auto goes = [&](const Decision& d, std::uint64_t m) {
        const bool holds = d.zero ? ((value_at(d.value, m) == 0) == (d.cond == 0))
                                  : condition_holds(d.cond, flags_at(d.flags, m));
        return holds == d.taken;
    };
    // Within the no-wrap range of a decision's values each flag changes at most once (Z: true
    // at one point at most), so the first iteration that goes the other way is among the
    // points where a flag changes.
    std::uint64_t first_other = limit;
    for (unsigned n = 0; n < decision_count; ++n) {
        const Decision& d = decisions[n];
        if (!goes(d, 0)) return 0;
        Sym moving;
        std::uint32_t other = 0;
        bool add = false;
        if (d.zero) {
            moving = d.value;
        } else if (d.flags.kind == Flags::Const) {
            continue;
        } else {
            const bool a_moves = step_of(d.flags.a) != 0, b_moves = step_of(d.flags.b) != 0;
            if (a_moves && b_moves) return 0;
            if (!a_moves && !b_moves) continue;
            moving = a_moves ? d.flags.a : d.flags.b;
            other = value_at(a_moves ? d.flags.b : d.flags.a, 0);
            add = d.flags.kind == Flags::Add;
        }
        const std::uint32_t x0 = value_at(moving, 0);
        const std::int64_t s = signed_step(step_of(moving));
        if (s == 0) continue;
        std::uint64_t range = no_wrap(x0, s);
        if (!d.zero) {
            // The result of the operation too.
            const bool moving_first = step_of(d.flags.a) != 0;
            const std::uint32_t r0 = add ? x0 + other : (moving_first ? x0 - other : other - x0);
            const std::int64_t rs = add || moving_first ? s : -s;
            range = std::min(range, no_wrap(r0, rs));
        }
        const std::uint64_t span = std::min(first_other, range == std::numeric_limits<std::uint64_t>::max()
                                                             ? first_other
                                                             : range + 1);
        first_other = span;
        // Candidates: where the value meets the other operand (Z, CBZ), and the first change
        // of each of N, C, V (monotone in the range), found by halving.
        std::array<std::uint64_t, 8> points{};
        unsigned count = 0;
        const std::uint32_t target = d.zero ? 0u : (add ? 0u - other : other);
        const std::uint32_t distance = target - x0;
        const std::uint32_t magnitude = s > 0 ? static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(-s);
        const std::uint32_t towards = s > 0 ? distance : 0u - distance;
        if (towards % magnitude == 0) {
            const std::uint64_t m = towards / magnitude;
            if (m < span) points[count++] = m;
            if (m + 1 < span) points[count++] = m + 1;
        }
        if (!d.zero) {
            for (const std::uint32_t bit : {kN, kC, kV}) {
                const bool at0 = (flags_at(d.flags, 0) & bit) != 0;
                if (((flags_at(d.flags, span - 1) & bit) != 0) == at0) continue;
                std::uint64_t lo = 0, hi = span - 1;  // bit at lo as at 0, at hi not
                while (hi - lo > 1) {
                    const std::uint64_t mid = lo + (hi - lo) / 2;
                    if (((flags_at(d.flags, mid) & bit) != 0) == at0) lo = mid;
                    else hi = mid;
                }
                points[count++] = hi;
            }
        }
        // The earliest of the points where it goes the other way (flags are constant between them).
        for (unsigned p = 0; p < count; ++p) {
            if (points[p] < first_other && !goes(d, points[p])) first_other = points[p];
        }
    }
    const std::uint64_t n = first_other;
    if (n == 0) return 0;

    // The iterations applied: registers, RAM, flags, counters, edges.
    std::uint32_t final_apsr = apsr & kFlags;
    {
        // The flags the last iteration leaves: those of its last flag-setting instruction.
        const Flags& f = flags;
        if (f.kind == Flags::Const) final_apsr = (final_apsr & ~f.known) | (f.apsr & f.known);
        else if (f.kind != Flags::Start) final_apsr = flags_at(f, n - 1);
    }
    for (unsigned i = 0; i < 15; ++i) r[i] = now[i] + static_cast<std::uint32_t>(n) * step[i];
    for (unsigned k = 0; k < cell_count; ++k) {
        if (!cells[k].written) continue;
        const std::uint32_t v = now[kCells + k] + static_cast<std::uint32_t>(n) * step[kCells + k];
        std::memcpy(cells[k].host, &v, cells[k].size);
    }
    apsr = (apsr & ~kFlags) | final_apsr;
    counters.cycles += n * cycles;
    counters.instructions += n * instructions;
    if (EdgeCounters* edges = limits.edges) {
        std::uint32_t previous = edges->previous;
        for (unsigned j = 0; j < path.length; ++j) {
            const std::uint32_t here = (path.pcs[j] >> 1) * 2654435761u;
            std::uint8_t& counter = edges->counters[(here ^ previous) & edges->mask];
            counter = static_cast<std::uint8_t>(counter + n);
            previous = here >> 1;
        }
    }
    if (passes_) passes_->summarised(path.pcs.data(), path.length, n);
    LoopCount& count = loop_counts_[path.head];
    count.head = path.head;
    ++count.summaries;
    count.iterations += n;
    return n;
}

std::vector<LoopCount> FastRunner::loop_counts() const {
    std::vector<LoopCount> out;
    for (const auto& [head, count] : loop_counts_) out.push_back(count);
    if (passes_) {
        for (const LoopCount& count : passes_->counts()) out.push_back(count);
    }
    std::sort(out.begin(), out.end(), [](const LoopCount& a, const LoopCount& b) {
        return a.head != b.head ? a.head < b.head : a.passes < b.passes;
    });
    return out;
}

void FastRunner::clear_loop_counts() {
    loop_counts_.clear();
    if (passes_) passes_->clear_counts();
}

// ---- passes of outer loops ----

FastBus& PassRecorder::attach(FastBus& bus, Counters& counters, const FastLimits& limits, std::uint8_t* ram,
                              std::uint32_t ram_size) {
    bus_ = &bus;
    counters_ = &counters;
    limits_ = &limits;
    ram_ = ram;
    ram_size_ = ram_size;
    recording_ = false;  // a pass is followed within one run of the runner
    return *this;
}

void PassRecorder::consider(std::uint32_t head) {
    if (std::find(heads_.begin(), heads_.end(), head) == heads_.end() && heads_.size() < 64) {
        heads_.push_back(head);
        head_bits_ |= std::uint64_t{1} << ((head >> 1) & 63u);
    }
}

void PassRecorder::forget() {
    heads_.clear();
    head_bits_ = 0;
    images_.clear();
    recording_ = false;
}

void PassRecorder::count_edge(std::uint32_t pc) {
    const EdgeCounters& e = *limits_->edges;
    const std::uint32_t here = (pc >> 1) * 2654435761u;
    edges_.emplace_back((here ^ e.previous) & e.mask, 1);
}

void PassRecorder::start(std::uint32_t pc, const Registers& r, std::uint32_t apsr, std::uint64_t blocks) {
    recording_ = true;
    ok_ = true;
    head_ = pc;
    start_cycles_ = counters_->cycles;
    start_instructions_ = counters_->instructions;
    start_blocks_ = blocks;
    std::copy(r.begin(), r.begin() + 15, start_regs_.begin());
    start_apsr_ = apsr & kFlags;
    ram_at_start_.assign(ram_, ram_ + ram_size_);
    for (Image& image : images_) {
        if (!image.model->state_image(image.bytes)) image.bytes.clear();
    }
    changed_.clear();
    changes_.clear();
    edges_.clear();
    until_ = std::numeric_limits<std::uint64_t>::max();
    pass_blocks_ = 1;
    sequence_.assign(1, pc);
    if (limits_->edges) {
        start_previous_ = limits_->edges->previous;
        count_edge(pc);
    }
}

std::uint64_t PassRecorder::enter(std::uint32_t pc, Registers& r, std::uint32_t& apsr, std::uint64_t& blocks) {
    if (recording_) {
        if (pc != head_) {
            if (++pass_blocks_ > kMaxBlocks) {
                recording_ = false;
            } else {
                sequence_.push_back(pc);
                if (limits_->edges) count_edge(pc);
            }
            return 0;
        }
        if (counters_->cycles == start_cycles_) return 0;  // the head entered again after passes applied
        const std::uint64_t n = finish(r, apsr, blocks);
        if (n != 0) {
            failures_ = 0;
            const auto count = std::find_if(counts_.begin(), counts_.end(),
                                            [&](const LoopCount& c) { return c.head == head_; });
            LoopCount& c = count != counts_.end() ? *count : counts_.emplace_back(LoopCount{head_, true, 0, 0});
            ++c.summaries;
            c.iterations += n;
            start(pc, r, apsr, blocks);
            return n;
        }
        failures_ = std::min(failures_ + 1, 8u);
        skip_ = failures_ - 1;  // a head whose passes keep differing is tried less often
        recording_ = false;
    }
    if (((head_bits_ >> ((pc >> 1) & 63u)) & 1u) == 0 || std::find(heads_.begin(), heads_.end(), pc) == heads_.end()) {
        return 0;
    }
    if (skip_ != 0) {
        --skip_;
        return 0;
    }
    start(pc, r, apsr, blocks);
    return 0;
}

std::uint64_t PassRecorder::finish(Registers& r, std::uint32_t& apsr, std::uint64_t& blocks) {
    const FastLimits& limits = *limits_;
    Counters& counters = *counters_;
    // The models this pass changed are those to keep at the next pass's start.
    bool images_known = true;
    for (Peripheral* model : changed_) {
        const auto image = std::find_if(images_.begin(), images_.end(), [&](const Image& i) { return i.model == model; });
        if (image == images_.end()) {
            images_.push_back({model, {}});
            images_known = false;
        } else if (image->bytes.empty() || !model->state_image(scratch_) || scratch_ != image->bytes) {
            images_known = false;
        }
    }
    // A pass that came round within the run held no breakpoint, no watched access and no
    // run_until target (the runner stops there), and neither will the passes that repeat it.
    if (!ok_ || !images_known || *limits.attention || limits.points) return 0;
    if ((apsr & kFlags) != start_apsr_) return 0;
    // The registers as they were, or all but one moved on by a constant.
    unsigned moved = 15;
    for (unsigned i = 0; i < 15; ++i) {
        if (r[i] == start_regs_[i]) continue;
        if (moved != 15 || i >= 13) return 0;
        moved = i;
    }
    if (limits.edges && limits.edges->previous != start_previous_) return 0;
    if (std::memcmp(ram_at_start_.data(), ram_, ram_size_) != 0) return 0;

    const std::uint64_t now = counters.cycles;
    const std::uint64_t period = now - start_cycles_;
    const std::uint64_t bound = std::min(*limits.stop_cycle, until_);
    if (bound <= now) return 0;
    std::uint64_t n = std::min<std::uint64_t>((bound - now) / period, std::uint64_t{1} << 32);
    if (n == 0) return 0;
    std::uint32_t final_apsr = apsr;
    if (moved != 15) {
        n = counted_passes(moved, start_regs_[moved], r[moved] - start_regs_[moved], n, final_apsr);
        if (n == 0) return 0;
    }

    // The passes applied: the changing writes again at their cycles, then the counters.
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t base = now + k * period;
        for (const Change& c : changes_) {
            counters.cycles = base + c.offset;
            bus_->write(*c.model, c.address, c.size, c.value, c.pc);
        }
    }
    counters.cycles = now + n * period;
    counters.instructions += n * (counters.instructions - start_instructions_);
    blocks += n * (blocks - start_blocks_);
    if (moved != 15) {
        r[moved] += static_cast<std::uint32_t>(n) * (r[moved] - start_regs_[moved]);
        apsr = (apsr & ~kFlags) | (final_apsr & kFlags);
    }
    if (EdgeCounters* edges = limits.edges) {
        for (const auto& [counter, increments] : edges_) {
            edges->counters[counter] = static_cast<std::uint8_t>(edges->counters[counter] + n * increments);
        }
    }
    return n;
}

namespace {

// The registers an instruction of the runner names (read or written), and those it writes.
std::uint32_t named(const FastInsn& i) {
    const std::uint32_t d = 1u << i.d, n = 1u << i.n, m = 1u << i.m;
    switch (i.op) {
    case FastOp::MovImm:
    case FastOp::MovWide:
    case FastOp::LoadLiteral: return d;
    case FastOp::MovReg:
    case FastOp::ShiftLeft:
    case FastOp::ShiftRight:
    case FastOp::ShiftArith:
    case FastOp::Extend: return d | m;
    case FastOp::AddImm:
    case FastOp::SubImm:
    case FastOp::Negate:
    case FastOp::Load:
    case FastOp::Store: return d | n;
    case FastOp::AddReg:
    case FastOp::SubReg:
    case FastOp::Logic: return d | n | m;
    case FastOp::CmpImm:
    case FastOp::BranchZero: return n;
    case FastOp::CmpReg:
    case FastOp::CmnReg: return n | m;
    case FastOp::AdjustSp: return 1u << 13;
    case FastOp::Push:
    case FastOp::Pop: return i.list | 1u << 13;
    case FastOp::BranchLink: return 1u << 14;
    case FastOp::BranchCond:
    case FastOp::Branch: return 0;
    }
    return ~0u;
}

std::uint32_t written(const FastInsn& i) {
    switch (i.op) {
    case FastOp::CmpImm:
    case FastOp::CmpReg:
    case FastOp::CmnReg:
    case FastOp::Store:
    case FastOp::BranchCond:
    case FastOp::BranchZero:
    case FastOp::Branch: return 0;
    case FastOp::Logic: return i.cond == 6 ? 0u : 1u << i.d;
    case FastOp::AdjustSp:
    case FastOp::Push: return 1u << 13;
    case FastOp::Pop: return i.list | 1u << 13;
    case FastOp::BranchLink: return 1u << 14;
    default: return 1u << i.d;
    }
}

// Whether the instruction sets all of N Z C V (none of the flags before it survives).
bool sets_all_flags(const FastInsn& i) {
    switch (i.op) {
    case FastOp::AddImm:
    case FastOp::SubImm:
    case FastOp::AddReg:
    case FastOp::SubReg:
    case FastOp::CmpImm:
    case FastOp::CmpReg:
    case FastOp::CmnReg:
    case FastOp::Negate: return true;
    default: return false;
    }
}

// Whether it sets some flags and keeps others.
bool sets_some_flags(const FastInsn& i) {
    switch (i.op) {
    case FastOp::MovImm:
    case FastOp::ShiftLeft:
    case FastOp::ShiftRight:
    case FastOp::ShiftArith:
    case FastOp::Logic: return true;
    default: return false;
    }
}

}  // namespace

std::uint64_t PassRecorder::counted_passes(unsigned reg, std::uint32_t start, std::uint32_t step, std::uint64_t most,
                                           std::uint32_t& apsr) {
    if (!runner_) return 0;
    // The pass's instructions in the order they ran, with the way each conditional branch went.
    struct Step {
        const FastInsn* insn;
        bool taken;
    };
    std::vector<Step> steps;
    std::uint32_t writes = 0;
    for (std::size_t b = 0; b < sequence_.size(); ++b) {
        std::uint32_t count = 0;
        const FastInsn* insns = runner_->block_at(sequence_[b], count);
        if (!insns) return 0;
        const std::uint32_t next = b + 1 < sequence_.size() ? sequence_[b + 1] : head_;
        for (std::uint32_t k = 0; k < count; ++k) {
            steps.push_back({&insns[k], insns[k].op == FastOp::BranchCond && next == insns[k].imm});
            writes |= written(insns[k]);
        }
    }
    // The counter only stepped by constants and compared; what it is compared with never written.
    const std::uint32_t bit = 1u << reg;
    for (const Step& s : steps) {
        const FastInsn& i = *s.insn;
        if ((named(i) & bit) == 0) continue;
        const bool steps_itself = (i.op == FastOp::AddImm || i.op == FastOp::SubImm) && i.d == reg && i.n == reg;
        const bool compared = (i.op == FastOp::CmpImm && i.n == reg) ||
                              (i.op == FastOp::CmpReg && (i.n == reg) != (i.m == reg) &&
                               ((1u << (i.n == reg ? i.m : i.n)) & (writes | 0x8000u)) == 0);
        if (!steps_itself && !compared) return 0;
    }
    // Each pass, from the counter's value at its start: the flags of the counter's instructions
    // read only by conditional branches (which must go as they went), the counter at the end,
    // and whether the flags at the end are the counter's (and which).
    const auto& regs = start_regs_;  // what the counter is compared with: never written in the pass
    // (`live`: the flags are the counter's; `mixed`: some of them still are, the others set
    // since by an instruction that sets only some. Mixed flags must not be read.)
    const auto run_pass = [&](std::uint32_t v, bool& live, std::uint32_t& flags, std::uint32_t& out) {
        bool mixed = false;
        for (const Step& s : steps) {
            const FastInsn& i = *s.insn;
            if ((named(i) & bit) != 0) {
                switch (i.op) {
                case FastOp::AddImm: flags = add_flags(v, i.imm); v += i.imm; break;
                case FastOp::SubImm: flags = sub_flags(v, i.imm); v -= i.imm; break;
                case FastOp::CmpImm: flags = sub_flags(v, i.imm); break;
                default: flags = i.n == reg ? sub_flags(v, regs[i.m]) : sub_flags(regs[i.n], v); break;
                }
                live = true;
                mixed = false;
            } else if (live && sets_all_flags(i)) {
                live = mixed = false;
            } else if (live && sets_some_flags(i)) {
                mixed = true;
            } else if (live && i.op == FastOp::BranchCond && i.imm != i.pc + 2 &&
                       (mixed || condition_holds(i.cond, flags) != s.taken)) {
                return false;
            }
        }
        out = v;
        return !mixed;
    };
    // The pass seen, as a check of the whole account: its counter's flags as they came into it
    // are those it leaves, so it must go as it went and end where it ended.
    bool live = false;
    std::uint32_t flags = start_apsr_ & kFlags, v = 0;
    {
        bool probe_live = false;
        std::uint32_t probe = 0, out = 0;
        if (!run_pass(start, probe_live, probe, out)) return 0;
        live = probe_live;  // whether the flags a pass leaves are its counter's
    }
    if (!run_pass(start, live, flags, v) || v != start + step) return 0;
    std::uint64_t n = 0;
    // (A bounded amount of work at once: the passes after it are worked out at the next.)
    const std::uint64_t limit = std::min<std::uint64_t>(most, std::max<std::uint64_t>(1, kMaxCountedWork / steps.size()));
    while (n < limit) {
        bool l = live;
        std::uint32_t f = flags, out = 0;
        if (!run_pass(v, l, f, out)) break;
        live = l;
        flags = f;
        v = out;
        ++n;
    }
    if (n != 0 && live) apsr = (apsr & ~kFlags) | (flags & kFlags);
    return n;
}

void PassRecorder::summarised(const std::uint32_t* pcs, unsigned length, std::uint64_t n) {
    if (!recording_) return;
    pass_blocks_ += n * length;
    if (const EdgeCounters* e = limits_->edges) {
        // The counters of the summarised iterations, as summarise() added them.
        std::uint32_t previous = e->previous;
        for (unsigned j = 0; j < length; ++j) {
            const std::uint32_t here = (pcs[j] >> 1) * 2654435761u;
            edges_.emplace_back((here ^ previous) & e->mask, n);
            previous = here >> 1;
        }
    }
}

bool PassRecorder::read(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t& value,
                        std::uint32_t pc) {
    if (recording_ && ok_) {
        // Asked before the read, from what a read would give: a read with a side effect is not
        // idempotent.
        std::uint32_t seen = 0;
        std::uint64_t until = 0;
        if (model.peek(address - model.base(), size, seen)) until = bus_->quiet_until(model, address, size, false, seen);
        if (until == 0) fail();
        else until_ = std::min(until_, until);
        const bool ok = bus_->read(model, address, size, value, pc);
        if (value != seen) fail();
        return ok;
    }
    return bus_->read(model, address, size, value, pc);
}

bool PassRecorder::write(Peripheral& model, std::uint32_t address, unsigned size, std::uint32_t value,
                         std::uint32_t pc) {
    if (recording_ && ok_) {
        const std::uint64_t until = bus_->quiet_until(model, address, size, true, value);
        if (until != 0) {
            until_ = std::min(until_, until);
        } else if (changes_.size() == kMaxChanges) {
            fail();
        } else {
            changes_.push_back({&model, address, size, value, pc, counters_->cycles - start_cycles_});
            if (std::find(changed_.begin(), changed_.end(), &model) == changed_.end()) changed_.push_back(&model);
        }
    }
    return bus_->write(model, address, size, value, pc);
}

void PassRecorder::refused(Peripheral& model, std::uint32_t address, unsigned size, bool write, std::uint32_t value,
                           std::uint32_t pc, const Registers& registers) {
    fail();
    bus_->refused(model, address, size, write, value, pc, registers);
}

std::uint64_t PassRecorder::quiet_until(Peripheral& model, std::uint32_t address, unsigned size, bool write,
                                        std::uint32_t value) {
    const std::uint64_t until = bus_->quiet_until(model, address, size, write, value);
    // What a loop of the pass was summarised on holds in the passes that follow only as long.
    if (recording_ && until != 0) until_ = std::min(until_, until);
    return until;
}

}  // namespace sim
