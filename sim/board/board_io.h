// What the board carries around the GPIO pins and the converter inputs: three push keys, four
// LEDs, four relays, the pulse line, the parked pin P0.9, three voltage inputs and the PT1000.
//
//   keys    key 1 P1.14, key 2 P1.10, key 3 P1.9: a pressed key pulls its pin to ground; a
//           released one lets it go, so the pin reads the chip's pull (pull-up after reset).
//   LEDs    LED1 P0.8, LED2 P0.7, LED3 P0.6, LED4 P4.28: lit while the pin is an output at
//           low level.
//   relays  JDQ1 P2.6, JDQ2 P2.5, JDQ3 P2.4, JDQ4 P2.3: energised while the pin is an output
//           at high level.
//   pulse   P1.8: pulses() counts complete pulses, each a high level followed by a low one
//           while the pin is an output, counted at the falling edge; so every pass of a loop
//           that sets the line and then clears it counts once, and a line first set high and
//           then cleared counts once too. last_pulse_time() is the time of the last such
//           falling edge.
//   analog  AD0.2 on P0.25 and AD0.3 on P0.26 (pin function 01), AD0.5 on P1.31 (function
//           11) take a voltage from set_voltage(); AD0.4 on P1.30 (function 11) carries the
//           PT1000 divider. An input reaches the converter only while its pin is routed to
//           the ADC function; otherwise the converter reads 0 V on that channel.
//
// Contact bounce: press() and release() can take a Bounce. The contact first moves at once;
// then it springs back and moves again `bounces` times, each change `interval` after the
// previous, and stays at the new position from 2 × bounces × interval on. A new press or
// release of the same key drops what is left of an earlier bounce.
//
// The changes log records every time an LED or relay goes on or off (also through a direction
// change or a chip reset), in time order. With an event stream set, each such change and each
// movement of a key's contact (bounces included) is also published there as a "pin" event.
//
// The BoardIo takes the Gpio's output observer and the sources of ADC channels 2..5 and gives
// them back when destroyed, so it must not outlive the Gpio and the Adc. It wakes itself
// through the scheduler for bounces; the scheduler adds it when it first asks.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/pt1000.h"
#include "sim/chip/adc.h"
#include "sim/chip/gpio.h"
#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"
#include "sim/watchers/event_stream.h"

namespace sim {

class BoardIo final : public Wakeable {
public:
    struct Pin {
        unsigned port;
        unsigned pin;
    };
    static constexpr std::array<Pin, 3> kKeys{{{1, 14}, {1, 10}, {1, 9}}};
    static constexpr std::array<Pin, 4> kLeds{{{0, 8}, {0, 7}, {0, 6}, {4, 28}}};
    static constexpr std::array<Pin, 4> kRelays{{{2, 6}, {2, 5}, {2, 4}, {2, 3}}};
    static constexpr Pin kPulse{1, 8};
    static constexpr Pin kParked{0, 9};

    struct Bounce {
        unsigned bounces = 0;
        Time interval = 0;
    };

    enum class Output { led, relay };
    struct Change {
        Time time;
        Output kind;
        unsigned number;  // 1..4
        bool on;
        std::string name() const;  // "LED1", "JDQ3"
    };

    BoardIo(Scheduler& scheduler, Gpio& gpio, Adc& adc, const PinRouting& pins);
    ~BoardIo() override;
    BoardIo(const BoardIo&) = delete;
    BoardIo& operator=(const BoardIo&) = delete;

    // Keys 1..3; other numbers throw std::out_of_range.
    void press(unsigned key) { press(key, Bounce{}); }
    void press(unsigned key, Bounce bounce);
    void release(unsigned key) { release(key, Bounce{}); }
    void release(unsigned key, Bounce bounce);
    bool pressed(unsigned key) const;  // the contact now (closed = true), bounce included

    // Outputs 1..4; other numbers throw std::out_of_range.
    bool led(unsigned n) const;
    bool relay(unsigned n) const;
    const std::vector<Change>& changes() const { return changes_; }
    void clear_changes() { changes_.clear(); }
    // Where pin changes are published (nullptr: nowhere).
    void set_events(EventStream* events) { stream_ = events; }

    std::uint64_t pulses() const { return state_.pulses; }
    std::optional<Time> last_pulse_time() const { return state_.last_pulse; }
    bool p0_9() const;  // the level of P0.9

    // Voltage inputs: ADC channels 2, 3 and 5. Channel 4 carries the PT1000 (set it through
    // pt1000()) and throws std::invalid_argument here; any other channel std::out_of_range.
    void set_voltage(unsigned channel, double volts);
    double voltage(unsigned channel) const;
    // Whether the pin of ADC channel 2..5 is routed to the converter now (others throw
    // std::out_of_range).
    bool routed(unsigned channel) const;
    Pt1000& pt1000() { return state_.pt1000; }
    const Pt1000& pt1000() const { return state_.pt1000; }

    // After a reset of the machine (which drops pending wake-ups and sets the clock back to
    // 0): every bouncing key takes its final position at once. Keys, inputs, the log and the
    // pulse count stay.
    void reset();

    void wake(Time now) override;

private:
    struct Event {
        Time when;
        unsigned key;  // 0..2
        bool closed;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.when, s.key, s.closed);
        }
    };
    enum class Line { input, low, high };

public:
    // The keys and their bounces to come, the outputs as last seen, the pulse line and count,
    // the analog inputs: the board's whole state_. The changes log starts again empty on
    // restore().
    struct State {
        std::array<bool, 3> closed{};
        std::vector<Event> events;
        std::array<bool, 4> led_on{}, relay_on{};
        Line pulse = Line::input;
        std::uint64_t pulses = 0;
        std::optional<Time> last_pulse;
        std::array<double, 4> volts{};
        Pt1000 pt1000;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.closed, s.events, s.led_on, s.relay_on, s.pulse, s.pulses, s.last_pulse, s.volts, s.pt1000);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless `state` is one the board can hold at `now`: the keys' bounces to
    // come in time order, not before it, on keys that exist; inputs that are voltages.
    void check(const State& s, Time now) const {
        Time last = now;
        for (const Event& e : s.events) {
            require(e.key < 3 && e.when >= last && e.when != kNever, "board: a key bounce that cannot come");
            last = e.when;
        }
        require(static_cast<unsigned>(s.pulse) <= 2, "board: the pulse line in no state it has");
        for (const double v : s.volts) require(std::isfinite(v), "board: an input that is not a voltage");
        require(s.pt1000.valid(), "board: a PT1000 that cannot be");
    }
    void restore(const State& s) {
        check(s, scheduler_.now());
        state_ = s;
        changes_.clear();
        schedule();  // the scheduler's wake-up follows from the bounces to come
    }

private:

    static unsigned key_index(unsigned key);
    static unsigned output_index(unsigned n);
    static unsigned analog_index(unsigned channel);  // channel 2..5 -> 0..3
    void move(unsigned key, bool closed, Bounce bounce);
    void set_contact(unsigned key, bool closed);
    void schedule();
    void outputs_changed(unsigned port, std::uint32_t changed);
    void check_output(Output kind, unsigned index);
    Line pulse_line() const;
    double analog(unsigned channel) const;

    Scheduler& scheduler_;
    Gpio& gpio_;
    Adc& adc_;
    const PinRouting& pins_;

    // All the board keeps: the keys and their pending bounce changes (in time order), the outputs
    // as last seen, the pulse line and its count, the analog inputs (channels 2, 3, 4 (unused),
    // 5) and the PT1000.
    State state_;
    // Not saved: the record of output changes, and where events go.
    std::vector<Change> changes_;
    EventStream* stream_ = nullptr;
};

}  // namespace sim
