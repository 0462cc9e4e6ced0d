// The run loop: a run is a sequence of slices, each up to the next wake-up a model asked for.
// Before a slice, due wake-ups run and interrupts are taken; the slice runs on the engine and
// the machine's own runner by turns; its stop is then classified (a fault, an exception
// return, the end of a call, run_until's target). The block hook keeps time block by block.
#include "sim/core/machine.h"

#include <algorithm>

#include "sim/core/engine.h"

namespace sim {

using namespace engine;

// --- a run -----------------------------------------------------------------------------------

RunResult Machine::run(Time end, Mode mode, std::uint32_t target) {
    if (!loaded_) throw std::runtime_error("Machine: no image loaded");
    until_target_.reset();
    if (mode == Mode::Until) {
        uc_ctl_remove_cache(uc_, target, target + 2);
        until_target_ = target;
    }
    stop_requested_ = false;
    bool first = true;
    RunResult result;
    for (;;) {
        if (const auto stop = stop_before_slice(mode, target, first, end)) {
            result = *stop;
            break;
        }
        if (fault_) continue;  // taking an interrupt faulted
        if (debugging()) [[unlikely]] {
            RunResult stop;
            const DebugTurn turn = debug_turn(mode, target, stop);
            if (turn == DebugTurn::Stop) {
                result = stop;
                break;
            }
            if (turn == DebugTurn::Stepped) {
                first = false;
                continue;
            }
        }
        const bool first_slice = first;
        first = false;
        if (state_.cclk_hz == 0 || state_.cpu_held) {
            // No clock, or the boot ROM holds the CPU: it stands still, time goes on.
            state_.time_base = std::min(scheduler_.next(), end);
            state_.cycles_base = state_.counters.cycles;
            continue;
        }
        Slice slice = start_slice(mode, target, first_slice, end);
        run_slice(slice);
        if (const auto stop = classify_stop(slice, mode, target)) {
            result = *stop;
            break;
        }
    }
    if (mode == Mode::Until) uc_ctl_remove_cache(uc_, target, target + 2);
    until_target_.reset();
    stop_requested_ = false;
    return result;
}

// What ends a run before the next slice: a fault, a stop asked for, the target reached, the
// time up. Runs the wake-ups that are due and takes the interrupts that may pre-empt.
std::optional<RunResult> Machine::stop_before_slice(Mode mode, std::uint32_t target, bool first, Time end) {
    if (fault_) return RunResult{StopReason::Fault, now(), reg(15)};
    if (stop_requested_) return RunResult{StopReason::Stopped, now(), reg(15)};
    scheduler_.advance_to(now());
    while (!fault_ && !in_it_block() && take_interrupt()) {
    }
    if (fault_) return std::nullopt;
    if (caught_) {
        caught_ = false;
        return RunResult{StopReason::Caught, now(), reg(15)};
    }
    const std::uint32_t pc = reg(15);
    if (!first && ((mode == Mode::Until && pc == target) || (mode == Mode::Call && pc == kCallReturn))) {
        return RunResult{StopReason::Reached, now(), pc};
    }
    if (now() >= end) return RunResult{StopReason::TimeLimit, now(), pc};
    return std::nullopt;
}

Machine::Slice Machine::start_slice(Mode mode, std::uint32_t target, bool first_slice, Time end) {
    Slice s;
    s.pc = reg(15);
    step_before_.reset();
    // Starting on the target itself: run one block first (the stop comes at the start of the
    // next), so that the run finds the next arrival.
    const bool leave_target = first_slice && mode == Mode::Until && s.pc == target;
    end_time_ = end;
    end_cycle_ = cycle_at(end);
    slice_cap_ = leave_target ? state_.counters.cycles + 1 : ~std::uint64_t{0};
    aim_slice_end();
    attention_ = stop_requested_;
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();

    s.stop_at = leave_target || mode != Mode::Until ? kCallReturn : target;
    // An interrupt that waits for the end of an IT block: run to the end of the block first
    // (the engine may have started a block in its middle, at a page boundary).
    stepping_ = in_it_block() && preempting_interrupt() >= 0;
    if (stepping_) {
        s.it_left = it_remaining();
        step_from_ = s.pc;
        s.stop_at = it_end(s.pc, s.it_left);
        uc_ctl_remove_cache(uc_, s.pc, s.stop_at);
    }
    return s;
}

void Machine::run_slice(Slice& s) {
    fast_entry_ = false;
    auto err = static_cast<uc_err>(start_engine(s.pc, s.stop_at, 0));
    s.stop_pc = reg(15);
    // The engine stopped before a block that the machine runs itself; it runs on in the engine
    // (in the same slice) where the machine leaves off, unless the slice is over.
    while (fast_entry_ && err == UC_ERR_OK) {
        fast_entry_ = false;
        const bool over = run_fast(s.stop_pc);
        s.stop_pc = reg(15);
        if (over) break;
        err = static_cast<uc_err>(start_engine(s.stop_pc, s.stop_at, 0));
        s.stop_pc = reg(15);
    }
    s.error = err;
    // The engine compiles the stop address into the code it translates: code translated at
    // the target during a slice that stopped elsewhere would not stop there later.
    if (until_target_ && s.stop_at != *until_target_) uc_ctl_remove_cache(uc_, *until_target_, *until_target_ + 2);
    if (stepping_) {
        uc_ctl_remove_cache(uc_, step_from_, s.stop_at);
        charge_steps(s.pc, s.stop_pc, s.it_left);
        stepping_ = false;
    } else if (debug_stop_ != DebugStop::None) [[unlikely]] {
        charge_until(s.stop_pc);
    } else {
        finish_block(s.stop_pc);
    }
}

// What the slice's stop means; nullopt: the run goes on with the next slice.
std::optional<RunResult> Machine::classify_stop(const Slice& s, Mode mode, std::uint32_t target) {
    if (debug_stop_ != DebugStop::None) [[unlikely]] return debug_stop(s);
    const std::uint32_t stop_pc = s.stop_pc;
    if (engine_fault_) {
        const EngineFault& e = *engine_fault_;
        const bool data = e.kind == FaultKind::UnmappedRead || e.kind == FaultKind::UnmappedWrite ||
                          e.kind == FaultKind::FlashWrite;
        const std::uint32_t at = data ? exact_pc(e.address, e.kind != FaultKind::UnmappedRead)
                                      : (e.kind == FaultKind::UnmappedFetch ? e.address : stop_pc);
        take_fault(e.kind, at, e.address, e.message);
        return std::nullopt;
    }
    if (fault_) return std::nullopt;
    if (exception_returned_) {
        exception_return(stop_pc);
        return std::nullopt;
    }
    if (call_returned_ || stop_pc == kCallReturn) {
        // The bus error of a buffered store is taken before the caller's next instruction.
        if (mode == Mode::Call && imprecise_open_) return std::nullopt;
        if (mode == Mode::Call) return RunResult{StopReason::Reached, now(), stop_pc};
        take_fault(FaultKind::UnmappedFetch, stop_pc, stop_pc, "unmapped fetch at " + hex(stop_pc));
        return std::nullopt;
    }
    if (s.error == UC_ERR_INSN_INVALID) {
        // The engine leaves Thumb state on a branch to an even address; the Cortex-M3
        // would take a usage fault (INVSTATE) there.
        if ((reg(16) & kXpsrT) == 0) {
            take_fault(FaultKind::InvalidState, stop_pc, stop_pc,
                       "invalid state: a branch to " + hex(stop_pc) + " without the Thumb bit");
        } else {
            take_fault(FaultKind::UndefinedInstruction, stop_pc, 0, "undefined instruction");
        }
        return std::nullopt;
    }
    if (s.error != UC_ERR_OK) {
        raise(FaultKind::Unsupported, stop_pc, 0,
              std::string("engine stopped: ") + uc_strerror(static_cast<uc_err>(s.error)));
        return std::nullopt;
    }
    if (mode == Mode::Until && stop_pc == target && !imprecise_open_) return RunResult{StopReason::Reached, now(), stop_pc};
    return std::nullopt;
}

// --- block boundaries ------------------------------------------------------------------------

int Machine::start_engine(std::uint32_t pc, std::uint32_t until, std::size_t count) {
    stopped_before_.reset();
    const uc_err err = uc_emu_start(uc_, pc | thumb_bit(), until, 0, count);
    // The engine may leave its PC behind when the block hook stops it before a block it
    // reached by a chained jump (at the branch that ended the block before, or where the run
    // began while a code hook is set): nothing of the block ran, so the PC is where it stopped.
    if (stopped_before_ && reg(15) != *stopped_before_) set_reg(15, *stopped_before_);
    return err;
}

void Machine::stop_before_block(std::uint32_t address) {
    stopped_before_ = address;
    uc_emu_stop(uc_);
}

void Machine::on_block(std::uint32_t address, std::uint32_t size) {
    // The engine has translated code in RAM, whether the block runs now or the hook stops
    // before it: reset() must forget the translation, and the runner's stores must not reach it.
    if (address >= kRamBase) [[unlikely]] ran_from_ram_ = true;
    if (state_.unfinished_block) {
        state_.counters.charge(*state_.unfinished_block, address);
        state_.unfinished_block.reset();
    }
    if (stepping_) [[unlikely]] {
        // Running to the end of an IT block; charged by the run loop. A new block means the
        // block's last instruction branched: stop there.
        if (address != step_from_) {
            stop_before_block(address);
            return;
        }
        state_.block_address = address;
        state_.block_size = size;
        access_from_ = address;
        access_last_.found = false;
        return;
    }
    if (state_.counters.cycles >= stop_cycle_ || attention_) [[unlikely]] {
        stop_before_block(address);
        return;
    }
    // The stack pointer as the block that ran last (state_.block_address) left it.
    std::uint32_t sp;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    if (sp < stack_low_ || sp > stack_high_) [[unlikely]] {
        check_stack(sp, state_.block_size != 0 ? state_.block_address : address);
        stop_before_block(address);
        return;
    }

    BlockInfo* info = blocks_.find(address, size);
    if (!info) [[unlikely]] info = &block_info(address, size);
    // A block the machine can run itself: stop the engine before it, and run on from there
    // (run_slice takes over). Not at run_until's target, nor where a hung handler is detected,
    // nor while CCR traps unaligned accesses or divisions by zero (the engine's code hook looks).
    if (info->fast >= 0 && info->entry && fast_on_ && traps_ == 0 && engine_block_at_ != address && !ran_from_ram_ &&
        (!until_target_ || *until_target_ - address >= size) && address - spin_low_ > spin_span_) {
        fast_entry_ = true;
        stop_before_block(address);
        return;
    }
    engine_block_at_.reset();
    state_.unfinished_block = info->cost;
    state_.block_address = address;
    state_.block_size = size;
    access_from_ = address;
    access_last_.found = false;
    if (edges_.counters) [[unlikely]] edges_.enter(address);

    if (address - spin_low_ <= spin_span_) [[unlikely]] {
        for (const auto& [at, name] : spin_handlers_) {
            if (at == address) {
                state_.unfinished_block.reset();
                raise(FaultKind::HungInHandler, address, 0, "hung in " + name);
                stop_before_block(address);
                return;
            }
        }
    }
}

BlockInfo& Machine::block_info(std::uint32_t address, std::uint32_t size) {
    // Code in RAM that the engine translates, found before or not: the runner's stores (which
    // the engine does not see) must not reach it until the engine forgets it.
    if (address >= kRamBase) ran_from_ram_ = true;
    BlockInfo* info = blocks_.known(address, size);
    if (!info) {
        std::vector<std::uint8_t> code(size);
        if (uc_mem_read(uc_, address, code.data(), size) != UC_ERR_OK) code.clear();
        BlockInfo fresh;
        fresh.size = size;
        fresh.cost = cycle_model_.block(code.data(), code.size(), address);
        // Only flash code is run by the machine itself: nothing can change it during a run.
        if (address < kFlashSize && !code.empty()) fresh.fast = runner_.add(code.data(), size, address, fresh.cost);
        info = &blocks_.add(address, fresh);
        // A block is looked up here once, before it first runs, whichever path runs it then.
        if (!blocks_dir_.empty()) [[unlikely]] seen_blocks_.emplace_back(address, size);
    }
    if (address < kFlashSize) runner_.place(address, info->fast);
    return *info;
}

void Machine::finish_block(std::uint32_t next_pc) {
    if (!state_.unfinished_block) return;
    state_.counters.charge(*state_.unfinished_block, next_pc);
    state_.unfinished_block.reset();
}

// The runner from `address`, where the engine stopped in on_block before the block. Returns
// true if the slice is over there (the engine would have stopped), false if the engine runs on
// from the PC the runner leaves.
bool Machine::run_fast(std::uint32_t address) {
    Registers r = registers();
    const std::uint32_t xpsr_in = r[16];
    const FastLimits limits{&stop_cycle_,
                            &attention_,
                            stack_low_,
                            stack_high_,
                            until_target_,
                            spin_low_,
                            spin_span_,
                            debugging() ? &points_ : nullptr,
                            edges_.counters ? &edges_ : nullptr,
                            summarise_on_ && !debugging() && !log_.enabled()};
    const FastEnd end = runner_.run(address, r, state_.counters, limits, *this);
    summaries_ += end.summaries;
    summarised_ += end.summarised;
    set_registers(r, r[16] != xpsr_in);
    if (end.stack_left) {
        state_.block_address = end.last_block;
        check_stack(r[13], end.last_block);
    }
    state_.unfinished_block = end.unfinished;
    if (end.blocks != 0) {
        state_.block_address = end.last_block;
        state_.block_size = end.last_size;
    }
    if (!end.slice_over) engine_block_at_ = end.pc;
    // Starting here did not pay (the engine stops and starts again for a few blocks): let the
    // engine run on through this block from now on.
    fast_run_ += end.blocks;
    BlockInfo* start = blocks_.placed(address);
    if (!start) return end.slice_over;
    ++start->entries;
    start->fast_run += end.blocks;
    if (start->entries >= 16 && start->fast_run < 8 * start->entries) start->entry = false;
    return end.slice_over;
}

// --- IT blocks -------------------------------------------------------------------------------

bool Machine::in_it_block() const { return (reg(16) & kXpsrIt) != 0; }

unsigned Machine::it_remaining() const {
    const std::uint32_t x = reg(16);
    const std::uint32_t it = ((x >> 25) & 3u) | ((x >> 8) & 0xFCu);
    const std::uint32_t mask = it & 0xFu;
    return mask == 0 ? 0 : 4u - static_cast<unsigned>(__builtin_ctz(mask));
}

std::uint32_t Machine::it_end(std::uint32_t from, unsigned count) const {
    std::array<std::uint8_t, 20> code{};
    if (uc_mem_read(uc_, from, code.data(), code.size()) != UC_ERR_OK) return from;
    return cycle_model_.first(code.data(), code.size(), from, count).fallthrough;
}

void Machine::charge_steps(std::uint32_t from, std::uint32_t to, unsigned count) {
    std::array<std::uint8_t, 20> code{};
    if (uc_mem_read(uc_, from, code.data(), code.size()) != UC_ERR_OK) return;
    for (unsigned n = 1; n <= count + 1; ++n) {
        const BlockCost c = cycle_model_.first(code.data(), code.size(), from, n);
        if (c.fallthrough == to) {
            state_.counters.charge(c, to);
            return;
        }
    }
    // It branched: the last instruction of the IT block wrote the PC.
    BlockCost c = cycle_model_.first(code.data(), code.size(), from, count);
    c.conditional_branch = true;
    state_.counters.charge(c, to);
}

// --- the ways to run -------------------------------------------------------------------------

RunResult Machine::run_for(Time duration) { return run(now() + duration, Mode::Run, 0); }

RunResult Machine::run_until(const std::string& name, Time limit) {
    return run_until_address(symbol(name).address, limit);
}

RunResult Machine::run_until_address(std::uint32_t address, Time limit) {
    return run(now() + limit, Mode::Until, address & ~1u);
}

std::uint32_t Machine::call(const std::string& function, std::initializer_list<std::uint32_t> args, Time limit) {
    const Symbol& s = symbol(function);
    if (args.size() > 4) throw std::invalid_argument("Machine::call: at most four arguments");
    if (fault_) throw std::runtime_error("call of " + function + ": the machine has faulted: " + fault_->describe());
    const Registers saved = registers();
    unsigned i = 0;
    for (const std::uint32_t a : args) set_reg(i++, a);
    set_reg(13, saved[13] & ~7u);
    set_reg(14, kCallReturn | 1u);
    set_reg(16, saved[16] & ~kXpsrIt);
    set_reg(15, s.address);
    const RunResult r = run(now() + limit, Mode::Call, 0);
    if (r.reason == StopReason::Fault) throw std::runtime_error("call of " + function + ": " + fault_->describe());
    const std::uint32_t result = reg(0);
    for (unsigned k = 0; k < 17; ++k) set_reg(k, saved[k]);
    if (r.reason != StopReason::Reached) {
        throw std::runtime_error("call of " + function + " did not return within " +
                                 std::to_string(to_microseconds(limit)) + " us");
    }
    return result;
}

}  // namespace sim
