// The display sends key reports back to back, faster than the board handles them: the board
// takes what it can, each whole, loses the rest, and serves the next report after the burst at
// once.
#include <gtest/gtest.h>

#include "faults/fault_board.h"
#include "sim/watchers/frames.h"

namespace {

using namespace faults_test;

class Burst : public FaultBoard {};

// The page flags, the pins and the screen agree after any burst: each handled toggle switched
// its pin, flipped its flag and repainted its button.
TEST_F(Burst, ToggleReportsBackToBackEachHandledWholeOrNotAtAll) {
    enter(0x04, WIN_IO);
    static constexpr const char* kFlags[] = {"LED1", "LED2", "LED3", "LED4", "JDQ1", "JDQ2", "JDQ3", "JDQ4"};
    for (const unsigned count : {8u, 40u, 200u}) {
        SCOPED_TRACE(std::to_string(count) + " reports");
        std::vector<std::uint8_t> burst;
        for (unsigned n = 0; n < count; ++n) {
            const auto f = sim::make_frame(0x78, {0x22, std::uint8_t(2 + n % 8)});
            burst.insert(burst.end(), f.begin(), f.end());
        }
        const std::size_t from = mark();
        board.uart1().send_from_peer(burst);
        ASSERT_TRUE(time_until([&] { return board.uart1().waiting_from_peer() == 0; }, sim::seconds(1)));
        watched(sim::milliseconds(10));

        unsigned regions = 0;
        for (const sim::Frame& f : frames_since(from)) {
            if (f.command == 0x71) ++regions;
        }
        EXPECT_GT(regions, 0u);
        EXPECT_LE(regions, count);
        measure(std::to_string(count) + " toggle reports back to back: handled", std::to_string(regions));
        for (unsigned c = 0; c < 8; ++c) {
            const bool on = global(kFlags[c]) != 0;
            EXPECT_EQ(c < 4 ? board.io().led(c + 1) : board.io().relay(c - 3), on) << kFlags[c];
        }
        EXPECT_EQ(board.display().rejected_frames(), 0u);

        // The next report alone is served at once.
        const std::size_t next = mark();
        board.display().press(0x22, 2);
        const auto served = time_until([&] { return !frames_since(next).empty(); }, sim::milliseconds(10));
        ASSERT_TRUE(served);
        measure("after " + std::to_string(count) + " reports back to back, the next served after", *served);
    }
}

}  // namespace
