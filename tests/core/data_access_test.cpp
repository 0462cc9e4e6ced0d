// The data access an instruction will make, found before it runs: every addressing form the
// watchpoints depend on, against the address arithmetic written out by hand.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/core/data_access.h"

namespace {

using sim::DataAccess;
using sim::DataAccessDecoder;

// Checks that an instruction's memory access can be worked out from its bytes, the registers and
// xPSR alone, without running it. Each case goes through predict, which decodes the bytes into a
// form and then applies that form to one fixed register set. The main table compares length, start
// address, size and direction; two further tests cover an instruction skipped by its IT condition
// and a truncated encoding. R2 is small and odd, so it serves as an index whose scaled offsets
// differ: 3, 6 and 12.
constexpr std::uint32_t kR0 = 0x10000100, kR1 = 0x10000200, kR2 = 3, kSp = 0x10001000;
constexpr std::uint32_t kThumb = 1u << 24;

struct Case {
    const char* text;
    std::uint32_t address;  // where the instruction lies (a PC-relative load reads near it)
    std::vector<std::uint16_t> halfwords;
    // Lowest address touched, whichever way the base moves: a push of three registers starts at
    // kSp - 12.
    std::uint32_t at;
    // Total over all registers transferred, so that push counts 12; 0 means the instruction makes
    // no access.
    std::uint32_t bytes;
    bool write;
};

// Lays the halfwords out low byte first, as Thumb code lies in memory, so 0x6808 becomes 08 68.
// Registers not set here read as zero.
DataAccess predict(const DataAccessDecoder& d, const Case& c, std::uint32_t xpsr, unsigned* length = nullptr) {
    std::vector<std::uint8_t> code;
    for (const std::uint16_t h : c.halfwords) {
        code.push_back(static_cast<std::uint8_t>(h));
        code.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    const auto form = d.decode(code.data(), code.size(), c.address);
    if (length) *length = form.length;
    std::array<std::uint32_t, 16> regs{};
    regs[0] = kR0;
    regs[1] = kR1;
    regs[2] = kR2;
    regs[13] = kSp;
    // This is the instruction's own address, without the 4 bytes the PC reads ahead. The load at
    // 0x2A shows the decoder adding them: 0x2A + 4 is 0x2E, aligned down to 0x2C, and minus 8
    // gives 0x24.
    regs[15] = c.address;
    return DataAccessDecoder::access(form, regs, xpsr);
}

TEST(DataAccess, FindsTheAddressWidthAndDirectionOfEachForm) {
    const Case cases[] = {
        {"ldr r0, [r1]", 0x00, {0x6808}, kR1, 4, false},
        {"ldr r0, [r1, #8]", 0x02, {0x6888}, kR1 + 8, 4, false},
        {"ldr.w r0, [r1, #-8]", 0x04, {0xF851, 0x0C08}, kR1 - 8, 4, false},
        {"ldr.w r0, [r1, #0x123]", 0x08, {0xF8D1, 0x0123}, kR1 + 0x123, 4, false},
        {"ldr.w r0, [r1, #-255]", 0x74, {0xF851, 0x0CFF}, kR1 - 255, 4, false},
        {"ldr.w r0, [r1, #4]! (pre-indexed)", 0x0C, {0xF851, 0x0F04}, kR1 + 4, 4, false},
        {"ldr.w r0, [r1], #4 (post-indexed)", 0x10, {0xF851, 0x0B04}, kR1, 4, false},
        {"ldr.w r0, [r1], #-4", 0x14, {0xF851, 0x0904}, kR1, 4, false},
        {"ldrb r0, [r1, r2]", 0x18, {0x5C88}, kR1 + kR2, 1, false},
        {"ldrh.w r0, [r1, r2, lsl #1]", 0x1A, {0xF831, 0x0012}, kR1 + 2 * kR2, 2, false},
        {"ldr.w r0, [r1, r2, lsl #2]", 0x1E, {0xF851, 0x0022}, kR1 + 4 * kR2, 4, false},
        {"strb r0, [r1, #3]", 0x22, {0x70C8}, kR1 + 3, 1, true},
        {"strh r0, [r1, #2]", 0x24, {0x8048}, kR1 + 2, 2, true},
        {"str r0, [sp, #8]", 0x26, {0x9002}, kSp + 8, 4, true},
        {"str.w r0, [r1, #4]!", 0x6C, {0xF841, 0x0F04}, kR1 + 4, 4, true},
        {"strb.w r0, [r1], #1", 0x70, {0xF801, 0x0B01}, kR1, 1, true},
        {"ldr r0, [pc, #8] (the PC reads 4 on, word aligned)", 0x28, {0x4802}, 0x34, 4, false},
        {"ldr.w r0, [pc, #-8]", 0x2A, {0xF85F, 0x0008}, 0x24, 4, false},
        {"ldrsb r0, [r1, r2]", 0x2E, {0x5688}, kR1 + kR2, 1, false},
        {"ldrsh.w r0, [r1, #-2]", 0x30, {0xF931, 0x0C02}, kR1 - 2, 2, false},
        {"ldrd r0, r1, [r2, #8]", 0x34, {0xE9D2, 0x0102}, kR2 + 8, 8, false},
        {"strd r0, r1, [r2, #-8]!", 0x38, {0xE962, 0x0102}, kR2 - 8, 8, true},
        {"ldrd r0, r1, [r2], #8", 0x3C, {0xE8F2, 0x0102}, kR2, 8, false},
        {"push {r4, r5, lr}", 0x40, {0xB530}, kSp - 12, 12, true},
        {"pop {r4, pc}", 0x42, {0xBD10}, kSp, 8, false},
        {"push.w {r4-r11, lr}", 0x44, {0xE92D, 0x4FF0}, kSp - 36, 36, true},
        {"ldmia r0!, {r1, r2, r3}", 0x48, {0xC80E}, kR0, 12, false},
        {"stmia r0!, {r1, r2}", 0x4A, {0xC006}, kR0, 8, true},
        {"stmdb r0, {r1, r2, r3}", 0x4C, {0xE900, 0x000E}, kR0 - 12, 12, true},
        {"ldmdb r0!, {r1, r2}", 0x50, {0xE930, 0x0006}, kR0 - 8, 8, false},
        {"tbb [r0, r1]", 0x54, {0xE8D0, 0xF001}, kR0 + kR1, 1, false},
        {"tbh [r0, r1, lsl #1]", 0x58, {0xE8D0, 0xF011}, kR0 + 2 * kR1, 2, false},
        {"ldrex r0, [r1, #4]", 0x5C, {0xE851, 0x0F01}, kR1 + 4, 4, false},
        {"strex r2, r0, [r1]", 0x60, {0xE841, 0x0200}, kR1, 4, true},
        {"ldrexb r0, [r1]", 0x64, {0xE8D1, 0x0F4F}, kR1, 1, false},
        {"adds r0, r1, r2 (no access)", 0x68, {0x1888}, 0, 0, false},
        {"b . (no access)", 0x6A, {0xE7FE}, 0, 0, false},
    };
    const DataAccessDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned length = 0;
        const DataAccess a = predict(decoder, c, kThumb, &length);
        EXPECT_EQ(length, 2 * c.halfwords.size());
        EXPECT_EQ(a.bytes, c.bytes);
        // Without an access, the address and direction carry no meaning, so only the length and
        // the zero size are checked.
        if (c.bytes == 0) continue;
        EXPECT_EQ(a.address, c.at);
        EXPECT_EQ(a.write, c.write);
    }
}

TEST(DataAccess, AnInstructionThatAnItBlockSkipsAccessesNothing) {
    const DataAccessDecoder decoder;
    const Case load{"ldr r0, [r1] under IT EQ", 0, {0x6808}, kR1, 4, false};
    // ITSTATE 0x08: condition EQ, one instruction left; IT[7:2] sit in xPSR[15:10].
    const std::uint32_t it_eq = kThumb | (0x08u >> 2) << 10;
    constexpr std::uint32_t kZ = 1u << 30;
    // EQ needs Z set: with Z clear the load is skipped and touches 0 bytes, with Z set it reads
    // its 4. The last check has Z clear but no IT state, so the load is unconditional.
    EXPECT_EQ(predict(decoder, load, it_eq).bytes, 0u);
    EXPECT_EQ(predict(decoder, load, it_eq | kZ).bytes, 4u);
    EXPECT_EQ(predict(decoder, load, kThumb).bytes, 4u);
}

TEST(DataAccess, UndecodableBytesHaveNoLength) {
    const DataAccessDecoder decoder;
    // Read low byte first this is 0xF851, whose top bits announce a second halfword. The size
    // passed in ends before it, so decoding must report length 0.
    const std::uint8_t half[] = {0x51, 0xF8};  // the first half of a 32-bit instruction alone
    EXPECT_EQ(decoder.decode(half, sizeof half, 0).length, 0);
}

}  // namespace
