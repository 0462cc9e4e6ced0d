/*
 * Holds the touch layout of the pictures as constant tables and looks buttons up in them.
 * buttons_on() maps a picture number to its table; button_at() searches that table by position,
 * button_with() by group and code, and both return a pointer into static storage, or null when
 * nothing matches. The drawing code reads the same tables, so moving a rectangle here moves the
 * drawn button along with its touch area.
 */
#include "sim/display/pages.h"

namespace sim {

namespace {

using Button = PageButton;

// The menu drawing picks its captions with code - 1, so the codes must stay within 1 to 4.
constexpr Button kMenuButtons[] = {
    {40, 300, 199, 419, 0x00, 1, "text pad", page::kTextPad},
    {230, 300, 389, 419, 0x00, 2, "clock", -1},
    {420, 300, 579, 419, 0x00, 3, "slideshow", page::kFirstSlide},
    {610, 300, 769, 419, 0x00, 4, "I/O", -1},
};
constexpr Button kTextPadButtons[] = {
    {230, 203, 379, 252, 0x11, 1, "line 1", -1},
    {230, 263, 379, 312, 0x11, 2, "line 2", -1},
    {230, 323, 379, 372, 0x11, 3, "line 3", -1},
    {620, 410, 779, 469, 0x11, 4, "back", -1},
};
constexpr Button kClockButtons[] = {
    {620, 100, 779, 179, 0x00, 5, "set time", -1},
    {620, 320, 779, 399, 0x11, 4, "back", -1},
};
constexpr Button kSlideButtons[] = {
    {680, 410, 789, 469, 0x11, 4, "back", -1},
};
// Neighbours share an edge column: x = 150 lies in both LED1 and LED2, and the search order gives
// it to LED1.
constexpr Button kIoButtons[] = {
    {72, 151, 150, 232, 0x22, 2, "LED1", -1},
    {150, 151, 223, 232, 0x22, 3, "LED2", -1},
    {223, 151, 295, 232, 0x22, 4, "LED3", -1},
    {295, 151, 368, 232, 0x22, 5, "LED4", -1},
    {428, 151, 506, 232, 0x22, 6, "relay 1", -1},
    {506, 151, 578, 232, 0x22, 7, "relay 2", -1},
    {578, 151, 650, 232, 0x22, 8, "relay 3", -1},
    {650, 151, 724, 232, 0x22, 9, "relay 4", -1},
    {640, 400, 779, 459, 0x22, 10, "back", -1},
};

}  // namespace

std::span<const PageButton> buttons_on(std::uint8_t picture) {
    switch (picture) {
        case page::kMenu: return kMenuButtons;
        case page::kTextPad: return kTextPadButtons;
        case page::kClock: return kClockButtons;
        case page::kIo:
        case page::kIoOn: return kIoButtons;
        default:
            if (picture >= page::kFirstSlide && picture <= page::kLastSlide) return kSlideButtons;
            // An empty span makes both searches fall through to null.
            return {};
    }
}

const PageButton* button_at(std::uint8_t picture, unsigned x, unsigned y) {
    for (const PageButton& b : buttons_on(picture)) {
        if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) return &b;
    }
    return nullptr;
}

const PageButton* button_with(std::uint8_t picture, std::uint8_t group, std::uint8_t code) {
    for (const PageButton& b : buttons_on(picture)) {
        if (b.group == group && b.code == code) return &b;
    }
    return nullptr;
}

}  // namespace sim
