// The display stops answering the clock page's queries, or answers them with garbage: the board
// keeps polling and passing, and once the display answers properly again the hands show its
// clock within one poll and a second.
#include <gtest/gtest.h>

#include "faults/fault_board.h"

namespace {

using namespace faults_test;
using sim::Display;
using sim::HandKind;

class ClockAnswers : public FaultBoard {
protected:
    void SetUp() override {
        FaultBoard::SetUp();
        if (HasFatalFailure()) return;
        board.display().set_clock({2026, 12, 21, 1, 12, 0, 0});
        enter(0x02, WIN_CLOCK);
    }

    // The hands show the display's clock of a moment ago (they follow it within a poll).
    bool hands_follow_the_clock() {
        const auto s = board.display().hand_value(HandKind::Second);
        const auto m = board.display().hand_value(HandKind::Minute);
        const auto h = board.display().hand_value(HandKind::Hour);
        if (!s || !m || !h) return false;
        for (const sim::Time back : {sim::Time{0}, sim::milliseconds(300)}) {
            const sim::DateTime t = board.display().clock_at(board.now() - back);
            if (*s == t.second * 12 && *m == t.minute * 12 + t.second / 5 && *h == t.hour * 60 + t.minute) {
                return true;
            }
        }
        return false;
    }

    // After the fault: the time until the hands show the clock again, within `bound`.
    sim::Time back_to_service(sim::Time bound) {
        board.display().set_clock_answers(Display::ClockAnswers::normal);
        // Drawn hands that happen to match already do not count: wait for a fresh drawing.
        const std::size_t from = board.display().received().size();
        const auto t = time_until(
            [&] {
                bool drawn = false;
                const auto& got = board.display().received();
                for (std::size_t n = from; n < got.size(); ++n) drawn = drawn || got[n].command == 0x9E;
                return drawn && hands_follow_the_clock();
            },
            bound);
        EXPECT_TRUE(t) << "the hands do not follow the clock within " << sim::to_seconds(bound) << " s";
        return t.value_or(bound);
    }
};

TEST_F(ClockAnswers, NoAnswerForSecondsThenBackWithinAPoll) {
    ASSERT_TRUE(time_until([&] { return hands_follow_the_clock(); }, sim::milliseconds(1500)));
    board.display().set_clock_answers(Display::ClockAnswers::none);
    const unsigned queries = board.display().clock_queries();
    const auto hands = board.display().hands();
    const std::size_t from = mark();
    watched(sim::seconds(3));

    // The polls go on every quarter second; nothing else is sent, and the hands stay.
    EXPECT_NEAR(board.display().clock_queries() - queries, 12, 1);  // 3 s of quarter seconds
    for (const sim::Frame& f : frames_since(from)) {
        EXPECT_EQ(f.command, 0x9B) << sim::describe(f);
    }
    EXPECT_EQ(board.display().hands().size(), hands.size());
    EXPECT_EQ(board.display().hand_value(HandKind::Second), hands.back().value);
    EXPECT_EQ(global("WINFLG"), WIN_CLOCK);

    const sim::Time back = back_to_service(sim::milliseconds(300));
    measure("clock queries unanswered for 3 s: hands follow the clock again after", back);
}

class GarbageAnswers : public ClockAnswers, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(GarbageAnswers, ForSecondsThenBackWithinTwoPolls) {
    const std::uint32_t seed = GetParam();
    board.display().set_clock_answers(Display::ClockAnswers::garbage, seed);
    const std::size_t rejected = board.display().rejected_frames();
    watched(sim::seconds(3));
    // Whatever came back, the board only polled and drew hands (garbage reports draw nonsense
    // hands, which the display takes as any hand value).
    EXPECT_EQ(board.display().rejected_frames(), rejected);
    EXPECT_EQ(global("WINFLG"), WIN_CLOCK);

    const sim::Time back = back_to_service(sim::milliseconds(1600));
    measure("garbage answers for 3 s (seed " + std::to_string(seed) + "): hands follow the clock after",
            back);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GarbageAnswers, ::testing::Values(1u, 7u, 1234u));

}  // namespace
