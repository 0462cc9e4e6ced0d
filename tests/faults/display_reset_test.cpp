// The display resets in the middle of a frame: while it sends a key report (the report is cut
// off, the rest never comes), and while the board sends it a frame (it forgets the half it had).
#include <gtest/gtest.h>

#include "faults/fault_board.h"

namespace {

using namespace faults_test;

class DisplayReset : public FaultBoard {
protected:
    // The display resets: it stops sending what it had queued and restarts from power-on.
    void reset_display() {
        board.uart1().drop_from_peer();
        board.display().reset();
    }
    // Runs until `n` characters of what the display sends have reached the board; the next one
    // is on the line then.
    void until_received(std::size_t n) {
        const std::size_t before = display_line.traffic().size();
        ASSERT_TRUE(time_until(
            [&] {
                std::size_t got = 0;
                const auto& t = display_line.traffic();
                for (std::size_t k = before; k < t.size(); ++k) got += t[k].from_board ? 0 : 1;
                return got >= n;
            },
            sim::milliseconds(5), sim::microseconds(10)));
    }
};

struct CutRow {
    std::size_t sent;         // bytes of the cut report that got out
    unsigned presses_needed;  // the I/O key reports after the restart until the page shows
};

// The cut report leaves the receiver collecting; the next report is stored behind it. A cut
// before the report's code byte makes the merged frame a menu key with code AA (the timer
// starts, nothing else); a cut after it and before the tail's end lets the merged frame carry
// the cut report's own key (so the first press already shows the page).
TEST_F(DisplayReset, WhileSendingAReportTheNextPressesAreServed) {
    const std::vector<CutRow> rows = {{1, 2}, {2, 2}, {3, 2}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
    for (const CutRow& row : rows) {
        SCOPED_TRACE("cut after " + std::to_string(row.sent) + " bytes");
        board.display().press(0x00, 0x04);  // the I/O page
        until_received(row.sent - 1);
        reset_display();
        watched(sim::milliseconds(100));  // the module starts again
        EXPECT_EQ(global("WINFLG"), WIN_MENU);

        const sim::Time start = board.now();
        unsigned presses = 0;
        while (global("WINFLG") != WIN_IO && presses < 3) {
            ++presses;
            board.display().press(0x00, 0x04);
            time_until([&] { return global("WINFLG") == WIN_IO; }, sim::milliseconds(5));
        }
        EXPECT_EQ(presses, row.presses_needed);
        EXPECT_EQ(global("WINFLG"), WIN_IO);
        measure("display reset after " + std::to_string(row.sent) +
                    " bytes of a report: presses until served " + std::to_string(presses) + ", time",
                board.now() - start);
        // Back to the menu for the next row.
        board.display().press(0x22, 10);
        watched(sim::milliseconds(10));
        ASSERT_EQ(global("WINFLG"), WIN_MENU);
    }
}

// The board goes on as before: the display takes the next frame whole, and the I/O page's
// texts are back on the screen within a quarter second (the picture is not: the board never
// sends it again on its own).
TEST_F(DisplayReset, WhileTheBoardSendsTheNextFrameIsTakenWhole) {
    enter(0x04, WIN_IO);
    watched(sim::milliseconds(600));  // the readings are on the screen
    ASSERT_TRUE(board.display().text_at(572, 299));
    // In the middle of the next temperature text.
    const std::size_t from = mark();
    ASSERT_TRUE(time_until([&] { return sent_since(from).size() >= 6; }, sim::milliseconds(300),
                           sim::microseconds(20)));
    board.display().reset();
    const auto back =
        time_until([&] { return board.display().text_at(572, 299).has_value(); }, sim::milliseconds(300));
    ASSERT_TRUE(back);
    measure("display reset while the board sends a frame: the temperature text back after", *back);
    EXPECT_EQ(board.display().rejected_frames(), 0u);
    EXPECT_FALSE(board.display().picture().has_value());
    watched(sim::milliseconds(600));
    EXPECT_TRUE(board.display().text_at(234, 299));  // the first voltage reading (0x00EA, 0x012B)
}

}  // namespace
