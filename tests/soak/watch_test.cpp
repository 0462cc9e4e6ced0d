// The watch that the soak and the fault scenarios run under: it reports a broken rule once per
// stretch, and its loop rule waives a held key but not a pass that stands for another reason.
#include <gtest/gtest.h>

#include "bench/soak/watch.h"
#include "support/booted_board.h"

namespace {

class WatchTest : public testing_support::BootedBoard {};

TEST_F(WatchTest, ABrokenRuleIsOneFindingUntilItHoldsAgain) {
    soak::Watch watch(board);
    EXPECT_TRUE(watch.run(sim::milliseconds(5)));
    set_global("RXAAOK", 1);
    set_global("RXFRMOK", 1);
    EXPECT_FALSE(watch.check());
    EXPECT_TRUE(watch.check()) << "still the same stretch";
    set_global("RXAAOK", 0);
    EXPECT_TRUE(watch.check());
    set_global("RXAAOK", 1);
    EXPECT_FALSE(watch.check());
    set_global("RXAAOK", 0);
    set_global("RXFRMOK", 0);
    ASSERT_EQ(watch.findings().size(), 2u) << watch.describe();
    EXPECT_NE(watch.findings()[0].what.find("receiver"), std::string::npos) << watch.findings()[0].what;
}

TEST_F(WatchTest, TheLoopRuleWaivesAHeldKeyButNotALongSend) {
    soak::Watch watch(board, sim::milliseconds(3));
    board.io().press(1);
    EXPECT_TRUE(watch.run(sim::milliseconds(100), sim::microseconds(100))) << watch.describe();
    board.io().release(1);
    EXPECT_TRUE(watch.run(sim::milliseconds(20), sim::microseconds(100))) << watch.describe();
    EXPECT_LT(watch.longest_stand(), sim::milliseconds(3));

    // The text pad's entry sends 88 bytes in one pass: about 8 ms without a pulse.
    board.display().press(0x00, 0x01);
    EXPECT_FALSE(watch.run(sim::milliseconds(20), sim::microseconds(100)));
    ASSERT_EQ(watch.findings().size(), 1u) << watch.describe();
    EXPECT_NE(watch.findings()[0].what.find("loop"), std::string::npos);
    EXPECT_GT(watch.longest_stand(), sim::milliseconds(7));
}

}  // namespace
