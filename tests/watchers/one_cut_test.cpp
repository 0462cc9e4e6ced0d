// The display line is cut into frames once: the display stand-in takes the very frames that the
// line's watch cut and told on the event stream, also when another far end holds the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/watchers/frames.h"
#include "support/booted_board.h"

namespace {

using sim::milliseconds;

class OneCut : public testing_support::BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        subscription = board.events().subscribe([this](const sim::Event& e) {
            if (e.kind == "frame" && e.fields["port"] == "display" && e.fields["from"] == "board") told.push_back(e);
        });
    }
    void TearDown() override {
        board.events().unsubscribe(subscription);
        BootedBoard::TearDown();
    }

    // Each frame as "start end bytes", from the event stream and from what the display took.
    static std::string line(double start, sim::Time end, const std::string& bytes) {
        return std::to_string(start) + " " + std::to_string(end) + " " + bytes;
    }
    std::vector<std::string> told_lines() const {
        std::vector<std::string> out;
        for (const sim::Event& e : told) out.push_back(line(e.fields["start"], e.time, e.fields["bytes"]));
        return out;
    }
    std::vector<std::string> taken_lines() const {
        std::vector<std::string> out;
        for (const sim::Frame& f : board.display().received()) {
            out.push_back(line(sim::to_seconds(f.start), f.end, sim::description(f).wire));
        }
        return out;
    }

    sim::EventStream::Id subscription = 0;
    std::vector<sim::Event> told;
};

TEST_F(OneCut, TheDisplayTakesTheFramesTheWatchTold) {
    struct Case {
        const char* what;
        bool far_end_elsewhere;  // UART1's far end is another peer (as with a real module attached)
    };
    for (const Case c : {Case{"the stand-in at the far end", false}, Case{"another far end on the line", true}}) {
        SCOPED_TRACE(c.what);
        if (c.far_end_elsewhere) board.uart1().attach(nullptr);
        board.display().clear_log();
        told.clear();
        // The I/O page: a picture, its indicators and the readings, from the board.
        board.display().press(0x00, 4);
        run(milliseconds(600));
        // Back to the menu.
        board.display().press(0x22, 10);
        run(milliseconds(200));

        ASSERT_GE(told.size(), 3u);
        EXPECT_EQ(taken_lines(), told_lines());
        EXPECT_EQ(board.display().picture(), std::optional<std::uint8_t>(sim::Display::kMenuPicture));
    }
}

}  // namespace
