// What the display stand-in draws for each command frame, checked on its pixels, and the PNG
// files it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/display/display.h"
#include "sim/display/font.h"
#include "sim/display/keypads.h"
#include "sim/display/pictures.h"
#include "sim/display/png.h"

namespace sim {
namespace {

constexpr Time kCharacter = microseconds(89);
constexpr Rgb kBlue = 0x0000FF;   // 0x001F
constexpr Rgb kWhite = 0xFFFFFF;  // 0xFFFF

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X %02X", v >> 8 & 0xFF, v & 0xFF);
    return b;
}

class Drawing : public ::testing::Test {
protected:
    void feed(const std::string& hex) {
        for (const std::uint8_t b : parse_hex(hex)) {
            scheduler.advance_to(scheduler.now() + kCharacter);
            // Cut as the board's line watch cuts what the board sends.
            if (auto item = from_board.push(scheduler.now(), b)) display.receive(*item, describe(*item));
        }
    }
    void show(unsigned n) {
        char b[32];
        std::snprintf(b, sizeof b, "AA 70 %02X CC 33 C3 3C", n);
        feed(b);
    }
    // Pixels of the rectangle that differ from picture n.
    std::size_t differing(unsigned n, unsigned x0, unsigned y0, unsigned x1, unsigned y1) const {
        std::size_t count = 0;
        for (unsigned y = y0; y <= y1; ++y) {
            for (unsigned x = x0; x <= x1; ++x) count += display.pixels().at(x, y) != picture(n)->at(x, y);
        }
        return count;
    }
    std::size_t pixels_of(Rgb colour, unsigned x0, unsigned y0, unsigned x1, unsigned y1) const {
        std::size_t count = 0;
        for (unsigned y = y0; y <= y1; ++y) {
            for (unsigned x = x0; x <= x1; ++x) count += display.pixels().at(x, y) == colour;
        }
        return count;
    }

    Scheduler scheduler;
    Display display{scheduler};
    FrameSplitter from_board{Origin::Board};
};

TEST_F(Drawing, PicturesCoverTheScreenAndTheModuleHoldsSixteen) {
    EXPECT_EQ(display.pixels(), Canvas(kScreenWidth, kScreenHeight, 0));  // black at power-on
    for (unsigned n = 0; n < kPictureCount; ++n) {
        SCOPED_TRACE(n);
        show(n);
        EXPECT_EQ(display.pixels(), *picture(n));
    }
    EXPECT_NE(*picture(14), *picture(15));
    show(16);
    EXPECT_EQ(display.pixels(), Canvas(kScreenWidth, kScreenHeight, 0));
    EXPECT_NE(display.log().back().text.find("no such picture"), std::string::npos);
}

TEST_F(Drawing, RegionCopyTakesExactlyItsRectangleFromThePicture) {
    show(14);
    // HWTST_71(15, 72, 150): LED1's indicator from the picture with every channel on.
    feed("AA 71 0F 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C");
    EXPECT_EQ(differing(15, 72, 151, 150, 232), 0u);
    EXPECT_GT(differing(14, 72, 151, 150, 232), 1000u);  // the indicator did change
    EXPECT_EQ(differing(14, 151, 151, 799, 479) + differing(14, 0, 0, 799, 150) + differing(14, 0, 233, 150, 479), 0u);
    // A copy from one place of a picture to another place of the screen.
    feed("AA 71 0F 00 48 00 97 00 96 00 E8 01 AC 00 97 CC 33 C3 3C");
    for (unsigned y = 151; y <= 232; y += 9) {
        for (unsigned x = 72; x <= 150; x += 7) EXPECT_EQ(display.pixels().at(x + 356, y), picture(15)->at(x, y));
    }
    const Canvas before = display.pixels();
    feed("AA 71 10 00 00 00 00 00 10 00 10 00 00 00 00 CC 33 C3 3C");  // picture 16: none
    EXPECT_EQ(display.pixels(), before);
}

TEST_F(Drawing, TextsTakeTheColoursOfTheColourFrameAndCoverTheTextBefore) {
    show(14);
    feed("AA 40 00 1F FF FF CC 33 C3 3C");
    feed("AA 55 00 EA 01 2B 38 38 38 38 CC 33 C3 3C");  // "8888" at (234, 299)
    const std::size_t ink = pixels_of(kBlue, 234, 299, 320, 335);
    EXPECT_GT(ink, 200u);
    EXPECT_EQ(pixels_of(kBlue, 0, 0, 799, 298) + pixels_of(kBlue, 0, 336, 799, 479), 0u);  // nowhere else
    // "1" at the same place: its box is painted first, so the first 8 is gone and the
    // other three, beyond the new text's box, stay.
    const Canvas before = display.pixels();
    const unsigned cell = static_cast<unsigned>(Font::get(Font::Face::Mono).width("8", 32));
    feed("AA 55 00 EA 01 2B 31 CC 33 C3 3C");
    std::size_t changed = 0;
    for (unsigned y = 299; y < 299 + 32; ++y) {
        for (unsigned x = 234; x < 234 + 4 * cell; ++x) {
            const bool differs = display.pixels().at(x, y) != before.at(x, y);
            if (x >= 234 + cell) {
                EXPECT_FALSE(differs) << x << "," << y;
            }
            changed += differs;
        }
    }
    EXPECT_GT(changed, 40u);
    EXPECT_LT(pixels_of(kBlue, 234, 299, 320, 335), ink);

    // The colours of the next 0x40 frame apply to the texts after it.
    feed("AA 40 F8 00 00 00 CC 33 C3 3C");  // red on black
    feed("AA 55 00 EA 01 7C 38 CC 33 C3 3C");
    EXPECT_GT(pixels_of(0xFF0000, 234, 380, 260, 415), 20u);
    EXPECT_GT(pixels_of(0x000000, 234, 380, 260, 415), 100u);
}

TEST_F(Drawing, AttributeTextsCarryTheirOwnSizeAndColours) {
    show(14);
    feed("AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF 32 31 2E 34 CC 33 C3 3C");  // "21.4" at (572, 299)
    const Rgb teal = from_rgb565(0x03F8);
    EXPECT_GT(pixels_of(teal, 572, 299, 700, 335), 200u);
    EXPECT_EQ(pixels_of(teal, 0, 0, 799, 298), 0u);
    // Half the size, flags without a background: smaller and over what is there.
    feed("AA 98 00 10 00 90 12 00 03 F8 00 00 00 32 31 2E 34 CC 33 C3 3C");
    EXPECT_GT(pixels_of(teal, 16, 144, 60, 162), 10u);
    EXPECT_EQ(pixels_of(0x000000, 16, 144, 60, 162), 0u);
}

TEST_F(Drawing, HandsPointFromTheirPivotByTheirValue) {
    const std::string prefix = "AA 9E 00 00 04 01 4F 00 BA 01 76 01 5A 01 64 01 31 ";  // the second hand
    const std::string pivot = " 01 92 00 ED CC 33 C3 3C";                              // (402, 237)
    const Rgb hand = 0xD32F2F;
    struct Case {
        unsigned value;
        int dx, dy;  // a point 80 pixels out along the hand
    };
    const Case cases[] = {{0, 0, -80}, {180, 80, 0}, {360, 0, 80}, {540, -80, 0}, {720 + 180, 80, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        show(3);
        feed(prefix + hex4(c.value) + pivot);
        EXPECT_EQ(display.pixels().at(402 + c.dx, 237 + c.dy), hand);
        EXPECT_NE(display.pixels().at(402 - c.dx, 237 - c.dy), hand);   // the tail is short
        EXPECT_NE(display.pixels().at(402 + c.dy, 237 + c.dx), hand);   // nothing across
    }
    // The clock face restored from picture 3 removes the hand.
    feed("AA 71 03 00 E9 00 47 02 3D 01 99 00 E9 00 47 CC 33 C3 3C");
    EXPECT_EQ(display.pixels(), *picture(3));
}

TEST_F(Drawing, TheModulesClockTextShowsOnlyWhileItIsOn) {
    show(3);
    EXPECT_EQ(display.render(), display.pixels());
    feed("AA 9B FF 01 05 FF FF 00 D6 01 BD CC 33 C3 3C");
    const Canvas first = display.render();
    EXPECT_NE(first, display.pixels());
    for (unsigned y = 0; y < kScreenHeight; ++y) {
        for (unsigned x = 0; x < kScreenWidth; ++x) {
            if (first.at(x, y) != display.pixels().at(x, y)) {
                ASSERT_TRUE(x >= 214 && y >= 445) << x << "," << y;
            }
        }
    }
    scheduler.advance_to(scheduler.now() + seconds(1));
    EXPECT_NE(display.render(), first);  // the seconds moved on
    feed("AA 9B 00 CC 33 C3 3C");
    EXPECT_EQ(display.render(), display.pixels());
}

// The module's own keypads, touched while a text input request is pending.
TEST_F(Drawing, KeypadsTypeIntoThePendingRequestAndSendItWithTheirEnterKey) {
    std::vector<std::string> sent;
    display.set_sender([&](const std::vector<std::uint8_t>& bytes) { sent.push_back(to_hex(bytes)); });
    const auto centre = [](const KeypadKey& k) { return std::pair<unsigned, unsigned>((k.x0 + k.x1) / 2, (k.y0 + k.y1) / 2); };
    const auto press = [&](const Keypad& pad, char c) {
        for (const KeypadKey& k : pad.keys) {
            const bool hit = c == '<'   ? k.role == KeypadKey::Role::erase
                             : c == '!' ? k.role == KeypadKey::Role::clear
                             : c == '>' ? k.role == KeypadKey::Role::enter
                                        : k.role == KeypadKey::Role::character && k.character == c;
            if (hit) {
                const auto [x, y] = centre(k);
                return display.touch(x, y);
            }
        }
        ADD_FAILURE() << "no key " << c;
        return false;
    };

    // No request: the keypad's place is only the text pad's.
    show(1);
    EXPECT_FALSE(press(text_keypad(), 'H'));
    // The text pad's line 2 request with the keypad from picture 2.
    feed("AA 71 02 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C");
    feed("AA 7C 02 11 02 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 CC 33 C3 3C");
    const Keypad& pad = text_keypad();
    for (const char c : std::string("HELLX<O")) EXPECT_TRUE(press(pad, c));
    EXPECT_EQ(display.keyed(), "HELLO");
    EXPECT_GT(differing(2, pad.field_x0, pad.field_y0, pad.field_x1, pad.field_y1), 100u);  // shown in the field
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(press(pad, '>'));
    EXPECT_EQ(sent, std::vector<std::string>{"AA 7C 02 11 02 05 48 45 4C 4C 4F CC 33 C3 3C"});
    EXPECT_FALSE(display.pending_request());
    EXPECT_EQ(display.keyed(), "");

    // The clock's time input with its own keypad: digits, clear, enter.
    show(3);
    feed("AA 71 04 00 00 00 00 00 CE 01 0E 00 00 00 00 CC 33 C3 3C");
    feed("AA 7C 01 00 01 00 04 00 22 00 1E 0C 03 00 00 CC 33 C3 3C");
    sent.clear();
    for (const char c : std::string("99!261221101500>")) EXPECT_TRUE(press(time_keypad(), c));
    EXPECT_EQ(sent, std::vector<std::string>{"AA 7C 01 00 01 0C 32 36 31 32 32 31 31 30 31 35 30 30 CC 33 C3 3C"});
    // With the request answered, the place of a key is no button of picture 3.
    EXPECT_FALSE(press(time_keypad(), '5'));
}

TEST_F(Drawing, PngFilesKeepEveryPixel) {
    show(15);
    feed("AA 55 00 EA 01 2B 31 2E 36 32 CC 33 C3 3C");
    const auto path = (std::filesystem::temp_directory_path() / "qelvano-drawing-test.png").string();
    write_png(display.render(), path);
    EXPECT_EQ(read_png(path), display.render());
    std::filesystem::remove(path);
    EXPECT_THROW(write_png(display.render(), "/nonexistent-folder/x.png"), std::runtime_error);
    EXPECT_THROW(read_png("/nonexistent-folder/x.png"), std::runtime_error);
}

}  // namespace
}  // namespace sim
