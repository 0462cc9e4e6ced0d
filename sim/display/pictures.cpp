/*
 * Paints the module's pictures in code and keeps each one for the life of the process. picture()
 * is the way in: it checks the number, runs draw() under that picture's once flag and hands back a
 * pointer to the stored canvas. draw() chooses a page function, which starts from a blank canvas
 * or from another page and adds its parts in painting order, later shapes covering earlier ones.
 * Button and key rectangles come from the page and keypad tables, so the drawing matches the areas
 * that react to touch.
 */
#include "sim/display/pictures.h"

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "sim/display/font.h"
#include "sim/display/keypads.h"
#include "sim/display/pages.h"

namespace sim {

namespace {

constexpr Rgb kPage = 0xECEFF3;
constexpr Rgb kHeader = 0x2B4C7E;
constexpr Rgb kButton = 0x3D6DB5;
constexpr Rgb kBackButton = 0x6B7785;
constexpr Rgb kWhite = 0xFFFFFF;
constexpr Rgb kInk = 0x1D2733;
constexpr Rgb kMuted = 0x5B6673;
constexpr Rgb kFieldEdge = 0x9AA5B1;
// The text pad's fields carry the background that the page's colour frame sets for its texts.
constexpr Rgb kPadField = 0xD6D8D6;

const Font& sans() { return Font::get(Font::Face::Sans); }
const Font& bold() { return Font::get(Font::Face::SansBold); }

// (cx, cy) is the middle of the text's line box, not of its ink: at size 24 and cy = 300 the box
// starts at y = 288.
void centred(Canvas& c, const Font& font, int cx, int cy, const std::string& text, unsigned size, Rgb colour) {
    font.draw(c, cx - font.width(text, size) / 2, cy - Font::line_height(size) / 2, text, size, colour);
}

void header(Canvas& c, const std::string& title) {
    c.fill(0, 0, kScreenWidth - 1, 59, kHeader);
    bold().draw(c, 24, 12, title, 36, kWhite);
}

void button(Canvas& c, const PageButton& b, const std::string& label, Rgb colour = kButton) {
    const int x0 = static_cast<int>(b.x0), y0 = static_cast<int>(b.y0);
    const int x1 = static_cast<int>(b.x1), y1 = static_cast<int>(b.y1);
    // The shadow goes down first and sticks out to the right and below: for a button from x = 40
    // to 199 it spans 43 to 200, while the body painted over it spans 40 to 197.
    c.rounded(x0 + 3, y0 + 5, x1 + 1, y1 + 3, 12, 0xB8C0CA);  // shadow
    c.rounded(x0, y0, x1 - 2, y1 - 2, 12, colour);
    centred(c, bold(), (x0 + x1) / 2, (y0 + y1) / 2, label, 26, kWhite);
}

void field(Canvas& c, int x0, int y0, int x1, int y1, Rgb fill = kWhite) {
    c.fill(x0, y0, x1, y1, kFieldEdge);
    c.fill(x0 + 2, y0 + 2, x1 - 2, y1 - 2, fill);
}

void keys(Canvas& c, const Keypad& pad, unsigned size) {
    for (const KeypadKey& k : pad.keys) {
        const bool enter = k.role == KeypadKey::Role::enter;
        // Only a wide enter key gets its own colour: OK is 175 pixels across and takes 0x3C9A5F,
        // while the time keypad's > is 54 across and looks like the digits.
        c.rounded(k.x0, k.y0, k.x1, k.y1, 6, enter && k.x1 - k.x0 > 100 ? 0x3C9A5F : 0x56677A);
        // The label pointer is null for character keys, so it may be read only for the other
        // roles.
        const std::string label = k.role == KeypadKey::Role::character ? std::string(1, k.character) : k.label;
        // A longer label on a narrow key shrinks to three quarters: Del, on a key 48 pixels
        // across, is drawn at 18 instead of 24, while OK keeps 24.
        centred(c, bold(), (k.x0 + k.x1) / 2, (k.y0 + k.y1) / 2, label,
                label.size() > 1 && k.x1 - k.x0 < 60 ? size * 3 / 4 : size, kWhite);
    }
}

Canvas menu() {
    Canvas c(kScreenWidth, kScreenHeight, kPage);
    header(c, "qelvano");
    sans().draw(c, 24, 90, "evaluation board", 30, kMuted);
    sans().draw(c, 24, 140, "Touch a page to open it.", 26, kMuted);
    const char* labels[] = {"Text pad", "Clock", "Slides", "I/O"};
    for (const auto& b : buttons_on(page::kMenu)) button(c, b, labels[b.code - 1]);
    return c;
}

Canvas text_pad() {
    Canvas c(kScreenWidth, kScreenHeight, kPage);
    header(c, "Text pad");
    sans().draw(c, 392, 105, "count", 28, kMuted);
    field(c, 498, 98, 570, 144, kPadField);
    for (const auto& b : buttons_on(page::kTextPad)) {
        if (b.code == 4) {
            button(c, b, "Back", kBackButton);
            continue;
        }
        button(c, b, "Line " + std::to_string(b.code));
        field(c, 389, static_cast<int>(b.y0), 680, static_cast<int>(b.y1), kPadField);
    }
    sans().draw(c, 24, 220, "Touch a line", 24, kMuted);
    sans().draw(c, 24, 250, "to write it.", 24, kMuted);
    return c;
}

Canvas keypad() {
    // Built on the text pad so that the area above y = 173 is identical in both pictures.
    Canvas c = text_pad();
    c.fill(0, 173, kScreenWidth - 1, kScreenHeight - 1, 0x2F3A47);
    sans().draw(c, 24, 186, "Type a line (16 characters at most), then OK", 24, 0xD5DCE4);
    const Keypad& pad = text_keypad();
    field(c, pad.field_x0, pad.field_y0, pad.field_x1, pad.field_y1);
    keys(c, text_keypad(), 24);
    return c;
}

void dial(Canvas& c) {
    c.disc(kDialX + 2, kDialY + 4, kDialRadius + 6, 0xC4CBD3);
    c.disc(kDialX, kDialY, kDialRadius + 6, 0x39424E);
    c.disc(kDialX, kDialY, kDialRadius, kWhite);
    for (int n = 0; n < 60; ++n) {
        // Angles run clockwise from twelve o'clock, hence sine for x and minus cosine for y, which
        // grows downwards: n = 15 gives pi / 2, the three o'clock mark.
        const double a = n * std::numbers::pi / 30;
        const double outer = kDialRadius - 6, inner = n % 5 == 0 ? kDialRadius - 24 : kDialRadius - 14;
        const Point from{kDialX + inner * std::sin(a), kDialY - inner * std::cos(a)};
        const Point to{kDialX + outer * std::sin(a), kDialY - outer * std::cos(a)};
        c.line(from, to, n % 5 == 0 ? 4 : 1.5, kInk);
    }
    for (int h = 1; h <= 12; ++h) {
        const double a = h * std::numbers::pi / 6, r = kDialRadius - 46;
        centred(c, sans(), static_cast<int>(kDialX + r * std::sin(a)), static_cast<int>(kDialY - r * std::cos(a)),
                std::to_string(h), 24, kInk);
    }
}

Canvas clock_page() {
    Canvas c(kScreenWidth, kScreenHeight, kPage);
    header(c, "Clock");
    sans().draw(c, 24, 90, "The hands follow", 22, kMuted);
    sans().draw(c, 24, 118, "the display's own", 22, kMuted);
    sans().draw(c, 24, 146, "clock.", 22, kMuted);
    dial(c);
    // button_with() returns null for an unknown pair, so the group and code values used here must
    // stay in the clock page's table.
    button(c, *button_with(page::kClock, 0x00, 5), "Set time");
    button(c, *button_with(page::kClock, 0x11, 4), "Back", kBackButton);
    field(c, 206, 438, 560, 476);
    return c;
}

Canvas time_input() {
    Canvas c = clock_page();
    c.fill(0, 0, 206, 270, 0x2F3A47);
    bold().draw(c, 14, 10, "Set time", 26, kWhite);
    sans().draw(c, 14, 44, "YYMMDDhhmmss", 20, 0xD5DCE4);
    const Keypad& pad = time_keypad();
    field(c, pad.field_x0, pad.field_y0, pad.field_x1, pad.field_y1);
    keys(c, pad, 20);
    return c;
}

Canvas slide(unsigned n) {
    // Eight hues around the colour wheel, one per slide.
    const double hue = (n - page::kFirstSlide) * 45.0;
    // HSV to RGB for h from 0 to below 360: c is the strongest channel before the offset, x the
    // second, and m is added to all three. For h = 90, s = 0.5, v = 1: c = 0.5, x = 0.25, m = 0.5,
    // so red is 0.75, green 1 and blue 0.5, which gives 0xBFFF80.
    const auto colour = [](double h, double s, double v) {
        const double c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60, 2) - 1)), m = v - c;
        double r = 0, g = 0, b = 0;
        if (h < 60) r = c, g = x;
        else if (h < 120) r = x, g = c;
        else if (h < 180) g = c, b = x;
        else if (h < 240) g = x, b = c;
        else if (h < 300) r = x, b = c;
        else r = c, b = x;
        const auto to8 = [&](double v8) { return static_cast<Rgb>(std::lround((v8 + m) * 255)); };
        return to8(r) << 16 | to8(g) << 8 | to8(b);
    };
    Canvas c(kScreenWidth, kScreenHeight);
    for (unsigned y = 0; y < kScreenHeight; ++y) {
        c.fill(0, static_cast<int>(y), kScreenWidth - 1, static_cast<int>(y),
               colour(hue, 0.55, 0.95 - 0.45 * y / kScreenHeight));
    }
    for (int k = 0; k < 5; ++k) {
        // fmod brings the hue back into the range colour() expects: slide 12 with k = 4 gives 315
        // + 120 = 435, hence 75.
        c.disc(120 + k * 140, 200 + 60 * std::sin(k + n), 40 + 12 * ((k + n) % 3),
               colour(std::fmod(hue + 30 * k, 360), 0.35, 1.0));
    }
    bold().draw(c, 40, 330, "Slide " + std::to_string(n - page::kFirstSlide + 1), 56, kWhite);
    sans().draw(c, 44, 400, "picture " + std::to_string(n) + ", one every five seconds", 24, kWhite);
    button(c, buttons_on(n).front(), "Back", kBackButton);
    return c;
}

Canvas unused(unsigned n) {
    Canvas c(kScreenWidth, kScreenHeight, 0x808890);
    centred(c, bold(), kScreenWidth / 2, kScreenHeight / 2, "picture " + std::to_string(n), 48, kWhite);
    return c;
}

Canvas io_page(bool on) {
    Canvas c(kScreenWidth, kScreenHeight, kPage);
    header(c, "I/O");
    sans().draw(c, 72, 112, "LEDs", 26, kMuted);
    sans().draw(c, 428, 112, "Relays", 26, kMuted);
    for (const auto& b : buttons_on(page::kIo)) {
        if (b.code == 10) {
            button(c, b, "Back", kBackButton);
            continue;
        }
        // Codes 2 to 5 are LEDs and 6 to 9 relays, hence the offsets in the names below: code 2
        // becomes LED1, code 6 becomes JDQ1.
        const bool relay = b.code >= 6;
        const int x0 = static_cast<int>(b.x0), x1 = static_cast<int>(b.x1);
        const int y0 = static_cast<int>(b.y0), y1 = static_cast<int>(b.y1);
        c.rounded(x0 + 3, y0 + 3, x1 - 3, y1 - 3, 10, on ? 0x2E3B4A : 0xC9D0D8);
        const double cx = (x0 + x1) / 2.0, cy = y0 + 28;
        const Rgb lit = relay ? 0xFFA726 : 0x43E97B;
        c.disc(cx, cy, 17, on ? 0xF5F5F5 : 0x8C96A1);
        c.disc(cx, cy, 14, on ? lit : 0x5D6773);
        const std::string name = relay ? "JDQ" + std::to_string(b.code - 5) : "LED" + std::to_string(b.code - 1);
        centred(c, bold(), static_cast<int>(cx), y1 - 22, name, 18, on ? kWhite : kInk);
    }
    // Each field is as wide as the longest text the firmware puts there: four characters of a
    // voltage, five of a temperature.
    struct Reading {
        int x, y, width;
        const char* label;
    };
    // The degree label is split into two literals because a C straight after \xB0 would be read as
    // another hex digit.
    const Reading readings[] = {{234, 299, 68, "AD0.2 (V)"},
                                {234, 380, 68, "AD0.5 (V)"},
                                {572, 299, 128, "PT1000 (\xB0" "C)"},
                                {572, 380, 68, "AD0.3 (V)"}};
    for (const auto& r : readings) {
        // Labels are right-aligned: each ends 14 pixels left of r.x, which is 8 before the field's
        // edge at r.x - 6.
        sans().draw(c, r.x - 14 - sans().width(r.label, 24), r.y + 4, r.label, 24, kInk);
        field(c, r.x - 6, r.y - 6, r.x + r.width, r.y + 38);
    }
    return c;
}

Canvas draw(unsigned n) {
    switch (n) {
        case page::kMenu: return menu();
        case page::kTextPad: return text_pad();
        case 2: return keypad();
        case page::kClock: return clock_page();
        case 4: return time_input();
        case page::kIo: return io_page(false);
        case page::kIoOn: return io_page(true);
        default:
            if (n >= page::kFirstSlide && n <= page::kLastSlide) return slide(n);
            return unused(n);
    }
}

}  // namespace

// Each picture is drawn when it is first shown or copied from, once per process (boards on
// several threads share them); a run that never shows a picture never draws it.
const Canvas* picture(unsigned n) {
    if (n >= kPictureCount) return nullptr;
    struct Drawn {
        std::once_flag once;
        Canvas canvas;
    };
    // The array is never resized or replaced, so returned pointers stay valid; const covers only
    // the unique_ptr, which leaves the elements writable.
    static const auto pictures = std::make_unique<std::array<Drawn, kPictureCount>>();
    Drawn& d = (*pictures)[n];
    // Threads asking for the same picture wait here until it is drawn. If draw() throws, for
    // instance because a font file is missing, the flag stays unset and the next call draws again.
    std::call_once(d.once, [&] { d.canvas = draw(n); });
    return &d.canvas;
}

}  // namespace sim
