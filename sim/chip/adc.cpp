/*
 * Simulates the converter as a register block plus at most one conversion under way, whose end is
 * a wake-up in the scheduler. A write to AD0CR may call start(), which fixes the end time; wake()
 * then calls finish(), which samples the input, stores the result and, in burst, starts the next
 * channel. busy, end and the scheduler's wake-up have to change together, which start() and
 * abandon() see to. Code that changes a DONE flag or an enable bit calls update_line() afterwards,
 * so that the interrupt line follows.
 */
#include "sim/chip/adc.h"

#include <cmath>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint32_t kCrWritable = 0x0F2FFFFFu;  // SEL, CLKDIV, BURST, PDN, START, EDGE
constexpr std::uint32_t kFlags = Adc::kDone | Adc::kOverrun;

void check_channel(unsigned channel) {
    if (channel >= Adc::kChannels) {
        throw std::out_of_range("no ADC channel " + std::to_string(channel));
    }
}

// Covers 0x10 up to, but not including, AD0STAT at 0x30. Alignment is not tested here; callers
// have refused unaligned offsets before they turn the offset into a channel number.
bool is_result(std::uint32_t offset) {
    return offset >= Adc::kAD0DR0 && offset < Adc::kAD0DR0 + 4 * Adc::kChannels;
}

// The pin of each channel and the PINSEL function that gives it to the converter.
struct AnalogPin {
    unsigned port, pin, function;
};
// Indexed by channel: entry 4, {1, 30, 3}, says that AD0.4 is on P1.30 and needs function 3.
constexpr AnalogPin kPins[Adc::kChannels] = {{0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1},
                                             {1, 30, 3}, {1, 31, 3}, {0, 3, 2},  {0, 2, 2}};

bool known(std::uint32_t offset) {
    return offset == Adc::kAD0CR || offset == Adc::kAD0GDR || offset == Adc::kAD0INTEN ||
           is_result(offset) || offset == Adc::kAD0STAT || offset == Adc::kADTRM;
}

}  // namespace

Adc::Adc(Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks, const PinRouting& pins)
    : Peripheral("ADC", kBase, kSize), scheduler_(scheduler), interrupts_(interrupts), clocks_(clocks),
      pins_(pins) {}

bool Adc::routed(unsigned channel) const {
    if (channel >= kChannels) return false;
    const AnalogPin& p = kPins[channel];
    return pins_.function(p.port, p.pin) == p.function;
}

// Works on the value about to be written, so that write() can refuse it before any state changes.
// With SEL = 0x05 and only channel 2 unrouted, a burst is refused, while a software start passes
// because it converts channel 0 alone.
bool Adc::starts_unrouted(std::uint32_t cr) const {
    // The fields as the write would leave them: PDN, BURST, START, SEL.
    const bool pdn = (cr & (1u << 21)) != 0, bursting = (cr & (1u << 16)) != 0;
    const unsigned start = (cr >> 24) & 7u, sel = cr & 0xFFu;
    if (!pdn || sel == 0) return false;
    if (bursting) {
        if (start != 0) return false;
        for (unsigned n = 0; n < kChannels; ++n) {
            if (((sel >> n) & 1u) != 0 && !routed(n)) return true;
        }
        return false;
    }
    if (start != 1) return false;
    for (unsigned n = 0; n < kChannels; ++n) {
        if (((sel >> n) & 1u) != 0) return !routed(n);  // the lowest selected one converts
    }
    return false;
}

void Adc::set_input(unsigned channel, double volts) {
    check_channel(channel);
    state_.volts[channel] = volts;
    // input() prefers a source to the fixed voltage, so one left here would hide the new value.
    sources_[channel] = nullptr;
}

void Adc::set_source(unsigned channel, std::function<double()> source) {
    check_channel(channel);
    sources_[channel] = std::move(source);
}

double Adc::input(unsigned channel) const {
    check_channel(channel);
    return sources_[channel] ? sources_[channel]() : state_.volts[channel];
}

std::uint32_t Adc::code_for(double volts) {
    if (!(volts > 0.0)) return 0;  // also NaN
    // 1.65 V gives 2047.5, which rounds to 2048. The clamp comes before the cast, so 5 V or
    // infinity gives 4095 and no out-of-range double is converted to an integer.
    const double code = std::round(volts / kReferenceVolts * kFullScale);
    return code >= kFullScale ? kFullScale : static_cast<std::uint32_t>(code);
}

// The search includes `from` itself and wraps: with SEL = 0x05, from 3 it passes 4 to 7 and finds
// 0. In a burst over a single channel it comes back to that same channel, and a `from` of 8 counts
// as 0.
int Adc::next_selected(unsigned from) const {
    for (unsigned k = 0; k < kChannels; ++k) {
        const unsigned channel = (from + k) % kChannels;
        if ((selected() >> channel) & 1u) return static_cast<int>(channel);
    }
    return -1;
}

void Adc::start(unsigned channel, Time now) {
    const std::uint64_t pclk = clocks_.pclk_hz(PeripheralClock::Adc);
    if (pclk == 0) return;
    const std::uint64_t pclk_cycles =
        std::uint64_t{kClocksPerConversion} * (((state_.cr >> 8) & 0xFFu) + 1);
    // Picoseconds, rounded up so that a conversion does not end early. With PCLK at 25 MHz and
    // CLKDIV = 4 it is 65 × 5 = 325 cycles, or 13,000,000 ps.
    const Wide duration = (Wide{pclk_cycles} * kPicosecondsPerSecond + pclk - 1) / pclk;
    state_.busy = true;
    state_.channel = channel;
    state_.end = now + static_cast<Time>(duration);
    scheduler_.wake_at(*this, state_.end);
}

void Adc::abandon() {
    if (!state_.busy) return;
    state_.busy = false;
    state_.end = kNever;
    scheduler_.cancel(*this);
}

void Adc::finish(Time now) {
    state_.busy = false;
    state_.end = kNever;
    const std::uint32_t code = code_for(input(state_.channel));
    // Counted before the results are stored, because the count is also the conversion's number, by
    // which read() tells whether AD0GDR and AD0DRn hold the same one.
    ++state_.conversions;

    std::uint32_t& dr = state_.dr[state_.channel];
    const std::uint32_t dr_overrun = (dr & kDone) != 0 ? kOverrun : 0;
    // Code 2048 on channel 2 with the previous result unread gives 0xC0008000 here and, if AD0GDR
    // was unread too, 0xC2008000 there.
    dr = (code << 4) | dr_overrun | kDone;
    state_.dr_conversion[state_.channel] = state_.conversions;

    const std::uint32_t gdr_overrun = (state_.gdr & kDone) != 0 ? kOverrun : 0;
    state_.gdr = (code << 4) | (state_.channel << 24) | gdr_overrun | kDone;
    state_.gdr_conversion = state_.conversions;

    // Tested again at the end of the conversion because AD0CR may have been written meanwhile. If
    // the next selected channel is not routed, the burst stops; it does not skip to a later one.
    if (burst() && powered() && start_field() == 0) {
        const int next = next_selected(state_.channel + 1);
        if (next >= 0 && routed(static_cast<unsigned>(next))) start(static_cast<unsigned>(next), now);
    }
}

bool Adc::interrupt_condition() const {
    for (unsigned n = 0; n < kChannels; ++n) {
        if (((state_.inten >> n) & 1u) != 0 && (state_.dr[n] & kDone) != 0) return true;
    }
    return (state_.inten & 0x100u) != 0 && (state_.gdr & kDone) != 0;
}

void Adc::update_line() {
    const bool line = interrupt_condition();
    if (line == state_.line) return;
    state_.line = line;
    interrupts_.set_line(kIrq, line);
}

bool Adc::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    if (!peek(offset, size, value)) return false;
    // Reading a result clears its DONE and OVERRUN flags (and the global register's, for the
    // same conversion).
    if (is_result(offset)) {
        const unsigned n = (offset - kAD0DR0) / 4;
        state_.dr[n] &= ~kFlags;
        // If channel 0 holds conversion 7 and channel 1 holds 8, AD0GDR also holds 8: reading
        // AD0DR0 leaves its flags alone, reading AD0DR1 clears them.
        if (state_.gdr_conversion == state_.dr_conversion[n]) state_.gdr &= ~kFlags;
        update_line();
    } else if (offset == kAD0GDR) {
        state_.gdr &= ~kFlags;
        update_line();
    }
    return true;
}

bool Adc::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    if (is_result(offset)) {
        value = state_.dr[(offset - kAD0DR0) / 4];
        return true;
    }
    switch (offset) {
    case kAD0CR: value = state_.cr; break;
    case kAD0GDR: value = state_.gdr; break;
    case kAD0INTEN: value = state_.inten; break;
    case kAD0STAT: {
        std::uint32_t stat = 0;
        for (unsigned n = 0; n < kChannels; ++n) {
            if ((state_.dr[n] & kDone) != 0) stat |= 1u << n;
            if ((state_.dr[n] & kOverrun) != 0) stat |= 1u << (8 + n);
        }
        if (interrupt_condition()) stat |= 1u << 16;
        value = stat;
        break;
    }
    default: value = state_.trm; break;  // ADTRM
    }
    return true;
}

Time Adc::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    if (is_write) return 0;
    std::uint32_t seen = 0;
    if (!peek(offset, size, seen) || seen != value) return 0;
    // Reading a result clears flags that are set: idempotent only once they are clear.
    if (is_result(offset)) {
        const unsigned n = (offset - kAD0DR0) / 4;
        if ((state_.dr[n] & kFlags) != 0 || (state_.gdr_conversion == state_.dr_conversion[n] && (state_.gdr & kFlags) != 0)) return 0;
    } else if (offset == kAD0GDR && (state_.gdr & kFlags) != 0) {
        return 0;
    }
    // Only the end of a conversion changes what a read gives; one due now is about to.
    if (!state_.busy) return kNever;
    // An end that is already due but not yet handled by wake() gives 0, as the flags may change at
    // any moment.
    return state_.end > scheduler_.now() ? state_.end : 0;
}

bool Adc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (size != 4 || (offset & 3u) != 0 || !known(offset)) return false;
    switch (offset) {
    case kAD0CR: {
        if (starts_unrouted(value & kCrWritable)) return false;
        state_.cr = value & kCrWritable;
        // Just DONE goes, OVERRUN stays. The next conversion then finds no unread result in AD0GDR
        // and sets no OVERRUN there.
        state_.gdr &= ~kDone;
        const Time now = scheduler_.now();
        if (!powered()) {
            abandon();
        } else if (burst()) {
            // A conversion already running is left to finish; finish() then sees BURST and carries
            // on from its channel.
            if (!state_.busy && start_field() == 0) {
                const int first = next_selected(0);
                if (first >= 0) start(static_cast<unsigned>(first), now);
            }
        } else if (start_field() == 1) {
            abandon();
            const int first = next_selected(0);
            if (first >= 0) start(static_cast<unsigned>(first), now);
        }
        break;
    }
    case kAD0INTEN: state_.inten = value & 0x1FFu; break;
    case kADTRM: state_.trm = value & 0xFF0u; break;
    default: return false;  // the result and status registers are read-only
    }
    update_line();
    return true;
}

void Adc::reset() {
    // Has to come before the state is replaced: it cancels the wake-up only while busy is still
    // set.
    abandon();
    State fresh;
    fresh.volts = state_.volts;  // the analog side stays
    state_ = fresh;
    // Set directly, because update_line() would compare with the fresh state's low line, see no
    // change and leave a raised interrupt standing.
    interrupts_.set_line(kIrq, false);
}

std::string Adc::register_name(std::uint32_t offset) const {
    if ((offset & 3u) != 0 || !known(offset)) return {};
    if (is_result(offset)) return "AD0DR" + std::to_string((offset - kAD0DR0) / 4);
    switch (offset) {
    case kAD0CR: return "AD0CR";
    case kAD0GDR: return "AD0GDR";
    case kAD0INTEN: return "AD0INTEN";
    case kAD0STAT: return "AD0STAT";
    default: return "ADTRM";
    }
}

void Adc::wake(Time now) {
    if (!state_.busy || now < state_.end) return;
    finish(now);
    update_line();
}

}  // namespace sim
