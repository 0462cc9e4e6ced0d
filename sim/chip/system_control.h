// The system-control block of the LPC17xx at 0x400FC000: flash accelerator set-up, the two
// PLLs with their feed sequence, power control, clock source and dividers, the peripheral
// clock selectors, the external interrupt and reset-source registers, and the main oscillator.
//
// What the model does, beyond storing the registers:
// - PLL0CON/PLL0CFG (and PLL1CON/PLL1CFG) read back what was written, but take effect only
//   after a correct feed: 0xAA then 0x55 to the PLL's feed register as two consecutive accesses
//   to this block. Any other access to the block in between (read or write, any register)
//   breaks the sequence and the pending values stay unused, as on the chip. Accesses to other
//   blocks cannot be seen here and do not break it.
// - A PLL that is enabled with a valid configuration and a running input locks after the lock
//   time (PLOCK). Disabling it, feeding a different configuration or a change of its input
//   clock drops the lock and, where still valid, starts a new lock time.
// - Connection takes effect only while the PLL is enabled and locked. The chip's manual tells
//   the program to wait for lock before connecting; a program that feeds the connect bit
//   before lock gets PLLC_STAT = 0 and the CPU stays on the PLL's input clock until the lock
//   comes, at which moment the connection takes effect (and listeners are told). The PLLC
//   status bit therefore means "connected now".
// - SCS.OSCEN starts the main oscillator; SCS.OSCSTAT reads 1 once its start-up time has
//   passed. Clearing OSCEN stops it at once.
// - Clocks are whole hertz (integer division, truncating). PLL0 input by CLKSRCSEL: 0 internal
//   RC 4 MHz, 1 main oscillator 12 MHz (0 Hz while it is not running: the CPU then has no
//   clock and callers must treat cclk_hz() == 0 as a stopped clock), 2 RTC oscillator
//   32.768 kHz, 3 (reserved on the chip) taken as the internal RC.
//   FCCO = 2 × M × Fin / N; CCLK = (PLL0 connected ? FCCO : Fin) / (CCLKSEL + 1).
//   Each peripheral clock from its two-bit PCLKSEL field: 00 CCLK/4, 01 CCLK, 10 CCLK/2,
//   11 CCLK/8, except CAN1, CAN2 and the acceptance filter, where 11 means CCLK/6. A peripheral
//   clock does not depend on PCONP; ask powered() for that.
// - Every registered ClockListener is told after any change of CCLK or of any peripheral
//   clock, with the time of the change. reset() tells nobody: every model is reset with it.
//
// Bus rules: word accesses at word-aligned offsets only; a byte or halfword access returns
// false. Unknown offsets (the reserved holes, 0x144, 0x1A4 and everything above 0x1C8) return
// false, and so do a write to a read-only register (PLL0STAT, PLL1STAT) and a read of a
// write-only one (PLL0FEED, PLL1FEED): the chip ignores them, but here they point at a program
// error that the strict bus should report. Reserved bits of a register read as 0, except in
// FLASHCFG, PCONP and PCLKSEL0/1, which read back every bit as written.
//
// Not modelled: power-down modes (PCON stores its bits only), external interrupt pins (EXTINT
// stays 0), the USB clock and CLKOUT frequencies, the PLL0 lock interrupt, OSCRANGE's effect on
// the crystal, flash wait states (FLASHCFG is stored only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/clock_source.h"
#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"
#include "sim/core/state_io.h"
#include "sim/core/time.h"

namespace sim {

class SystemControl final : public Peripheral, public ClockSource {
public:
    static constexpr std::uint32_t kBase = 0x400FC000;
    static constexpr std::uint32_t kSize = 0x4000;

    // Register offsets from kBase.
    static constexpr std::uint32_t kFLASHCFG = 0x000;
    static constexpr std::uint32_t kPLL0CON = 0x080;
    static constexpr std::uint32_t kPLL0CFG = 0x084;
    static constexpr std::uint32_t kPLL0STAT = 0x088;
    static constexpr std::uint32_t kPLL0FEED = 0x08C;
    static constexpr std::uint32_t kPLL1CON = 0x0A0;
    static constexpr std::uint32_t kPLL1CFG = 0x0A4;
    static constexpr std::uint32_t kPLL1STAT = 0x0A8;
    static constexpr std::uint32_t kPLL1FEED = 0x0AC;
    static constexpr std::uint32_t kPCON = 0x0C0;
    static constexpr std::uint32_t kPCONP = 0x0C4;
    static constexpr std::uint32_t kCCLKCFG = 0x104;
    static constexpr std::uint32_t kUSBCLKCFG = 0x108;
    static constexpr std::uint32_t kCLKSRCSEL = 0x10C;
    static constexpr std::uint32_t kEXTINT = 0x140;
    static constexpr std::uint32_t kEXTMODE = 0x148;
    static constexpr std::uint32_t kEXTPOLAR = 0x14C;
    static constexpr std::uint32_t kRSID = 0x180;
    static constexpr std::uint32_t kSCS = 0x1A0;
    static constexpr std::uint32_t kPCLKSEL0 = 0x1A8;
    static constexpr std::uint32_t kPCLKSEL1 = 0x1AC;
    static constexpr std::uint32_t kUSBIntSt = 0x1C0;
    static constexpr std::uint32_t kDMAREQSEL = 0x1C4;
    static constexpr std::uint32_t kCLKOUTCFG = 0x1C8;

    static constexpr std::uint64_t kIrcHz = 4'000'000;
    static constexpr std::uint64_t kMainOscillatorHz = 12'000'000;
    static constexpr std::uint64_t kRtcOscillatorHz = 32'768;

    // Defaults for the delays: a crystal oscillator of this class starts within about a
    // millisecond; PLL0 locks in about a tenth of one.
    static constexpr Time kDefaultOscillatorStartup = milliseconds(1);
    static constexpr Time kDefaultPllLockTime = microseconds(100);

    explicit SystemControl(Scheduler& scheduler);

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    std::string register_name(std::uint32_t offset) const override;
    void wake(Time now) override;
    // A read with no feed sequence to break gives the same until the oscillator's start or a
    // PLL's lock is due (or for ever, with none coming). Writes are not.
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override;

    // Told after every change of CCLK or of a peripheral clock. Adding one twice has no effect.
    void add_listener(ClockListener& listener) override;

    std::uint64_t cclk_hz() const override;
    std::uint64_t pclk_hz(PeripheralClock which) const override;

    // Whether PCONP bit `pconp_bit` is set (false for a bit number above 31).
    bool powered(unsigned pconp_bit) const;

    // Test hook: from now on the register at `offset` reads back `value` (also a write-only
    // one), and the clocks and powered() follow the forced value as if the hardware showed it:
    // CLKSRCSEL picks the input, SCS bit 6 says whether the main oscillator runs, PLL0STAT
    // bits 24 and 25 both set mean connected (with its MSEL0/NSEL0 fields as M - 1 and N - 1),
    // CCLKCFG and PCLKSEL0/1 give the dividers, PCONP the power bits. The oscillator and the
    // PLLs underneath keep running from the written registers (forcing CLKSRCSEL does not
    // unlock PLL0), and writes still reach those registers and show once the force is
    // released. A force survives reset(), so a test can force a value and then boot;
    // release() ends it. Throws std::invalid_argument for an offset that is not a register.
    void force(std::uint32_t offset, std::uint32_t value);
    void release(std::uint32_t offset);
    void release_all();

    // Delays for the next oscillator start and the next PLL lock (already running ones keep
    // theirs).
    void set_oscillator_startup(Time t);
    void set_pll_lock_time(Time t);

private:
    enum class Access { ReadWrite, ReadOnly, WriteOnly };
    struct Register {
        std::uint32_t offset;
        const char* name;
        Access access;
        std::uint32_t reset_value;
    };
    static constexpr unsigned kRegisterCount = 24;
    static const std::array<Register, kRegisterCount> kRegisters;

    // A PLL's registers and state: what the program wrote (con, cfg), what the last correct
    // feed latched (fed_con, fed_cfg), and whether it is locked or when it will be.
    struct Pll {
        std::uint32_t con = 0;
        std::uint32_t cfg = 0;
        std::uint32_t fed_con = 0;
        std::uint32_t fed_cfg = 0;
        bool feed_armed = false;
        bool locked = false;
        Time lock_at = kNever;
        std::uint64_t locking_for = 0;  // the input and settings the lock (or lock time) is for

        bool enabled() const { return (fed_con & 1u) != 0; }
        bool connect_fed() const { return (fed_con & 2u) != 0; }
        bool connected() const { return enabled() && connect_fed() && locked; }
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.con, s.cfg, s.fed_con, s.fed_cfg, s.feed_armed, s.locked, s.lock_at, s.locking_for);
        }
    };

public:
    // The registers, what is forced, both PLLs and the oscillator; restore() tells the clock
    // listeners nothing (each of them restores its own view of the clocks).
    struct State {
        std::array<std::uint32_t, kRegisterCount> regs{};
        std::array<std::optional<std::uint32_t>, kRegisterCount> forced{};
        Pll pll0, pll1;
        bool oscillator_running = false;
        Time oscillator_ready_at = kNever;
        Time oscillator_startup = kDefaultOscillatorStartup, pll_lock_time = kDefaultPllLockTime;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.regs, s.forced, s.pll0, s.pll1, s.oscillator_running, s.oscillator_ready_at, s.oscillator_startup,
              s.pll_lock_time);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless `state` is one the block can hold at `now`: locks and the oscillator
    // due not before it, start-up and lock times of at most a second.
    void check(const State& s, Time now) const {
        for (const Pll* p : {&s.pll0, &s.pll1}) {
            require(p->lock_at == kNever || p->lock_at >= now || p->locked, "SC: a PLL lock due before its time");
        }
        require(s.oscillator_ready_at == kNever || s.oscillator_ready_at >= now || s.oscillator_running,
                "SC: the oscillator due before its time");
        require(s.oscillator_startup <= seconds(1) && s.pll_lock_time <= seconds(1), "SC: start-up or lock times beyond a second");
    }
    void restore(const State& s) {
        check(s, scheduler_.now());
        state_ = s;
        schedule();  // the scheduler's wake-up follows from the oscillator and the locks
    }

private:

    struct ClockSnapshot {
        std::uint64_t cclk;
        std::array<std::uint64_t, 32> pclk;
        bool operator==(const ClockSnapshot&) const = default;
    };

    static int index_of(std::uint32_t offset);

    std::uint32_t stored(std::uint32_t offset) const;  // the register's own value
    std::uint32_t shown(std::uint32_t offset) const;   // what a read returns (forced or own)
    void store(std::uint32_t offset, std::uint32_t value);

    std::uint32_t pll0_stat() const;
    std::uint32_t pll1_stat() const;
    void feed(Pll& pll);
    void power_on();
    void retune_plls(Time now);
    void retune(Pll& pll, std::uint64_t wanted, Time now);
    std::uint64_t pll0_target() const;
    std::uint64_t pll1_target() const;
    enum class View { Shown, Hardware };
    std::uint64_t pll0_input_hz(View view) const;
    bool oscillator_running(View view) const;
    void schedule();

    ClockSnapshot snapshot() const;
    void tell_if_changed(const ClockSnapshot& before, Time now);
    static std::uint64_t pclk_from(std::uint64_t cclk, std::uint32_t pclksel, unsigned field);

    Scheduler& scheduler_;
    std::vector<ClockListener*> listeners_;
    State state_;  // all the block holds
};

}  // namespace sim
