// The machine's part of a snapshot: saved and restored between runs, never during one.
#include "sim/core/machine.h"

#include <cstring>

#include "sim/core/engine.h"
#include "sim/core/state_io.h"

namespace sim {

using namespace engine;

namespace {

constexpr int kSpecialIds[4] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};

std::string hash_text(std::uint64_t h) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(h));
    return b;
}

}  // namespace

Machine::State Machine::save() const {
    if (!loaded_) throw std::logic_error("Machine::save: no image loaded");
    if (fault_) throw std::logic_error("Machine::save: the machine has faulted: " + fault_->message);
    State s;
    s.image_hash = image_hash_;
    s.registers = registers();
    for (unsigned k = 0; k < 4; ++k) uc_reg_read(uc_, kSpecialIds[k], &s.special[k]);
    s.ram = ram_mem_;
    s.time_base = time_base_;
    s.cycles_base = cycles_base_;
    s.cclk_hz = cclk_hz_;
    s.ps_per_cycle = ps_per_cycle_;
    s.cycles = counters_.cycles;
    s.instructions = counters_.instructions;
    s.active = active_;
    s.taken = taken_;
    s.exception_cycles = exception_cycles_;
    s.nvic = nvic_.save();
    s.scheduler = scheduler_.save();
    s.unfinished_block = unfinished_block_;
    s.block_address = block_address_;
    s.block_size = block_size_;
    s.paint = paint_;
    s.painted = painted_;
    s.fast_run = fast_run_;
    return s;
}

void Machine::restore(const State& s) {
    if (!loaded_) throw std::logic_error("Machine::restore: no image loaded");
    if (s.image_hash != image_hash_) {
        throw SnapshotError("the state belongs to the image with hash " + hash_text(s.image_hash) +
                            ", the machine runs " + image_.path + " with hash " + hash_text(image_hash_));
    }
    if (s.ram.size() != kRamSize || s.active.size() > kExceptions) {
        throw SnapshotError("the state's RAM or exceptions cannot be right");
    }
    scheduler_.restore(s.scheduler);  // first: it checks the models
    renew_engine();
    std::memcpy(ram_mem_.data(), s.ram.data(), kRamSize);
    if (ran_from_ram_) {
        // Code that ran from RAM was translated from bytes that may differ now.
        uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
        forget_blocks();
        ran_from_ram_ = false;
    }
    for (unsigned k = 0; k < 4; ++k) uc_reg_write(uc_, kSpecialIds[k], &s.special[k]);
    set_registers(s.registers, true);

    time_base_ = s.time_base;
    cycles_base_ = s.cycles_base;
    cclk_hz_ = s.cclk_hz;
    ps_per_cycle_ = s.ps_per_cycle;
    counters_.cycles = s.cycles;
    counters_.instructions = s.instructions;
    active_ = s.active;
    taken_ = s.taken;
    exception_cycles_ = s.exception_cycles;
    nvic_.restore(s.nvic);
    unfinished_block_ = s.unfinished_block;
    block_address_ = s.block_address;
    block_size_ = s.block_size;
    paint_ = s.paint;
    painted_ = s.painted;
    fast_run_ = s.fast_run;

    attention_ = true;  // look at the interrupts before the next slice
    stop_requested_ = false;
    stepping_ = false;
    fast_entry_ = false;
    engine_block_at_.reset();
    exception_returned_ = false;
    call_returned_ = false;
    engine_fault_.reset();
    fault_.reset();
    step_before_.reset();
    access_last_.found = false;
    log_.clear();
}

}  // namespace sim
