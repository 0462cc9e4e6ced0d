// A memory-mapped model on the simulated bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/scheduler.h"

namespace sim {

// One peripheral block at a fixed address range. Offsets are from `base()`; `size` is 1, 2 or
// 4 bytes. A model returns false for a register it does not know (or an access width the chip
// does not allow), and the bus reports that access; nothing is ignored silently.
class Peripheral : public Wakeable {
public:
    Peripheral(std::string name, std::uint32_t base, std::uint32_t size)
        : name_(std::move(name)), base_(base), size_(size) {}
    ~Peripheral() override = default;

    const std::string& name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }

    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
    // What a debugger reads: the value read() would give now, with none of a read's side effects
    // (no FIFO popped, no flag or interrupt cleared, no sequence broken), from the model's state
    // as it stands; false where read() is false.
    virtual bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

    // Back to the state after a power-on reset.
    virtual void reset() = 0;

    // The name of the register at `offset`, for the access log ("U1LSR"); empty if unknown.
    virtual std::string register_name(std::uint32_t offset) const = 0;

    // The register that a read or a write at `offset` reaches now, for the access log; models
    // whose registers share an offset ("U1RBR" read, "U1THR" written) tell them apart here.
    virtual std::string access_name(std::uint32_t offset, bool /*is_write*/) const {
        return register_name(offset);
    }

    void wake(Time) override {}

    // Whether the access, made now and again any number of times, changes nothing: a write
    // that leaves every register and output as it is and tells no observer or watcher, a read
    // without side effects that returns `value`. Returns the time before which that holds (a
    // status bit that a scheduled event will change), kNever if only another access or a
    // wake-up of this model can change it, 0 if the access is not idempotent now (the
    // default). The machine's runner summarises loops of such accesses (loop_summary.h).
    virtual Time idempotent_until(std::uint32_t /*offset*/, unsigned /*size*/, bool /*is_write*/,
                                  std::uint32_t /*value*/) const {
        return 0;
    }

    // The model's whole state as bytes, for the runner to see that a pass of a loop left the
    // model as it found it (loop_summary.h); false if the model does not give it (the default).
    // A model gives it only if those bytes are all its answers and its outputs depend on (never
    // the time), and its register writes neither schedule a wake-up nor change an interrupt line.
    virtual bool state_image(std::vector<std::uint8_t>& /*out*/) const { return false; }

private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
};

// Interrupt lines into the NVIC. Peripheral interrupts are level signals: a model raises its
// line while its condition lasts and lowers it when the condition is gone.
class InterruptLines {
public:
    virtual ~InterruptLines() = default;
    virtual void set_line(unsigned irq, bool asserted) = 0;
};

// The clocks that the system-control block gives the other blocks.
enum class PeripheralClock : unsigned {
    // Index of the two-bit field: PCLKSEL0 for 0..15, PCLKSEL1 for 16..31.
    Timer0 = 1,
    Uart0 = 3,
    Uart1 = 4,
    Adc = 12,
};

class Clocks {
public:
    virtual ~Clocks() = default;
    virtual std::uint64_t cclk_hz() const = 0;
    virtual std::uint64_t pclk_hz(PeripheralClock which) const = 0;
};

// What the pin connect block routes to a pin: PINSEL function 0..3 and PINMODE 0..3.
class PinRouting {
public:
    virtual ~PinRouting() = default;
    virtual unsigned function(unsigned port, unsigned pin) const = 0;
    virtual unsigned mode(unsigned port, unsigned pin) const = 0;
};

// Listener for clock changes: the system-control model tells every model that keeps time in
// its own clock's periods (a running timer, a character on the line).
class ClockListener {
public:
    virtual ~ClockListener() = default;
    virtual void clocks_changed(Time now) = 0;
};

}  // namespace sim
