// The display module's own keypads for text input, drawn on its pictures and touched while a
// text input request is pending:
//   the text keypad of picture 2, over the lower area (0, 173)-(799, 479): digits, letters,
//   Del (takes the last character back) and OK (sends the text);
//   the time keypad of picture 4, in the upper left area (0, 0)-(206, 270): digits, C (clears)
//   and > (sends the text).
// A request whose first parameter is 2 (the text pad's line request) brings the text keypad,
// one whose first parameter is 1 (the time input) the time keypad.
#pragma once

#include <optional>
#include <span>

namespace sim {

struct KeypadKey {
    enum class Role { character, erase, clear, enter };
    int x0, y0, x1, y1;  // edges included
    char character;      // for Role::character
    Role role;
    const char* label;   // for the other roles
};

struct Keypad {
    unsigned picture;  // the picture that holds it
    std::span<const KeypadKey> keys;
    int field_x0, field_y0, field_x1, field_y1;  // where the text typed so far is shown
    unsigned text_size;                           // its size in pixels
};

const Keypad& text_keypad();
const Keypad& time_keypad();
// The keypad that a text input request with these parameters brings, if any.
const Keypad* keypad_for(std::span<const unsigned char> request);
// The key of `pad` at (x, y), if any.
const KeypadKey* key_at(const Keypad& pad, int x, int y);

}  // namespace sim
