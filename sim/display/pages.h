// The module's pages: the pictures the firmware shows, and the buttons on each.
//
// Buttons are rectangles on the 800 x 480 screen with inclusive edges; on a shared edge the
// first button listed wins. A touch on one sends its key report (group, code); the menu's text
// pad and slideshow buttons also switch the module to that page's picture, because the firmware
// shows no picture when it enters those pages.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

namespace page {
inline constexpr std::uint8_t kMenu = 0;
inline constexpr std::uint8_t kTextPad = 1;
inline constexpr std::uint8_t kClock = 3;
inline constexpr std::uint8_t kFirstSlide = 5;
inline constexpr std::uint8_t kLastSlide = 12;
inline constexpr std::uint8_t kIo = 14;
inline constexpr std::uint8_t kIoOn = 15;
}  // namespace page

struct PageButton {
    unsigned x0, y0, x1, y1;
    std::uint8_t group;
    std::uint8_t code;
    const char* label;
    int goes_to;  // picture the module switches to when touched, or -1
};

// The buttons on a picture (empty for a picture without buttons).
std::span<const PageButton> buttons_on(std::uint8_t picture);
// The button of `picture` at (x, y), if any.
const PageButton* button_at(std::uint8_t picture, unsigned x, unsigned y);
// The button of `picture` with this group and code, if any.
const PageButton* button_with(std::uint8_t picture, std::uint8_t group, std::uint8_t code);

}  // namespace sim
