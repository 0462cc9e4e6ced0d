// Exception entry and return as the Cortex-M3 does them, done by the machine rather than the
// engine: the frame, EXC_RETURN, the vector, pre-emption and tail-chaining. Which interrupt may
// pre-empt is the NVIC's answer (nvic.h).
#include "sim/core/machine.h"

#include <algorithm>

#include "sim/core/engine.h"
#include "sim/core/exception_observer.h"

namespace sim {

using namespace engine;

// The priority an exception runs at: NMI -2, HardFault -1, the others as SHPR and the NVIC's
// IPR set them (0..248).
int Machine::exception_priority(unsigned number) const {
    if (number == 2) return -2;
    if (number == 3) return -1;
    if (number < Nvic::kFirstExternal) return static_cast<int>(scb_.priority(number));
    return static_cast<int>(nvic_.priority(number - Nvic::kFirstExternal));
}

// The priority the core executes at: that of the most urgent active exception, 256 in thread
// mode; 0 while PRIMASK is set, -1 while FAULTMASK is.
int Machine::execution_priority() const {
    int p = 256;
    for (const Active& a : state_.active) p = std::min(p, exception_priority(a.number));
    std::uint32_t mask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &mask);
    if (mask & 1u) p = std::min(p, 0);
    uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &mask);
    if (mask & 1u) p = std::min(p, -1);
    return p;
}

int Machine::preempting_interrupt() const {
    const int exec = execution_priority();
    int best = -1;
    int best_priority = exec;
    // A pending imprecise bus fault: BusFault's own handler, or HardFault's when it is not
    // enabled. At equal priorities the lower exception number goes first.
    if (scb_.shcsr() & Scb::kBusFaultPended) {
        const unsigned n = scb_.enabled(Scb::kBusFault) ? Scb::kBusFault : 3u;
        if (exception_priority(n) < best_priority) {
            best = static_cast<int>(n);
            best_priority = exception_priority(n);
        }
    }
    const int irq = nvic_.next_pending();
    if (irq >= 0 && static_cast<int>(nvic_.priority(static_cast<unsigned>(irq))) < best_priority) {
        best = static_cast<int>(Nvic::kFirstExternal) + irq;
    }
    return best;
}

bool Machine::take_interrupt() {
    settle_imprecise();
    sync_traps();
    const int number = preempting_interrupt();
    if (number < 0) return false;
    if (number < static_cast<int>(Nvic::kFirstExternal)) return take_pending_fault();
    enter(static_cast<unsigned>(number), false, 0);
    return true;
}

void Machine::enter(unsigned number, bool tail_chain, std::uint32_t exc_return) {
    step_before_.reset();
    const std::uint64_t start = state_.counters.cycles;
    std::uint32_t xpsr = reg(16);
    if (!tail_chain) {
        std::uint32_t control = 0;
        uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
        if (control & 2u) {
            raise(FaultKind::Unsupported, reg(15), 0, "thread mode on the process stack is not simulated");
            return;
        }
        const std::uint32_t sp = reg(13);
        const bool pad = (sp & 4u) != 0;
        const std::uint32_t frame = (sp - 32) & ~7u;
        check_stack(frame, reg(15));
        if (fault_) return;
        if (!in_ram(frame, 32)) {
            raise(FaultKind::UnmappedWrite, reg(15), frame, "exception frame at " + hex(frame) + " is not in RAM");
            return;
        }
        const std::array<std::uint32_t, 8> words{reg(0), reg(1), reg(2),  reg(3),
                                                 reg(12), reg(14), reg(15), (xpsr & ~kXpsrAlign) | (pad ? kXpsrAlign : 0)};
        uc_mem_write(uc_, frame, words.data(), sizeof words);
        set_reg(13, frame);
        exc_return = state_.active.empty() ? kExcReturnThread : kExcReturnHandler;
        state_.counters.cycles += CycleModel::kExceptionEntry;
    } else {
        state_.counters.cycles += CycleModel::kTailChain;
    }
    std::uint32_t vector = 0;
    uc_mem_read(uc_, kFlashBase + 4 * number, &vector, 4);
    if (number >= Nvic::kFirstExternal) nvic_.activate(number - Nvic::kFirstExternal);
    else scb_.active(number, true);
    state_.active.push_back({number, exc_return, start});
    ++state_.taken[number];
    set_reg(14, exc_return);
    set_reg(16, (xpsr & kXpsrFlags) | kXpsrT | number);
    set_reg(15, vector & ~1u);
    if ((vector & 1u) == 0) {
        raise(FaultKind::InvalidState, vector & ~1u, 4 * number,
              "vector " + std::to_string(number) + " (" + hex(vector) + ") has no Thumb bit");
        return;
    }
    for (ExceptionObserver* o : exception_observers_) o->entered(number, now());
}

void Machine::exception_return(std::uint32_t pc) {
    const std::uint32_t exc_return = pc | 1u;
    if (state_.active.empty()) {
        // In thread mode it is a branch into the never-execute region.
        take_fault(FaultKind::BadExceptionReturn, pc, pc, "exception return " + hex(exc_return) + " in thread mode");
        return;
    }
    const Active a = state_.active.back();
    if (exc_return != a.exc_return) {
        take_fault(FaultKind::BadExceptionReturn, returning_instruction(), exc_return,
                   "handler of exception " + std::to_string(a.number) + " returned with " + hex(exc_return) +
                       " instead of " + hex(a.exc_return));
        return;
    }
    state_.active.pop_back();
    if (a.number >= Nvic::kFirstExternal) nvic_.complete(a.number - Nvic::kFirstExternal);
    else scb_.active(a.number, false);

    // Tail-chain: a pending interrupt that may pre-empt what we would return to runs next,
    // on the frame that is already stacked.
    if (const int next = preempting_interrupt(); next >= static_cast<int>(Nvic::kFirstExternal)) {
        state_.exception_cycles[a.number] += state_.counters.cycles - a.entry_cycles;
        for (ExceptionObserver* o : exception_observers_) o->returned(a.number, now());
        enter(static_cast<unsigned>(next), true, a.exc_return);
        return;
    }

    state_.counters.cycles += CycleModel::kExceptionReturn;
    state_.exception_cycles[a.number] += state_.counters.cycles - a.entry_cycles;
    for (ExceptionObserver* o : exception_observers_) o->returned(a.number, now());
    const std::uint32_t sp = reg(13);
    if (!in_ram(sp, 32)) {
        raise(FaultKind::UnmappedRead, pc, sp, "exception frame at " + hex(sp) + " is not in RAM");
        return;
    }
    std::array<std::uint32_t, 8> w{};
    uc_mem_read(uc_, sp, w.data(), sizeof w);
    set_reg(0, w[0]);
    set_reg(1, w[1]);
    set_reg(2, w[2]);
    set_reg(3, w[3]);
    set_reg(12, w[4]);
    set_reg(14, w[5]);
    set_reg(13, sp + 32 + ((w[7] & kXpsrAlign) ? 4 : 0));
    set_reg(16, w[7] & ~kXpsrAlign);
    set_reg(15, w[6] & ~1u);
}

std::uint64_t Machine::exceptions_taken(unsigned number) const {
    return number < kExceptions ? state_.taken[number] : 0;
}

std::uint64_t Machine::exception_cycles(unsigned number) const {
    return number < kExceptions ? state_.exception_cycles[number] : 0;
}

}  // namespace sim
