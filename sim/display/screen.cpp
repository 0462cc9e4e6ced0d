/*
 * Keeps one canvas that each operation paints over, so what shows depends on the order of calls.
 * Showing a picture replaces every pixel, while copies, texts and hands change only their own part
 * and nothing here removes them singly.
 */
#include "sim/display/screen.h"

#include <cmath>
#include <numbers>

#include "sim/display/pictures.h"

namespace sim {

namespace {

struct HandShape {
    double length, tail, width;
    Rgb colour;
};

HandShape shape_of(HandKind kind) {
    switch (kind) {
        case HandKind::Hour: return {84, 20, 9, 0x1D2733};
        case HandKind::Minute: return {108, 22, 6, 0x1D2733};
        case HandKind::Second: return {119, 28, 2.5, 0xD32F2F};
        default: return {100, 20, 4, 0x3D6DB5};
    }
}

}  // namespace

Screen::Screen() { clear(); }

void Screen::clear() { canvas_ = Canvas(kScreenWidth, kScreenHeight, 0x000000); }

bool Screen::show(unsigned n) {
    const Canvas* p = picture(n);
    if (!p) {
        clear();
        return false;
    }
    canvas_ = *p;
    return true;
}

bool Screen::copy(unsigned n, unsigned x0, unsigned y0, unsigned x1, unsigned y1, unsigned to_x, unsigned to_y) {
    const Canvas* p = picture(n);
    if (!p) return false;
    canvas_.copy(*p, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1),
                 static_cast<int>(to_x), static_cast<int>(to_y));
    return true;
}

void Screen::text(unsigned x, unsigned y, std::string_view chars, const TextStyle& style) {
    const Font& font = Font::get(style.face);
    if (style.fill_background && !chars.empty()) {
        const int w = font.width(chars, style.size);
        // The canvas fill includes its far edges, hence the 1 taken off width and height.
        canvas_.fill(static_cast<int>(x), static_cast<int>(y), static_cast<int>(x) + w - 1,
                     static_cast<int>(y) + Font::line_height(style.size) - 1, style.background);
    }
    font.draw(canvas_, static_cast<int>(x), static_cast<int>(y), chars, style.size, style.foreground);
}

void Screen::hand(HandKind kind, unsigned value, unsigned pivot_x, unsigned pivot_y,
                  std::span<const std::uint8_t> prefix) {
    HandShape s = shape_of(kind);
    // The frame's own geometry replaces the default length only if the point lies strictly between
    // top and bottom. With top 100, point 200 and bottom 260 the length is 100 and the tail 33.3,
    // as a third of the length is less than 60.
    if (prefix.size() >= 15) {
        const unsigned top = get16(prefix, 5), bottom = get16(prefix, 9), point = get16(prefix, 13);
        if (top < point && point < bottom && point - top <= kScreenHeight) {
            s.length = point - top;
            s.tail = std::min<double>(bottom - point, s.length / 3);
        }
    }
    // Values wrap at 720. As y grows downwards the cosine is negated: 0 points up, and 180 gives a
    // quarter turn, pointing right.
    const double a = (value % 720) * 2 * std::numbers::pi / 720;
    const double dx = std::sin(a), dy = -std::cos(a);
    const Point pivot{static_cast<double>(pivot_x), static_cast<double>(pivot_y)};
    const Point tip{pivot.x + dx * s.length, pivot.y + dy * s.length};
    const Point end{pivot.x - dx * s.tail, pivot.y - dy * s.tail};
    canvas_.line(end, tip, s.width, s.colour);
    canvas_.disc(pivot.x, pivot.y, s.width / 2 + 3, s.colour);
}

}  // namespace sim
