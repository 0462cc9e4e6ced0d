/*
 * Writes pin function, pull mode and open-drain settings as raw register words, then checks how
 * they decode for single pins and which bus accesses are accepted. The first test fills several
 * registers before looking at any pin, so a field landing in the wrong register or position shows
 * up in a neighbour. The second goes through offsets and sizes one at a time.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/chip/pin_connect.h"

namespace {

using sim::PinConnect;

TEST(PinConnect, FieldsOfEachPortAndPin) {
    PinConnect pins;
    struct Write {
        std::uint32_t offset, value;
    };
    // PINSEL and PINMODE registers hold 16 pins at two bits each, so a port takes two registers.
    // P0.25 is field 9 of PINSEL1: 01 shifted by 18 gives 0x00040000, and P0.26 adds 0x00100000.
    // PINMODE_OD has one bit per pin and one register per port.
    const Write writes[] = {
        {0x00, 0x00000050},  // PINSEL0: P0.2, P0.3 function 01
        {0x04, 0x00140000},  // PINSEL1: P0.25, P0.26 function 01
        {0x0C, 0xF0000000},  // PINSEL3: P1.30, P1.31 function 11
        {0x10, 0x0000000A},  // PINSEL4: P2.0, P2.1 function 10
        {0x24, 0x0F000000},  // PINSEL9: P4.28, P4.29 function 11
        {0x44, 0x00280000},  // PINMODE1: P0.25, P0.26 neither pull-up nor pull-down
        {0x64, 0x03000000},  // PINMODE9: P4.28 pull-down
        {0x70, 0x00000001},  // PINMODE_OD2: P2.0 open drain
    };
    for (const Write& w : writes) ASSERT_TRUE(pins.write(w.offset, 4, w.value));

    struct Pin {
        unsigned port, pin, function, mode;
        bool open_drain;
    };
    // Untouched neighbours such as P0.24 and P0.27 must stay 0. Pins outside the ports give zeros
    // instead of throwing.
    const Pin expected[] = {
        {0, 1, 0, 0, false},  {0, 2, 1, 0, false},  {0, 3, 1, 0, false},  {0, 4, 0, 0, false},
        {0, 24, 0, 0, false}, {0, 25, 1, 2, false}, {0, 26, 1, 2, false}, {0, 27, 0, 0, false},
        {1, 29, 0, 0, false}, {1, 30, 3, 0, false}, {1, 31, 3, 0, false}, {2, 0, 2, 0, true},
        {2, 1, 2, 0, false},  {2, 2, 0, 0, false},  {4, 28, 3, 3, false}, {4, 29, 3, 0, false},
        {5, 0, 0, 0, false},  {0, 32, 0, 0, false},  // outside the ports
    };
    for (const Pin& p : expected) {
        SCOPED_TRACE(testing::Message() << "P" << p.port << "." << p.pin);
        EXPECT_EQ(pins.function(p.port, p.pin), p.function);
        EXPECT_EQ(pins.mode(p.port, p.pin), p.mode);
        EXPECT_EQ(pins.open_drain(p.port, p.pin), p.open_drain);
    }

    std::uint32_t v = 0;
    ASSERT_TRUE(pins.read(0x24, 4, v));
    EXPECT_EQ(v, 0x0F000000u);

    pins.reset();
    for (const Pin& p : expected) {
        EXPECT_EQ(pins.function(p.port, p.pin), 0u);
        EXPECT_EQ(pins.mode(p.port, p.pin), 0u) << "pull-up after reset";
    }
    // Reset must clear the stored words as well as the decoded fields.
    for (const Write& w : writes) {
        ASSERT_TRUE(pins.read(w.offset, 4, v));
        EXPECT_EQ(v, 0u);
    }
}

TEST(PinConnect, RegistersAndBusRules) {
    struct Case {
        std::uint32_t offset;
        unsigned size;
        bool ok;
        const char* name;
    };
    // The refused offsets are the gap between PINSEL10 and PINMODE0, the word after I2CPADCFG and
    // a misaligned one. A name depends on the offset alone, so a byte access to 0x00 is refused
    // but still named.
    const Case cases[] = {
        {0x00, 4, true, "PINSEL0"},      {0x28, 4, true, "PINSEL10"},
        {0x2C, 4, false, ""},            {0x3C, 4, false, ""},
        {0x40, 4, true, "PINMODE0"},     {0x64, 4, true, "PINMODE9"},
        {0x68, 4, true, "PINMODE_OD0"},  {0x78, 4, true, "PINMODE_OD4"},
        {0x7C, 4, true, "I2CPADCFG"},    {0x80, 4, false, ""},
        {0x02, 4, false, ""},            {0x00, 1, false, "PINSEL0"},
        {0x00, 2, false, "PINSEL0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.offset << " size " << c.size);
        // A new object per case keeps an earlier write from supplying the expected value.
        PinConnect pins;
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(pins.write(c.offset, c.size, 0x12345678), c.ok);
        EXPECT_EQ(pins.read(c.offset, c.size, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, 0x12345678u);
        }
        EXPECT_EQ(pins.register_name(c.offset), c.name);
    }
    PinConnect pins;
    EXPECT_EQ(pins.base(), 0x4002C000u);
}

}  // namespace
