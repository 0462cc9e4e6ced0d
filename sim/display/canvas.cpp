/*
 * Draws shapes into a row-by-row array of colours. fill and set write whole pixels, while ring and
 * polygon count how many of a pixel's 16 sample points the shape covers and hand that share to
 * mix, which blends it with what is there. The other shapes are built from these: frame from fill,
 * rounded from fill and disc, disc from ring, line from polygon. Clipping happens in set, mix,
 * fill and polygon, so callers may pass coordinates off the canvas.
 */
#include "sim/display/canvas.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Whether (x, y) lies inside the polygon, by the crossings of a ray to the right.
bool inside(std::span<const Point> p, double x, double y) {
    bool in = false;
    // j trails i by one and starts at the last corner, so the closing edge is tested too.
    for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        // An edge counts only if its ends lie on different sides of y. That skips horizontal
        // edges, which would divide by zero below, and counts a corner shared by two edges
        // properly.
        if ((p[i].y > y) != (p[j].y > y) &&
            x < (p[j].x - p[i].x) * (y - p[i].y) / (p[j].y - p[i].y) + p[i].x) {
            in = !in;
        }
    }
    return in;
}

// Samples per pixel side when smoothing edges.
constexpr int kSamples = 4;

}  // namespace

Rgb from_rgb565(unsigned value) {
    // Masks out the 5, 6 and 5 bits; adding about half the divisor below rounds to nearest, so a
    // red of 16 gives 4095 / 31 = 132.
    const unsigned r = (value >> 11) & 0x1F, g = (value >> 5) & 0x3F, b = value & 0x1F;
    return ((r * 255 + 15) / 31) << 16 | ((g * 255 + 31) / 63) << 8 | ((b * 255 + 15) / 31);
}

Rgb blend(Rgb under, Rgb over, unsigned alpha) {
    // alpha must not exceed 255, or 255 - alpha wraps. Mixing 200 over 100 at alpha 127 gives
    // (25400 + 12800 + 127) / 255 = 150.
    const auto mixc = [&](unsigned u, unsigned o) { return (o * alpha + u * (255 - alpha) + 127) / 255; };
    return mixc(red(under), red(over)) << 16 | mixc(green(under), green(over)) << 8 |
           mixc(blue(under), blue(over));
}

Canvas::Canvas(unsigned width, unsigned height, Rgb fill)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height, fill) {}

void Canvas::set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= static_cast<int>(width_) || y >= static_cast<int>(height_)) return;
    pixels_[static_cast<std::size_t>(y) * width_ + static_cast<unsigned>(x)] = c;
}

void Canvas::mix(int x, int y, Rgb c, unsigned alpha) {
    if (x < 0 || y < 0 || x >= static_cast<int>(width_) || y >= static_cast<int>(height_)) return;
    Rgb& p = pixels_[static_cast<std::size_t>(y) * width_ + static_cast<unsigned>(x)];
    // Full coverage skips the blend, and larger values never reach it.
    p = alpha >= 255 ? c : blend(p, c, alpha);
}

void Canvas::fill(int x0, int y0, int x1, int y1, Rgb c) {
    // Clipping the corners first spares a test per pixel; a rectangle wholly outside, or with its
    // corners reversed, ends up with an empty loop.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, static_cast<int>(width_) - 1);
    y1 = std::min(y1, static_cast<int>(height_) - 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) pixels_[static_cast<std::size_t>(y) * width_ + static_cast<unsigned>(x)] = c;
    }
}

void Canvas::frame(int x0, int y0, int x1, int y1, Rgb c, int thickness) {
    fill(x0, y0, x1, y0 + thickness - 1, c);
    fill(x0, y1 - thickness + 1, x1, y1, c);
    fill(x0, y0, x0 + thickness - 1, y1, c);
    fill(x1 - thickness + 1, y0, x1, y1, c);
}

void Canvas::rounded(int x0, int y0, int x1, int y1, int r, Rgb c) {
    // The two bars form a cross that leaves the four corner squares open; the discs, centred r
    // inside each corner, round them off.
    fill(x0 + r, y0, x1 - r, y1, c);
    fill(x0, y0 + r, x1, y1 - r, c);
    disc(x0 + r, y0 + r, r, c);
    disc(x1 - r, y0 + r, r, c);
    disc(x0 + r, y1 - r, r, c);
    disc(x1 - r, y1 - r, r, c);
}

// With the thickness equal to the radius the inner radius is 0, so no hole is left.
void Canvas::disc(double cx, double cy, double r, Rgb c) { ring(cx, cy, r, r, c); }

void Canvas::ring(double cx, double cy, double r, double thickness, Rgb c) {
    const double inner = r - thickness;
    // This box is not clipped, so the work grows with the radius even off the canvas; mix drops
    // the pixels outside.
    for (int y = static_cast<int>(std::floor(cy - r)); y <= static_cast<int>(std::ceil(cy + r)); ++y) {
        for (int x = static_cast<int>(std::floor(cx - r)); x <= static_cast<int>(std::ceil(cx + r)); ++x) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples lie at -0.375, -0.125, 0.125 and 0.375 from the pixel, so whole
                    // coordinates mean pixel centres.
                    const double dx = x + (sx + 0.5) / kSamples - 0.5 - cx;
                    const double dy = y + (sy + 0.5) / kSamples - 0.5 - cy;
                    const double d = std::sqrt(dx * dx + dy * dy);
                    hits += d <= r && d >= inner;
                }
            }
            // 8 hits of 16 give alpha 127, and all 16 give 255, which replaces the pixel.
            if (hits) mix(x, y, c, static_cast<unsigned>(hits * 255 / (kSamples * kSamples)));
        }
    }
}

void Canvas::line(Point a, Point b, double width, Rgb c) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    // A line without length has no direction and would divide by zero below; it becomes a dot.
    if (length == 0) return disc(a.x, a.y, width / 2, c);
    // Half the width, at right angles to the line: from (0, 0) to (10, 0) with width 4, ny is 2
    // and the corners lie at y = 2 and y = -2.
    const double nx = -dy / length * width / 2, ny = dx / length * width / 2;
    const Point corners[] = {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
    polygon(corners, c);
}

void Canvas::polygon(std::span<const Point> corners, Rgb c) {
    // Also keeps an empty span away from corners[0] and from size() - 1 in inside.
    if (corners.size() < 3) return;
    double left = corners[0].x, right = left, top = corners[0].y, bottom = top;
    for (const Point& p : corners) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    // The box is clipped here, so parts off the canvas cost nothing.
    const int x0 = std::max(0, static_cast<int>(std::floor(left)) - 1);
    const int x1 = std::min(static_cast<int>(width_) - 1, static_cast<int>(std::ceil(right)) + 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(top)) - 1);
    const int y1 = std::min(static_cast<int>(height_) - 1, static_cast<int>(std::ceil(bottom)) + 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    hits += inside(corners, x + (sx + 0.5) / kSamples - 0.5, y + (sy + 0.5) / kSamples - 0.5);
                }
            }
            if (hits) mix(x, y, c, static_cast<unsigned>(hits * 255 / (kSamples * kSamples)));
        }
    }
}

void Canvas::copy(const Canvas& from, int x0, int y0, int x1, int y1, int to_x, int to_y) {
    for (int y = y0; y <= y1; ++y) {
        // Skipped source pixels keep their place: the rest still land at their own offset, and set
        // clips the target. Pixels are copied one by one, so with `from` being this canvas an
        // overlapping target can be read after it was written.
        if (y < 0 || y >= static_cast<int>(from.height_)) continue;
        for (int x = x0; x <= x1; ++x) {
            if (x < 0 || x >= static_cast<int>(from.width_)) continue;
            set(to_x + (x - x0), to_y + (y - y0), from.at(static_cast<unsigned>(x), static_cast<unsigned>(y)));
        }
    }
}

}  // namespace sim
