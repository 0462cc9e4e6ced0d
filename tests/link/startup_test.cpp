// From reset: the display gets exactly the start-up frames, in order, only after the start-up
// pause, and then nothing more of the firmware's own accord.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/booted_board.h"

namespace {

using testing_support::BootedBoard;
using testing_support::to_hex;

constexpr std::array<std::uint8_t, 4> kKey = {QELVANO_DISPLAY_KEY_BYTES};

// The start-up is watched from reset: the fixture's boot is undone first.
class StartUp : public BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        board.reset();
    }
    std::string board_bytes() const { return to_hex(sent_since(0)); }
};

TEST_F(StartUp, DisplayGetsTheStartUpFramesAfterThePauseAndThenNothing) {
    auto& m = board.machine();
    // The pause is the first busy wait after main; it ends where the first frame begins.
    ASSERT_TRUE(reach("main", sim::milliseconds(50)));
    ASSERT_TRUE(reach("delay", sim::milliseconds(50)));
    EXPECT_EQ(m.reg(0), 20000u) << "the pause's length";
    const sim::Time pause_start = board.now();
    const std::uint64_t pulses_before = board.io().pulses();
    ASSERT_TRUE(reach("en", sim::milliseconds(500)));
    const sim::Time pause_end = board.now();
    EXPECT_EQ(board.io().pulses() - pulses_before, 20000u) << "one pulse per pass of the pause";
    EXPECT_TRUE(display_line.traffic().empty()) << "a byte went out before the pause ended";

    board.run_for(sim::milliseconds(20));
    const std::string key = to_hex({kKey.begin(), kKey.end()});
    const std::string cmde0 = "AA E0 " + key + " 00 07 2A EF CC 33 C3 3C";
    EXPECT_EQ(board_bytes(),
              "CC 33 C3 3C "
              "AA 70 00 CC 33 C3 3C AA 40 00 1F FF FF CC 33 C3 3C " +
                  cmde0 + " AA 9B 00 CC 33 C3 3C " + cmde0);
    ASSERT_FALSE(display_line.traffic().empty());
    const sim::Time first_start = display_line.traffic().front().start;
    EXPECT_GE(first_start, pause_end);
    // The display takes every frame: the key the image sends is the one it expects.
    EXPECT_EQ(board.display().rejected_frames(), 0u);
    EXPECT_EQ(to_hex(board.display().write_settings()), "00 07 2A EF");
    EXPECT_EQ(board.display().picture(), 0);

    const std::size_t after_startup = display_line.traffic().size();
    board.run_for(sim::milliseconds(300));
    EXPECT_EQ(display_line.traffic().size(), after_startup) << "sent without being asked";
    EXPECT_TRUE(board.pc().received().empty());

    std::printf("[ measured ] pause %.3f ms (from %.3f ms to %.3f ms), first byte starts at %.3f ms\n",
                sim::to_microseconds(pause_end - pause_start) / 1000.0,
                sim::to_microseconds(pause_start) / 1000.0, sim::to_microseconds(pause_end) / 1000.0,
                sim::to_microseconds(first_start) / 1000.0);
}

}  // namespace
