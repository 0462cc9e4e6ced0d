// The display frames on the real image: every stored frame byte for byte (in flash and as sent),
// every sender with its edge cases, and send_str on strings the test writes into RAM.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "link/link_board.h"

namespace {

using link_tests::LinkBoard;
using testing_support::parse_hex;
using testing_support::to_hex;

constexpr std::array<std::uint8_t, 4> kKey = {QELVANO_DISPLAY_KEY_BYTES};
const std::string kKeyHex = to_hex({kKey.begin(), kKey.end()});

constexpr std::uint32_t WIN_MENU = 0, WIN_TEXT = 1, WIN_IO = 4;

struct Stored {
    const char* name;
    std::string bytes;  // as sent, without the terminator
};

const std::vector<Stored>& stored_frames() {
    static const std::vector<Stored> table = {
        {"CMDTTL", "CC 33 C3 3C"},
        {"CMD70", "AA 70 00 CC 33 C3 3C AA 40 00 1F FF FF CC 33 C3 3C"},
        {"CMDE0", "AA E0 " + kKeyHex + " 00 07 2A EF CC 33 C3 3C"},
        {"CMD40", "AA 40 00 1F D6 BA CC 33 C3 3C"},
        {"CMD71", "AA 71 01 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C"},
        {"CMD7C1", "AA 71 02 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C AA 7C 02"},
        {"CMD7C2", "00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 CC 33 C3 3C"},
        {"CMD7CT",
         "AA 71 04 00 00 00 00 00 CE 01 0E 00 00 00 00 CC 33 C3 3C "
         "AA 7C 01 00 01 00 04 00 22 00 1E 0C 03 00 00 CC 33 C3 3C"},
        {"CMD7CTB", "AA 71 03 00 00 00 00 00 CE 01 0E 00 00 00 00 CC 33 C3 3C"},
        {"CMDE7", "AA E7 " + kKeyHex},
        {"CMD9B", "AA 9B 5A CC 33 C3 3C"},
        {"RTCON", "AA 9B FF 01 05 FF FF 00 D6 01 BD CC 33 C3 3C"},
        {"CMD71TP", "AA 71 03 00 E9 00 47 02 3D 01 99 00 E9 00 47 CC 33 C3 3C"},
        {"HRPOS", "AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31"},
        {"MINPOS", "AA 9E 00 00 04 01 7F 00 C5 01 AB 01 5A 01 96 01 31"},
        {"SECPOS", "AA 9E 00 00 04 01 4F 00 BA 01 76 01 5A 01 64 01 31"},
        {"RTCCEN", "01 92 00 ED CC 33 C3 3C"},
        {"CMD551", "AA 55"},
        {"CMD55", "AA 55 01 FA 00 69"},
        {"CMD983", "AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF"},
        {"CMDD0", "AA D0 CC 33 C3 3C"},
    };
    return table;
}

class Frames : public LinkBoard {};

// Each stored string holds exactly its bytes and one terminator, lies in flash, and send_str
// puts exactly those bytes on the line.
TEST_F(Frames, StoredFramesHoldTheirBytesAndSendThemWithoutTheTerminator) {
    for (const Stored& s : stored_frames()) {
        SCOPED_TRACE(s.name);
        auto& m = board.machine();
        EXPECT_LT(m.address_of(s.name), 0x8000u) << "not in flash";
        EXPECT_EQ(to_hex(m.global_bytes(s.name)), s.bytes + " FE");
        EXPECT_EQ(sent_by("send_str", {m.address_of(s.name)}), s.bytes);
    }
    // CMD70 holds two frames, 17 bytes and the terminator, and the display takes them as two.
    EXPECT_EQ(board.machine().size_of("CMD70"), 18u);
    const std::size_t from = mark();
    sent_by("send_str", {board.machine().address_of("CMD70")});
    const auto frames = frames_since(from);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].command, 0x70);
    EXPECT_EQ(frames[1].command, 0x40);
}

struct SenderCase {
    const char* what;
    const char* function;
    std::vector<std::uint32_t> args;
    std::uint32_t page;
    const char* bytes;
};

TEST_F(Frames, SendersBuildTheirFramesByteForByte) {
    const std::vector<SenderCase> cases = {
        {"frame tail", "en", {}, WIN_MENU, "CC 33 C3 3C"},
        {"picture 14", "pic_str", {14}, WIN_MENU, "AA 70 0E CC 33 C3 3C"},
        {"picture 0", "pic_str", {0}, WIN_MENU, "AA 70 00 CC 33 C3 3C"},
        {"I/O indicator", "HWTST_71", {14, 72, 150}, WIN_IO,
         "AA 71 0E 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C"},
        {"x beyond 16 bits keeps the low 16", "HWTST_71", {15, 0x12345, 799}, WIN_IO,
         "AA 71 0F 23 45 00 97 03 1F 00 E8 23 45 00 97 CC 33 C3 3C"},
        {"text request line 3", "DSP", {0x11, 2}, WIN_TEXT,
         "AA 71 02 00 00 00 AD 03 1F 01 E0 00 00 00 AD CC 33 C3 3C "
         "AA 7C 02 11 02 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 CC 33 C3 3C"},
        {"7 without point", "HEXDSP", {7, 0}, WIN_IO, "30 30 37 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"0", "HEXDSP", {0, 0}, WIN_MENU, "30 30 30 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"1.23 on the I/O page", "HEXDSP", {123, 1}, WIN_IO,
         "31 2E 32 33 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"123 on the menu", "HEXDSP", {123, 1}, WIN_MENU, "31 32 33 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"123 on the text pad", "HEXDSP", {123, 1}, WIN_TEXT,
         "31 32 33 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"04.5 on the I/O page", "HEXDSP", {45, 2}, WIN_IO,
         "30 34 2E 35 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"045 on the text pad", "HEXDSP", {45, 2}, WIN_TEXT,
         "30 34 35 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"selector 3 gives no point", "HEXDSP", {45, 3}, WIN_IO,
         "30 34 35 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"999", "HEXDSP", {999, 0}, WIN_TEXT, "39 39 39 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"1000 shows as 999", "HEXDSP", {1000, 0}, WIN_TEXT,
         "39 39 39 CC 33 C3 3C AA D0 CC 33 C3 3C"},
        {"65535 shows as 9.99", "HEXDSP", {65535, 1}, WIN_IO,
         "39 2E 39 39 CC 33 C3 3C AA D0 CC 33 C3 3C"},
    };
    for (const SenderCase& c : cases) {
        SCOPED_TRACE(c.what);
        set_global("WINFLG", c.page);
        EXPECT_EQ(sent_by(c.function, c.args), c.bytes);
    }
    set_global("WINFLG", WIN_MENU);
}

// send_str on strings in RAM: it stops at the first 0xFE, sends every other byte value as it
// is, and sends nothing for an empty string. The strings go to the bottom of the stack block,
// far below anything the calls use.
TEST_F(Frames, SendStrStopsAtTheFirstTerminator) {
    struct Case {
        const char* what;
        const char* stored;
        const char* sent;
    };
    const Case cases[] = {
        {"empty", "FE 41 42", ""},
        {"two terminators", "FE FE", ""},
        {"stops at the first", "41 42 FE 43 FE", "41 42"},
        {"every other byte value passes", "00 AA FF FD 3C CC 01 FE", "00 AA FF FD 3C CC 01"},
    };
    const std::uint32_t buffer = board.machine().address_of("Stack_Mem");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.machine().write_bytes(buffer, parse_hex(c.stored));
        EXPECT_EQ(sent_by("send_str", {buffer}), c.sent);
    }
}

}  // namespace
