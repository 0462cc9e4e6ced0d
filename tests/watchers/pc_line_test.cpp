// The PC line's frames on the event stream: the board's bytes to the PC are the display's
// reports echoed, and read as reports; the PC's bytes are commands for the display, read as
// the board's own commands are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/booted_board.h"

namespace {

using sim::milliseconds;

class PcLine : public testing_support::BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        subscription = board.events().subscribe([this](const sim::Event& e) {
            if (e.kind == "frame") frames.push_back(e);
        });
    }
    void TearDown() override {
        board.events().unsubscribe(subscription);
        BootedBoard::TearDown();
    }
    // The meanings of the frames from `from` on `port` ("pc", "display"), in order.
    std::vector<std::string> meanings(const std::string& port, const std::string& from) const {
        std::vector<std::string> out;
        for (const sim::Event& e : frames) {
            if (e.fields["port"] == port && e.fields["from"] == from) out.push_back(e.fields["meaning"]);
        }
        return out;
    }

    sim::EventStream::Id subscription = 0;
    std::vector<sim::Event> frames;
};

TEST_F(PcLine, TheDisplaysReportsEchoedToThePcReadAsReports) {
    // A clock query and a text input request from the PC reach the display through the bridge;
    // the display answers the one and, once typed into, the other.
    board.pc().send(sim::parse_hex("AA 9B 5A CC 33 C3 3C AA 7C 02 11 02 CC 33 C3 3C"));
    run(milliseconds(20));
    ASSERT_TRUE(board.display().type("HI"));
    run(milliseconds(20));

    EXPECT_EQ(meanings("pc", "pc"),
              (std::vector<std::string>{"clock query", "text input request 02 11 02 on the text keypad"}));
    const std::vector<std::string> reports = meanings("display", "display");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("clock report ", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1], "text report 02 11 02, 2 chars \"HI\"");
    // The echo says what the display said.
    EXPECT_EQ(meanings("pc", "board"), reports);
}

TEST_F(PcLine, APcCommandShapedLikeAReportIsReadAsACommand) {
    // A text input request whose fourth parameter happens to count what follows it.
    board.pc().send(sim::parse_hex("AA 7C 01 00 01 00 CC 33 C3 3C"));
    run(milliseconds(10));
    EXPECT_EQ(meanings("pc", "pc"),
              (std::vector<std::string>{"text input request 01 00 01 on the time keypad, settings 00"}));
}

}  // namespace
