// The machine's part of a snapshot: saved and restored between runs, never during one.
#include "sim/core/machine.h"

#include <cstring>

#include "sim/core/engine.h"
#include "sim/core/state_io.h"
#include "sim/core/time.h"

namespace sim {

using namespace engine;

namespace {

// The order is that of State::special: save() and restore() index both by k, and check_state()
// takes special[0] as CONTROL, [1] as PRIMASK, [2] as BASEPRI and [3] as FAULTMASK.
constexpr int kSpecialIds[4] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};

// Gives 0 for a stopped clock and for a period that is not a whole number of picoseconds. 100 MHz
// gives 10000; 96 MHz would be 10416.67, so it gives 0 and time() divides instead.
std::uint64_t whole_ps_per_cycle(std::uint64_t hz) {
    return hz != 0 && kPicosecondsPerSecond % hz == 0 ? kPicosecondsPerSecond / hz : 0;
}

std::string hash_text(std::uint64_t h) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(h));
    return b;
}

}  // namespace

// A faulted machine is refused because the state carries no fault and restore() clears fault_: it
// would come back as if it could run on.
Machine::State Machine::save() const {
    if (!loaded_) throw std::logic_error("Machine::save: no image loaded");
    if (fault_) throw std::logic_error("Machine::save: the machine has faulted: " + fault_->message);
    State s;
    s.image_hash = image_hash_;
    s.registers = registers();
    for (unsigned k = 0; k < 4; ++k) uc_reg_read(uc_, kSpecialIds[k], &s.special[k]);
    s.ram = ram_mem_;
    s.core = state_;
    s.nvic = nvic_.save();
    s.scb = scb_.save();
    s.scheduler = scheduler_.save();
    return s;
}

// Adds the cycles run since cycles_base, at the present clock, to time_base; a stopped clock
// leaves time_base alone. A count below the base is taken as no cycles rather than wrapping, so
// check_state() has to test for that itself.
Time Machine::State::time() const {
    const std::uint64_t cycles = core.counters.cycles, base = core.cycles_base, hz = core.cclk_hz;
    const Wide d = cycles >= base ? cycles - base : 0;
    Wide t = core.time_base;
    if (hz != 0) {
        const std::uint64_t ps = whole_ps_per_cycle(hz);
        // Multiplying before dividing rounds once over the whole span: 3 cycles at 96 MHz are
        // 31250 ps, where three rounded periods would give 31248. The product outgrows 64 bits
        // after some 18 million cycles, hence Wide.
        t += ps != 0 ? d * ps : d * kPicosecondsPerSecond / hz;
    }
    return t >= kNever ? kNever : static_cast<Time>(t);
}

// Changes nothing and throws at the first mismatch. The image hash comes first, since the later
// limits, such as those of the stack, belong to the loaded image.
void Machine::check_state(const State& s) const {
    if (!loaded_) throw std::logic_error("Machine::check_state: no image loaded");
    if (s.image_hash != image_hash_) {
        throw SnapshotError("the state belongs to the image with hash " + hash_text(s.image_hash) +
                            ", the machine runs " + image_.path + " with hash " + hash_text(image_hash_));
    }
    const auto in_memory = [](std::uint32_t a) {
        return a < kFlashSize || (a >= kRamBase && a - kRamBase < kRamSize);
    };
    require(s.ram.size() == kRamSize, "the machine's RAM is not 8 KB");
    const std::uint32_t pc = s.registers[15], sp = s.registers[13];
    // Bit 0 of a PC value can carry the Thumb state, so it is masked off before the address is
    // tested.
    require(in_memory(pc & ~1u), "the PC " + hash_text(pc) + " is outside the image's memory");
    // stack_high_ itself is allowed: the stack grows down, and an empty one points just past its
    // top word.
    require(sp >= stack_low_ && sp <= stack_high_ && (sp & 3u) == 0,
            "the stack pointer " + hash_text(sp) + " is outside the stack");
    require(s.special[0] <= 3 && s.special[1] <= 1 && s.special[2] <= 0xFF && s.special[3] <= 1,
            "the machine's CONTROL, PRIMASK, BASEPRI or FAULTMASK cannot be right");
    const CoreState& c = s.core;
    // The clock: stopped, or between the slowest the chip gives (its 32.768 kHz oscillator
    // divided by 256) and at most its PLL output.
    require(c.cclk_hz == 0 || (c.cclk_hz >= 32'768 / 256 && c.cclk_hz <= 1'000'000'000),
            "the machine's clock cannot be right");
    require(c.counters.cycles >= c.cycles_base && s.time() != kNever, "the machine's time cannot be right");
    require(c.active.size() < kExceptions, "more exceptions active than there are");
    std::uint64_t active_irqs = 0;
    for (const Active& a : c.active) {
        require(a.number >= 2 && a.number < kExceptions, "an active exception that does not exist");
        // The two values return to Handler mode and to Thread mode on the main stack; a return to
        // the process stack is not accepted.
        require(a.exc_return == 0xFFFFFFF1u || a.exc_return == 0xFFFFFFF9u, "an exception return that cannot be right");
        require(a.entry_cycles <= c.counters.cycles, "an exception entered after the machine's time");
        // Rebuilds the NVIC's active set from the exception list: exception 21 is interrupt 5 and
        // sets bit 5.
        if (a.number >= Nvic::kFirstExternal) active_irqs |= std::uint64_t{1} << (a.number - Nvic::kFirstExternal);
    }
    // The low nine bits of xPSR name the running exception, which is the last entry because the
    // list runs from outermost to innermost. With 11 active and then 21 on top, they must read 21;
    // with an empty list, 0.
    require((s.registers[16] & 0x1FFu) == (c.active.empty() ? 0u : c.active.back().number),
            "the exception number in xPSR is not the active one");
    // SHCSR's active bits are the core's record of its active system exceptions.
    Scb active_system;
    for (const Active& a : c.active) {
        if (a.number < Nvic::kFirstExternal) active_system.active(a.number, true);
    }
    require((s.scb.shcsr & Scb::kShcsrActive) == active_system.shcsr(),
            "the system control block's active exceptions are not the machine's");
    // Equality catches both directions. An active bit with no entry in the list would hold back
    // interrupts of equal or lower urgency, with no handler return to clear it.
    require(s.nvic.active == active_irqs, "the NVIC's active interrupts are not the machine's");
    require(!c.unfinished_block || c.block_size != 0, "a block under way with no block");
    require(c.block_size == 0 || (in_memory(c.block_address) && c.block_size <= kFlashSize),
            "the last block is outside the image's memory");
    Nvic::check(s.nvic);
    Scb::check(s.scb);
    // Checked against the time in the state, not the time this machine has reached.
    scheduler_.check(s.scheduler, s.time());
}

bool Machine::clock_agrees() const { return clock_source_ == nullptr ? state_.cclk_hz == 0 : state_.cclk_hz == clock_source_->cclk_hz(); }

// The check comes before any change, so a refused state leaves the machine as it was.
void Machine::restore(const State& s) {
    check_state(s);
    scheduler_.restore(s.scheduler);
    renew_engine();
    // Copied in place, so the buffer keeps its address; check_state() has established that s.ram
    // holds kRamSize bytes.
    std::memcpy(ram_mem_.data(), s.ram.data(), kRamSize);
    if (ran_from_ram_) {
        // Code that ran from RAM was translated from bytes that may differ now.
        uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
        forget_blocks();
        ran_from_ram_ = false;
    }
    // CONTROL selects which stack pointer R13 stands for, so it is in place before set_registers()
    // writes R13.
    for (unsigned k = 0; k < 4; ++k) uc_reg_write(uc_, kSpecialIds[k], &s.special[k]);
    set_registers(s.registers, true);

    state_ = s.core;
    // Derived from the clock and not saved, so it must follow the assignment of state_.
    ps_per_cycle_ = whole_ps_per_cycle(state_.cclk_hz);
    nvic_.restore(s.nvic);
    scb_.restore(s.scb);

    attention_ = true;  // look at the interrupts before the next slice
    // What follows belongs to a run in progress and has no place in the state, so it goes back to
    // rest. An empty fault_ fits, because save() refuses a faulted machine.
    stop_requested_ = false;
    stepping_ = false;
    fast_entry_ = false;
    engine_block_at_.reset();
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();
    fault_.reset();
    imprecise_open_ = false;
    settle_imprecise();
    taken_fault_.reset();
    caught_ = false;
    sync_traps();
    step_before_.reset();
    access_last_.found = false;
    log_.clear();
}

}  // namespace sim
