// The PC sends at the full line rate for seconds while the board has its own frames to send.
// By design (no time-outs, two unordered streams) no byte is lost, but the board's own send
// waits for a transmit FIFO that the bridge never lets empty: the main loop stands for as long
// as the PC sends, and the board's frame lands in the middle of the PC's bytes. Measured here:
// how long the loop stands and what the display receives.
#include <gtest/gtest.h>

#include <algorithm>

#include "faults/fault_board.h"
#include "sim/watchers/frames.h"

namespace {

using namespace faults_test;

class PcFlood : public FaultBoard {};

// The PC's bytes are the letters a..o, none of which the board sends on the I/O page, so the
// board's own bytes can be told apart on the display's line.
bool from_pc(std::uint8_t b) {
    return b >= 'a' && b <= 'o';
}

TEST_F(PcFlood, TheLoopStandsWhileThePcSendsAndNoByteIsLost) {
    enter(0x04, WIN_IO);
    watched(sim::milliseconds(600));  // readings are going out
    for (const sim::Time flood : {sim::seconds(1), sim::seconds(2)}) {
        SCOPED_TRACE(std::to_string(sim::to_seconds(flood)) + " s");
        const std::size_t count = flood / board.uart0().character_time();
        std::vector<std::uint8_t> stream(count);
        for (std::size_t n = 0; n < count; ++n) stream[n] = static_cast<std::uint8_t>('a' + (n * 7) % 15);

        watch->set_loop_bound(flood + sim::milliseconds(100));  // the stand is the design
        board.display().clear_log();
        const std::size_t from = mark();
        const std::uint64_t pulses = board.io().pulses();
        const sim::Time start = board.now();
        board.pc().send(stream);
        // A key report from the display in the middle of it.
        watched(flood / 2);
        const std::size_t key_mark = mark();
        const bool led4_was = board.io().led(4);
        board.display().press(0x22, 5);  // LED4
        watched(flood / 2);

        // The loop stood: few pulses after the first of the board's bytes went into the FIFO.
        const std::uint64_t during = board.io().pulses() - pulses;
        const bool led4_before = board.io().led(4);
        const auto resumed = time_until(
            [&] {
                return board.uart0().waiting_from_peer() == 0 && board.io().pulses() > pulses + during + 10;
            },
            sim::milliseconds(100));
        ASSERT_TRUE(resumed);
        EXPECT_EQ(led4_before, led4_was) << "the key report is not served while the PC sends";
        const auto led4 = time_until([&] { return board.io().led(4) != led4_was; }, sim::milliseconds(20));
        ASSERT_TRUE(led4) << "the key report that came during the flood is served after it";
        watched(sim::milliseconds(20));

        // What the display received: every PC byte, in order, and the board's bytes among them.
        const std::vector<std::uint8_t> got = sent_since(from);
        std::vector<std::uint8_t> pc_part;
        std::size_t first_board = got.size(), board_in_flood = 0;
        for (std::size_t n = 0; n < got.size(); ++n) {
            if (from_pc(got[n])) {
                pc_part.push_back(got[n]);
            } else {
                first_board = std::min(first_board, n);
                if (pc_part.size() < stream.size()) ++board_in_flood;
            }
        }
        EXPECT_EQ(pc_part.size(), stream.size());
        EXPECT_TRUE(pc_part == stream) << "a PC byte was lost or reordered";
        EXPECT_EQ(board.uart1().losses().tx_fifo_full, 0u);
        EXPECT_GE(board_in_flood, 1u);
        EXPECT_LE(board_in_flood, 2u) << "the board's own send waits for an empty FIFO between its bytes";

        // The loop stood from the board's first own byte to about the flood's end.
        const auto& traffic = display_line.traffic();
        sim::Time first_own = 0;
        for (std::size_t n = from; n < traffic.size() && first_own == 0; ++n) {
            if (traffic[n].from_board && !from_pc(traffic[n].byte)) first_own = traffic[n].start;
        }
        const sim::Time stood = watch->longest_stand();
        EXPECT_GT(stood + sim::milliseconds(10), start + flood - first_own);
        std::size_t key_served = 0;
        for (std::size_t n = key_mark; n < traffic.size(); ++n) {
            if (traffic[n].from_board && !from_pc(traffic[n].byte)) {
                key_served = n;
                break;
            }
        }
        measure("PC flood of " + std::to_string(count) + " bytes (" + std::to_string(sim::to_seconds(flood)) +
                    " s): the loop stood",
                stood);
        measure("PC flood: pulses while it lasted", std::to_string(during));
        measure("PC flood: the board's bytes inside the PC's stream",
                std::to_string(board_in_flood) + ", the first after " + std::to_string(first_board) +
                    " PC bytes");
        measure("PC flood: the loop passes again after the stream's end", *resumed);
        if (key_served != 0) {
            measure("PC flood: from the key report to the board's answer",
                    traffic[key_served].start - start - flood / 2);
        }
        // The display: the board's frame torn by the PC's bytes and the PC's bytes themselves are
        // broken frames and stray bytes to it; the board's frames before and after are whole.
        std::size_t strays = 0, broken = 0, whole = 0;
        for (const auto& e : board.display().log())
            strays += e.kind == sim::Display::LogEntry::Kind::Stray ? 1 : 0;
        for (const sim::Frame& f : board.display().received()) ++(f.complete ? whole : broken);
        EXPECT_GE(broken + strays, 1u);
        measure("PC flood: the display received", std::to_string(whole) + " whole frames, " +
                                                      std::to_string(broken) + " broken ones and " +
                                                      std::to_string(strays) + " stray bytes");
        watch->set_loop_bound(soak::Watch::kLoopBound);
    }
}

}  // namespace
