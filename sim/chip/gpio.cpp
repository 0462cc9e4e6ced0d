/*
 * Bus accesses and board calls all act on one array of per-port words, from which pin levels are
 * worked out on demand and never stored. An access is first turned into a mask of the register
 * bits it reaches; reads filter a word through that mask, and writes merge into the direction,
 * mask or latch word. Direction and latch writes pass through two setters that tell the output
 * observer which pins changed. The level watcher gets only a port number and reads the levels back
 * itself.
 */
#include "sim/chip/gpio.h"

#include "sim/chip/pin_connect.h"

#include <bit>
#include <stdexcept>

namespace sim {

namespace {

// 5 ports of 0x20 bytes end at 0xA0; offsets from there up to kSize are refused.
constexpr std::uint32_t kPortsEnd = Gpio::kPorts * Gpio::kPortStride;

// One bit per word slot of a port: DIR (slot 0), MASK, PIN, SET, CLR (slots 4..7).
constexpr std::uint32_t kKnownSlots = 0xF1;

bool known_register(std::uint32_t reg) { return ((kKnownSlots >> (reg / 4)) & 1u) != 0; }

// The bits of the 32-bit register that an access of `size` bytes at `offset` reaches, or 0 if
// the access is not one the block takes.
[[gnu::always_inline]] inline std::uint32_t lanes(std::uint32_t offset, unsigned size) {
    if (offset >= kPortsEnd || !known_register(offset & 0x1Cu)) return 0;
    // A byte access at offset 0x36 is port 1, register 0x14, byte 2: shift 16, so the mask is
    // 0xFF0000.
    const unsigned shift = (offset & 3u) * 8;
    switch (size) {
    case 4: return (offset & 3u) == 0 ? 0xFFFFFFFFu : 0;
    case 2: return (offset & 1u) == 0 ? 0xFFFFu << shift : 0;
    case 1: return 0xFFu << shift;
    default: return 0;
    }
}

}  // namespace

// With any other PinRouting the cast gives null, and levels() then asks for the mode pin by pin.
Gpio::Gpio(const PinRouting& pins)
    : Peripheral("GPIO", kBase, kSize), pins_(pins), pin_connect_(dynamic_cast<const PinConnect*>(&pins)) {}

void Gpio::no_pin(unsigned port, unsigned pin) {
    throw std::out_of_range("no pin P" + std::to_string(port) + "." + std::to_string(pin));
}

bool Gpio::undriven_level(unsigned port, unsigned pin) const {
    switch (pins_.mode(port, pin)) {
    case 0: return true;                                      // pull-up
    case 1: return (state_.ports[port].held >> pin) & 1u;           // repeater: the last level
    case 2: return true;                                      // no pull: taken as high
    default: return false;                                    // pull-down
    }
}

std::uint32_t Gpio::levels(unsigned port, std::uint32_t bits) const {
    const Port& p = state_.ports[port];
    // The ~p.dir term makes an output's latch win over what the board drives on the same pin.
    std::uint32_t out = (p.dir & p.latch) | (~p.dir & p.drive_mask & p.drive_level);
    std::uint32_t floating = ~p.dir & ~p.drive_mask & bits;
    if (pin_connect_) {
        // The masks serve all ports, so they are rebuilt together when the change count differs
        // from the one last seen.
        if (pin_connect_->changes() != modes_seen_) {
            for (unsigned k = 0; k < kPorts; ++k) {
                pulled_high_[k] = pin_connect_->pins_in_mode(k, 0) | pin_connect_->pins_in_mode(k, 2);
                repeating_[k] = pin_connect_->pins_in_mode(k, 1);
            }
            modes_seen_ = pin_connect_->changes();
        }
        return (out | (floating & (pulled_high_[port] | (repeating_[port] & p.held)))) & bits;
    }
    while (floating != 0) {
        // Takes the lowest set bit, then clears it: 0b1010 gives pin 1, then pin 3.
        const unsigned pin = static_cast<unsigned>(std::countr_zero(floating));
        floating &= floating - 1;
        if (undriven_level(port, pin)) out |= 1u << pin;
    }
    return out & bits;
}

void Gpio::set_latch(unsigned port, std::uint32_t latch) {
    Port& p = state_.ports[port];
    // Only outputs count: latch 0b0011 to 0b0110 with dir 0b0100 reports 0b0100. An input's latch
    // bit changes silently and shows once the pin becomes an output.
    const std::uint32_t changed = (p.latch ^ latch) & p.dir;
    p.latch = latch;
    if (changed != 0 && observer_) observer_(port, changed);
}

void Gpio::set_direction(unsigned port, std::uint32_t dir) {
    Port& p = state_.ports[port];
    const std::uint32_t changed = p.dir ^ dir;
    if (changed == 0) return;
    // Pins that stop driving keep their last level for the repeater.
    const std::uint32_t released = p.dir & ~dir;
    // Needs the old direction to know which pins were driving, so it comes before p.dir is
    // replaced.
    p.held = (p.held & ~released) | (p.latch & released);
    p.dir = dir;
    if (observer_) observer_(port, changed);
}

bool Gpio::read(std::uint32_t offset, unsigned size, std::uint32_t& value) { return peek(offset, size, value); }

bool Gpio::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    const std::uint32_t bits = lanes(offset, size);
    if (bits == 0) return false;
    const unsigned port = offset / kPortStride;
    const Port& p = state_.ports[port];
    std::uint32_t word = 0;
    switch (offset & 0x1Cu) {
    case kFIODIR: word = p.dir; break;
    case kFIOMASK: word = p.mask; break;
    // Masked pins are dropped before the levels are worked out, so they read 0.
    case kFIOPIN: word = levels(port, bits & ~p.mask); break;
    case kFIOSET: word = p.latch & ~p.mask; break;
    default: return false;  // FIOCLR is write-only
    }
    value = (word & bits) >> ((offset & 3u) * 8);
    return true;
}

bool Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t bits = lanes(offset, size);
    if (bits == 0) return false;
    const unsigned port = offset / kPortStride;
    Port& p = state_.ports[port];
    // Moves the value to its byte lanes and drops excess bits: byte 0x1FF at offset 0x1A becomes
    // 0xFF0000.
    const std::uint32_t v = (value << ((offset & 3u) * 8)) & bits;
    // FIOMASK guards only the latch registers; FIODIR and FIOMASK itself are written through
    // `bits`.
    const std::uint32_t open = bits & ~p.mask;
    std::uint32_t latch = p.latch;
    switch (offset & 0x1Cu) {
    case kFIODIR: set_direction(port, (p.dir & ~bits) | v); break;
    case kFIOMASK: p.mask = (p.mask & ~bits) | v; break;
    case kFIOPIN: latch = (p.latch & ~open) | (v & open); break;
    case kFIOSET: latch = p.latch | (v & open); break;
    case kFIOCLR: latch = p.latch & ~(v & open); break;
    }
    // A write that leaves the latch as it is (most of a busy loop's) changes nothing further.
    if (latch != p.latch) set_latch(port, latch);
    if (watcher_) [[unlikely]] watcher_(port);
    return true;
}

Time Gpio::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    const std::uint32_t bits = lanes(offset, size);
    if (bits == 0) return 0;
    const Port& p = state_.ports[offset / kPortStride];
    if (!is_write) {
        // A read has no side effects (the level watcher is not told of it); it must give what
        // it gave.
        std::uint32_t now = 0;
        // A read of FIOCLR fails in peek() and so gets 0 here.
        if (!peek(offset, size, now) || now != value) return 0;
        return kNever;
    }
    // The level watcher is told of every write, one that changes nothing too.
    if (watcher_) return 0;
    // From here on the arithmetic repeats that of write() without storing; a change to one must be
    // made in the other.
    const std::uint32_t v = (value << ((offset & 3u) * 8)) & bits;
    const std::uint32_t open = bits & ~p.mask;
    bool same = false;
    switch (offset & 0x1Cu) {
    case kFIODIR: same = ((p.dir & ~bits) | v) == p.dir; break;
    case kFIOMASK: same = ((p.mask & ~bits) | v) == p.mask; break;
    case kFIOPIN: same = ((p.latch & ~open) | (v & open)) == p.latch; break;
    case kFIOSET: same = (p.latch | (v & open)) == p.latch; break;
    case kFIOCLR: same = (p.latch & ~(v & open)) == p.latch; break;
    }
    return same ? kNever : 0;
}

bool Gpio::state_image(std::vector<std::uint8_t>& out) const {
    const State state = save();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(state.ports.data());
    // Copies raw memory, which works because PortState is six 32-bit words with no padding: 5 × 24
    // = 120 bytes. A field that brought padding could make equal states give different images.
    out.assign(bytes, bytes + sizeof state.ports);
    return true;
}

void Gpio::reset() {
    for (unsigned port = 0; port < kPorts; ++port) {
        Port& p = state_.ports[port];
        const std::uint32_t was_output = p.dir;
        p.dir = 0;
        p.mask = 0;
        p.latch = 0;
        // Undriven pins get 1, driven pins the board's level: drive_mask 0b11 with drive_level
        // 0b01 leaves only bit 1 clear.
        p.held = ~p.drive_mask | p.drive_level;
        // Called port by port, so an observer told of port 0 still finds the later ports as they
        // were before the reset.
        if (was_output != 0 && observer_) observer_(port, was_output);
        if (watcher_) watcher_(port);
    }
}

std::string Gpio::register_name(std::uint32_t offset) const {
    if (offset >= kPortsEnd || !known_register(offset & 0x1Cu)) return {};
    // The empty names stand for slots 1 to 3, which the check above has already turned away.
    static constexpr const char* kNames[] = {"DIR", "", "", "", "MASK", "PIN", "SET", "CLR"};
    std::string name = "FIO" + std::to_string(offset / kPortStride) + kNames[(offset & 0x1Cu) / 4];
    if ((offset & 3u) != 0) name += std::to_string(offset & 3u);
    return name;
}

void Gpio::drive(unsigned port, unsigned pin, std::optional<bool> level) {
    check_pin(port, pin);
    Port& p = state_.ports[port];
    const std::uint32_t bit = 1u << pin;
    if (level) {
        p.drive_mask |= bit;
        p.drive_level = *level ? (p.drive_level | bit) : (p.drive_level & ~bit);
    } else if ((p.drive_mask & bit) != 0) {
        // Saves the level for the repeater as the board lets go. Releasing a pin that was not
        // driven skips this and keeps the older held level.
        p.held = (p.held & ~bit) | (p.drive_level & bit);
        p.drive_mask &= ~bit;
    }
    // Only the watcher is told; the output observer hears nothing of the board's side.
    if (watcher_) watcher_(port);
}

bool Gpio::level(unsigned port, unsigned pin) const {
    check_pin(port, pin);
    return levels(port, 1u << pin) != 0;
}

std::uint32_t Gpio::port_levels(unsigned port, std::uint32_t bits) const {
    // Pin 0 is always in range, so this checks the port alone.
    check_pin(port, 0);
    return levels(port, bits);
}

void Gpio::restore(const State& s) {
    state_ = s;
    // The restored change count could equal the one last seen while the modes differ; all ones
    // forces the masks to be derived again.
    modes_seen_ = ~std::uint64_t{0};  // the pin connect block may have gone back: look again
}

}  // namespace sim
