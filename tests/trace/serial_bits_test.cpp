// A character as the levels of its line: start bit, data bits least significant first,
// parity, stop bits, for the formats the UART can be programmed to.
#include <gtest/gtest.h>

#include <vector>

#include "sim/trace/serial_bits.h"

namespace {

TEST(SerialBits, EdgesSitAtTheBitsOfEachFormat) {
    struct Case {
        const char* what;
        std::uint8_t format;  // LCR bits 5:0
        unsigned half_bits;   // the character's length in half bits
        std::uint8_t byte;
        std::vector<unsigned> edges;  // bit numbers; the first falls, then they alternate
    };
    const Case cases[] = {
        {"8N1 0x55: every bit changes", 0x03, 20, 0x55, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"8N1 0xFF: only the start bit is low", 0x03, 20, 0xFF, {0, 1}},
        {"8N1 0x00: low up to the stop bit", 0x03, 20, 0x00, {0, 9}},
        {"7E1 0x03: two ones, even parity 0", 0x1A, 20, 0x03, {0, 1, 3, 9}},
        {"7E1 0x01: one one, even parity 1", 0x1A, 20, 0x01, {0, 1, 2, 8}},
        {"8O2 0x01: one one, odd parity 0", 0x0F, 24, 0x01, {0, 1, 2, 10}},
        {"8 forced-1 parity 0x00", 0x2B, 22, 0x00, {0, 9}},
        {"8 forced-0 parity 0xFF", 0x3B, 22, 0xFF, {0, 1, 9, 10}},
        {"5 bits, 1.5 stop 0x1F", 0x04, 15, 0x1F, {0, 1}},
        {"5 bits drop the high bits of 0xE0", 0x00, 14, 0xE0, {0, 6}},
    };
    constexpr sim::Time kStart = 1'000'000;
    constexpr sim::Time kBit = 2'000;  // the character lasts half_bits × 1000 ps
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::Uart::LineByte ch{kStart, kStart + c.half_bits * kBit / 2, c.byte, true, 0, c.format};
        const std::vector<sim::LineLevel> levels = sim::character_levels(ch);
        ASSERT_EQ(levels.size(), c.edges.size());
        for (std::size_t k = 0; k < levels.size(); ++k) {
            EXPECT_EQ(levels[k].time, kStart + c.edges[k] * kBit) << k;
            EXPECT_EQ(levels[k].high, k % 2 == 1) << k;
        }
        EXPECT_TRUE(levels.back().high);
        EXPECT_LT(levels.back().time, ch.end);
    }
}

}  // namespace
