// Breakpoints, watchpoints and single steps.
//
// The engine stops before an instruction when a code hook asks it to, except inside an IT
// block (it runs the rest of one in one go). So the code hooks (engine_hooks.cpp) stop the
// engine before a breakpoint's instruction, before one that would make a watched access (its
// access found from its encoding and the registers, data_access.h), and before an IT
// instruction near a breakpoint or anywhere while watching; the run loop then takes that IT
// block one instruction at a time, looking at each first. One instruction runs as a count of
// one on the engine with the points off: an IT instruction is run by the machine (it only sets
// ITSTATE), one inside an IT block as a block of its own whose state is put back after it.
// The machine's runner leaves every block that holds a point to the engine (fast_runner.h).
#include "sim/core/machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/core/engine.h"
#include "sim/core/it_state.h"

namespace sim {

using namespace engine;

namespace {

int system_register_id(SystemRegister r) {
    switch (r) {
        case SystemRegister::Msp: return UC_ARM_REG_MSP;
        case SystemRegister::Psp: return UC_ARM_REG_PSP;
        case SystemRegister::Primask: return UC_ARM_REG_PRIMASK;
        case SystemRegister::Basepri: return UC_ARM_REG_BASEPRI;
        case SystemRegister::Faultmask: return UC_ARM_REG_FAULTMASK;
        case SystemRegister::Control: return UC_ARM_REG_CONTROL;
    }
    return UC_ARM_REG_MSP;
}

}  // namespace

// --- registers -------------------------------------------------------------------------------

std::uint32_t Machine::system_register(SystemRegister r) const {
    // Only the main stack is simulated: the MSP is the SP.
    if (r == SystemRegister::Msp) return reg(13);
    std::uint32_t v = 0;
    uc_reg_read(uc_, system_register_id(r), &v);
    return v;
}

void Machine::set_system_register(SystemRegister r, std::uint32_t value) {
    if (r == SystemRegister::Msp) {
        set_reg(13, value);
        return;
    }
    uc_reg_write(uc_, system_register_id(r), &value);
}

// --- points ----------------------------------------------------------------------------------

void Machine::add_breakpoint(std::uint32_t address) {
    points_.add_breakpoint(address);
    update_debug_hooks();
}

bool Machine::remove_breakpoint(std::uint32_t address) {
    const bool was = points_.remove_breakpoint(address);
    update_debug_hooks();
    return was;
}

void Machine::add_watchpoint(const Watchpoint& w) {
    if (forms_.empty()) {
        forms_.resize(kFlashSize / 2);
        form_known_.assign(kFlashSize / 2, false);
    }
    points_.add_watchpoint(w);
    update_debug_hooks();
}

bool Machine::remove_watchpoint(const Watchpoint& w) {
    const bool was = points_.remove_watchpoint(w);
    update_debug_hooks();
    return was;
}

void Machine::clear_debug_points() {
    points_.clear();
    update_debug_hooks();
}

const DataAccessDecoder::Form& Machine::access_form(std::uint32_t pc) {
    static thread_local DataAccessDecoder::Form scratch;
    std::array<std::uint8_t, 4> code{};
    if (pc < kFlashSize && !forms_.empty()) {
        const std::size_t i = pc >> 1;
        if (!form_known_[i]) {
            const std::size_t n = std::min<std::size_t>(4, kFlashSize - pc);
            std::memcpy(code.data(), flash_mem_.data() + pc, n);
            forms_[i] = access_decoder_.decode(code.data(), n, pc);
            form_known_[i] = true;
        }
        return forms_[i];
    }
    // Code outside flash may change: decoded each time.
    if (uc_mem_read(uc_, pc, code.data(), 4) != UC_ERR_OK && uc_mem_read(uc_, pc, code.data(), 2) != UC_ERR_OK) {
        scratch = {};
        return scratch;
    }
    scratch = access_decoder_.decode(code.data(), code.size(), pc);
    return scratch;
}

std::optional<WatchHit> Machine::watch_hit_at(std::uint32_t pc, const Registers& r) {
    const DataAccessDecoder::Form& f = access_form(pc);
    if (f.kind == DataAccessDecoder::Form::Kind::None) return std::nullopt;
    std::array<std::uint32_t, 16> regs{};
    std::copy(r.begin(), r.begin() + 16, regs.begin());
    return points_.hit(DataAccessDecoder::access(f, regs, r[16]));
}

// --- the engine's code hook ------------------------------------------------------------------

void Machine::on_code(std::uint32_t address) {
    if (!points_armed_ || debug_stop_ != DebugStop::None) return;
    std::uint16_t first = 0;
    if (address < kFlashSize) std::memcpy(&first, flash_mem_.data() + address, 2);
    else uc_mem_read(uc_, address, &first, 2);
    if (is_it_instruction(first)) {
        if (!debugging()) {
            trapped(address, first);  // the traps alone pass the IT block by
            return;
        }
        debug_stop_ = DebugStop::ItBlock;
    } else if (points_.breakpoint_at(address)) {
        debug_stop_ = DebugStop::Breakpoint;
    } else if (traps_ != 0 && trapped(address, first)) {
        return;  // trapped() stopped the engine
    } else if (points_.watching()) {
        const DataAccessDecoder::Form& f = access_form(address);
        if (f.kind == DataAccessDecoder::Form::Kind::None) return;
        // Only the registers the address is made of (the engine's PC is not kept per
        // instruction; the form knows the instruction's own address). Outside an IT block.
        std::array<std::uint32_t, 16> regs{};
        if (f.base >= 0 && f.base < 15) uc_reg_read(uc_, kRegIds[f.base], &regs[static_cast<unsigned>(f.base)]);
        if (f.index >= 0 && f.index < 15) uc_reg_read(uc_, kRegIds[f.index], &regs[static_cast<unsigned>(f.index)]);
        const auto hit = points_.hit(DataAccessDecoder::access(f, regs, 0));
        if (!hit) return;
        watch_hit_ = hit;
        debug_stop_ = DebugStop::Watchpoint;
    } else {
        return;
    }
    uc_emu_stop(uc_);
}

// --- in the run loop -------------------------------------------------------------------------

// Before a slice while points are set: the instruction where the last run stopped for a point
// runs first (so that a run goes on from there), and an IT block runs one instruction at a
// time, each looked at first.
Machine::DebugTurn Machine::debug_turn(Mode mode, std::uint32_t target, RunResult& stop) {
    const std::uint32_t pc = reg(15);
    const bool leave = debug_stop_pc_ == pc;
    debug_stop_pc_.reset();
    std::uint16_t first = 0;
    const bool it = in_it_block() || (uc_mem_read(uc_, pc, &first, 2) == UC_ERR_OK && is_it_instruction(first));
    if (!leave && !it) return DebugTurn::Slice;
    if (!leave) {
        if (const auto s = point_stop(pc)) {
            stop = *s;
            return DebugTurn::Stop;
        }
    }
    if (const auto s = execute_one(mode, target)) {
        stop = *s;
        return DebugTurn::Stop;
    }
    return DebugTurn::Stepped;
}

// A breakpoint or watchpoint at the instruction at `pc`, with the registers as they are.
std::optional<RunResult> Machine::point_stop(std::uint32_t pc) {
    StopReason why;
    if (points_.breakpoint_at(pc)) {
        why = StopReason::Breakpoint;
    } else if (const auto hit = points_.watching() ? watch_hit_at(pc, registers()) : std::nullopt) {
        watch_hit_ = hit;
        why = StopReason::Watchpoint;
    } else {
        return std::nullopt;
    }
    debug_stop_pc_ = pc;
    return RunResult{why, now(), pc};
}

// The engine stopped for the code hook.
std::optional<RunResult> Machine::debug_stop(const Slice& s) {
    const DebugStop why = debug_stop_;
    debug_stop_ = DebugStop::None;
    if (why == DebugStop::ItBlock) return std::nullopt;  // the next turn takes it one by one
    debug_stop_pc_ = s.stop_pc;
    return RunResult{why == DebugStop::Breakpoint ? StopReason::Breakpoint : StopReason::Watchpoint, now(), s.stop_pc};
}

// The engine stopped before the instruction at `stop_pc` inside the open block: only the
// instructions before it ran.
void Machine::charge_until(std::uint32_t stop_pc) {
    if (!state_.unfinished_block) return;
    state_.unfinished_block.reset();
    if (stop_pc <= state_.block_address || stop_pc - state_.block_address > state_.block_size) return;
    std::vector<std::uint8_t> code(stop_pc - state_.block_address);
    if (uc_mem_read(uc_, state_.block_address, code.data(), code.size()) != UC_ERR_OK) return;
    const BlockCost c = cycle_model_.first(code.data(), code.size(), state_.block_address, 64);
    state_.counters.cycles += c.cycles;
    state_.counters.instructions += c.instructions;
}

// Runs the one instruction at the PC with the points off, and what its end means (a fault, an
// exception return, the end of a call or run_until's target), as after a slice.
std::optional<RunResult> Machine::execute_one(Mode mode, std::uint32_t target) {
    Slice s;
    s.pc = reg(15);
    s.stop_at = kCallReturn;
    const std::uint32_t xpsr = reg(16);
    const std::uint32_t it = itstate(xpsr);
    std::uint16_t first = 0;
    if (it == 0 && uc_mem_read(uc_, s.pc, &first, 2) == UC_ERR_OK && is_it_instruction(first)) {
        set_reg(16, with_itstate(xpsr, first & 0xFFu));
        set_reg(15, s.pc + 2);
        state_.counters.cycles += 1;
        state_.counters.instructions += 1;
        step_before_ = s.pc;
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> code{};
    if (uc_mem_read(uc_, s.pc, code.data(), 4) != UC_ERR_OK) uc_mem_read(uc_, s.pc, code.data(), 2);
    BlockCost cost = cycle_model_.first(code.data(), code.size(), s.pc, 1);
    // Straight on from the instruction before, within its page (where a run's block would
    // have held both), the instruction costs what it costs in that block: a load directly
    // after a single load or store pipelines with it.
    const std::optional<std::uint32_t> before = std::exchange(step_before_, std::nullopt);
    if (before && *before < s.pc && s.pc - *before <= 4 && (*before >> 10) == (s.pc >> 10)) {
        std::array<std::uint8_t, 8> two{};
        if (uc_mem_read(uc_, *before, two.data(), 8) == UC_ERR_OK ||
            uc_mem_read(uc_, *before, two.data(), 6) == UC_ERR_OK) {
            const BlockCost one = cycle_model_.first(two.data(), two.size(), *before, 1);
            const BlockCost both = cycle_model_.first(two.data(), two.size(), *before, 2);
            if (one.fallthrough == s.pc && both.instructions == 2) cost.cycles = both.cycles - one.cycles;
        }
    }
    if (it != 0 && !condition_holds(it >> 4, xpsr)) {
        // Skipped by its IT block: the engine would run on past it (it counts only the
        // instructions it executes), so the machine passes over it.
        set_reg(16, with_itstate(xpsr, it_advance(it)));
        set_reg(15, cost.fallthrough);
        state_.counters.charge(cost, cost.fallthrough);
        step_before_ = s.pc;
        return std::nullopt;
    }
    if (it != 0) set_reg(16, with_itstate(xpsr, it_single(it)));
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();
    points_armed_ = false;
    stepping_ = true;  // the block hook neither charges nor stops (charged here)
    step_from_ = s.pc;
    s.error = step_engine(s.pc);
    stepping_ = false;
    points_armed_ = true;
    s.stop_pc = reg(15);
    if (it != 0) set_reg(16, with_itstate(reg(16), it_advance(it)));
    state_.counters.charge(cost, s.stop_pc);
    const std::size_t taken_before = state_.active.size();
    auto stop = classify_stop(s, mode, target);
    // Went straight on: the next step may pipeline with this one.
    if (s.stop_pc == cost.fallthrough && !fault_ && state_.active.size() == taken_before && !exception_returned_) {
        step_before_ = s.pc;
    }
    return stop;
}

// One instruction on the engine: a code hook on every address stops it before the second.
// (The engine's own count of instructions is not used: the return from counting to a plain run
// flushes all the engine's translations, and a flush of this engine's version touches the whole
// of its 1 GB code buffer, which then stays resident.) The engine calls a code hook only from code translated
// while the hook is set: the block at the instruction is translated again for the step (a
// block the instruction branches to is stopped before by the block hook), and what was
// translated during the step is forgotten after it, so that the plain run is not slowed.
int Machine::step_engine(std::uint32_t pc) {
    static constexpr auto hook = [](uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Machine*>(user)->on_step_code(static_cast<std::uint32_t>(address));
    };
    void (*callback)(uc_engine*, std::uint64_t, std::uint32_t, void*) = hook;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(callback), this, 1, 0), "step hook");
    uc_ctl_remove_cache(uc_, pc, pc + 4);
    step_seen_ = 0;
    const int err = start_engine(pc, kCallReturn, 0);
    uc_hook_del(uc_, h);
    // Stopped before the next instruction (by this hook, or by the block hook before a block
    // chained to the instruction's): the PC is that instruction's.
    if (stopped_before_ && reg(15) != *stopped_before_) set_reg(15, *stopped_before_);
    uc_ctl_remove_cache(uc_, pc, pc + 4);
    const std::uint32_t next = reg(15);
    uc_ctl_remove_cache(uc_, next, next + 4);
    return err;
}

void Machine::on_step_code(std::uint32_t address) {
    if (step_seen_++ == 0) {
        if (traps_ != 0) {
            std::uint16_t first = 0;
            uc_mem_read(uc_, address, &first, 2);
            trapped(address, first);
        }
        return;
    }
    stopped_before_ = address;
    uc_emu_stop(uc_);
}

// --- a step ----------------------------------------------------------------------------------

RunResult Machine::step(bool enter_interrupt) {
    if (!loaded_) throw std::runtime_error("Machine: no image loaded");
    if (fault_) return {StopReason::Fault, now(), reg(15)};
    scheduler_.advance_to(now());
    if (enter_interrupt && !in_it_block() && take_interrupt()) {
        debug_stop_pc_.reset();
        const bool caught = std::exchange(caught_, false);
        return {fault_ ? StopReason::Fault : caught ? StopReason::Caught : StopReason::Step, now(), reg(15)};
    }
    const std::uint32_t pc = reg(15);
    if (points_.watching() && debug_stop_pc_ != pc) {
        if (const auto hit = watch_hit_at(pc, registers())) {
            watch_hit_ = hit;
            debug_stop_pc_ = pc;
            return {StopReason::Watchpoint, now(), pc};
        }
    }
    debug_stop_pc_.reset();
    end_time_ = kNever;
    end_cycle_ = cycle_at(end_time_);
    const auto stop = execute_one(Mode::Run, 0);
    settle_imprecise();  // pending from here: taken when a run starts
    scheduler_.advance_to(now());
    if (fault_) return {StopReason::Fault, now(), reg(15)};
    if (std::exchange(caught_, false)) return {StopReason::Caught, now(), reg(15)};
    (void)stop;  // a run's reasons (Reached) mean nothing to a step
    return {StopReason::Step, now(), reg(15)};
}

}  // namespace sim
