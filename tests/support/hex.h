// Byte strings written as hex for tests: hex("AA 70 0E") and back, so that a failed comparison
// prints both sides readably.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// "AA 70 0E" (spaces optional) → {0xAA, 0x70, 0x0E}. Throws std::invalid_argument on a stray
// character or an odd number of digits.
std::vector<std::uint8_t> hex(const std::string& text);

// {0xAA, 0x70, 0x0E} → "AA 70 0E".
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace testing_support
