// An undriven input reads what its PINMODE field gives it, and follows every later PINMODE
// write at once (the port model keeps masks of the pull modes between writes).

#include <gtest/gtest.h>

#include "sim/chip/gpio.h"
#include "sim/chip/pin_connect.h"

namespace {

TEST(PinModes, UndrivenInputsFollowEachPinmodeWrite) {
    sim::PinConnect pins;
    sim::Gpio gpio(pins);
    const auto pin_register = [&](unsigned port) {
        std::uint32_t v = 0;
        EXPECT_TRUE(gpio.read(port * sim::Gpio::kPortStride + 0x14, 4, v));  // FIOnPIN
        return v;
    };
    const auto set_mode = [&](unsigned port, unsigned pin, unsigned mode) {
        const std::uint32_t offset = sim::PinConnect::kPINMODE0 + 4 * (port * 2 + pin / 16);
        std::uint32_t reg = 0;
        ASSERT_TRUE(pins.read(offset, 4, reg));
        reg = (reg & ~(3u << (2 * (pin % 16)))) | mode << (2 * (pin % 16));
        ASSERT_TRUE(pins.write(offset, 4, reg));
    };
    struct Case {
        unsigned port, pin, mode;
        bool last_driven;  // the level the board drove before it let go (for the repeater)
        bool expected;
    };
    const Case cases[] = {
        {1, 14, 0, false, true},   // pull-up
        {1, 14, 3, true, false},   // pull-down
        {1, 14, 2, false, true},   // no pull: taken as high
        {1, 14, 1, false, false},  // repeater: the last driven level
        {1, 14, 1, true, true},
        {0, 31, 3, true, false},
        {4, 28, 3, true, false},
        {4, 28, 0, false, true},
        {2, 0, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("P" + std::to_string(c.port) + "." + std::to_string(c.pin) + " mode " + std::to_string(c.mode));
        gpio.drive(c.port, c.pin, c.last_driven);
        EXPECT_EQ((pin_register(c.port) >> c.pin) & 1u, c.last_driven ? 1u : 0u);
        gpio.drive(c.port, c.pin, std::nullopt);
        set_mode(c.port, c.pin, c.mode);
        EXPECT_EQ((pin_register(c.port) >> c.pin) & 1u, c.expected ? 1u : 0u);
        EXPECT_EQ(gpio.level(c.port, c.pin), c.expected);
    }
    // A reset of the pin connect block brings back the pull-ups.
    set_mode(1, 14, 3);
    EXPECT_FALSE(gpio.level(1, 14));
    pins.reset();
    EXPECT_TRUE(gpio.level(1, 14));
}

}  // namespace
