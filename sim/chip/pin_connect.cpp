/*
 * Keeps the whole block as an array of words indexed by offset / 4. Bus accesses pass through
 * known() first, while the routing queries read the same array directly, so a query sees a write
 * at once. Accepted writes and resets advance the change counter that lets users of the routing
 * drop what they cached.
 */
#include "sim/chip/pin_connect.h"

namespace sim {

PinConnect::PinConnect() : Peripheral("PINCON", kBase, kSize) {}

// PINSEL ends at 0x2C and a hole runs to 0x40. From there PINMODE, PINMODE_OD and I2CPADCFG follow
// without a gap, so one range check covers them.
bool PinConnect::known(std::uint32_t offset) {
    if (offset % 4 != 0) return false;
    if (offset < kPINSEL0 + 4 * kPinselCount) return true;
    return offset >= kPINMODE0 && offset <= kI2CPADCFG;
}

bool PinConnect::read(std::uint32_t offset, unsigned size, std::uint32_t& value) { return peek(offset, size, value); }

bool PinConnect::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if (size != 4 || !known(offset)) return false;
    value = state_.regs[offset / 4];
    return true;
}

bool PinConnect::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (size != 4 || !known(offset)) return false;
    state_.regs[offset / 4] = value;
    ++state_.changes;
    return true;
}

void PinConnect::reset() {
    state_.regs.fill(0);
    // The counter goes on rather than back to 0, so a cached count cannot match by accident after
    // a reset.
    ++state_.changes;
}

std::string PinConnect::register_name(std::uint32_t offset) const {
    if (!known(offset)) return {};
    if (offset < kPINMODE0) return "PINSEL" + std::to_string(offset / 4);
    if (offset < kPINMODE_OD0) return "PINMODE" + std::to_string((offset - kPINMODE0) / 4);
    if (offset < kI2CPADCFG) return "PINMODE_OD" + std::to_string((offset - kPINMODE_OD0) / 4);
    return "I2CPADCFG";
}

unsigned PinConnect::field(std::uint32_t reg, unsigned pin) {
    return (reg >> ((pin % 16) * 2)) & 3u;
}

// P2.20 is in word 0 + 2 × 2 + 1 = 5, PINSEL5, at bits 9:8.
unsigned PinConnect::function(unsigned port, unsigned pin) const {
    if (port > 4 || pin > 31) return 0;
    return field(state_.regs[(kPINSEL0 / 4) + port * 2 + pin / 16], pin);
}

unsigned PinConnect::mode(unsigned port, unsigned pin) const {
    if (port > 4 || pin > 31) return 0;
    return field(state_.regs[(kPINMODE0 / 4) + port * 2 + pin / 16], pin);
}

// A `mode` above 3 matches no field and gives 0.
std::uint32_t PinConnect::pins_in_mode(unsigned port, unsigned mode) const {
    if (port > 4) return 0;
    std::uint32_t out = 0;
    for (unsigned half = 0; half < 2; ++half) {
        const std::uint32_t reg = state_.regs[(kPINMODE0 / 4) + port * 2 + half];
        for (unsigned k = 0; k < 16; ++k) {
            if (((reg >> (2 * k)) & 3u) == mode) out |= 1u << (16 * half + k);
        }
    }
    return out;
}

bool PinConnect::open_drain(unsigned port, unsigned pin) const {
    if (port > 4 || pin > 31) return false;
    return ((state_.regs[(kPINMODE_OD0 / 4) + port] >> pin) & 1u) != 0;
}

}  // namespace sim
