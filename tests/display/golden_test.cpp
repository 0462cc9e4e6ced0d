// The screen of every page, after one fixed scenario on the real firmware, against the golden
// pictures in tests/display/golden.
//
// When a picture changes on purpose, write the goldens again with
//     make golden
// (which runs this test with QELVANO_UPDATE_GOLDEN=1) and look at them before committing.
// A mismatch leaves the screen as it was under actual-NAME.png in the test's working folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/display/keypads.h"
#include "sim/display/png.h"
#include "support/booted_board.h"

namespace {

namespace fs = std::filesystem;
using sim::milliseconds;
using sim::seconds;

const fs::path kGoldenDir = fs::path(__FILE__).parent_path() / "golden";

// Anti-aliased edges may come out a little differently with another FreeType; a changed
// character or a moved hand changes far more than this.
constexpr int kChannelTolerance = 32;
constexpr std::size_t kPixelsAllowed = 40;

struct Difference {
    std::size_t pixels = 0;  // pixels with a channel off by more than the tolerance
    int largest = 0;
};

Difference compare(const sim::Canvas& a, const sim::Canvas& b) {
    Difference d;
    for (unsigned y = 0; y < a.height(); ++y) {
        for (unsigned x = 0; x < a.width(); ++x) {
            const sim::Rgb p = a.at(x, y), q = b.at(x, y);
            const int off = std::max({std::abs(sim::red(p) - sim::red(q)), std::abs(sim::green(p) - sim::green(q)),
                                      std::abs(sim::blue(p) - sim::blue(q))});
            d.largest = std::max(d.largest, off);
            d.pixels += off > kChannelTolerance;
        }
    }
    return d;
}

class GoldenScreens : public testing_support::BootedBoard {
protected:
    // A finger on a key of the text keypad ('\n': OK).
    void tap_key(char c) {
        for (const sim::KeypadKey& k : sim::text_keypad().keys) {
            if ((c == '\n' && k.role == sim::KeypadKey::Role::enter) ||
                (k.role == sim::KeypadKey::Role::character && k.character == c)) {
                ASSERT_TRUE(board.display().touch(static_cast<unsigned>(k.x0 + 10), static_cast<unsigned>(k.y0 + 10)));
                return;
            }
        }
        FAIL() << "no key " << c;
    }

    // The screen as it looks now against the golden picture `name`.
    void expect_screen(const std::string& name) {
        SCOPED_TRACE(name);
        const sim::Canvas shown = board.display().render();
        const fs::path golden = kGoldenDir / (name + ".png");
        const char* update = std::getenv("QELVANO_UPDATE_GOLDEN");
        if (update && *update && std::string(update) != "0") {
            sim::write_png(shown, golden.string());
            return;
        }
        ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: run make golden";
        const sim::Canvas expected = sim::read_png(golden.string());
        ASSERT_EQ(expected.width(), shown.width());
        ASSERT_EQ(expected.height(), shown.height());
        const Difference d = compare(expected, shown);
        if (d.pixels > kPixelsAllowed) {
            sim::write_png(shown, "actual-" + name + ".png");
            ADD_FAILURE() << d.pixels << " pixels differ (largest difference " << d.largest << ") from " << golden
                          << "; the screen is in actual-" << name << ".png";
        }
    }
};

TEST_F(GoldenScreens, EveryPageAfterAFixedScenario) {
    auto& display = board.display();
    ASSERT_TRUE(display.set_clock({2026, 12, 21, 0, 10, 8, 30}));
    run(milliseconds(50));
    expect_screen("menu");

    touch(0x00, 1);
    touch(0x11, 2);  // line 2: the keypad comes up
    for (const char c : std::string("HEL")) tap_key(c);
    expect_screen("text-pad-keypad");
    for (const char c : std::string("LO")) tap_key(c);
    const std::size_t from = mark();
    tap_key('\n');  // OK: the text report goes to the board
    answer_since(from);
    ASSERT_FALSE(display.pending_request());
    run(milliseconds(600));  // the counter at its third step
    expect_screen("text-pad");

    touch(0x11, 4);
    touch(0x00, 2);
    run(milliseconds(1600));  // hands drawn for 10:08:31 and 10:08:32
    expect_screen("clock");
    touch(0x00, 5);
    expect_screen("clock-time-input");

    touch(0x11, 4);
    touch(0x00, 3);
    expect_screen("slide");

    touch(0x11, 4);
    board.io().set_voltage(2, 1.0);
    board.io().set_voltage(3, 2.5);
    board.io().set_voltage(5, 1.2);
    board.io().pt1000().set_temperature(21.4);
    touch(0x00, 4);
    expect_screen("io-entry");
    run(milliseconds(2600));  // every reading shown, the temperature worked out once
    touch(0x22, 2);           // LED1 on
    touch(0x22, 7);           // relay 2 on
    expect_screen("io");
}

}  // namespace
