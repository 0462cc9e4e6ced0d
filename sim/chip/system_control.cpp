/*
 * Turns register writes into clock frequencies over simulated time. A write changes the stored
 * registers or PLL settings, then retune_plls() works out what each PLL should lock to, schedule()
 * asks for a wake-up at the earliest due time, and wake() completes what has come due. The
 * oscillator and PLLs run from the stored values, while the clock queries compute their answers on
 * demand from the shown ones, where a forced value takes precedence. Operations that may change a
 * clock for listeners take a snapshot first and compare it last, so listeners are called once the
 * new state is complete.
 */
#include "sim/chip/system_control.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// PLL0STAT / PLL1STAT fields.
constexpr std::uint32_t kPll0Msel = 0x7FFF;
constexpr std::uint32_t kPll0Nsel = 0xFF0000;
// Bit 15 lies between the two fields and is dropped on a write to PLL0CFG.
constexpr std::uint32_t kPll0CfgBits = kPll0Msel | kPll0Nsel;
constexpr std::uint32_t kPlle0Stat = 1u << 24;
constexpr std::uint32_t kPllc0Stat = 1u << 25;
constexpr std::uint32_t kPlock0 = 1u << 26;
constexpr std::uint32_t kPll1CfgBits = 0x7F;  // MSEL1 4:0, PSEL1 6:5
constexpr std::uint32_t kPlle1Stat = 1u << 8;
constexpr std::uint32_t kPllc1Stat = 1u << 9;
constexpr std::uint32_t kPlock1 = 1u << 10;

constexpr std::uint32_t kFeedFirst = 0xAA;
constexpr std::uint32_t kFeedSecond = 0x55;

// SCS bits.
constexpr std::uint32_t kOscRange = 1u << 4;
constexpr std::uint32_t kOscEn = 1u << 5;
constexpr std::uint32_t kOscStat = 1u << 6;

// CLKOUTCFG: CLKOUTSEL 3:0, CLKOUTDIV 7:4, CLKOUT_EN 8; CLKOUT_ACT 9 follows CLKOUT_EN.
constexpr std::uint32_t kClkoutWritable = 0x1FF;
constexpr std::uint32_t kClkoutEn = 1u << 8;
constexpr std::uint32_t kClkoutAct = 1u << 9;

// USBIntSt: only EN_USB_INTS (bit 31) is writable.
constexpr std::uint32_t kEnUsbInts = 1u << 31;

// Ranges in which the PLLs' current-controlled oscillators lock.
constexpr std::uint64_t kPll0FccoMin = 275'000'000;
constexpr std::uint64_t kPll0FccoMax = 550'000'000;
constexpr std::uint64_t kPll1FccoMin = 156'000'000;
constexpr std::uint64_t kPll1FccoMax = 320'000'000;

// PCLKSEL field numbers whose setting 11 divides by 6 instead of 8: CAN1, CAN2 and the CAN
// acceptance filter.
constexpr bool divides_by_six(unsigned field) { return field >= 13 && field <= 15; }

}  // namespace

// A row's position is the register's index in State::regs and State::forced, so reordering rows
// changes the meaning of a saved state. The PLL rows' reset values are never shown: stored()
// answers for those registers from the Pll structs.
const std::array<SystemControl::Register, SystemControl::kRegisterCount> SystemControl::kRegisters{{
    {kFLASHCFG, "FLASHCFG", Access::ReadWrite, 0x0000303A},
    {kPLL0CON, "PLL0CON", Access::ReadWrite, 0},
    {kPLL0CFG, "PLL0CFG", Access::ReadWrite, 0},
    {kPLL0STAT, "PLL0STAT", Access::ReadOnly, 0},
    {kPLL0FEED, "PLL0FEED", Access::WriteOnly, 0},
    {kPLL1CON, "PLL1CON", Access::ReadWrite, 0},
    {kPLL1CFG, "PLL1CFG", Access::ReadWrite, 0},
    {kPLL1STAT, "PLL1STAT", Access::ReadOnly, 0},
    {kPLL1FEED, "PLL1FEED", Access::WriteOnly, 0},
    {kPCON, "PCON", Access::ReadWrite, 0},
    {kPCONP, "PCONP", Access::ReadWrite, 0x042887DE},
    {kCCLKCFG, "CCLKCFG", Access::ReadWrite, 0},
    {kUSBCLKCFG, "USBCLKCFG", Access::ReadWrite, 0},
    {kCLKSRCSEL, "CLKSRCSEL", Access::ReadWrite, 0},
    {kEXTINT, "EXTINT", Access::ReadWrite, 0},
    {kEXTMODE, "EXTMODE", Access::ReadWrite, 0},
    {kEXTPOLAR, "EXTPOLAR", Access::ReadWrite, 0},
    {kRSID, "RSID", Access::ReadWrite, 0x01},  // power-on reset: POR set
    {kSCS, "SCS", Access::ReadWrite, 0},
    {kPCLKSEL0, "PCLKSEL0", Access::ReadWrite, 0},
    {kPCLKSEL1, "PCLKSEL1", Access::ReadWrite, 0},
    {kUSBIntSt, "USBIntSt", Access::ReadWrite, 0x80000100},  // EN_USB_INTS, USB_NEED_CLK
    {kDMAREQSEL, "DMAREQSEL", Access::ReadWrite, 0},
    {kCLKOUTCFG, "CLKOUTCFG", Access::ReadWrite, 0},
}};

// Example: PCONP at 0x0C4 is word 49, which maps to row 10; word 50 has no register and gives -1.
// Callers that take an offset from outside must test for -1 before using the result as an index.
int SystemControl::index_of(std::uint32_t offset) {
    // Word index → register index, built once; -1 where the block has no register.
    static const auto table = [] {
        std::array<std::int8_t, kCLKOUTCFG / 4 + 1> t{};
        t.fill(-1);
        for (unsigned i = 0; i < kRegisterCount; ++i) {
            t[kRegisters[i].offset / 4] = static_cast<std::int8_t>(i);
        }
        return t;
    }();
    if ((offset & 3u) != 0 || offset / 4 >= table.size()) return -1;
    return table[offset / 4];
}

// The constructor leaves the scheduler alone: the owner may not have built it yet.
SystemControl::SystemControl(Scheduler& scheduler)
    : Peripheral("SC", kBase, kSize), scheduler_(scheduler) {
    power_on();
}

// Leaves the forced values, the two delay settings and the listeners as they are, so they outlast
// a reset.
void SystemControl::power_on() {
    for (unsigned i = 0; i < kRegisterCount; ++i) state_.regs[i] = kRegisters[i].reset_value;
    state_.pll0 = Pll{};
    state_.pll1 = Pll{};
    state_.oscillator_running = false;
    state_.oscillator_ready_at = kNever;
}

void SystemControl::reset() {
    power_on();
    // Nothing is due after power_on(), so a wake-up still booked from before the reset has to go.
    scheduler_.cancel(*this);
}

std::string SystemControl::register_name(std::uint32_t offset) const {
    const int i = index_of(offset);
    return i < 0 ? std::string{} : std::string{kRegisters[static_cast<unsigned>(i)].name};
}

// The list holds plain pointers and this class never takes one out, so a listener must live as
// long as clocks can still change.
void SystemControl::add_listener(ClockListener& listener) {
    if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) {
        listeners_.push_back(&listener);
    }
}

void SystemControl::set_oscillator_startup(Time t) { state_.oscillator_startup = t; }
void SystemControl::set_pll_lock_time(Time t) { state_.pll_lock_time = t; }

// --- register access -------------------------------------------------------------------------

std::uint32_t SystemControl::stored(std::uint32_t offset) const {
    // The PLL registers live in the Pll structs and the status bits are derived here, so regs
    // holds neither. A status bit therefore cannot disagree with the state behind it.
    switch (offset) {
        case kPLL0CON: return state_.pll0.con;
        case kPLL0CFG: return state_.pll0.cfg;
        case kPLL0STAT: return pll0_stat();
        case kPLL1CON: return state_.pll1.con;
        case kPLL1CFG: return state_.pll1.cfg;
        case kPLL1STAT: return pll1_stat();
        case kPLL0FEED:
        case kPLL1FEED: return 0;
        case kSCS:
            return state_.regs[static_cast<unsigned>(index_of(kSCS))] |
                   (state_.oscillator_running ? kOscStat : 0);
        case kCLKOUTCFG: {
            const std::uint32_t v = state_.regs[static_cast<unsigned>(index_of(kCLKOUTCFG))];
            return v | ((v & kClkoutEn) ? kClkoutAct : 0);
        }
        default: return state_.regs[static_cast<unsigned>(index_of(offset))];
    }
}

std::uint32_t SystemControl::shown(std::uint32_t offset) const {
    // The offset must be that of a register: index_of() would give -1 otherwise, and the cast
    // would make that a huge index. peek() and force() check this for offsets from outside.
    const auto& f = state_.forced[static_cast<unsigned>(index_of(offset))];
    return f ? *f : stored(offset);
}

void SystemControl::store(std::uint32_t offset, std::uint32_t value) {
    state_.regs[static_cast<unsigned>(index_of(offset))] = value;
}

bool SystemControl::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    // Any access to the block between the two feed writes breaks the sequence.
    state_.pll0.feed_armed = false;
    // Both sequences are dropped before peek() checks the access, so a read that is then rejected
    // breaks them too.
    state_.pll1.feed_armed = false;
    return peek(offset, size, value);
}

bool SystemControl::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if (size != 4) return false;
    const int i = index_of(offset);
    if (i < 0) return false;
    const auto idx = static_cast<unsigned>(i);
    // A force makes a write-only register readable, since there is then a value to show.
    if (kRegisters[idx].access == Access::WriteOnly && !state_.forced[idx]) return false;
    value = shown(offset);
    return true;
}

// A result of 0 promises nothing. Otherwise the value `value` stays readable until the returned
// time.
Time SystemControl::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    // With a feed armed, even a read changes state by breaking the sequence, so it cannot be
    // skipped or repeated freely.
    if (is_write || state_.pll0.feed_armed || state_.pll1.feed_armed) return 0;
    std::uint32_t seen = 0;
    if (!peek(offset, size, seen) || seen != value) return 0;
    // Without an access to the block, its registers change only at these times: OSCSTAT at the
    // first, the lock and connect bits at the others. An oscillator start that sets off a new lock
    // comes before that lock, so the minimum still holds.
    const Time next = std::min({state_.oscillator_ready_at, state_.pll0.lock_at, state_.pll1.lock_at});
    if (next == kNever) return kNever;
    // Something due now or earlier but not yet handled by wake() could change the value at any
    // moment.
    return next > scheduler_.now() ? next : 0;
}

bool SystemControl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    // The flags are copied and then cleared, so a write of any kind breaks both sequences, even a
    // rejected one, and only the feed case below looks at the copies. 0xAA, 0xAA, 0x55 still
    // feeds, because the second 0xAA arms again; 0xAA to PLL0FEED, then 0x55 to PLL1FEED feeds
    // neither.
    const bool pll0_armed = state_.pll0.feed_armed;
    const bool pll1_armed = state_.pll1.feed_armed;
    state_.pll0.feed_armed = false;
    state_.pll1.feed_armed = false;
    if (size != 4) return false;
    const int i = index_of(offset);
    if (i < 0) return false;
    if (kRegisters[static_cast<unsigned>(i)].access == Access::ReadOnly) return false;

    const Time now = scheduler_.now();
    // Must come before the first change below, or tell_if_changed() would have nothing older to
    // compare with.
    const ClockSnapshot before = snapshot();
    // The register's own value, not a forced one, so that the write-1-to-clear registers work on
    // what lies underneath a force.
    const std::uint32_t old = state_.regs[static_cast<unsigned>(i)];
    switch (offset) {
        case kPLL0CON: state_.pll0.con = value & 3u; break;
        case kPLL0CFG: state_.pll0.cfg = value & kPll0CfgBits; break;
        case kPLL1CON: state_.pll1.con = value & 3u; break;
        case kPLL1CFG: state_.pll1.cfg = value & kPll1CfgBits; break;
        case kPLL0FEED:
        case kPLL1FEED: {
            Pll& pll = offset == kPLL0FEED ? state_.pll0 : state_.pll1;
            const bool armed = offset == kPLL0FEED ? pll0_armed : pll1_armed;
            // Only the low byte counts; the upper 24 bits are ignored.
            const std::uint32_t b = value & 0xFFu;
            if (b == kFeedFirst) pll.feed_armed = true;
            else if (b == kFeedSecond && armed) feed(pll);
            break;
        }
        case kPCON: store(offset, value & 0x1Fu); break;  // PM0, PM1, BODRPM, BOGD, BORD only
        case kCCLKCFG: store(offset, value & 0xFFu); break;
        case kUSBCLKCFG: store(offset, value & 0xFu); break;
        case kCLKSRCSEL: store(offset, value & 3u); break;
        case kEXTINT: store(offset, old & ~(value & 0xFu)); break;  // write 1 to clear
        case kEXTMODE:
        case kEXTPOLAR: store(offset, value & 0xFu); break;
        // After reset RSID holds 0x01: writing 0x01 leaves 0, writing 0 changes nothing.
        case kRSID: store(offset, old & ~(value & 0xFu)); break;    // write 1 to clear
        case kSCS: {
            // OSCSTAT is not stored, whatever the program writes to it; stored() adds it from the
            // oscillator's state.
            store(offset, value & (kOscRange | kOscEn));
            if ((value & kOscEn) == 0) {
                state_.oscillator_running = false;
                state_.oscillator_ready_at = kNever;
            } else if (!state_.oscillator_running && state_.oscillator_ready_at == kNever) {
                // Set only when no start is under way, so writing OSCEN again does not put the
                // start off.
                state_.oscillator_ready_at = now + state_.oscillator_startup;
            }
            break;
        }
        case kUSBIntSt: store(offset, (old & ~kEnUsbInts) | (value & kEnUsbInts)); break;
        case kDMAREQSEL: store(offset, value & 0xFFu); break;
        case kCLKOUTCFG: store(offset, value & kClkoutWritable); break;
        default: store(offset, value); break;  // FLASHCFG, PCONP, PCLKSEL0/1: every bit as written
    }
    // The order matters: retuning sets or clears the lock times, schedule() picks the earliest of
    // them, and the listeners come last. Stopping the oscillator, for example, drops the lock of a
    // PLL that runs from it within this same write.
    retune_plls(now);
    schedule();
    tell_if_changed(before, now);
    return true;
}

// --- forcing ---------------------------------------------------------------------------------

void SystemControl::force(std::uint32_t offset, std::uint32_t value) {
    const int i = index_of(offset);
    if (i < 0) throw std::invalid_argument("SystemControl::force: no register at this offset");
    const Time now = scheduler_.now();
    const ClockSnapshot before = snapshot();
    state_.forced[static_cast<unsigned>(i)] = value;
    // No retuning or scheduling is needed, since forced values do not reach the oscillator or the
    // PLLs.
    tell_if_changed(before, now);
}

void SystemControl::release(std::uint32_t offset) {
    const int i = index_of(offset);
    if (i < 0) throw std::invalid_argument("SystemControl::release: no register at this offset");
    const Time now = scheduler_.now();
    const ClockSnapshot before = snapshot();
    state_.forced[static_cast<unsigned>(i)].reset();
    tell_if_changed(before, now);
}

void SystemControl::release_all() {
    const Time now = scheduler_.now();
    const ClockSnapshot before = snapshot();
    // One snapshot around the whole loop means listeners hear of the combined change once, not of
    // each release.
    for (auto& f : state_.forced) f.reset();
    tell_if_changed(before, now);
}

// --- oscillator and PLLs ---------------------------------------------------------------------

// The clock sources as the program sees them (forced values included) or as the hardware
// underneath runs; the PLLs lock on the latter.
bool SystemControl::oscillator_running(View view) const {
    return view == View::Shown ? (shown(kSCS) & kOscStat) != 0 : state_.oscillator_running;
}

std::uint64_t SystemControl::pll0_input_hz(View view) const {
    const std::uint32_t clksrcsel = view == View::Shown ? shown(kCLKSRCSEL) : stored(kCLKSRCSEL);
    switch (clksrcsel & 3u) {
        case 1: return oscillator_running(view) ? kMainOscillatorHz : 0;
        case 2: return kRtcOscillatorHz;
        default: return kIrcHz;  // 0, and the reserved 3
    }
}

std::uint32_t SystemControl::pll0_stat() const {
    // Shows the settings latched by the last feed, so it differs from PLL0CFG while a written
    // value still waits for its feed.
    return (state_.pll0.fed_cfg & kPll0CfgBits) | (state_.pll0.enabled() ? kPlle0Stat : 0) |
           (state_.pll0.connected() ? kPllc0Stat : 0) | (state_.pll0.locked ? kPlock0 : 0);
}

std::uint32_t SystemControl::pll1_stat() const {
    return (state_.pll1.fed_cfg & kPll1CfgBits) | (state_.pll1.enabled() ? kPlle1Stat : 0) |
           (state_.pll1.connected() ? kPllc1Stat : 0) | (state_.pll1.locked ? kPlock1 : 0);
}

// Only latches; write() calls retune_plls() afterwards to act on it. Feeding the connect bit with
// an unchanged configuration leaves the target the same, so the lock is kept.
void SystemControl::feed(Pll& pll) {
    pll.fed_con = pll.con;
    pll.fed_cfg = pll.cfg;
}

// What PLL0 would lock to now: its input frequency and fed settings as one key, or 0 if it is
// disabled or cannot lock (no input, N above 32, FCCO out of range; with these inputs the FCCO
// range already rules out M below 6).
std::uint64_t SystemControl::pll0_target() const {
    if (!state_.pll0.enabled()) return 0;
    const std::uint64_t fin = pll0_input_hz(View::Hardware);
    const std::uint64_t m = (state_.pll0.fed_cfg & kPll0Msel) + 1;
    const std::uint64_t n = ((state_.pll0.fed_cfg & kPll0Nsel) >> 16) + 1;
    if (fin == 0 || n > 32) return 0;
    // With a 12 MHz input, MSEL0 = 99 and NSEL0 = 5 give M = 100 and N = 6, so FCCO = 2 × 100 × 12
    // MHz / 6 = 400 MHz, which is in range.
    const std::uint64_t fcco = 2 * m * fin / n;
    if (fcco < kPll0FccoMin || fcco > kPll0FccoMax) return 0;
    // The input frequency sits above the 24 configuration bits. It is not 0 here, so a valid key
    // can never be mistaken for the 0 that means no lock.
    return (fin << 32) | state_.pll0.fed_cfg;
}

// PLL1 runs from the main oscillator only: FCCO = Fosc × M × 2 × P.
std::uint64_t SystemControl::pll1_target() const {
    if (!state_.pll1.enabled() || !state_.oscillator_running) return 0;
    const std::uint64_t m = (state_.pll1.fed_cfg & 0x1Fu) + 1;
    const std::uint64_t p = 1u << ((state_.pll1.fed_cfg >> 5) & 3u);
    // MSEL1 = 3 and PSEL1 = 1 give M = 4 and P = 2, so FCCO = 12 MHz × 4 × 2 × 2 = 192 MHz, which
    // is in range.
    const std::uint64_t fcco = kMainOscillatorHz * m * 2 * p;
    if (fcco < kPll1FccoMin || fcco > kPll1FccoMax) return 0;
    return (kMainOscillatorHz << 32) | state_.pll1.fed_cfg;
}

void SystemControl::retune(Pll& pll, std::uint64_t wanted, Time now) {
    // This runs after each accepted write, so an unchanged target must leave a lock, or a lock
    // time already running, alone.
    if (wanted == pll.locking_for) return;
    pll.locking_for = wanted;
    pll.locked = false;
    // The delay is read here, so a later set_pll_lock_time() does not move a lock already due.
    pll.lock_at = wanted != 0 ? now + state_.pll_lock_time : kNever;
}

void SystemControl::retune_plls(Time now) {
    retune(state_.pll0, pll0_target(), now);
    retune(state_.pll1, pll1_target(), now);
}

void SystemControl::schedule() {
    // One wake-up serves all three due times; wake() calls this again to book the next.
    const Time t = std::min({state_.oscillator_ready_at, state_.pll0.lock_at, state_.pll1.lock_at});
    if (t == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, t);
}

void SystemControl::wake(Time now) {
    const ClockSnapshot before = snapshot();
    // Must come before retuning, because PLL1, and PLL0 with CLKSRCSEL = 1, have no target until
    // the oscillator runs.
    if (state_.oscillator_ready_at <= now) {
        state_.oscillator_running = true;
        state_.oscillator_ready_at = kNever;
    }
    // A running oscillator may give a waiting PLL its input; that starts its lock time.
    retune_plls(now);
    // Runs after retuning, so a PLL that has just got its input waits its full lock time, and with
    // a lock time of 0 it locks in this same pass.
    for (Pll* pll : {&state_.pll0, &state_.pll1}) {
        if (pll->lock_at <= now) {
            pll->locked = true;
            // Cleared so that schedule() does not book the same lock again.
            pll->lock_at = kNever;
        }
    }
    schedule();
    tell_if_changed(before, now);
}

// --- clocks ----------------------------------------------------------------------------------

std::uint64_t SystemControl::cclk_hz() const {
    const std::uint32_t stat = shown(kPLL0STAT);
    const std::uint64_t fin = pll0_input_hz(View::Shown);
    const std::uint64_t divider = (shown(kCCLKCFG) & 0xFFu) + 1;
    // Without a force, the connect bit already implies enabled and locked. A forced PLL0STAT needs
    // both bits set to count as connected.
    if ((stat & kPlle0Stat) && (stat & kPllc0Stat)) {
        const std::uint64_t m = (stat & kPll0Msel) + 1;
        const std::uint64_t n = ((stat & kPll0Nsel) >> 16) + 1;
        // Multiplying first keeps the precision, and 64 bits are needed: 2 × 100 × 12 MHz is
        // 2,400,000,000, then / 6 is 400 MHz, and with CCLKCFG = 3 the CPU gets 100 MHz.
        return 2 * m * fin / n / divider;
    }
    return fin / divider;
}

std::uint64_t SystemControl::pclk_from(std::uint64_t cclk, std::uint32_t pclksel, unsigned field) {
    // The shift uses the field's place within its register, but divides_by_six() needs the full
    // number: fields 13 and 29 both sit at bits 27:26, yet for setting 11 only 13 divides by 6. At
    // 100 MHz that gives 16,666,666 Hz against 12,500,000 Hz.
    switch ((pclksel >> ((field % 16) * 2)) & 3u) {
        case 0: return cclk / 4;
        case 1: return cclk;
        case 2: return cclk / 2;
        default: return divides_by_six(field) ? cclk / 6 : cclk / 8;
    }
}

std::uint64_t SystemControl::pclk_hz(PeripheralClock which) const {
    const auto field = static_cast<unsigned>(which);
    if (field >= 32) return 0;
    // The enumerator's value is the field number: 0 to 15 are in PCLKSEL0, 16 to 31 in PCLKSEL1.
    return pclk_from(cclk_hz(), shown(field < 16 ? kPCLKSEL0 : kPCLKSEL1), field);
}

bool SystemControl::powered(unsigned pconp_bit) const {
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    return pconp_bit < 32 && ((shown(kPCONP) >> pconp_bit) & 1u) != 0;
}

SystemControl::ClockSnapshot SystemControl::snapshot() const {
    ClockSnapshot s{};
    s.cclk = cclk_hz();
    const std::uint32_t sel0 = shown(kPCLKSEL0);
    const std::uint32_t sel1 = shown(kPCLKSEL1);
    // Computes all 32 fields from one CCLK value, whether or not a peripheral uses the field.
    for (unsigned f = 0; f < 32; ++f) s.pclk[f] = pclk_from(s.cclk, f < 16 ? sel0 : sel1, f);
    return s;
}

void SystemControl::tell_if_changed(const ClockSnapshot& before, Time now) {
    // Compares results, not registers: new settings that give the same frequencies tell nobody,
    // and neither does a change of PCONP.
    if (snapshot() == before) return;
    // Listeners are called directly, in the order they were added. One must not add another
    // listener from inside the call, as that may reallocate the vector being walked.
    for (ClockListener* l : listeners_) l->clocks_changed(now);
}

}  // namespace sim
