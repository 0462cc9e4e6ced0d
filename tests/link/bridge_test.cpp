// The PC bridge on the real image: every byte the PC sends on UART0 goes out on UART1 unchanged
// and in order, when the firmware is quiet, in the middle of a frame that the firmware is
// sending, and after the UART0 interrupt has been held off past the character time-out.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "link/link_board.h"
#include "sim/chip/uart.h"
#include "sim/core/nvic.h"

namespace {

using link_tests::LinkBoard;
using testing_support::parse_hex;
using testing_support::to_hex;

constexpr std::uint32_t kIser0 = sim::Nvic::kBase + 0x100;
constexpr std::uint32_t kIcer0 = sim::Nvic::kBase + 0x180;

// Bytes 0x80, 0x81, ...: none of them occurs in the firmware frames sent alongside.
std::vector<std::uint8_t> pc_bytes(unsigned n) {
    std::vector<std::uint8_t> out;
    for (unsigned b = 0; b < n; ++b) out.push_back(static_cast<std::uint8_t>(0x80 + b));
    return out;
}

class Bridge : public LinkBoard {};

TEST_F(Bridge, PcBytesReachTheDisplayUnchangedWhenTheFirmwareIsQuiet) {
    const std::string bytes = "AA 70 03 CC 33 C3 3C 00 FE 7F 3C AA";
    const std::size_t from = mark();
    board.pc().send(parse_hex(bytes));
    run(board.uart0().character_time() * 14);
    EXPECT_EQ(to_hex(sent_since(from)), bytes);
    EXPECT_EQ(board.display().picture(), 3) << "the display took the PC's frame";
    EXPECT_TRUE(board.pc().received().empty()) << "the bridge is not echoed back";
}

// The PC sends while the main loop sends a long frame: on the display line both streams are
// whole, each in its own order, the PC's bytes falling between the firmware's.
TEST_F(Bridge, PcBytesInterleaveWithAFrameTheFirmwareSends) {
    struct Case {
        const char* what;
        const char* function;
        std::vector<std::uint32_t> args;
        std::string firmware_bytes;
        unsigned pc_count;
    };
    const std::string cmd7ct = to_hex(board.machine().global_bytes("CMD7CT"));
    const std::vector<Case> cases = {
        {"a few bytes in a stored frame", "send_str", {board.machine().address_of("CMD7CT")},
         cmd7ct.substr(0, cmd7ct.size() - 3), 6},
        {"a long stream in a stored frame", "send_str", {board.machine().address_of("CMD7CT")},
         cmd7ct.substr(0, cmd7ct.size() - 3), 40},
        {"a frame built byte by byte", "HWTST_71", {14, 72, 150},
         "AA 71 0E 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> pc = pc_bytes(c.pc_count);
        const std::set<std::uint8_t> pc_values(pc.begin(), pc.end());
        const std::size_t from = mark();
        const auto lost = board.uart1().losses().tx_fifo_full;
        board.pc().send(pc);
        // The PC's first byte is on its way when the firmware starts its frame.
        run(board.uart0().character_time() / 2);
        call(c.function, c.args);
        run(board.uart0().character_time() * (c.pc_count + 4));

        std::vector<std::uint8_t> from_pc, from_firmware;
        const std::vector<std::uint8_t> all = sent_since(from);
        std::size_t first_fw = 0, last_fw = 0;
        for (std::size_t n = 0; n < all.size(); ++n) {
            if (pc_values.count(all[n])) {
                from_pc.push_back(all[n]);
            } else {
                if (from_firmware.empty()) first_fw = n;
                from_firmware.push_back(all[n]);
                last_fw = n;
            }
        }
        EXPECT_EQ(to_hex(from_pc), to_hex(pc));
        EXPECT_EQ(to_hex(from_firmware), c.firmware_bytes);
        EXPECT_EQ(board.uart1().losses().tx_fifo_full, lost);
        // At least one PC byte lies strictly inside the firmware's frame.
        bool inside = false;
        for (std::size_t p = first_fw + 1; p < last_fw; ++p) inside = inside || pc_values.count(all[p]);
        EXPECT_TRUE(inside) << to_hex(all);
    }
}

// With the UART0 interrupt held off, the PC's bytes wait in the receive FIFO past the character
// time-out; once let in, the bridge forwards all of them.
TEST_F(Bridge, HeldOffBridgeForwardsTheWholeFifo) {
    auto& m = board.machine();
    const std::string bytes = "01 02 03 04 05";
    m.write32(kIcer0, 1u << sim::Uart::kIrq0);
    const std::size_t from = mark();
    board.pc().send(parse_hex(bytes));
    run(board.uart0().character_time() * (5 + sim::Uart::kTimeoutCharacters + 2));
    ASSERT_TRUE(sent_since(from).empty());
    m.write32(kIser0, 1u << sim::Uart::kIrq0);
    run(board.uart1().character_time() * 7);
    EXPECT_EQ(to_hex(sent_since(from)), bytes);
}

}  // namespace
