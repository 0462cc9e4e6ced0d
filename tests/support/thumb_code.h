// Thumb code written in a test as halfwords, laid out as the memory holds it.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

// The halfwords' bytes, little-endian, in order.
inline std::vector<std::uint8_t> bytes_of(const std::vector<std::uint16_t>& code) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t h : code) {
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return bytes;
}

}  // namespace test_support
