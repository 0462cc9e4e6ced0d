/*
 * Connects the keys, LEDs, relays, pulse line and analog inputs to the chip's pin and converter
 * models. Key movements go into a time-sorted queue; the scheduler wakes the object for the front
 * entry, and each contact change is driven onto its pin. In the other direction the GPIO reports
 * changed pins, which are compared with the outputs last seen in state_, so that real changes
 * alone are recorded and published. The converter fetches its input voltages through callbacks.
 * These hooks hold a pointer to the object, so the GPIO, converter and scheduler must outlive it.
 */
#include "sim/board/board_io.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// ADC channel 2..5: its pin and the pin function that routes the pin to the converter.
struct AnalogPin {
    unsigned port;
    unsigned pin;
    unsigned function;
};
// Entry n belongs to channel n + 2, so the order matters: channel 4 is entry 2, P1.30 under
// function 3.
constexpr std::array<AnalogPin, 4> kAnalogPins{{{0, 25, 1}, {0, 26, 1}, {1, 30, 3}, {1, 31, 3}}};
constexpr unsigned kFirstAnalog = 2;

// Per port, the pins of the LEDs and the relays.
constexpr std::array<std::uint32_t, Gpio::kPorts> output_pins() {
    std::array<std::uint32_t, Gpio::kPorts> pins{};
    for (const BoardIo::Pin p : BoardIo::kLeds) pins[p.port] |= 1u << p.pin;
    for (const BoardIo::Pin p : BoardIo::kRelays) pins[p.port] |= 1u << p.pin;
    return pins;
}
// Lets outputs_changed() dismiss a change on other pins with a single AND.
constexpr std::array<std::uint32_t, Gpio::kPorts> kOutputPins = output_pins();
constexpr unsigned kPt1000Channel = 4;

}  // namespace

std::string BoardIo::Change::name() const {
    return (kind == Output::led ? "LED" : "JDQ") + std::to_string(number);
}

BoardIo::BoardIo(Scheduler& scheduler, Gpio& gpio, Adc& adc, const PinRouting& pins)
    : scheduler_(scheduler), gpio_(gpio), adc_(adc), pins_(pins) {
    gpio_.set_output_observer(
        [this](unsigned port, std::uint32_t changed) { outputs_changed(port, changed); });
    for (unsigned ch = kFirstAnalog; ch < kFirstAnalog + kAnalogPins.size(); ++ch) {
        adc_.set_source(ch, [this, ch] { return analog(ch); });
    }
    // The present levels become the baseline directly, not through check_output(), so construction
    // records no change.
    for (unsigned i = 0; i < 4; ++i) {
        state_.led_on[i] = led(i + 1);
        state_.relay_on[i] = relay(i + 1);
    }
    state_.pulse = pulse_line();
}

BoardIo::~BoardIo() {
    gpio_.set_output_observer(nullptr);
    for (unsigned ch = kFirstAnalog; ch < kFirstAnalog + kAnalogPins.size(); ++ch) {
        adc_.set_source(ch, nullptr);
    }
    scheduler_.cancel(*this);
}

// Keys count from 1 outside and from 0 inside; a number out of range throws before any state is
// touched.
unsigned BoardIo::key_index(unsigned key) {
    if (key < 1 || key > kKeys.size()) throw std::out_of_range("no key " + std::to_string(key));
    return key - 1;
}

unsigned BoardIo::output_index(unsigned n) {
    if (n < 1 || n > 4) throw std::out_of_range("no LED or relay " + std::to_string(n));
    return n - 1;
}

unsigned BoardIo::analog_index(unsigned channel) {
    if (channel < kFirstAnalog || channel >= kFirstAnalog + kAnalogPins.size()) {
        throw std::out_of_range("no board input on ADC channel " + std::to_string(channel));
    }
    return channel - kFirstAnalog;
}

// ---- keys ----

void BoardIo::press(unsigned key, Bounce bounce) { move(key_index(key), true, bounce); }
void BoardIo::release(unsigned key, Bounce bounce) { move(key_index(key), false, bounce); }
bool BoardIo::pressed(unsigned key) const { return state_.closed[key_index(key)]; }

// The contact moves at once, then each bounce adds an opposite and a final position. A press at
// 100 with 2 bounces of interval 5 closes at 100, opens at 105, closes at 110, opens at 115 and
// rests closed from 120.
void BoardIo::move(unsigned key, bool closed, Bounce bounce) {
    // A new movement replaces the key's remaining bounces, which could otherwise flip the contact
    // later; other keys keep theirs.
    std::erase_if(state_.events, [key](const Event& e) { return e.key == key; });
    set_contact(key, closed);
    const Time now = scheduler_.now();
    for (unsigned j = 1; j <= bounce.bounces; ++j) {
        state_.events.push_back({now + (2 * j - 1) * bounce.interval, key, !closed});
        state_.events.push_back({now + 2 * j * bounce.interval, key, closed});
    }
    // All keys share the queue and wake() looks only at its front, so it must be in time order.
    // The stable sort keeps equal times as pushed, so even with interval 0 the resting position
    // comes last.
    std::stable_sort(state_.events.begin(), state_.events.end(),
                     [](const Event& a, const Event& b) { return a.when < b.when; });
    schedule();
}

void BoardIo::set_contact(unsigned key, bool closed) {
    if (stream_ && state_.closed[key] != closed) {
        const std::string name = "KEY" + std::to_string(key + 1);
        stream_->publish(scheduler_.now(), "pin", name + (closed ? " pressed" : " released"),
                         {{"name", name}, {"on", closed}});
    }
    state_.closed[key] = closed;
    const Pin pin = kKeys[key];
    // A closed contact drives the pin low; an open one drives no level at all, rather than a high
    // one.
    gpio_.drive(pin.port, pin.pin, closed ? std::optional<bool>(false) : std::nullopt);
}

void BoardIo::schedule() {
    if (state_.events.empty()) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, state_.events.front().when);
}

void BoardIo::wake(Time now) {
    while (!state_.events.empty() && state_.events.front().when <= now) {
        // Copied, because the erase ends the life of the front element.
        const Event e = state_.events.front();
        state_.events.erase(state_.events.begin());
        set_contact(e.key, e.closed);
    }
    schedule();
}

void BoardIo::reset() {
    // The last pending change of each key is where it comes to rest.
    for (const Event& e : state_.events) set_contact(e.key, e.closed);
    state_.events.clear();
    scheduler_.cancel(*this);
    // Outputs that differ from the last seen state are recorded as changes at the present time.
    for (unsigned i = 0; i < 4; ++i) {
        check_output(Output::led, i);
        check_output(Output::relay, i);
    }
    // Assigned directly, so a difference found here is not counted as a pulse.
    state_.pulse = pulse_line();
}

// ---- outputs ----

bool BoardIo::led(unsigned n) const {
    const Pin p = kLeds[output_index(n)];
    // Lit means driven low; a pin that is still an input counts as off, whatever its level.
    return gpio_.is_output(p.port, p.pin) && !gpio_.level(p.port, p.pin);
}

bool BoardIo::relay(unsigned n) const {
    const Pin p = kRelays[output_index(n)];
    // The opposite polarity to the LEDs: a relay is energised by a high output.
    return gpio_.is_output(p.port, p.pin) && gpio_.level(p.port, p.pin);
}

bool BoardIo::p0_9() const { return gpio_.level(kParked.port, kParked.pin); }

BoardIo::Line BoardIo::pulse_line() const {
    if (!gpio_.is_output(kPulse.port, kPulse.pin)) return Line::input;
    // An output's level is its latch.
    return (gpio_.output_latch(kPulse.port) >> kPulse.pin) & 1u ? Line::high : Line::low;
}

void BoardIo::check_output(Output kind, unsigned index) {
    const bool on = kind == Output::led ? led(index + 1) : relay(index + 1);
    // A reference, so that the assignment below updates state_ itself.
    bool& was = kind == Output::led ? state_.led_on[index] : state_.relay_on[index];
    if (on == was) return;
    was = on;
    const Change change{scheduler_.now(), kind, index + 1, on};
    changes_.push_back(change);
    if (stream_) {
        const char* state = on ? (kind == Output::led ? " lit" : " energised") : " off";
        stream_->publish(change.time, "pin", change.name() + state, {{"name", change.name()}, {"on", on}});
    }
}

void BoardIo::outputs_changed(unsigned port, std::uint32_t changed) {
    if (port == kPulse.port && ((changed >> kPulse.pin) & 1u) != 0) {
        const Line line = pulse_line();
        // Only a direct fall from high to low counts. A pin that turns from input into a low
        // output gives no pulse, which is why input is a state of its own.
        if (state_.pulse == Line::high && line == Line::low) {
            ++state_.pulses;
            state_.last_pulse = scheduler_.now();
        }
        state_.pulse = line;
    }
    if ((changed & kOutputPins[port]) == 0) return;  // no LED or relay among them
    for (unsigned i = 0; i < 4; ++i) {
        if (kLeds[i].port == port && ((changed >> kLeds[i].pin) & 1u) != 0) check_output(Output::led, i);
        if (kRelays[i].port == port && ((changed >> kRelays[i].pin) & 1u) != 0) {
            check_output(Output::relay, i);
        }
    }
}

// ---- analog inputs ----

bool BoardIo::routed(unsigned channel) const {
    const AnalogPin p = kAnalogPins[analog_index(channel)];
    return pins_.function(p.port, p.pin) == p.function;
}

void BoardIo::set_voltage(unsigned channel, double volts) {
    // analog() takes this channel from the sensor, so a voltage stored for it would have no
    // effect; the call is refused instead.
    if (channel == kPt1000Channel) {
        throw std::invalid_argument("ADC channel 4 carries the PT1000; set the sensor instead");
    }
    state_.volts[analog_index(channel)] = volts;
}

double BoardIo::voltage(unsigned channel) const {
    if (channel == kPt1000Channel) {
        throw std::invalid_argument("ADC channel 4 carries the PT1000; ask the sensor instead");
    }
    return state_.volts[analog_index(channel)];
}

double BoardIo::analog(unsigned channel) const {
    // An input whose pin is not switched to the converter reads 0 V. The routing is looked up on
    // each call, so a changed pin function counts from the next one.
    if (!routed(channel)) return 0.0;
    return channel == kPt1000Channel ? state_.pt1000.volts() : state_.volts[analog_index(channel)];
}

}  // namespace sim
