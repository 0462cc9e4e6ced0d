// The 12-bit analog-to-digital converter of the LPC17xx at 0x40034000, interrupt 22, clocked
// by the ADC peripheral clock.
//
// Registers (word accesses at word-aligned offsets only):
//   AD0CR    0x00  SEL 7:0, CLKDIV 15:8, BURST 16, PDN 21, START 26:24, EDGE 27; reads back
//                  as written (reserved bits 0). START keeps the value written.
//   AD0GDR   0x04  the last conversion: RESULT 15:4, CHN 26:24, OVERRUN 30, DONE 31.
//   AD0INTEN 0x0C  ADINTEN0..7 (bits 0..7), ADGINTEN (bit 8); resets to 0x100.
//   AD0DR0..7 0x10..0x2C  per channel: RESULT 15:4, OVERRUN 30, DONE 31.
//   AD0STAT  0x30  DONE0..7 (bits 7:0), OVERRUN0..7 (15:8), ADINT (16).
//   ADTRM    0x34  trim bits 11:4, stored only; resets to 0xF00.
// Other offsets and widths, and writes to the read-only AD0GDR, AD0DRn and AD0STAT, return
// false.
//
// Pins. A channel converts only while its pin carries the converter's function (PINSEL):
// AD0.0..3 on P0.23..26 with function 01, AD0.4 and AD0.5 on P1.30 and P1.31 with 11, AD0.6 on
// P0.3 and AD0.7 on P0.2 with 10. A write to AD0CR that would start a conversion of a channel
// whose pin is not routed so (a software start of the lowest selected channel, or a burst over
// the selected ones) is refused: it returns false and changes nothing. A burst that comes to a
// channel whose pin has been routed elsewhere since its start stops there, as if BURST had
// been cleared.
//
// Conversions. A conversion takes 65 ADC clocks, ADC clock = PCLK / (CLKDIV + 1), and
// samples its channel's analog source at the moment it ends. The result is
// round(V / 3.3 V × 4095), clamped to 0..4095. At the end the channel's AD0DRn and AD0GDR get
// the result and DONE; each sets its OVERRUN if its DONE was still set (a result not read).
// - Software start: a write to AD0CR with START = 001, PDN = 1 and BURST = 0 starts a
//   conversion of the lowest channel selected in SEL. Every such write starts one, also one
//   that only repeats START = 001; a write that starts a conversion while one runs abandons
//   the running one. A write that does not start one leaves a running conversion alone: it
//   finishes on the channel it started with.
// - Burst: while BURST = 1, PDN = 1 and START = 000 (the chip starts nothing in burst with
//   START not 000), the converter converts the selected channels one after another from the
//   lowest, back to back, round and round, following later changes of SEL. Clearing BURST
//   lets the conversion in progress finish and starts no further one.
// - Edge starts (START 010..111) never start anything: the pins and timer match outputs that
//   would trigger them are not modelled.
// - With PDN = 0 nothing converts; clearing PDN abandons a conversion in progress (no result).
//   SEL = 0 or PCLK = 0 starts nothing either.
// - Writing AD0CR clears DONE in AD0GDR.
// Reading AD0DRn clears that channel's DONE and OVERRUN, and those of AD0GDR if AD0GDR holds
// the same conversion; reading AD0GDR clears its own DONE and OVERRUN only.
//
// The interrupt line is high while a channel whose ADINTEN bit is set has DONE, or while
// ADGINTEN is set and AD0GDR has DONE; AD0STAT.ADINT shows the same condition.
//
// The conversion time is fixed when the conversion starts; a change of PCLK or CLKDIV during
// a conversion applies to the next one. Not modelled: the trim (ADTRM does not change
// results), the PCONP power bit, the ADC's DMA requests, the chip's 13 MHz ADC clock limit.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/peripheral.h"
#include "sim/core/state_io.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"

namespace sim {

class Adc final : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40034000;
    static constexpr std::uint32_t kSize = 0x4000;
    static constexpr unsigned kIrq = 22;
    static constexpr unsigned kChannels = 8;
    static constexpr unsigned kClocksPerConversion = 65;
    static constexpr double kReferenceVolts = 3.3;
    static constexpr unsigned kFullScale = 4095;

    // Register offsets from kBase.
    static constexpr std::uint32_t kAD0CR = 0x00;
    static constexpr std::uint32_t kAD0GDR = 0x04;
    static constexpr std::uint32_t kAD0INTEN = 0x0C;
    static constexpr std::uint32_t kAD0DR0 = 0x10;  // AD0DRn at 0x10 + 4n
    static constexpr std::uint32_t kAD0STAT = 0x30;
    static constexpr std::uint32_t kADTRM = 0x34;

    static constexpr std::uint32_t kDone = 1u << 31;
    static constexpr std::uint32_t kOverrun = 1u << 30;

    // The converter does not register itself anywhere: the machine adds it to the bus and the
    // scheduler.
    Adc(Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks, const PinRouting& pins);

    // Whether the pin of `channel` carries the converter's input now (false above 7).
    bool routed(unsigned channel) const;

    // The analog side, kept across reset(). A channel reads the fixed voltage of set_input()
    // (0 V until set), or, once a source is set, what the source returns when a conversion
    // ends. set_input() removes the channel's source; set_source(ch, nullptr) goes back to the
    // fixed voltage. A channel above 7 throws std::out_of_range.
    void set_input(unsigned channel, double volts);
    void set_source(unsigned channel, std::function<double()> source);
    double input(unsigned channel) const;  // the voltage a conversion would take now

    // The 12-bit result for `volts`: round(volts / 3.3 × 4095), clamped to 0..4095 (NaN is 0).
    static std::uint32_t code_for(double volts);

    bool interrupt_asserted() const { return state_.line; }
    bool converting() const { return state_.busy; }
    std::uint64_t conversions() const { return state_.conversions; }  // finished since reset

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    std::string register_name(std::uint32_t offset) const override;
    void wake(Time now) override;
    // A read that clears no flag gives the same until the conversion in progress ends (or for
    // ever, with none running). Writes are not.
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override;

    // The registers, the inputs set (not the sources), the conversion in progress and the line:
    // all the converter holds.
    struct State {
        std::array<double, kChannels> volts{};
        std::uint32_t cr = 0, gdr = 0, inten = 0x100, trm = 0xF00;
        std::array<std::uint32_t, kChannels> dr{};
        // Which conversion each result register holds, to tell whether AD0GDR and AD0DRn hold
        // the same one.
        std::uint64_t gdr_conversion = 0;
        std::array<std::uint64_t, kChannels> dr_conversion{};
        std::uint64_t conversions = 0;
        bool busy = false;
        unsigned channel = 0;
        Time end = kNever;
        bool line = false;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.volts, s.cr, s.gdr, s.inten, s.trm, s.dr, s.gdr_conversion, s.dr_conversion, s.conversions, s.busy,
              s.channel, s.end, s.line);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless `state` is one the ADC can hold at `now`.
    void check(const State& s, Time now) const {
        for (const double v : s.volts) require(std::isfinite(v), "ADC: an input that is not a voltage");
        require(s.channel < kChannels, "ADC: a channel that does not exist");
        require(s.busy ? (s.end != kNever && s.end >= now) : s.end == kNever, "ADC: a conversion that cannot be under way");
        require(s.gdr_conversion <= s.conversions, "ADC: a result of a conversion not yet made");
        for (const std::uint64_t c : s.dr_conversion) require(c <= s.conversions, "ADC: a result of a conversion not yet made");
    }
    void restore(const State& s) {
        check(s, scheduler_.now());
        state_ = s;
        // The scheduler's wake-up follows from the conversion under way.
        if (state_.busy) scheduler_.wake_at(*this, state_.end);
        else scheduler_.cancel(*this);
    }

private:
    bool powered() const { return (state_.cr & (1u << 21)) != 0; }
    bool burst() const { return (state_.cr & (1u << 16)) != 0; }
    unsigned start_field() const { return (state_.cr >> 24) & 7u; }
    unsigned selected() const { return state_.cr & 0xFFu; }
    // The first selected channel at or after `from`, round the eight; -1 if none is selected.
    int next_selected(unsigned from) const;
    // Whether AD0CR = `cr` would convert a channel whose pin is not routed to the converter.
    bool starts_unrouted(std::uint32_t cr) const;
    void start(unsigned channel, Time now);
    void abandon();
    void finish(Time now);
    bool interrupt_condition() const;
    void update_line();

    Scheduler& scheduler_;
    InterruptLines& interrupts_;
    const Clocks& clocks_;
    const PinRouting& pins_;

    State state_;  // all the converter holds
    // Not saved: the functions that give the channels' voltages (set by the board again).
    std::array<std::function<double()>, kChannels> sources_;
};

}  // namespace sim
