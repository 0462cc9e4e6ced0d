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

bool Timer::counting() const { return (tcr_ & 3u) == 1u && (ctcr_ & 3u) == 0 && hz_ != 0; }

std::uint32_t Timer::acting_matches() const {
    std::uint32_t acting = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if (mcr_bits(mcr_, n) != 0 || ((emr_ >> (4 + 2 * n)) & 3u) != 0) acting |= 1u << n;
    }
    return acting;
}

bool Timer::reset_pending(std::uint32_t tc) const {
    for (unsigned n = 0; n < 4; ++n) {
        if ((mcr_bits(mcr_, n) & kMatchReset) != 0 && mr_[n] == tc) return true;
    }
    return false;
}

std::optional<Timer::Arrival> Timer::next_arrival(std::uint32_t tc) const {
    const std::uint32_t acting = acting_matches();
    if (acting == 0) return std::nullopt;
    // The value the next step gives TC; from there TC rises by one per step.
    const std::uint32_t first = reset_pending(tc) ? 0u : tc + 1u;
    Arrival best{~std::uint64_t{0}, 0};
    for (unsigned n = 0; n < 4; ++n) {
        if ((acting & (1u << n)) == 0) continue;
        const std::uint64_t steps = 1 + std::uint64_t{static_cast<std::uint32_t>(mr_[n] - first)};
        if (steps < best.steps) best = {steps, mr_[n]};
    }
    return best;
}

std::uint64_t Timer::edges_to_first_step(std::uint32_t pc) const {
    if (pc <= pr_) return std::uint64_t{pr_} - pc + 1;
    return (kTwoTo32 - pc) + pr_ + 1;
}

void Timer::match(Count& c) const {
    for (unsigned n = 0; n < 4; ++n) {
        if (mr_[n] != c.tc) continue;
        const unsigned actions = mcr_bits(mcr_, n);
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
    const std::uint64_t period = std::uint64_t{pr_} + 1;
    std::uint64_t steps = 1 + edges / period;
    const std::uint64_t rest = edges % period;
    while (steps > 0) {
        const auto arrival = next_arrival(c.tc);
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

std::uint64_t Timer::edges_done(Time now) const { return time_to_cycles(now - origin_, hz_); }

void Timer::sync(Time now) {
    if (!counting()) return;
    const std::uint64_t total = edges_done(now);
    Count c{tc_, pc_, ir_, emr_, false};
    advance(c, total - edges_done_);
    edges_done_ = total;
    tc_ = c.tc;
    pc_ = c.pc;
    ir_ = c.ir;
    emr_ = c.emr;
    if (c.stopped) tcr_ &= ~1u;
}

void Timer::rebase(Time now) {
    hz_ = clocks_.pclk_hz(instance_.clock);
    origin_ = now;
    edges_done_ = 0;
}

std::uint32_t Timer::counter() const {
    if (!counting()) return tc_;
    Count c{tc_, pc_, ir_, emr_, false};
    advance(c, edges_done(scheduler_.now()) - edges_done_);
    return c.tc;
}

std::uint32_t Timer::enabled_flags() const {
    std::uint32_t enabled = 0;
    for (unsigned n = 0; n < 4; ++n) {
        if ((mcr_bits(mcr_, n) & kMatchInterrupt) != 0) enabled |= 1u << n;
    }
    if ((ccr_ & (1u << 2)) != 0) enabled |= 1u << 4;
    if ((ccr_ & (1u << 5)) != 0) enabled |= 1u << 5;
    return enabled;
}

Time Timer::next_wake() const {
    if (!counting()) return kNever;
    std::uint32_t tc = tc_;
    std::uint64_t steps = 0;
    bool found = false;
    for (int k = 0; k < kPlanningArrivals && !found; ++k) {
        const auto arrival = next_arrival(tc);
        if (!arrival) return kNever;
        steps += arrival->steps;
        tc = arrival->value;
        for (unsigned n = 0; n < 4; ++n) {
            if (mr_[n] == tc && (mcr_bits(mcr_, n) & (kMatchInterrupt | kMatchStop)) != 0) found = true;
        }
    }
    if (!found) return kNever;
    const Wide edges = Wide{edges_done_} + edges_to_first_step(pc_) +
                       Wide{steps - 1} * (Wide{pr_} + 1);
    const Wide after = (edges * kPicosecondsPerSecond + hz_ - 1) / hz_;  // rounded up
    const Wide when = after + origin_;
    return when >= kNever ? kNever : static_cast<Time>(when);
}

void Timer::update() {
    const bool line = (ir_ & enabled_flags()) != 0;
    if (line != line_) {
        line_ = line;
        interrupts_.set_line(instance_.irq, line);
    }
    const Time when = next_wake();
    if (when == scheduled_) return;
    scheduled_ = when;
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
    Count c{tc_, pc_, ir_, emr_, false};
    if (counting()) advance(c, edges_done(scheduler_.now()) - edges_done_);
    const std::uint32_t tcr = c.stopped ? tcr_ & ~1u : tcr_;
    switch (offset) {
    case kIR: value = c.ir; break;
    case kTCR: value = tcr; break;
    case kTC: value = c.tc; break;
    case kPR: value = pr_; break;
    case kPC: value = c.pc; break;
    case kMCR: value = mcr_; break;
    case kCCR: value = ccr_; break;
    case kCR0:
    case kCR1: value = 0; break;  // nothing is ever captured
    case kEMR: value = c.emr; break;
    case kCTCR: value = ctcr_; break;
    default: value = mr_[(offset - kMR0) / 4]; break;
    }
    return true;
}

Time Timer::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    if (is_write || size != 4 || (offset & 3u) != 0 || !known(offset)) return 0;
    const Time now = scheduler_.now();
    // A wake-up due now has not been taken yet: the flags may be about to change.
    if (scheduled_ != kNever && scheduled_ <= now) return 0;
    if (counting()) {
        // TC and PC move with every step; EMR at matches that wake nothing.
        if (offset == kTC || offset == kPC) return 0;
        if (offset == kEMR && (emr_ & 0xFF0u) != 0) return 0;
    }
    std::uint32_t seen = 0;
    if (!peek(offset, size, seen) || seen != value) return 0;
    return scheduled_;
}

bool Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    if (offset == kCR0 || offset == kCR1) return false;
    const Time now = scheduler_.now();
    sync(now);
    const bool was_counting = counting();
    switch (offset) {
    case kIR: ir_ &= ~(value & 0x3Fu); break;
    case kTCR:
        tcr_ = value & 3u;
        if ((tcr_ & 2u) != 0) tc_ = pc_ = 0;
        break;
    case kTC: tc_ = value; break;
    case kPR: pr_ = value; break;
    case kPC: pc_ = value; break;
    case kMCR: mcr_ = value & 0xFFFu; break;
    case kCCR: ccr_ = value & 0x3Fu; break;
    case kEMR: emr_ = value & 0xFFFu; break;
    case kCTCR: ctcr_ = value & 0xFu; break;
    default: mr_[(offset - kMR0) / 4] = value; break;
    }
    // A counter that starts now begins on a fresh PCLK phase.
    if (!was_counting) rebase(now);
    update();
    return true;
}

void Timer::reset() {
    ir_ = tcr_ = tc_ = pr_ = pc_ = mcr_ = 0;
    mr_ = {};
    ccr_ = emr_ = ctcr_ = 0;
    hz_ = 0;
    origin_ = 0;
    edges_done_ = 0;
    line_ = false;
    interrupts_.set_line(instance_.irq, false);
    scheduled_ = kNever;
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
    scheduled_ = kNever;
    sync(now);
    update();
}

void Timer::clocks_changed(Time now) {
    sync(now);
    rebase(now);
    update();
}


Timer::State Timer::save() const {
    State s;
    s.regs = {ir_, tcr_, tc_, pr_, pc_, mcr_, ccr_, emr_, ctcr_, 0};
    s.mr = mr_;
    s.hz = hz_;
    s.origin = origin_;
    s.edges_done = edges_done_;
    s.line = line_;
    s.scheduled = scheduled_;
    return s;
}

void Timer::check(const State& s, Time now) const {
    require(s.hz <= 1'000'000'000, "Timer0: a clock the chip cannot give");
    require(s.origin <= now && s.edges_done <= time_to_cycles(now - s.origin, s.hz),
            "Timer0: its count runs ahead of its time");
    require(s.regs[4] <= s.regs[3], "Timer0: the prescale counter is beyond the prescaler");
    require((s.regs[0] & ~0x3Fu) == 0 && (s.regs[1] & ~3u) == 0, "Timer0: register bits that do not exist");
    require(s.scheduled == kNever || s.scheduled >= now, "Timer0: a wake-up before its time");
}

void Timer::restore(const State& s) {
    check(s, scheduler_.now());
    ir_ = s.regs[0];
    tcr_ = s.regs[1];
    tc_ = s.regs[2];
    pr_ = s.regs[3];
    pc_ = s.regs[4];
    mcr_ = s.regs[5];
    ccr_ = s.regs[6];
    emr_ = s.regs[7];
    ctcr_ = s.regs[8];
    mr_ = s.mr;
    hz_ = s.hz;
    origin_ = s.origin;
    edges_done_ = s.edges_done;
    line_ = s.line;
    scheduled_ = s.scheduled;
    // The wake-up asked for is the next match of the counter as restored; the scheduler's
    // follows from it.
    require(next_wake() == scheduled_, "Timer0: its wake-up is not the time of its next match");
    if (scheduled_ == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, scheduled_);
}

}  // namespace sim
