/*
 * Models a prescaled counter without simulating it tick by tick. state_ holds the registers as of
 * the last sync(), plus a clock origin and the number of edges already counted; advance() replays
 * the edges since then on a Count copy, jumping from one acting match to the next. sync() stores
 * that copy, while counter() and peek() throw it away. write() and clocks_changed() sync under the
 * old settings first, then change them and end in update(), which sets the interrupt line and asks
 * the scheduler for the time next_wake() works out.
 */
#include "sim/chip/timer.h"

#include "sim/core/state_io.h"

namespace sim {

namespace {

constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;

// Arrivals worth looking at for the next wake-up: up to four on the way to the first reset
// or wrap, then at most four in each period after it, which repeats.
constexpr int kPlanningArrivals = 10;

bool known(std::uint32_t offset) {
    return offset <= Timer::kCR1 || offset == Timer::kEMR || offset == Timer::kCTCR;
}

unsigned mcr_bits(std::uint32_t mcr, unsigned n) { return (mcr >> (3 * n)) & 7u; }
constexpr unsigned kMatchInterrupt = 1, kMatchReset = 2, kMatchStop = 4;

}  // namespace

Timer::Timer(Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks,
             Instance instance)
    : Peripheral("TIMER" + std::to_string(instance.index), instance.base, kSize),
      instance_(instance),
      scheduler_(scheduler),
      interrupts_(interrupts),
      clocks_(clocks) {}

bool Timer::counting() const { return (state_.tcr & 3u) == 1u && (state_.ctcr & 3u) == 0 && state_.hz != 0; }

std::uint32_t Timer::acting_matches() const {
    std::uint32_t acting = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if (mcr_bits(state_.mcr, n) != 0 || ((state_.emr >> (4 + 2 * n)) & 3u) != 0) acting |= 1u << n;
    }
    return acting;
}

// No flag is stored for a due reset: it follows from TC and the match registers, so it survives a
// stop and a restart.
bool Timer::reset_pending(std::uint32_t tc) const {
    for (unsigned n = 0; n < 4; ++n) {
        if ((mcr_bits(state_.mcr, n) & kMatchReset) != 0 && state_.mr[n] == tc) return true;
    }
    return false;
}

// Gives the nearest acting match, or nothing if no MRn has an action. Matches that share a value
// make one arrival; match() then handles them together.
std::optional<Timer::Arrival> Timer::next_arrival(std::uint32_t tc) const {
    const std::uint32_t acting = acting_matches();
    if (acting == 0) return std::nullopt;
    // The value the next step gives TC; from there TC rises by one per step.
    const std::uint32_t first = reset_pending(tc) ? 0u : tc + 1u;
    Arrival best{~std::uint64_t{0}, 0};
    for (unsigned n = 0; n < 4; ++n) {
        if ((acting & (1u << n)) == 0) continue;
        // The subtraction wraps modulo 2^32, so a match value behind TC is reached through the
        // wrap: with TC 0xFFFFFFFE and MRn 2, first is 0xFFFFFFFF, the difference 3 and the steps
        // 4.
        const std::uint64_t steps = 1 + std::uint64_t{static_cast<std::uint32_t>(state_.mr[n] - first)};
        if (steps < best.steps) best = {steps, state_.mr[n]};
    }
    return best;
}

// With PR 3 and PC 1 it takes 3 edges: two to bring PC to 3 and one to step. With PC 0xFFFFFFFF
// the way leads through the wrap: 1 + 3 + 1 = 5.
std::uint64_t Timer::edges_to_first_step(std::uint32_t pc) const {
    if (pc <= state_.pr) return std::uint64_t{state_.pr} - pc + 1;
    return (kTwoTo32 - pc) + state_.pr + 1;
}

// A reset is not carried out here, because TC has to stay at the match value for one step;
// reset_pending() finds it on the next.
void Timer::match(Count& c) const {
    for (unsigned n = 0; n < 4; ++n) {
        if (state_.mr[n] != c.tc) continue;
        const unsigned actions = mcr_bits(state_.mcr, n);
        if ((actions & kMatchInterrupt) != 0) c.ir |= 1u << n;
        if ((actions & kMatchStop) != 0) c.stopped = true;
        const std::uint32_t em = 1u << n;
        switch ((c.emr >> (4 + 2 * n)) & 3u) {
        case 1: c.emr &= ~em; break;
        case 2: c.emr |= em; break;
        case 3: c.emr ^= em; break;
        default: break;
        }
    }
}

void Timer::advance(Count& c, std::uint64_t edges) const {
    if (edges == 0) return;
    const std::uint64_t first = edges_to_first_step(c.pc);
    if (edges < first) {
        c.pc = static_cast<std::uint32_t>(c.pc + edges);
        return;
    }
    edges -= first;
    const std::uint64_t period = std::uint64_t{state_.pr} + 1;
    // The edge that made the first step is already taken off. With PR 3, PC 1 and 12 edges, 9
    // remain, giving 1 + 9 / 4 = 3 steps and a final PC of 1.
    std::uint64_t steps = 1 + edges / period;
    const std::uint64_t rest = edges % period;
    while (steps > 0) {
        const auto arrival = next_arrival(c.tc);
        // No acting match lies within the remaining steps, so TC can jump over them at once. The
        // cost of a long stretch thus depends on its matches, not on its edges.
        if (!arrival || arrival->steps > steps) {
            const std::uint32_t next = reset_pending(c.tc) ? 0u : c.tc + 1u;
            c.tc = next + static_cast<std::uint32_t>(steps - 1);
            break;
        }
        steps -= arrival->steps;
        c.tc = arrival->value;
        match(c);
        if (c.stopped) {
            c.pc = 0;
            return;
        }
    }
    c.pc = static_cast<std::uint32_t>(rest);
}

// Counting from the origin instead of the last sync keeps rounding errors from adding up.
std::uint64_t Timer::edges_done(Time now) const { return time_to_cycles(now - state_.origin, state_.hz); }

void Timer::sync(Time now) {
    if (!counting()) return;
    const std::uint64_t total = edges_done(now);
    Count c{state_.tc, state_.pc, state_.ir, state_.emr, false};
    advance(c, total - state_.edges_done);
    state_.edges_done = total;
    state_.tc = c.tc;
    state_.pc = c.pc;
    state_.ir = c.ir;
    state_.emr = c.emr;
    if (c.stopped) state_.tcr &= ~1u;
}

// Edges before `now` are forgotten, so sync(now) has to come first.
void Timer::rebase(Time now) {
    state_.hz = clocks_.pclk_hz(instance_.clock);
    state_.origin = now;
    state_.edges_done = 0;
}

std::uint32_t Timer::counter() const {
    if (!counting()) return state_.tc;
    Count c{state_.tc, state_.pc, state_.ir, state_.emr, false};
    advance(c, edges_done(scheduler_.now()) - state_.edges_done);
    return c.tc;
}

std::uint32_t Timer::enabled_flags() const {
    std::uint32_t enabled = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if ((mcr_bits(state_.mcr, n) & kMatchInterrupt) != 0) enabled |= 1u << n;
    }
    if ((state_.ccr & (1u << 2)) != 0) enabled |= 1u << 4;
    if ((state_.ccr & (1u << 5)) != 0) enabled |= 1u << 5;
    return enabled;
}

Time Timer::next_wake() const {
    if (!counting()) return kNever;
    std::uint32_t tc = state_.tc;
    std::uint64_t steps = 0;
    bool found = false;
    // The limit matters when the wanted match is out of reach: with a reset at MR0 = 100 and an
    // interrupt at MR1 = 200, a TC that starts at 0 goes round for ever without reaching 200.
    for (int k = 0; k < kPlanningArrivals && !found; ++k) {
        const auto arrival = next_arrival(tc);
        if (!arrival) return kNever;
        steps += arrival->steps;
        tc = arrival->value;
        for (unsigned n = 0; n < 4; ++n) {
            if (state_.mr[n] == tc && (mcr_bits(state_.mcr, n) & (kMatchInterrupt | kMatchStop)) != 0) found = true;
        }
    }
    if (!found) return kNever;
    // With PR 3, PC 0 and the match 2 steps away, 4 + 1 * 4 = 8 edges are due. Wide is needed
    // because steps and prescaler can both be near 2^32.
    const Wide edges = Wide{state_.edges_done} + edges_to_first_step(state_.pc) +
                       Wide{steps - 1} * (Wide{state_.pr} + 1);
    // Rounded down, the wake-up could come just before its edge, and sync() would find no match
    // yet.
    const Wide after = (edges * kPicosecondsPerSecond + state_.hz - 1) / state_.hz;  // rounded up
    const Wide when = after + state_.origin;
    return when >= kNever ? kNever : static_cast<Time>(when);
}

void Timer::update() {
    const bool line = (state_.ir & enabled_flags()) != 0;
    if (line != state_.line) {
        state_.line = line;
        interrupts_.set_line(instance_.irq, line);
    }
    const Time when = next_wake();
    if (when == state_.scheduled) return;
    state_.scheduled = when;
    if (when == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, when);
}

bool Timer::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    sync(scheduler_.now());
    update();
    return peek(offset, size, value);
}

bool Timer::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    // The counter as sync() would bring it to now, in a copy.
    Count c{state_.tc, state_.pc, state_.ir, state_.emr, false};
    if (counting()) advance(c, edges_done(scheduler_.now()) - state_.edges_done);
    const std::uint32_t tcr = c.stopped ? state_.tcr & ~1u : state_.tcr;
    switch (offset) {
    case kIR: value = c.ir; break;
    case kTCR: value = tcr; break;
    case kTC: value = c.tc; break;
    case kPR: value = state_.pr; break;
    case kPC: value = c.pc; break;
    case kMCR: value = state_.mcr; break;
    case kCCR: value = state_.ccr; break;
    case kCR0:
    case kCR1: value = 0; break;  // nothing is ever captured
    case kEMR: value = c.emr; break;
    case kCTCR: value = state_.ctcr; break;
    default: value = state_.mr[(offset - kMR0) / 4]; break;
    }
    return true;
}

Time Timer::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    if (is_write || size != 4 || (offset & 3u) != 0 || !known(offset)) return 0;
    const Time now = scheduler_.now();
    // A wake-up due now has not been taken yet: the flags may be about to change.
    if (state_.scheduled != kNever && state_.scheduled <= now) return 0;
    if (counting()) {
        // TC and PC move with every step; EMR at matches that wake nothing.
        if (offset == kTC || offset == kPC) return 0;
        if (offset == kEMR && (state_.emr & 0xFF0u) != 0) return 0;
    }
    std::uint32_t seen = 0;
    if (!peek(offset, size, seen) || seen != value) return 0;
    // IR and TCR change by themselves at matches that interrupt or stop, which is what the wake-up
    // waits for.
    return state_.scheduled;
}

bool Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    if (offset == kCR0 || offset == kCR1) return false;
    const Time now = scheduler_.now();
    // Settles the time up to now under the old register values; otherwise a new PR or MRn would
    // act on edges already past.
    sync(now);
    // Taken after sync(), which may itself have stopped the counter. A counter that runs on keeps
    // its phase through the write.
    const bool was_counting = counting();
    switch (offset) {
    case kIR: state_.ir &= ~(value & 0x3Fu); break;
    case kTCR:
        state_.tcr = value & 3u;
        if ((state_.tcr & 2u) != 0) state_.tc = state_.pc = 0;
        break;
    case kTC: state_.tc = value; break;
    case kPR: state_.pr = value; break;
    case kPC: state_.pc = value; break;
    case kMCR: state_.mcr = value & 0xFFFu; break;
    case kCCR: state_.ccr = value & 0x3Fu; break;
    case kEMR: state_.emr = value & 0xFFFu; break;
    case kCTCR: state_.ctcr = value & 0xFu; break;
    default: state_.mr[(offset - kMR0) / 4] = value; break;
    }
    // A counter that starts now begins on a fresh PCLK phase.
    if (!was_counting) rebase(now);
    update();
    return true;
}

void Timer::reset() {
    state_ = {};
    interrupts_.set_line(instance_.irq, false);
    scheduler_.cancel(*this);
}

std::string Timer::register_name(std::uint32_t offset) const {
    const char* reg = nullptr;
    switch (offset) {
    case kIR: reg = "IR"; break;
    case kTCR: reg = "TCR"; break;
    case kTC: reg = "TC"; break;
    case kPR: reg = "PR"; break;
    case kPC: reg = "PC"; break;
    case kMCR: reg = "MCR"; break;
    case kMR0: reg = "MR0"; break;
    case kMR0 + 4: reg = "MR1"; break;
    case kMR0 + 8: reg = "MR2"; break;
    case kMR0 + 12: reg = "MR3"; break;
    case kCCR: reg = "CCR"; break;
    case kCR0: reg = "CR0"; break;
    case kCR1: reg = "CR1"; break;
    case kEMR: reg = "EMR"; break;
    case kCTCR: reg = "CTCR"; break;
    default: return {};
    }
    return "T" + std::to_string(instance_.index) + reg;
}

void Timer::wake(Time now) {
    // The scheduler has used up this wake-up; left in place, an equal time from next_wake() would
    // make update() skip asking again.
    state_.scheduled = kNever;
    sync(now);
    update();
}

void Timer::clocks_changed(Time now) {
    // state_.hz still holds the old rate here, so the edges up to now are counted with it before
    // rebase() takes the new one.
    sync(now);
    rebase(now);
    update();
}


void Timer::check(const State& s, Time now) const {
    require(s.hz <= 1'000'000'000, "Timer0: a clock the chip cannot give");
    // sync() subtracts edges_done from the total without sign, so a count ahead of its time would
    // wrap to a huge number of edges.
    require(s.origin <= now && s.edges_done <= time_to_cycles(now - s.origin, s.hz),
            "Timer0: its count runs ahead of its time");
    require((s.ir & ~0x3Fu) == 0 && (s.tcr & ~3u) == 0, "Timer0: register bits that do not exist");
    require(s.scheduled == kNever || s.scheduled >= now, "Timer0: a wake-up before its time");
}

void Timer::restore(const State& s) {
    check(s, scheduler_.now());
    state_ = s;
    // The wake-up asked for is the next match of the counter as restored; the scheduler's
    // follows from it.
    require(next_wake() == state_.scheduled, "Timer0: its wake-up is not the time of its next match");
    if (state_.scheduled == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, state_.scheduled);
}

}  // namespace sim
