// The display module's 800 x 480 screen as pixels: what its pictures, region copies, texts and
// hands leave on it, in the order they came.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/display/canvas.h"
#include "sim/display/font.h"
#include "sim/watchers/frames.h"

namespace sim {

struct TextStyle {
    Font::Face face = Font::Face::Mono;
    unsigned size = 32;         // line height in pixels
    Rgb foreground = 0x000000;
    Rgb background = 0xFFFFFF;
    bool fill_background = true;  // the text's box is painted with the background first
};

class Screen {
public:
    // Black, as at power-on.
    Screen();
    void clear();

    // The whole of picture n; false (and the screen black) if the module holds no such picture.
    bool show(unsigned picture);
    // The rectangle (x0, y0)-(x1, y1) of picture n, edges included, put with its top left at
    // (to_x, to_y); false (nothing drawn) if the module holds no such picture.
    bool copy(unsigned picture, unsigned x0, unsigned y0, unsigned x1, unsigned y1, unsigned to_x, unsigned to_y);
    // Characters (one byte each, Latin-1) with the top left of their box at (x, y).
    void text(unsigned x, unsigned y, std::string_view chars, const TextStyle& style);
    // A clock hand around (pivot_x, pivot_y): `value` on a scale of 720 to the turn, clockwise
    // from twelve. `prefix` is the hand frame's first 15 parameters; its rectangle and point
    // give the hand's length (point to top edge) and its tail (point to bottom edge).
    void hand(HandKind kind, unsigned value, unsigned pivot_x, unsigned pivot_y,
              std::span<const std::uint8_t> prefix);

    const Canvas& canvas() const { return canvas_; }

    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.canvas_);
    }

private:
    Canvas canvas_;
};

}  // namespace sim
