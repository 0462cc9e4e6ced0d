// The UART1 receiver on the real image: byte streams from the display and the frame they leave
// in rec, the echo of every byte to the PC in every receiver state, frames that arrive while one
// is ready, frames too long for rec, and a receive FIFO drained on a character time-out.
//
// The main loop is parked in a busy wait while the bytes arrive, so a completed frame stays in
// rec until the test has looked at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_board.h"
#include "sim/chip/uart.h"
#include "sim/core/nvic.h"

namespace {

using link_tests::LinkBoard;
using link_tests::Receiver;
using testing_support::parse_hex;
using testing_support::to_hex;

constexpr std::uint32_t kIser0 = sim::Nvic::kBase + 0x100;
constexpr std::uint32_t kIcer0 = sim::Nvic::kBase + 0x180;
constexpr std::uint32_t kUart1Bit = 1u << sim::Uart::kIrq1;
constexpr unsigned kUart1Exception = sim::Nvic::kFirstExternal + sim::Uart::kIrq1;

// A frame of `stored` bytes after the head: command 7C, parameters 01, 02, ..., tail.
std::string frame_storing(unsigned stored) {
    std::vector<std::uint8_t> f = {0xAA, 0x7C};
    for (unsigned n = 1; n + 5 <= stored; ++n) f.push_back(static_cast<std::uint8_t>(n));
    for (std::uint8_t b : {0xCC, 0x33, 0xC3, 0x3C}) f.push_back(b);
    return to_hex(f);
}

class FrameReceiver : public LinkBoard {
protected:
    // Back to the state SYS_Init leaves: idle, rec zeroed, nothing echoed yet.
    void receiver_idle() {
        set_global("RXFRMOK", 0);
        set_global("RXAAOK", 0);
        set_global("LEN", 0);
        board.machine().write_bytes(board.machine().address_of("rec"),
                                    std::vector<std::uint8_t>(link_tests::kRecSize, 0));
        board.pc().clear();
    }
    void expect(const Receiver& got, const std::string& rec, unsigned len, unsigned collecting,
                unsigned ready) {
        EXPECT_EQ(got.rec, rec);
        EXPECT_EQ(got.len, len);
        EXPECT_EQ(got.collecting, collecting) << "RXAAOK";
        EXPECT_EQ(got.ready, ready) << "RXFRMOK";
    }
};

TEST_F(FrameReceiver, ByteStreamsLeaveTheirFrameInRecAndAreEchoed) {
    struct Case {
        const char* what;
        std::string stream;
        std::string rec;  // rec[0] .. rec[LEN-1]
        unsigned len, collecting, ready;
    };
    const std::string longest = frame_storing(26);
    const std::vector<Case> cases = {
        {"key report", "AA 78 00 04 CC 33 C3 3C", "78 00 04 CC 33 C3 3C", 7, 0, 1},
        {"bytes before the head are dropped", "00 CC 33 C3 3C 78 12 AA 78 00 04 CC 33 C3 3C",
         "78 00 04 CC 33 C3 3C", 7, 0, 1},
        {"no parameters", "AA 78 CC 33 C3 3C", "78 CC 33 C3 3C", 5, 0, 1},
        {"a tail alone is no frame", "AA CC 33 C3 3C", "CC 33 C3 3C", 4, 1, 0},
        {"what follows a lone tail is appended", "AA CC 33 C3 3C 01 CC 33 C3 3C",
         "CC 33 C3 3C 01 CC 33 C3 3C", 9, 0, 1},
        {"a second head inside a frame is data", "AA 7C AA 01 CC 33 C3 3C", "7C AA 01 CC 33 C3 3C",
         7, 0, 1},
        {"a broken tail does not end the frame", "AA 78 CC 33 C3 00 CC 33 C3 3C",
         "78 CC 33 C3 00 CC 33 C3 3C", 9, 0, 1},
        {"a lost tail merges the next frame", "AA 7C 01 02 AA 78 00 04 CC 33 C3 3C",
         "7C 01 02 AA 78 00 04 CC 33 C3 3C", 11, 0, 1},
        {"26 stored bytes fill rec", longest, longest.substr(3), 26, 0, 1},
        {"a head alone starts collecting", "AA", "", 0, 1, 0},
        {"noise only", "01 02 3C FE", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receiver_idle();
        display_sends_parked(parse_hex(c.stream));
        expect(receiver(), c.rec, c.len, c.collecting, c.ready);
        EXPECT_EQ(echoed(), c.stream);
    }
    receiver_idle();
}

// While a frame is ready the receiver stores nothing, but echoes every byte; once the main loop
// has taken the frame, the next one is received from the start of rec.
TEST_F(FrameReceiver, FrameArrivingWhileOneIsReadyIsDroppedButEchoed) {
    // Command 0x55 is no report the dispatch acts on, so the loop only takes it.
    const std::string first = "AA 55 01 02 CC 33 C3 3C";
    const std::string second = "AA 78 00 04 AA 7C 01 CC 33 C3 3C";
    const std::string third = "AA 78 00 01 CC 33 C3 3C";
    display_sends_parked(parse_hex(first));
    const Receiver ready = receiver(true);
    ASSERT_EQ(ready.ready, 1u);
    display_sends_parked(parse_hex(second));
    const Receiver after = receiver(true);
    EXPECT_EQ(after.rec, ready.rec);
    expect(receiver(), "55 01 02 CC 33 C3 3C", 7, 0, 1);
    EXPECT_EQ(echoed(), first + " " + second);

    run(sim::milliseconds(1));  // the loop takes the first frame and gives rec back
    ASSERT_EQ(global("RXFRMOK"), 0u);
    const std::size_t from = mark();
    display_sends_parked(parse_hex(third));
    expect(receiver(), "78 00 01 CC 33 C3 3C", 7, 0, 1);
    EXPECT_EQ(echoed(), first + " " + second + " " + third);
    EXPECT_TRUE(sent_since(from).empty());
}

// A frame longer than rec is dropped without a byte written past rec[25], and the frame after
// it is received whole.
TEST_F(FrameReceiver, FrameLongerThanRecIsDroppedAndTheReceiverRecovers) {
    std::string junk = "AA 7C";
    for (int n = 0; n < 40; ++n) junk += " 5A";
    struct Case {
        const char* what;
        std::string stream;
    };
    const Case cases[] = {
        {"27 stored bytes with their tail", frame_storing(27)},
        {"40 bytes and no tail", junk},
    };
    const std::uint32_t after_rec = board.machine().address_of("rec") + link_tests::kRecSize;
    const std::string next = "AA 78 00 04 CC 33 C3 3C";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receiver_idle();
        const auto beyond = board.machine().read_bytes(after_rec, 16);
        display_sends_parked(parse_hex(c.stream));
        EXPECT_EQ(to_hex(board.machine().read_bytes(after_rec, 16)), to_hex(beyond));
        EXPECT_EQ(global("RXFRMOK"), 0u) << "the long frame was handed on";
        display_sends_parked(parse_hex(next));
        expect(receiver(), "78 00 04 CC 33 C3 3C", 7, 0, 1);
        EXPECT_EQ(echoed(), c.stream + " " + next);
    }
    receiver_idle();
}

// With the UART1 interrupt held off in the NVIC, a frame waits in the receive FIFO until the
// character time-out fires; the handler, once let in, is entered for the time-out
// identification and drains the whole FIFO in that one entry.
TEST_F(FrameReceiver, CharacterTimeOutDrainsTheFifo) {
    auto& m = board.machine();
    const std::string frame = "AA 78 00 04 CC 33 C3 3C";
    m.write32(kIcer0, kUart1Bit);
    board.uart1().send_from_peer(parse_hex(frame));
    run(board.uart1().character_time() * (8 + sim::Uart::kTimeoutCharacters + 2));
    ASSERT_EQ(global("RXAAOK"), 0u) << "the handler ran although held off";
    ASSERT_TRUE(board.pc().received().empty());

    const std::uint64_t entries = m.exceptions_taken(kUart1Exception);
    const auto log = access_entries_during([&] {
        m.write32(kIser0, kUart1Bit);
        park(board.uart1().character_time() * 2);
    });

    EXPECT_EQ(m.exceptions_taken(kUart1Exception), entries + 1);
    std::vector<std::uint32_t> iir;
    unsigned rbr_reads = 0;
    for (const sim::Access& a : log) {
        if (!a.write && a.reg == "U1IIR") iir.push_back(((a.value & 0xFF) >> 1) & 7);
        if (!a.write && a.reg.rfind("U1RBR", 0) == 0) ++rbr_reads;
    }
    ASSERT_FALSE(iir.empty());
    EXPECT_EQ(iir.front(), 6u) << "the handler was not entered for the time-out";
    EXPECT_EQ(rbr_reads, 8u);
    expect(receiver(), "78 00 04 CC 33 C3 3C", 7, 0, 1);
    EXPECT_EQ(echoed(), frame);
}

}  // namespace
