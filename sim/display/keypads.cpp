/*
 * Lays out the two on-screen keypads and finds the key under a touch. Each keypad is a
 * function-local static built once, so the pointers handed out stay valid and callers can share
 * them. keypad_for() picks a keypad by how text_input() classifies the request, and key_at()
 * searches the keys of the keypad it is given.
 */
#include "sim/display/keypads.h"

#include <string_view>
#include <vector>

#include "sim/watchers/frames.h"

namespace sim {

namespace {

using Role = KeypadKey::Role;

std::vector<KeypadKey> text_keys() {
    std::vector<KeypadKey> keys;
    constexpr std::string_view rows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    int r = 0;
    for (const std::string_view row : rows) {
        for (std::size_t k = 0; k < row.size(); ++k) {
            // Keys sit on a 64-pixel pitch, each row 24 further right than the last: 'W' (r = 1, k
            // = 1) starts at x = 24 + 24 + 64 = 112, y = 328.
            const int x = 24 + r * 24 + static_cast<int>(k) * 64, y = 280 + r * 48;
            keys.push_back({x, y, x + 56, y + 40, row[k], Role::character, nullptr});
        }
        ++r;
    }
    keys.push_back({544, 424, 592, 464, 0, Role::erase, "Del"});
    keys.push_back({600, 424, 775, 468, 0, Role::enter, "OK"});
    return keys;
}

std::vector<KeypadKey> time_keys() {
    std::vector<KeypadKey> keys;
    static constexpr const char* kKeys = "123456789C0>";
    for (int n = 0; n < 12; ++n) {
        // n runs row by row, three keys to a row: '0' is n = 10, so x = 14 + 62 = 76 and y = 114 +
        // 3 * 38 = 228.
        const int x = 14 + (n % 3) * 62, y = 114 + (n / 3) * 38;
        const char c = kKeys[n];
        if (c == 'C') keys.push_back({x, y, x + 54, y + 32, 0, Role::clear, "C"});
        else if (c == '>') keys.push_back({x, y, x + 54, y + 32, 0, Role::enter, ">"});
        else keys.push_back({x, y, x + 54, y + 32, c, Role::character, nullptr});
    }
    return keys;
}

}  // namespace

const Keypad& text_keypad() {
    static const std::vector<KeypadKey> keys = text_keys();
    // The pad holds only a span over the static vector above, which must be built first and must
    // not change afterwards.
    static const Keypad pad{2, keys, 24, 222, 775, 266, 32};
    return pad;
}

const Keypad& time_keypad() {
    static const std::vector<KeypadKey> keys = time_keys();
    static const Keypad pad{4, keys, 12, 72, 194, 104, 24};
    return pad;
}

const Keypad* keypad_for(std::span<const unsigned char> request) {
    switch (text_input(request)) {
        case TextInput::Text: return &text_keypad();
        case TextInput::Time: return &time_keypad();
        case TextInput::Other: break;
    }
    return nullptr;
}

const KeypadKey* key_at(const Keypad& pad, int x, int y) {
    for (const KeypadKey& k : pad.keys) {
        if (x >= k.x0 && x <= k.x1 && y >= k.y0 && y <= k.y1) return &k;
    }
    return nullptr;
}

}  // namespace sim
