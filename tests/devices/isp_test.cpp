// The boot ROM's in-system programming on a board of the test's own: a host that speaks the
// line protocol through the PC port, the return codes of each command, the uuencoded blocks
// with their sums (a wrong sum answered RESEND and nothing written), flash written as its
// controller writes it, and the program started by G or by a reset without P2.10 low.
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/chip/isp.h"
#include "sim/core/image.h"

namespace {

using sim::Isp;

constexpr std::uint32_t kRamBuffer = 0x10000200;

// uuencodes `bytes` as the host does: lines of up to 45 bytes, '`' for a zero six-bit group.
std::vector<std::string> uu_lines(const std::vector<std::uint8_t>& bytes) {
    const auto c = [](unsigned six) { return six == 0 ? '`' : static_cast<char>(' ' + six); };
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size(); at += 45) {
        const std::size_t n = std::min<std::size_t>(45, bytes.size() - at);
        std::string s(1, c(static_cast<unsigned>(n)));
        for (std::size_t i = 0; i < n; i += 3) {
            const unsigned b0 = bytes[at + i], b1 = i + 1 < n ? bytes[at + i + 1] : 0, b2 = i + 2 < n ? bytes[at + i + 2] : 0;
            s += c(b0 >> 2);
            s += c(((b0 & 3) << 4) | (b1 >> 4));
            s += c(((b1 & 15) << 2) | (b2 >> 6));
            s += c(b2 & 63);
        }
        lines.push_back(s);
    }
    return lines;
}

std::vector<std::uint8_t> uu_decode(const std::string& line) {
    std::vector<std::uint8_t> out;
    const auto six = [](char ch) { return static_cast<unsigned>(ch - ' ') & 63; };
    const unsigned n = six(line[0]);
    for (unsigned i = 0; i < n; i += 3) {
        const std::size_t a = 1 + i / 3 * 4;
        const unsigned c0 = six(line[a]), c1 = six(line[a + 1]), c2 = six(line[a + 2]), c3 = six(line[a + 3]);
        out.push_back(static_cast<std::uint8_t>((c0 << 2) | (c1 >> 4)));
        if (i + 1 < n) out.push_back(static_cast<std::uint8_t>(((c1 & 15) << 4) | (c2 >> 2)));
        if (i + 2 < n) out.push_back(static_cast<std::uint8_t>(((c2 & 3) << 6) | c3));
    }
    return out;
}

std::uint32_t sum_of(const std::vector<std::uint8_t>& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

class IspHost : public ::testing::Test {
protected:
    void SetUp() override {
        board.isp().set_entry_pin_low(true);
        board.load(QELVANO_ELF);
        board.isp().set_entry_pin_low(false);
        ASSERT_TRUE(board.isp().active());
    }

    // What the boot loader sent since the last call.
    std::string fresh() {
        const auto& got = board.pc().received();
        std::string s;
        for (; seen_ < got.size(); ++seen_) s += static_cast<char>(got[seen_].value);
        return s;
    }
    // Sends `text` and returns what came back.
    std::string say(const std::string& text) {
        board.pc().send(std::vector<std::uint8_t>(text.begin(), text.end()));
        return fresh();
    }
    void synchronise(bool echo_off = true) {
        ASSERT_EQ(say("?"), "Synchronized\r\n");
        ASSERT_EQ(say("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
        ASSERT_EQ(say("12000\r\n"), "12000\r\nOK\r\n");
        if (echo_off) {
            ASSERT_EQ(say("A 0\r\n"), "A 0\r\n0\r\n");
        }
    }
    // A command with echo off: its answer lines.
    std::string command(const std::string& line) { return say(line + "\r\n"); }
    // Writes `bytes` to RAM at `address` with W and the right sums; true if every block was OK.
    bool write_ram(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        if (command("W " + std::to_string(address) + " " + std::to_string(bytes.size())) != "0\r\n") return false;
        const auto lines = uu_lines(bytes);
        for (std::size_t first = 0; first < lines.size(); first += 20) {
            std::vector<std::uint8_t> block;
            for (std::size_t i = first; i < std::min(first + 20, lines.size()); ++i) {
                EXPECT_EQ(say(lines[i] + "\r\n"), "");
                const auto b = uu_decode(lines[i]);
                block.insert(block.end(), b.begin(), b.end());
            }
            if (command(std::to_string(sum_of(block))) != "OK\r\n") return false;
        }
        return true;
    }
    std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
        return v;
    }

    sim::Board board;
    std::size_t seen_ = 0;
};

TEST_F(IspHost, SynchronisesEchoesAndTellsThePart) {
    EXPECT_EQ(say("xx"), "") << "noise before the '?' is not answered";
    synchronise(false);
    // Echo on: every byte comes back before the answer.
    EXPECT_EQ(say("J\r\n"), "J\r\n0\r\n620761368\r\n");  // 0x25001118
    EXPECT_EQ(say("K\r\n"), "K\r\n0\r\n1\r\n4\r\n");
    EXPECT_EQ(say("A 0\r\n"), "A 0\r\n0\r\n");
    EXPECT_EQ(command("J"), "0\r\n620761368\r\n") << "echo off";
    EXPECT_EQ(say("J\n"), "0\r\n620761368\r\n") << "a line may end in LF alone";
    EXPECT_TRUE(board.machine().cpu_held()) << "the CPU stays held in the boot loader";
}

TEST_F(IspHost, ReturnCodesOfTheCommands) {
    synchronise();
    struct Case {
        const char* line;
        const char* answer;
    };
    // In order: each case sees the state the ones before it left.
    const std::vector<Case> cases = {
        {"Q", "1\r\n"},                       // INVALID_COMMAND
        {"P 0", "12\r\n"},                    // PARAM_ERROR: a parameter missing
        {"P 0 x", "12\r\n"},                  // PARAM_ERROR: not a number
        {"P 0 8", "7\r\n"},                   // INVALID_SECTOR: 8 sectors of 4 KB
        {"P 3 2", "7\r\n"},                   // INVALID_SECTOR: last before first
        {"E 0 0", "15\r\n"},                  // CMD_LOCKED before unlock
        {"C 0 268435968 256", "15\r\n"},      // CMD_LOCKED
        {"G 0 T", "15\r\n"},                  // CMD_LOCKED
        {"U 1234", "16\r\n"},                 // INVALID_CODE
        {"U 23130", "0\r\n"},
        {"E 1 1", "9\r\n"},                   // SECTOR_NOT_PREPARED
        {"C 4096 268435968 256", "9\r\n"},    // SECTOR_NOT_PREPARED
        {"P 1 1", "0\r\n"},
        {"C 4100 268435968 256", "3\r\n"},    // DST_ADDR_ERROR: not on 256 bytes
        {"C 32768 268435968 256", "5\r\n"},   // DST_ADDR_NOT_MAPPED
        {"C 4096 268435970 256", "2\r\n"},    // SRC_ADDR_ERROR
        {"C 4096 536870912 256", "4\r\n"},    // SRC_ADDR_NOT_MAPPED
        {"C 4096 268435968 100", "6\r\n"},    // COUNT_ERROR
        {"C 4096 268435968 8192", "6\r\n"},   // COUNT_ERROR
        {"W 268435970 4", "13\r\n"},          // ADDR_ERROR
        {"W 268443648 4", "14\r\n"},          // ADDR_NOT_MAPPED: past the end of RAM
        {"W 268435968 6", "6\r\n"},           // COUNT_ERROR
        {"R 2 4", "13\r\n"},                  // ADDR_ERROR
        {"R 32768 4", "14\r\n"},              // ADDR_NOT_MAPPED
        {"M 0 2 4", "3\r\n"},                 // DST_ADDR_ERROR
        {"M 0 268435968 6", "6\r\n"},         // COUNT_ERROR
        {"M 0 0 32", "0\r\n"},
        {"B 12345 1", "17\r\n"},              // INVALID_BAUD_RATE
        {"B 57600 3", "18\r\n"},              // INVALID_STOP_BIT
        {"A 2", "12\r\n"},
        {"G 1 T", "13\r\n"},                  // ADDR_ERROR: an odd address
        {"G 0 A", "12\r\n"},                  // PARAM_ERROR: no ARM mode on this core
        {"G 1073741824 T", "14\r\n"},         // ADDR_NOT_MAPPED
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(command(c.line), c.answer);
    }
    EXPECT_TRUE(board.isp().active());
}

TEST_F(IspHost, AWrongSumIsAnsweredResendAndTheBlockIsWrittenOnlyWhenItComesRight) {
    synchronise();
    const auto ram_before = board.machine().read_bytes(kRamBuffer, 1000);
    const auto data = pattern(1000, 3);  // 23 lines: a block of 20 and one of 3
    const auto lines = uu_lines(data);
    ASSERT_EQ(lines.size(), 23u);
    ASSERT_EQ(command("W " + std::to_string(kRamBuffer) + " 1000"), "0\r\n");
    std::vector<std::uint8_t> first(data.begin(), data.begin() + 900);
    for (std::size_t i = 0; i < 20; ++i) say(lines[i] + "\r\n");
    EXPECT_EQ(command(std::to_string(sum_of(first) + 1)), "RESEND\r\n");
    EXPECT_EQ(board.machine().read_bytes(kRamBuffer, 1000), ram_before) << "nothing of the bad block written";
    EXPECT_EQ(board.isp().resends(), 1u);
    // The same block again, now with its sum.
    for (std::size_t i = 0; i < 20; ++i) say(lines[i] + "\r\n");
    EXPECT_EQ(command(std::to_string(sum_of(first))), "OK\r\n");
    for (std::size_t i = 20; i < 23; ++i) say(lines[i] + "\r\n");
    EXPECT_EQ(command(std::to_string(sum_of(data) - sum_of(first))), "OK\r\n");
    EXPECT_EQ(board.machine().read_bytes(kRamBuffer, 1000), data);
    // Back to commands: R reads it again, in blocks with their sums.
    std::string answer = command("R " + std::to_string(kRamBuffer) + " 1000");
    ASSERT_EQ(answer.substr(0, 3), "0\r\n");
    answer += command("OK");
    std::vector<std::uint8_t> read;
    std::vector<std::uint32_t> sums;
    std::size_t at = 3;
    while (at < answer.size()) {
        const std::size_t end = answer.find("\r\n", at);
        const std::string line = answer.substr(at, end - at);
        at = end + 2;
        if (line.find_first_not_of("0123456789") == std::string::npos) {
            sums.push_back(static_cast<std::uint32_t>(std::stoul(line)));
        } else {
            const auto b = uu_decode(line);
            read.insert(read.end(), b.begin(), b.end());
        }
    }
    EXPECT_EQ(read, data);
    EXPECT_EQ(sums, (std::vector<std::uint32_t>{sum_of(first), sum_of(data) - sum_of(first)}));
    EXPECT_EQ(command("J"), "0\r\n620761368\r\n") << "after the last OK the boot loader takes commands";
}

TEST_F(IspHost, CopyToFlashWritesAsTheFlashControllerDoes) {
    synchronise();
    ASSERT_EQ(command("U 23130"), "0\r\n");
    const auto data = pattern(256, 0x40);
    ASSERT_TRUE(write_ram(kRamBuffer, data));
    ASSERT_EQ(command("P 2 2"), "0\r\n");
    ASSERT_EQ(command("E 2 2"), "0\r\n");
    EXPECT_EQ(command("I 2 2"), "0\r\n") << "blank after the erase";
    EXPECT_EQ(command("C 8192 268435968 256"), "9\r\n") << "an erase locks the sectors again";
    ASSERT_EQ(command("P 2 2"), "0\r\n");
    ASSERT_EQ(command("C 8192 268435968 256"), "0\r\n");
    const auto& flash = board.machine().image().flash;
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 8192, flash.begin() + 8192 + 256), data);
    EXPECT_EQ(command("M 8192 268435968 256"), "0\r\n");
    EXPECT_EQ(command("I 2 2"), "8\r\n8192\r\n" + std::to_string(data[0] | data[1] << 8 | data[2] << 16 |
                                                            static_cast<std::uint32_t>(data[3]) << 24) + "\r\n");
    // Copied again without an erase, bits only go from 1 to 0.
    const std::vector<std::uint8_t> other(256, 0x0F);
    ASSERT_TRUE(write_ram(kRamBuffer, other));
    ASSERT_EQ(command("P 2 2"), "0\r\n");
    ASSERT_EQ(command("C 8192 268435968 256"), "0\r\n");
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(flash[8192 + i], data[i] & 0x0F) << i;
    EXPECT_EQ(command("M 8192 268435968 256"), "10\r\n0\r\n") << "COMPARE_ERROR at the first word that differs";
    EXPECT_EQ(board.machine().read_bytes(8192, 4), std::vector<std::uint8_t>(flash.begin() + 8192, flash.begin() + 8196))
        << "the CPU's view of flash follows";
}

TEST_F(IspHost, GoStartsTheProgramThroughItsVectorsAndAResetWithoutThePinKeepsTheFlash) {
    synchronise();
    ASSERT_EQ(command("U 23130"), "0\r\n");
    board.run_for(sim::milliseconds(50));
    EXPECT_EQ(board.machine().instructions(), 0u) << "the CPU runs nothing of flash in the boot loader";
    EXPECT_EQ(command("G 0 T"), "0\r\n");
    EXPECT_FALSE(board.isp().active());
    board.run_for(sim::milliseconds(300));
    ASSERT_FALSE(board.machine().fault()) << board.machine().fault()->describe();
    EXPECT_EQ(board.display().picture(), std::optional<std::uint8_t>(0)) << "the firmware drew its menu";
    // The PC's bytes are the program's now: they reach the UART, not the boot loader.
    const std::size_t before = board.pc().received().size();
    board.pc().send({'?'});
    EXPECT_EQ(board.pc().received().size(), before);

    // Erase sector 0 in the boot loader: no valid program, so a reset stays there.
    board.isp().set_entry_pin_low(true);
    board.reset();
    board.isp().set_entry_pin_low(false);
    seen_ = 0;
    synchronise();
    ASSERT_EQ(command("U 23130"), "0\r\n");
    ASSERT_EQ(command("P 0 0"), "0\r\n");
    ASSERT_EQ(command("E 0 0"), "0\r\n");
    board.reset();
    EXPECT_TRUE(board.isp().active()) << "the vector checksum no longer adds up";
    EXPECT_NE(sim::vector_sum(board.machine().image().flash), 0u);
}

TEST_F(IspHost, AFlashedImageBootsAfterAResetWithoutThePin) {
    // The whole image through the protocol, sector by sector, as a flashing tool does.
    synchronise();
    ASSERT_EQ(command("U 23130"), "0\r\n");
    const sim::Image image = sim::load_image(QELVANO_BIN);
    ASSERT_EQ(command("P 0 7"), "0\r\n");
    ASSERT_EQ(command("E 0 7"), "0\r\n");
    EXPECT_EQ(command("I 0 7"), "0\r\n");
    for (std::uint32_t sector = 0; sector < 2; ++sector) {
        const std::vector<std::uint8_t> bytes(image.flash.begin() + sector * 4096, image.flash.begin() + (sector + 1) * 4096);
        ASSERT_TRUE(write_ram(kRamBuffer, bytes));
        ASSERT_EQ(command("P " + std::to_string(sector) + " " + std::to_string(sector)), "0\r\n");
        ASSERT_EQ(command("C " + std::to_string(sector * 4096) + " 268435968 4096"), "0\r\n");
    }
    EXPECT_EQ(board.machine().image().flash, image.flash);
    board.reset();
    EXPECT_FALSE(board.isp().active());
    board.run_for(sim::milliseconds(300));
    ASSERT_FALSE(board.machine().fault()) << board.machine().fault()->describe();
    EXPECT_EQ(board.display().picture(), std::optional<std::uint8_t>(0));
}

}  // namespace
