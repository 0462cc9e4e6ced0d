// The nested vectored interrupt controller of the Cortex-M3, as the LPC17xx has it: 35
// external interrupts with 5 priority bits each, in the system control space from 0xE000E000
// to 0xE000EBFF (the system control block's registers above it are scb.h's).
//
// Peripheral interrupts are level lines. A line going high makes its interrupt pending; taking
// the interrupt clears pending and makes it active; at the return from its handler, a line that
// is still high makes it pending again. Pending is kept while the interrupt is disabled, and
// ISPR/ICPR set and clear it by program. The CPU (Machine) takes and returns from interrupts;
// this class keeps the registers and answers which one would be next and whether it may
// pre-empt what runs now.
//
// Registers (word access; IPR also by byte): ISER0/1 at 0x100, ICER0/1 at 0x180, ISPR0/1 at
// 0x200, ICPR0/1 at 0x280, IABR0/1 at 0x300 (read-only), IPR0..IPR8 at 0x400. Everything else
// in its part of the system control space (SysTick, ...) is not modelled: an access there is
// refused and reported as an unknown register.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/core/peripheral.h"
#include "sim/core/state_io.h"

namespace sim {

class Nvic final : public Peripheral, public InterruptLines {
public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    static constexpr std::uint32_t kSize = 0xC00;
    static constexpr unsigned kLines = 35;
    static constexpr unsigned kFirstExternal = 16;  // exception number of interrupt 0

    Nvic();

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    std::string register_name(std::uint32_t offset) const override;

    void set_line(unsigned irq, bool asserted) override;

    // Set (never cleared here) whenever an interrupt becomes pending and enabled, or a priority
    // changes: the CPU then looks whether to take one. The CPU clears it.
    void set_attention_flag(bool* flag) { attention_ = flag; }

    // The pending and enabled interrupt to take next: the lowest priority value, and among equal
    // ones the lowest number; -1 if none.
    int next_pending() const;
    unsigned priority(unsigned irq) const { return state_.priority[irq]; }

    // The priority the CPU executes at: that of the most urgent active interrupt, 256 (below
    // every interrupt) when none is active, 0 while PRIMASK holds every interrupt.
    unsigned execution_priority(bool primask) const;
    // The interrupt that may pre-empt now: the next pending one if its priority is strictly
    // more urgent than the execution priority; -1 if none.
    int preempting(bool primask) const;

    void activate(unsigned irq);  // entry: pending → active
    void complete(unsigned irq);  // return: no longer active; re-pends if the line is high

    bool pending(unsigned irq) const { return bit(state_.pending, irq); }
    bool enabled(unsigned irq) const { return bit(state_.enabled, irq); }
    bool active(unsigned irq) const { return bit(state_.active, irq); }
    bool line(unsigned irq) const { return bit(state_.lines, irq); }

    // Enabled, pending, active, the lines and the priorities: all the NVIC holds. restore()
    // calls for attention.
    struct State {
        std::uint64_t enabled = 0, pending = 0, active = 0, lines = 0;
        std::array<std::uint8_t, 36> priority{};  // 9 IPR words; bits 2:0 of each byte read 0
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.enabled, s.pending, s.active, s.lines, s.priority);
        }
    };
    State save() const { return state_; }
    // SnapshotError for bits of interrupts that do not exist or priority bits not implemented.
    static void check(const State& s) {
        require(((s.enabled | s.pending | s.active | s.lines) & ~kAll) == 0, "the NVIC holds interrupts that do not exist");
        for (unsigned k = 0; k < s.priority.size(); ++k) {
            require((s.priority[k] & ~kPriorityBits) == 0 && (k < kLines || s.priority[k] == 0),
                    "the NVIC holds a priority that cannot be set");
        }
    }
    void restore(const State& s) {
        check(s);
        state_ = s;
        notice();
    }

private:
    static constexpr std::uint64_t kAll = (std::uint64_t{1} << kLines) - 1;
    static constexpr std::uint8_t kPriorityBits = 0xF8;  // five implemented bits
    static bool bit(std::uint64_t set, unsigned irq) { return irq < kLines && ((set >> irq) & 1u) != 0; }
    void notice() {
        if (attention_) *attention_ = true;
    }
    void set_pending(std::uint64_t bits);

    State state_;
    bool* attention_ = nullptr;  // not saved: the CPU's flag
};

}  // namespace sim
