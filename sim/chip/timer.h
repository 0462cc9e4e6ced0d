// A 32-bit timer/counter block of the LPC17xx (Timer0 at 0x40004000, interrupt 1, clocked by
// the Timer0 peripheral clock; the other timers differ only in those three).
//
// Registers (word accesses at word-aligned offsets only):
//   IR   0x00  interrupt flags MR0..MR3 (bits 0..3), CR0, CR1 (bits 4, 5); writing 1 clears.
//   TCR  0x04  bit 0 counter enable, bit 1 counter reset (TC and PC held at 0 while set).
//   TC   0x08  timer counter.           PR 0x0C prescale register.   PC 0x10 prescale counter.
//   MCR  0x14  three bits per match register n at 3n: interrupt, reset, stop.
//   MR0..MR3   0x18..0x24 match registers.
//   CCR  0x28  capture control (stored).  CR0 0x2C, CR1 0x30 capture registers (read only).
//   EMR  0x3C  external match bits 0..3 and their actions, two bits each at 4 + 2n.
//   CTCR 0x70  count control: mode 00 counts PCLK (timer mode).
// Other offsets, other widths, writes to CR0/CR1 return false. Everything resets to 0.
//
// Counting: while TCR is 01 and CTCR selects timer mode, PC advances on every PCLK edge; the
// edge that finds PC equal to PR sets PC to 0 and advances TC, so TC counts PCLK / (PR + 1).
// A step that makes TC equal to MRn is a match: the MRn flag is set in IR if MCR says
// interrupt; EMR bit n changes by its action (clear, set, toggle); with stop, TCR bit 0 is
// cleared and counting stops with TC at the match value and PC at 0; with reset, the next
// step takes TC to 0 instead of TC + 1 (so the period is MRn + 1 steps), also where that step
// comes after a stop and a restart. TC wraps from 0xFFFFFFFF to 0. Matches come only from
// steps; writing TC, MRn or TCR never makes one by itself.
//
// Stopping (TCR bit 0 to 0) keeps TC and PC; a restart continues from there, so the period in
// progress finishes. A start begins a fresh PCLK phase: the first edge comes one PCLK period
// after the write.
//
// The interrupt line is high while an IR flag is set whose interrupt is enabled (MCR
// interrupt bit for MRn, CCR bit 2 / 5 for CR0 / CR1).
//
// The model works lazily in virtual time: TC and PC are worked out from the time of the last
// update when a register is accessed, the clock changes or a wake-up comes, and the model
// asks to be woken only at the next match that sets an interrupt flag or stops the counter.
// A change of PCLK (clocks_changed) takes effect at once, with a fresh phase.
//
// Not modelled: the capture inputs and the external match pins are connected to nothing on
// the board, so captures never happen (CR0/CR1 stay 0, the CR flags never set) and the EMR
// bits change only in the register. Counter modes (CTCR mode 01..11) count edges on a CAP
// pin; with no edges arriving, TC does not advance in them. The PCONP power bit is not looked
// at. If PC is above PR (PR lowered by a write), PC counts on up to 0xFFFFFFFF and wraps
// before it matches PR again, as the comparison for equality implies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim {

class Timer final : public Peripheral, public ClockListener {
public:
    static constexpr std::uint32_t kSize = 0x4000;

    // Register offsets from the base.
    static constexpr std::uint32_t kIR = 0x00;
    static constexpr std::uint32_t kTCR = 0x04;
    static constexpr std::uint32_t kTC = 0x08;
    static constexpr std::uint32_t kPR = 0x0C;
    static constexpr std::uint32_t kPC = 0x10;
    static constexpr std::uint32_t kMCR = 0x14;
    static constexpr std::uint32_t kMR0 = 0x18;  // MRn at 0x18 + 4n, n = 0..3
    static constexpr std::uint32_t kCCR = 0x28;
    static constexpr std::uint32_t kCR0 = 0x2C;
    static constexpr std::uint32_t kCR1 = 0x30;
    static constexpr std::uint32_t kEMR = 0x3C;
    static constexpr std::uint32_t kCTCR = 0x70;

    // Which timer block: its number (for the names), address, interrupt and clock.
    struct Instance {
        unsigned index;
        std::uint32_t base;
        unsigned irq;
        PeripheralClock clock;
    };
    static constexpr Instance kTimer0{0, 0x40004000, 1, PeripheralClock::Timer0};

    // The timer does not register itself anywhere: the machine adds it to the bus and the
    // scheduler and makes it a clock listener.
    Timer(Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks,
          Instance instance = kTimer0);

    unsigned irq() const { return instance_.irq; }
    bool interrupt_asserted() const { return state_.line; }
    // TC as it stands at the scheduler's current time (no side effects on the registers).
    std::uint32_t counter() const;

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    // "T0MR0" and so on; empty for an unknown offset.
    std::string register_name(std::uint32_t offset) const override;

    void wake(Time now) override;
    void clocks_changed(Time now) override;
    // A read of a register that holds still gives the same until the next wake-up (the next
    // match that sets a flag or stops the counter); TC and PC only while the counter stands,
    // EMR only while no match acts on it. Writes are not.
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override;

    // The registers, the count's time base, the interrupt line and the wake-up asked for: all
    // the timer holds.
    struct State {
        std::uint32_t ir = 0, tcr = 0, tc = 0, pr = 0, pc = 0, mcr = 0;
        std::array<std::uint32_t, 4> mr{};
        std::uint32_t ccr = 0, emr = 0, ctcr = 0;
        // PCLK edges are counted from `origin`; `edges_done` of them are in tc and pc.
        std::uint64_t hz = 0;
        Time origin = 0;
        std::uint64_t edges_done = 0;
        bool line = false;
        Time scheduled = kNever;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.ir, s.tcr, s.tc, s.pr, s.pc, s.mcr, s.mr, s.ccr, s.emr, s.ctcr, s.hz, s.origin, s.edges_done, s.line,
              s.scheduled);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless `state` is one the timer can hold at `now` (a counter origin not
    // after it, edges not counted ahead, a clock the chip can give, a wake-up not before it; the
    // prescale counter may be above the prescaler, as a write can leave it). restore() also finds, once applied, a wake-up that
    // is not the counter's next match.
    void check(const State& state, Time now) const;
    void restore(const State& state);

private:
    // The counting state that a stretch of PCLK edges changes.
    struct Count {
        std::uint32_t tc = 0;
        std::uint32_t pc = 0;
        std::uint32_t ir = 0;
        std::uint32_t emr = 0;
        bool stopped = false;  // a match with stop came
    };
    struct Arrival {
        std::uint64_t steps;  // TC steps from now until TC takes `value`
        std::uint32_t value;
    };

    bool counting() const;
    std::uint32_t acting_matches() const;  // MRn that have any MCR or EMR action
    bool reset_pending(std::uint32_t tc) const;
    std::optional<Arrival> next_arrival(std::uint32_t tc) const;
    std::uint64_t edges_to_first_step(std::uint32_t pc) const;
    void advance(Count& c, std::uint64_t edges) const;
    void match(Count& c) const;
    std::uint64_t edges_done(Time now) const;

    void sync(Time now);
    void rebase(Time now);
    void update();
    Time next_wake() const;
    std::uint32_t enabled_flags() const;

    Instance instance_;
    Scheduler& scheduler_;
    InterruptLines& interrupts_;
    const Clocks& clocks_;

    State state_;  // all the timer holds
};

}  // namespace sim
