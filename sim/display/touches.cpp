// What a finger on the screen does: a touch on a button of the page shown, or a press of a
// button's report.
#include "sim/display/display.h"

#include "sim/display/format.h"

namespace sim {

bool Display::touch(unsigned x, unsigned y) {
    const Time now = clock_.now();
    if (key(now, x, y)) return true;
    if (!state_.picture) {
        note(now, LogEntry::Kind::Refused, format("touch at (%u,%u): no picture shown", x, y));
        return false;
    }
    if (const Button* b = button_at(*state_.picture, x, y)) {
        note(now, LogEntry::Kind::Touch, format("touch at (%u,%u): %s", x, y, b->label));
        act(now, *b);
        return true;
    }
    note(now, LogEntry::Kind::Touch, format("touch at (%u,%u) on picture %u: no button", x, y, *state_.picture));
    return false;
}

void Display::press(std::uint8_t group, std::uint8_t code) {
    const Time now = clock_.now();
    if (state_.picture) {
        if (const Button* b = button_with(*state_.picture, group, code)) {
            note(now, LogEntry::Kind::Touch, format("press group 0x%02X code %u: %s", group, code, b->label));
            return act(now, *b);
        }
    }
    note(now, LogEntry::Kind::Touch, format("press group 0x%02X code %u", group, code));
    send(now, make_frame(0x78, {group, code}));
}

// What a finger on the button does: the module's own change of picture, then the key report.
void Display::act(Time at, const Button& b) {
    if (b.goes_to >= 0) show(static_cast<std::uint8_t>(b.goes_to));
    send(at, make_frame(0x78, {b.group, b.code}));
}

}  // namespace sim
