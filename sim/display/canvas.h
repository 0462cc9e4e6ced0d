// A rectangle of pixels and the few shapes the display's pictures and frames are drawn with.
//
// Pixels are 24-bit colours 0xRRGGBB, row by row from the top left. Every drawing call clips
// to the canvas, so shapes may reach past its edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

using Rgb = std::uint32_t;

// The display's 16-bit colour (5 bits red, 6 green, 5 blue) as 0xRRGGBB, each channel spread
// over the full 0..255.
Rgb from_rgb565(unsigned value);

constexpr std::uint8_t red(Rgb c) { return static_cast<std::uint8_t>(c >> 16); }
constexpr std::uint8_t green(Rgb c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t blue(Rgb c) { return static_cast<std::uint8_t>(c); }
// `over` laid on `under` with coverage `alpha` (0 = none, 255 = all).
Rgb blend(Rgb under, Rgb over, unsigned alpha);

struct Point {
    double x = 0, y = 0;
};

class Canvas {
public:
    Canvas() = default;
    Canvas(unsigned width, unsigned height, Rgb fill = 0);

    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    Rgb at(unsigned x, unsigned y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
    const std::vector<Rgb>& pixels() const { return pixels_; }

    // Nothing happens outside the canvas.
    void set(int x, int y, Rgb c);
    void mix(int x, int y, Rgb c, unsigned alpha);

    // The rectangle with corners (x0, y0) and (x1, y1), edges included.
    void fill(int x0, int y0, int x1, int y1, Rgb c);
    // Its outline, `thickness` pixels wide inside the edges.
    void frame(int x0, int y0, int x1, int y1, Rgb c, int thickness = 1);
    // A filled rectangle with rounded corners of radius r, edges included.
    void rounded(int x0, int y0, int x1, int y1, int r, Rgb c);
    // A filled disc and a ring (outer radius r, `thickness` wide), centred on (cx, cy).
    void disc(double cx, double cy, double r, Rgb c);
    void ring(double cx, double cy, double r, double thickness, Rgb c);
    // A line `width` pixels wide with square ends.
    void line(Point a, Point b, double width, Rgb c);
    // A filled polygon, corners in order, edges smoothed over one pixel.
    void polygon(std::span<const Point> corners, Rgb c);

    // Copies the rectangle (x0, y0)-(x1, y1) of `from` so that its top left lands on (to_x, to_y).
    void copy(const Canvas& from, int x0, int y0, int x1, int y1, int to_x, int to_y);

    bool operator==(const Canvas&) const = default;

    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.width_, s.height_, s.pixels_);
    }

private:
    unsigned width_ = 0;
    unsigned height_ = 0;
    std::vector<Rgb> pixels_;
};

}  // namespace sim
