// The keys misused: held for seconds, bouncing, held while the board resets. The loop stands
// while a key is held (by design) with the interrupt handlers still running; each press toggles
// its pair once; after the release the loop serves again within a debounce.
#include <gtest/gtest.h>

#include "faults/fault_board.h"
#include "sim/watchers/frames.h"

namespace {

using namespace faults_test;
using sim::BoardIo;

class Keys : public FaultBoard {
protected:
    unsigned led_changes(unsigned led) {
        unsigned n = 0;
        for (const auto& c : board.io().changes())
            n += c.kind == BoardIo::Output::led && c.number == led ? 1 : 0;
        return n;
    }
};

TEST_F(Keys, HeldForSecondsTheLoopStandsAndThenServesWhatCameMeanwhile) {
    enter(0x04, WIN_IO);
    watched(sim::milliseconds(300));
    board.io().clear_changes();
    board.io().press(1);
    watched(sim::milliseconds(20));
    EXPECT_TRUE(board.io().led(1));
    EXPECT_TRUE(board.io().relay(1));
    const std::uint64_t pulses = board.io().pulses();

    // Meanwhile: a report from the display (held in rec), a frame from the PC (bridged).
    const std::size_t from = mark();
    const unsigned d0 = board.display().d0_frames();
    board.display().press(0x22, 3);
    board.pc().send(sim::make_frame(0xD0, {}));
    watched(sim::seconds(2));
    EXPECT_EQ(board.io().pulses(), pulses);
    EXPECT_EQ(global("RXFRMOK"), 1u);
    EXPECT_EQ(board.display().d0_frames(), d0 + 1);
    for (const sim::Frame& f : frames_since(from)) EXPECT_EQ(f.command, 0xD0) << sim::describe(f);

    board.io().release(1);
    const auto served = time_until([&] { return board.io().led(2); }, sim::milliseconds(20));
    ASSERT_TRUE(served);
    measure("key held 2 s: the report that came meanwhile served after the release in", *served);
    EXPECT_EQ(led_changes(1), 1u);
}

struct BounceRow {
    const char* what;
    BoardIo::Bounce bounce;  // on the press and on the release
    unsigned toggles;        // of the pair per press
};

// A bounce that settles within the debounce (4.3 ms) counts once; one that outlasts it is seen
// again after the release and toggles the pair a second time.
TEST_F(Keys, BouncingContactsToggleOncePerPressWithinTheDebounce) {
    const std::vector<BounceRow> rows = {
        {"clean", {0, 0}, 1},
        {"3 bounces of 100 us", {3, sim::microseconds(100)}, 1},
        {"5 bounces of 400 us", {5, sim::microseconds(400)}, 1},
        {"10 bounces of 200 us", {10, sim::microseconds(200)}, 1},
        {"2 bounces of 2 ms, 8 ms in all: beyond the debounce", {2, sim::milliseconds(2)}, 2},
    };
    for (const BounceRow& row : rows) {
        SCOPED_TRACE(row.what);
        board.io().clear_changes();
        board.io().press(2, row.bounce);
        watched(sim::milliseconds(100));
        board.io().release(2, row.bounce);
        watched(sim::milliseconds(100));
        EXPECT_EQ(led_changes(2), row.toggles);
        // Leave the pair off for the next row.
        if (board.io().led(2)) {
            board.io().press(2);
            watched(sim::milliseconds(20));
            board.io().release(2);
            watched(sim::milliseconds(20));
        }
        ASSERT_FALSE(board.io().led(2));
    }
}

TEST_F(Keys, HeldAtResetTheBoardStartsAndServesAfterTheRelease) {
    board.io().press(1);
    board.io().press(3);
    board.reset();
    // The watch starts again once the start-up has set RAM up.
    watch.reset();
    const bool started = run_until(
        [&] {
            std::size_t n = 0;
            for (const auto& b : display_line.traffic()) n += b.from_board ? 1 : 0;
            return n >= testing_support::kStartupBytes;
        },
        sim::milliseconds(500), sim::milliseconds(1));
    ASSERT_TRUE(started) << "the start-up frames did not come";
    watch.emplace(board);
    watched(sim::milliseconds(50));
    // The first pass sees both keys: their pairs toggle once, and the loop waits for the release.
    EXPECT_TRUE(board.io().led(1));
    EXPECT_FALSE(board.io().led(2));
    EXPECT_TRUE(board.io().led(3));
    watched(sim::seconds(1));
    board.display().press(0x00, 0x04);
    watched(sim::milliseconds(20));
    EXPECT_EQ(global("WINFLG"), WIN_MENU);

    board.io().release(1);
    board.io().release(3);
    const auto served = time_until([&] { return global("WINFLG") == WIN_IO; }, sim::milliseconds(20));
    ASSERT_TRUE(served);
    measure("keys held at reset: the report that came meanwhile served after the release in", *served);
    watched(sim::milliseconds(5));
    EXPECT_TRUE(board.io().led(1) == false && board.io().led(3) == false) << "the I/O page switches all off";
}

}  // namespace
