/*
 * Builds the character's bits in line order from its format, then keeps the places where the level
 * changes, with times scaled to the character's duration.
 */
#include "sim/trace/serial_bits.h"

#include <bit>

namespace sim {

std::vector<LineLevel> character_levels(const Uart::LineByte& c) {
    const unsigned data = 5 + (c.format & 3u);
    const bool parity = (c.format & 0x08u) != 0;
    // Lengths are counted in half bits so that 1.5 stop bits stay a whole number. Format 3 gives 8
    // data bits, no parity and one stop bit: 2 * (1 + 8) + 2 = 20 half bits.
    const unsigned stop_half = (c.format & 0x04u) ? (data == 5 ? 3 : 4) : 2;
    const unsigned half_bits = 2 * (1 + data + (parity ? 1 : 0)) + stop_half;
    const std::uint32_t byte = c.byte & ((1u << data) - 1u);

    // The bits before the stop bits, in line order.
    std::vector<bool> bits;
    bits.push_back(false);  // start
    for (unsigned b = 0; b < data; ++b) bits.push_back((byte >> b) & 1u);
    if (parity) {
        const bool ones_odd = (std::popcount(byte) & 1) != 0;
        switch ((c.format >> 4) & 3u) {
        case 0: bits.push_back(!ones_odd); break;  // odd parity: an odd count of ones in all
        case 1: bits.push_back(ones_odd); break;   // even
        case 2: bits.push_back(true); break;       // forced 1
        default: bits.push_back(false); break;     // forced 0
        }
    }
    bits.push_back(true);  // the stop bits

    const Time length = c.end - c.start;
    const auto edge = [&](unsigned bit) {
        // Multiplying before dividing, in the wider type, keeps rounding errors from adding up.
        // With length 1000 and 20 half bits, bit 1 starts at 1000 * 2 / 20 = 100.
        return c.start + static_cast<Time>(static_cast<Wide>(length) * (2 * bit) / half_bits);
    };
    std::vector<LineLevel> out;
    bool level = true;
    for (unsigned k = 0; k < bits.size(); ++k) {
        if (bits[k] == level) continue;
        level = bits[k];
        out.push_back({edge(k), level});
    }
    return out;
}

}  // namespace sim
