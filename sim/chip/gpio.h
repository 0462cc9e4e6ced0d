// The fast GPIO block of the LPC17xx at 0x2009C000: ports 0..4, each with FIODIR, FIOMASK,
// FIOPIN, FIOSET and FIOCLR in a 0x20-byte slot (port n at 0x20 × n).
//
// Registers, per port:
//   FIODIR  (0x00) 1 = output. FIOMASK (0x10) 1 = the pin is masked.
//   FIOPIN  (0x14) read: the level of every unmasked pin (masked pins read 0); write: the
//                  output latch of every unmasked pin, whatever its direction.
//   FIOSET  (0x18) read: the output latch of the unmasked pins; write: 1 sets the latch bit of
//                  an unmasked pin, 0 leaves it.
//   FIOCLR  (0x1C) write only: 1 clears the latch bit of an unmasked pin, 0 leaves it.
// Every register takes word, half-word and byte accesses (FIOnPINL/U, FIOnPIN0..3 and so on),
// naturally aligned; a narrower access touches only its own bits. Other offsets, misaligned
// accesses and a read of FIOCLR return false. Reset: all pins inputs, latches 0, masks 0.
//
// The level of a pin: an output (FIODIR 1) shows its latch, also where the board drives it
// too (the output wins). An input shows what the board drives on it (drive()); an input that
// nothing drives shows its pull, by PinRouting::mode(): 00 pull-up reads 1, 11 pull-down
// reads 0, 10 (neither) reads 1, a floating pin taken as high, and 01 (repeater) keeps the
// level the pin had when it was last driven, by its own output or by the board (1 if it has
// never been driven since reset, the reset pull-up's level).
//
// The model does not look at the pin functions: a pin routed to another block still has its
// GPIO latch and direction, and FIOPIN reads it by the rules above. It does not model which
// pins a package bonds out; all 32 bits of every port behave alike.
//
// Output observer: told after a register write or reset() has changed the direction of a pin
// or the level an output pin drives, with the port and a mask of those pins. A write that
// changes no such pin costs a compare and no call, which keeps the program's busy loop of
// port writes cheap.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/core/peripheral.h"

namespace sim {

class PinConnect;

class Gpio final : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x2009C000;
    static constexpr std::uint32_t kSize = 0x4000;
    static constexpr unsigned kPorts = 5;
    static constexpr std::uint32_t kPortStride = 0x20;

    // Register offsets inside a port's slot.
    static constexpr std::uint32_t kFIODIR = 0x00;
    static constexpr std::uint32_t kFIOMASK = 0x10;
    static constexpr std::uint32_t kFIOPIN = 0x14;
    static constexpr std::uint32_t kFIOSET = 0x18;
    static constexpr std::uint32_t kFIOCLR = 0x1C;

    // Offset from kBase of register `reg` of `port`.
    static constexpr std::uint32_t offset(unsigned port, std::uint32_t reg) {
        return port * kPortStride + reg;
    }

    using OutputObserver = std::function<void(unsigned port, std::uint32_t changed)>;

    explicit Gpio(const PinRouting& pins);

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // Power-on state of the registers; what the board drives stays driven.
    void reset() override;
    // A write that leaves direction, mask and latch as they are, and every read (the levels
    // change only by another write or drive()); no write while a level watcher is set.
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override;
    // The ports' registers and what the board drives (save()): a write depends on nothing else.
    bool state_image(std::vector<std::uint8_t>& out) const override;
    // "FIO1SET" for a word-aligned offset, "FIO1SET2" for the byte register at +2.
    std::string register_name(std::uint32_t offset) const override;

    // The board's side. Pins are port 0..4, pin 0..31; others throw std::out_of_range.
    // drive(): the board holds the pin at `level`, or lets go of it (std::nullopt).
    void drive(unsigned port, unsigned pin, std::optional<bool> level);
    bool level(unsigned port, unsigned pin) const;
    bool is_output(unsigned port, unsigned pin) const {
        check_pin(port, pin);
        return (state_.ports[port].dir >> pin) & 1u;
    }

    // Whole-port views for tests and the command line.
    std::uint32_t direction(unsigned port) const {
        check_pin(port, 0);
        return state_.ports[port].dir;
    }
    std::uint32_t output_latch(unsigned port) const {
        check_pin(port, 0);
        return state_.ports[port].latch;
    }
    // The levels of the pins in `bits` of `port` at once (other bits 0), as level() gives each.
    std::uint32_t port_levels(unsigned port, std::uint32_t bits) const;

    // One observer; a later call replaces it, nullptr removes it.
    void set_output_observer(OutputObserver observer) { observer_ = std::move(observer); }

    // Level watcher, for traces: told with the port after anything that may have changed the
    // level of a pin there (a write of FIODIR, FIOPIN, FIOSET or FIOCLR, drive(), reset()); it
    // reads the levels it follows. A change of pull mode in the pin connect block is not told.
    // One watcher; a later call replaces it, nullptr removes it.
    using LevelWatcher = std::function<void(unsigned port)>;
    void set_level_watcher(LevelWatcher watcher) { watcher_ = std::move(watcher); }

    // The ports' registers and what the board drives: all the block holds. restore() tells the
    // observer nothing.
    struct PortState {
        std::uint32_t dir = 0;
        std::uint32_t mask = 0;
        std::uint32_t latch = 0;
        std::uint32_t drive_mask = 0;   // pins the board drives
        std::uint32_t drive_level = 0;  // and the level it drives them to
        std::uint32_t held = ~0u;       // last driven level, for pins in repeater mode
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.dir, s.mask, s.latch, s.drive_mask, s.drive_level, s.held);
        }
    };
    struct State {
        std::array<PortState, kPorts> ports{};
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.ports);
        }
    };
    State save() const { return state_; }
    void restore(const State& state);

private:
    using Port = PortState;

    static void check_pin(unsigned port, unsigned pin) {
        if (port >= kPorts || pin > 31) [[unlikely]] no_pin(port, pin);
    }
    [[noreturn]] static void no_pin(unsigned port, unsigned pin);
    // The levels of the pins in `bits` of `port`; other bits 0.
    std::uint32_t levels(unsigned port, std::uint32_t bits) const;
    bool undriven_level(unsigned port, unsigned pin) const;
    void set_latch(unsigned port, std::uint32_t latch);
    void set_direction(unsigned port, std::uint32_t dir);

    const PinRouting& pins_;
    // With the chip's own pin connect block, the levels of undriven pins come from masks of
    // their pull modes, derived again whenever its registers have changed (not saved: derived).
    const PinConnect* pin_connect_ = nullptr;
    mutable std::uint64_t modes_seen_ = ~std::uint64_t{0};
    mutable std::array<std::uint32_t, kPorts> pulled_high_{};  // pull-up or no pull
    mutable std::array<std::uint32_t, kPorts> repeating_{};    // repeater: the last level
    State state_;  // all the block holds
    // Not saved: who is told of changes.
    OutputObserver observer_;
    LevelWatcher watcher_;
};

}  // namespace sim
