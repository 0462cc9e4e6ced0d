/*
 * Turns spaced hex text into bytes and back for test comparisons. The parser collects digits in
 * pairs and rejects bad input by throwing, while the printer writes upper-case pairs with one
 * space between them.
 */
#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace testing_support {

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // -1 means no digit is waiting. Spaces leave it alone, so "A A" still gives 0xAA: high is 10,
    // then 10 << 4 | 10.
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("hex: bad character in " + text);
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("hex: odd number of digits in " + text);
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace testing_support
