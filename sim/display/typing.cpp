// Text input: typing on the module's own keypads while a request is pending, with the typed
// field drawn, and the text report that ends the request.
#include "sim/display/display.h"

#include <algorithm>

#include "sim/display/font.h"
#include "sim/display/format.h"
#include "sim/display/keypads.h"
#include "sim/display/protocol.h"

namespace sim {

namespace {

bool contains_tail(std::span<const std::uint8_t> bytes) {
    return std::search(bytes.begin(), bytes.end(), kFrameTail.begin(), kFrameTail.end()) != bytes.end();
}

}  // namespace

// A touch on the keypad of the pending text input request: true if it landed on a key.
bool Display::key(Time at, unsigned x, unsigned y) {
    if (!state_.request) return false;
    const Keypad* pad = keypad_for(*state_.request);
    const KeypadKey* k = pad ? key_at(*pad, static_cast<int>(x), static_cast<int>(y)) : nullptr;
    if (!k) return false;
    switch (k->role) {
        case KeypadKey::Role::enter: {
            note(at, LogEntry::Kind::Touch, format("keypad at (%u,%u): %s", x, y, k->label));
            const std::string text = state_.keyed;
            type(text);
            return true;
        }
        case KeypadKey::Role::character:
            if (state_.keyed.size() < 255) state_.keyed += k->character;
            break;
        case KeypadKey::Role::erase:
            if (!state_.keyed.empty()) state_.keyed.pop_back();
            break;
        case KeypadKey::Role::clear:
            state_.keyed.clear();
            break;
    }
    note(at, LogEntry::Kind::Touch, format("keypad at (%u,%u): \"%s\"", x, y, state_.keyed.c_str()));
    // The field shows what is typed so far, black on white.
    const auto u = [](int v) { return static_cast<unsigned>(v); };
    Screen& screen = draw();
    screen.copy(pad->picture, u(pad->field_x0), u(pad->field_y0), u(pad->field_x1), u(pad->field_y1), u(pad->field_x0),
                u(pad->field_y0));
    TextStyle style;
    style.size = pad->text_size;
    style.fill_background = false;
    // As much of its end as fits.
    std::string_view shown = state_.keyed;
    const int room = pad->field_x1 - pad->field_x0 - 16;
    while (!shown.empty() && Font::get(style.face).width(shown, style.size) > room) shown.remove_prefix(1);
    const int height = pad->field_y1 - pad->field_y0 + 1;
    screen.text(static_cast<unsigned>(pad->field_x0 + 8),
                 static_cast<unsigned>(pad->field_y0 + (height - static_cast<int>(pad->text_size)) / 2), shown, style);
    return true;
}

bool Display::type(std::string_view text) {
    const Time now = clock_.now();
    const auto refuse = [&](const char* why) {
        note(now, LogEntry::Kind::Refused, "type refused (" + std::string(why) + ")");
        return false;
    };
    if (!state_.request) return refuse("no text input request pending");
    if (text.size() > 255) return refuse("more than 255 characters");
    std::vector<std::uint8_t> params(state_.request->begin(), state_.request->begin() + protocol::kRequestEcho);
    params.push_back(static_cast<std::uint8_t>(text.size()));
    params.insert(params.end(), text.begin(), text.end());
    if (contains_tail(params)) return refuse("the report would hold the frame tail");
    state_.request.reset();
    state_.keyed.clear();
    send(now, make_frame(0x7C, params));
    return true;
}

}  // namespace sim
