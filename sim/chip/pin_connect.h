// The pin connect block of the LPC17xx at 0x4002C000: which function each pin carries
// (PINSEL0..10), its pull resistor mode (PINMODE0..9), open-drain mode (PINMODE_OD0..4) and the
// I2C0 pad configuration (I2CPADCFG).
//
// Each PINSEL and PINMODE register holds two-bit fields for sixteen pins: register 2n covers
// Pn.0..15, register 2n+1 covers Pn.16..31 (PINSEL10 is the trace port control). Every
// register resets to 0: function 00 (GPIO) and mode 00 (pull-up) on every pin.
//
// Bus rules: word accesses at word-aligned offsets of the listed registers only; every other
// offset or width returns false. Registers store every bit as written; the model does not
// check which functions a pin actually offers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/core/peripheral.h"

namespace sim {

class PinConnect final : public Peripheral, public PinRouting {
public:
    static constexpr std::uint32_t kBase = 0x4002C000;
    static constexpr std::uint32_t kSize = 0x4000;

    // Register offsets from kBase.
    static constexpr std::uint32_t kPINSEL0 = 0x00;      // PINSELn at 0x00 + 4n, n = 0..10
    static constexpr std::uint32_t kPINMODE0 = 0x40;     // PINMODEn at 0x40 + 4n, n = 0..9
    static constexpr std::uint32_t kPINMODE_OD0 = 0x68;  // PINMODE_ODn at 0x68 + 4n, n = 0..4
    static constexpr std::uint32_t kI2CPADCFG = 0x7C;

    static constexpr unsigned kPinselCount = 11;
    static constexpr unsigned kPinmodeCount = 10;
    static constexpr unsigned kOpenDrainCount = 5;

    PinConnect();

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    std::string register_name(std::uint32_t offset) const override;

    // The two-bit PINSEL / PINMODE field of Pport.pin; 0 for a pin outside P0..P4, 0..31.
    unsigned function(unsigned port, unsigned pin) const override;
    unsigned mode(unsigned port, unsigned pin) const override;
    // Whether PINMODE_OD puts Pport.pin in open-drain mode (false outside P0..P4).
    bool open_drain(unsigned port, unsigned pin) const;
    // The pins of P0..P4 whose PINMODE is `mode`, as a bit mask (0 for other ports).
    std::uint32_t pins_in_mode(unsigned port, unsigned mode) const;
    // Counts the register writes and resets, so that a model can cache what it derives from
    // the routing and see when to derive it again.
    std::uint64_t changes() const { return state_.changes; }

    struct State {
        std::array<std::uint32_t, 0x80 / 4> regs{};
        std::uint64_t changes = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.regs, s.changes);
        }
    };
    State save() const { return state_; }
    void restore(const State& s) { state_ = s; }

private:
    static constexpr unsigned kRegisterCount = 0x80 / 4;  // word slots 0x00..0x7C
    static bool known(std::uint32_t offset);
    static unsigned field(std::uint32_t reg, unsigned pin);

    State state_;  // all the block holds
};

}  // namespace sim
