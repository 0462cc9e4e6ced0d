/*
 * Decodes a block in one pass over its halfwords, or gives the whole block up at the first
 * instruction outside the subset, so a caller gets all of it or nothing. Each branch of the chain
 * matches one encoding group, fills a FastInsn and updates a Track, which follows what the
 * registers hold in terms of their values at the block's start. Loads, stores, PUSH and POP turn
 * their base register into a FastAccess through that Track. The order inside a branch matters: the
 * access is worked out from the registers as they were before the instruction, and only then is
 * its own result tracked.
 */
#include "sim/core/fast_block.h"

#include <array>
#include <bit>

namespace sim {

namespace {

// Lies outside the register numbers 0..15 and FastAccess::kAbsolute (16), so it cannot be taken
// for a real origin.
constexpr std::uint8_t kUnknown = 0xFF;

// What a register holds relative to the block's start: the start value of register `origin`
// plus `delta`, or nothing known (origin kUnknown).
struct Track {
    std::array<std::uint8_t, 16> origin{};
    // Modulo 2^32, so a decrease is held as a large value; it means nothing while the origin is
    // kUnknown.
    std::array<std::uint32_t, 16> delta{};

    // At the start each register is its own origin with a delta of 0.
    Track() {
        for (unsigned r = 0; r < 16; ++r) origin[r] = static_cast<std::uint8_t>(r);
    }
    void unknown(unsigned r) { origin[r] = kUnknown; }
    // With kAbsolute as origin the delta is the value itself, so a later offset() on a constant
    // gives another constant.
    void constant(unsigned r, std::uint32_t value) {
        origin[r] = FastAccess::kAbsolute;
        delta[r] = value;
    }
    // Works with d == n, and an unknown source makes the result unknown too. After a PUSH of two
    // registers SP is start SP - 8, so a load at [SP, #4] is recorded at offset -4.
    void offset(unsigned d, unsigned n, std::uint32_t by) {
        origin[d] = origin[n];
        delta[d] = delta[n] + by;
    }
};

// Flips the sign bit and then subtracts its weight: for 8 bits, 0xFE becomes 0x7E, less 0x80 gives
// -2. The value must have no bits set above `bits`.
std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return static_cast<std::int32_t>((value ^ m) - m);
}

}  // namespace

std::optional<FastBlock> decode_fast_block(const std::uint8_t* code, std::size_t size, std::uint32_t address,
                                           const std::uint8_t* flash, std::size_t flash_size) {
    // An odd size would make the last halfword read one byte past the end of the code.
    if (size == 0 || (size & 1u) != 0 || (address & 1u) != 0) return std::nullopt;
    FastBlock block;
    Track t;
    bool ended = false;  // a branch or a POP into the PC was seen: it must be the last instruction

    // An access at register `base` + `imm`: its base must be known relative to the start.
    const auto access = [&](unsigned base, std::uint32_t imm, unsigned bytes, unsigned count, bool store) {
        // A false result makes the caller refuse the block, since this address could not be
        // checked before the block runs.
        if (t.origin[base] == kUnknown) return false;
        FastAccess a;
        a.base = t.origin[base];
        a.size = static_cast<std::uint8_t>(bytes);
        a.count = static_cast<std::uint8_t>(count);
        a.store = store;
        // The sum wraps and the cast keeps its bits, so the runner gets the right address by
        // adding it back as unsigned, also for absolute addresses above 0x7FFFFFFF.
        a.offset = static_cast<std::int32_t>(t.delta[base] + imm);
        block.accesses.push_back(a);
        return true;
    };

    for (std::size_t at = 0; at < size; at += 2) {
        if (ended) return std::nullopt;
        const std::uint32_t pc = address + static_cast<std::uint32_t>(at);
        const unsigned h = static_cast<unsigned>(code[at]) | static_cast<unsigned>(code[at + 1]) << 8;
        FastInsn i;
        i.pc = pc;
        // Top five bits 11101, 11110 and 11111 mark the first half of a 32-bit instruction.
        if ((h >> 11) >= 0x1D) {  // a 32-bit instruction
            // The second halfword would lie outside the block.
            if (at + 4 > size) return std::nullopt;
            const unsigned h2 = static_cast<unsigned>(code[at + 2]) | static_cast<unsigned>(code[at + 3]) << 8;
            // Skips the second halfword; `pc` is already taken, so the instruction keeps the
            // address of its first half.
            at += 2;
            const unsigned rd = (h2 >> 8) & 15u;
            if ((h & 0xF800u) == 0xF000u && (h2 & 0xD000u) == 0xD000u) {  // BL
                const unsigned s_bit = (h >> 10) & 1u;
                // The two upper offset bits are stored combined with the sign: each is NOT(J XOR
                // S). For F7FF FFFE all three bits come out as 1, the offset is -4, and the target
                // pc + 4 - 4 is the BL itself.
                const unsigned i1 = ~(((h2 >> 13) & 1u) ^ s_bit) & 1u;
                const unsigned i2 = ~(((h2 >> 11) & 1u) ^ s_bit) & 1u;
                const std::uint32_t imm = s_bit << 24 | i1 << 23 | i2 << 22 | (h & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1;
                i.op = FastOp::BranchLink;
                i.imm = pc + 4 + static_cast<std::uint32_t>(sign_extend(imm, 25));
                t.unknown(14);
                ended = true;
            } else if ((h & 0xFBF0u) == 0xF240u && (h2 & 0x8000u) == 0 && rd < 13) {  // MOVW
                i.op = FastOp::MovWide;
                i.d = static_cast<std::uint8_t>(rd);
                // The immediate is scattered as imm4, i, imm3, imm8 from the top: F241 2034 gives
                // 1, 0, 2 and 0x34, thus 0x1234.
                i.imm = (h & 15u) << 12 | ((h >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
                t.constant(rd, i.imm);
            } else if ((h & 0xFBFFu) == 0xF04Fu && (h2 & 0x8000u) == 0 && rd < 13) {  // MOV.W, no flags
                const unsigned imm12 = ((h >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
                const std::uint32_t imm8 = imm12 & 0xFFu;
                std::uint32_t value = 0;
                // Top two bits clear: the byte is repeated in a pattern. 0xAB gives 0xAB,
                // 0x00AB00AB, 0xAB00AB00 or 0xABABABAB.
                if ((imm12 >> 10) == 0) {
                    if (((imm12 >> 8) & 3u) != 0 && imm8 == 0) return std::nullopt;  // unpredictable
                    switch ((imm12 >> 8) & 3u) {
                    case 0: value = imm8; break;
                    case 1: value = imm8 << 16 | imm8; break;
                    case 2: value = imm8 << 24 | imm8 << 8; break;
                    default: value = imm8 * 0x01010101u; break;
                    }
                } else {
                    // Otherwise seven bits with an implied leading 1 are rotated right by 8..31.
                    // An imm12 of 0x480 is 0x80 rotated by 9, which is 0x40000000.
                    value = std::rotr(0x80u | (imm12 & 0x7Fu), static_cast<int>(imm12 >> 7));
                }
                i.op = FastOp::MovWide;
                i.d = static_cast<std::uint8_t>(rd);
                i.imm = value;
                t.constant(rd, i.imm);
            } else {
                return std::nullopt;
            }
            block.insns.push_back(i);
            continue;
        }
        const unsigned lo3 = h & 7u, mid3 = (h >> 3) & 7u, hi3 = (h >> 6) & 7u, r8 = (h >> 8) & 7u;
        if (h < 0x1800u) {  // LSLS / LSRS / ASRS Rd, Rm, #imm5
            const unsigned kind = h >> 11;
            i.op = kind == 0 ? FastOp::ShiftLeft : (kind == 1 ? FastOp::ShiftRight : FastOp::ShiftArith);
            i.d = static_cast<std::uint8_t>(lo3);
            i.m = static_cast<std::uint8_t>(mid3);
            i.imm = (h >> 6) & 31u;
            // A right shift encoded as 0 means 32. The runner takes the carry from bit imm - 1, so
            // it relies on 1..32 here; a left shift by 0 stays 0.
            if (kind != 0 && i.imm == 0) i.imm = 32;
            t.unknown(i.d);
        } else if ((h & 0xFC00u) == 0x1800u) {  // ADDS/SUBS Rd, Rn, Rm
            i.op = (h & 0x0200u) ? FastOp::SubReg : FastOp::AddReg;
            i.d = static_cast<std::uint8_t>(lo3);
            i.n = static_cast<std::uint8_t>(mid3);
            i.m = static_cast<std::uint8_t>(hi3);
            // A sum or difference of two registers is not followed, even when one of them is a
            // known constant.
            t.unknown(i.d);
        } else if ((h & 0xFC00u) == 0x1C00u) {  // ADDS/SUBS Rd, Rn, #imm3
            i.op = (h & 0x0200u) ? FastOp::SubImm : FastOp::AddImm;
            i.d = static_cast<std::uint8_t>(lo3);
            i.n = static_cast<std::uint8_t>(mid3);
            i.imm = hi3;
            // Subtraction is tracked as adding the two's complement: #4 adds 0xFFFFFFFC.
            t.offset(i.d, i.n, i.op == FastOp::AddImm ? i.imm : 0u - i.imm);
        } else if ((h & 0xE000u) == 0x2000u) {  // MOVS / CMP / ADDS / SUBS with #imm8
            const unsigned op = (h >> 11) & 3u;
            i.d = i.n = static_cast<std::uint8_t>(r8);
            i.imm = h & 0xFFu;
            switch (op) {
            case 0: i.op = FastOp::MovImm; t.constant(i.d, i.imm); break;
            // A compare writes no register, so the Track stays as it is.
            case 1: i.op = FastOp::CmpImm; break;
            case 2: i.op = FastOp::AddImm; t.offset(i.d, i.n, i.imm); break;
            default: i.op = FastOp::SubImm; t.offset(i.d, i.n, 0u - i.imm); break;
            }
        } else if ((h & 0xFC00u) == 0x4000u) {  // data processing, low registers
            const unsigned op = (h >> 6) & 15u;
            i.d = i.n = static_cast<std::uint8_t>(lo3);
            i.m = static_cast<std::uint8_t>(mid3);
            // AND EOR - - - - - - TST RSB CMP CMN ORR MUL BIC MVN (register shifts, ADC, SBC
            // and ROR are left to the engine)
            constexpr std::int8_t kLogic[16] = {0, 1, -1, -1, -1, -1, -1, -1, 6, -1, -1, -1, 2, 5, 3, 4};
            // Operations 9 to 11 have -1 in kLogic and must be picked out before the table is
            // consulted.
            if (op == 9) {
                i.op = FastOp::Negate;
                // The operand of the negation is in the Rm field, not in the destination's field
                // as set above.
                i.n = static_cast<std::uint8_t>(mid3);
            } else if (op == 10) {
                i.op = FastOp::CmpReg;
            } else if (op == 11) {
                i.op = FastOp::CmnReg;
            } else if (kLogic[op] >= 0) {
                i.op = FastOp::Logic;
                i.cond = static_cast<std::uint8_t>(kLogic[op]);
            } else {
                return std::nullopt;
            }
            // Compares and TST leave Rd alone, so it can still serve as a base later in the block.
            if (i.op != FastOp::CmpReg && i.op != FastOp::CmnReg && !(i.op == FastOp::Logic && i.cond == 6)) {
                t.unknown(i.d);
            }
        } else if ((h & 0xFF00u) == 0xB200u) {  // SXTH / SXTB / UXTH / UXTB
            i.op = FastOp::Extend;
            i.d = static_cast<std::uint8_t>(lo3);
            i.m = static_cast<std::uint8_t>(mid3);
            i.cond = static_cast<std::uint8_t>((h >> 6) & 3u);
            t.unknown(i.d);
        } else if ((h & 0xF500u) == 0xB100u) {  // CBZ / CBNZ
            i.op = FastOp::BranchZero;
            i.n = static_cast<std::uint8_t>(lo3);
            i.cond = static_cast<std::uint8_t>((h >> 11) & 1u);
            // The offset is unsigned, so the branch only goes forward, 0..126 bytes from pc + 4.
            i.imm = pc + 4 + (((h >> 9) & 1u) << 6 | ((h >> 3) & 31u) << 1);
            ended = true;
        } else if ((h & 0xFF00u) == 0x4500u || (h & 0xFF00u) == 0x4600u) {  // CMP / MOV, high registers
            // The fourth bit of Rd sits apart from the other three, in bit 7.
            const unsigned rd = (h & 7u) | ((h >> 4) & 8u);
            const unsigned rm = (h >> 3) & 15u;
            if (rd == 15 || rm == 15) return std::nullopt;
            if (rd == 13 && (h & 0xFF00u) == 0x4600u) return std::nullopt;  // MOV SP, Rm: left to the engine
            if ((h & 0xFF00u) == 0x4500u) {
                if (rd < 8 && rm < 8) return std::nullopt;  // unpredictable form
                i.op = FastOp::CmpReg;
                i.n = static_cast<std::uint8_t>(rd);
                i.m = static_cast<std::uint8_t>(rm);
            } else {
                i.op = FastOp::MovReg;
                i.d = static_cast<std::uint8_t>(rd);
                i.m = static_cast<std::uint8_t>(rm);
                // A copied pointer keeps its origin, so accesses through the copy remain
                // checkable.
                t.offset(rd, rm, 0);
            }
        } else if ((h & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm8*4]
            i.op = FastOp::LoadLiteral;
            i.d = static_cast<std::uint8_t>(r8);
            // The base is pc + 4 rounded down to a word: at pc 0x102 with imm8 1 it is 0x104, and
            // the literal is at 0x108.
            i.imm = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
            FastAccess a;
            a.base = FastAccess::kAbsolute;
            a.offset = static_cast<std::int32_t>(i.imm);
            block.accesses.push_back(a);
            // The literal is constant code data: later accesses may use it as their base.
            if (i.imm + 4 <= flash_size) {
                t.constant(i.d, static_cast<std::uint32_t>(flash[i.imm]) | static_cast<std::uint32_t>(flash[i.imm + 1]) << 8 |
                                    static_cast<std::uint32_t>(flash[i.imm + 2]) << 16 |
                                    static_cast<std::uint32_t>(flash[i.imm + 3]) << 24);
            } else {
                t.unknown(i.d);
            }
        } else if ((h & 0xE000u) == 0x6000u || (h & 0xF000u) == 0x8000u) {  // LDR/STR(B/H) imm5
            const unsigned bytes = (h & 0xF000u) == 0x8000u ? 2 : ((h & 0x1000u) ? 1 : 4);
            const bool load = (h & 0x0800u) != 0;
            i.op = load ? FastOp::Load : FastOp::Store;
            i.d = static_cast<std::uint8_t>(lo3);
            i.n = static_cast<std::uint8_t>(mid3);
            i.size = static_cast<std::uint8_t>(bytes);
            // The immediate counts in units of the access size: 3 is byte offset 6 for a halfword.
            i.imm = ((h >> 6) & 31u) * bytes;
            // Must come before the load's result is marked unknown: LDR r0, [r0] uses the old r0
            // as its base.
            if (!access(i.n, i.imm, bytes, 1, !load)) return std::nullopt;
            if (load) t.unknown(i.d);
        } else if ((h & 0xF000u) == 0x9000u) {  // LDR/STR Rt, [SP, #imm8*4]
            const bool load = (h & 0x0800u) != 0;
            i.op = load ? FastOp::Load : FastOp::Store;
            i.d = static_cast<std::uint8_t>(r8);
            i.n = 13;
            i.size = 4;
            i.imm = (h & 0xFFu) * 4;
            if (!access(13, i.imm, 4, 1, !load)) return std::nullopt;
            if (load) t.unknown(i.d);
        } else if ((h & 0xFF00u) == 0xB000u) {  // ADD/SUB SP, SP, #imm7*4
            i.op = FastOp::AdjustSp;
            const std::uint32_t by = (h & 0x7Fu) * 4;
            i.imm = (h & 0x80u) ? 0u - by : by;
            t.offset(13, 13, i.imm);
        } else if ((h & 0xFE00u) == 0xB400u || (h & 0xFE00u) == 0xBC00u) {  // PUSH / POP
            const bool push = (h & 0x0800u) == 0;
            i.op = push ? FastOp::Push : FastOp::Pop;
            // Bit 8 of the encoding stands for LR in a PUSH and PC in a POP, hence list bit 14 or
            // 15.
            i.list = static_cast<std::uint16_t>((h & 0xFFu) | ((h & 0x100u) ? (push ? 0x4000u : 0x8000u) : 0u));
            const unsigned count = static_cast<unsigned>(std::popcount(static_cast<unsigned>(i.list)));
            if (count == 0) return std::nullopt;
            i.size = static_cast<std::uint8_t>(count);
            // One access covers the whole list, from its lowest address: a PUSH of two registers
            // starts at SP - 8, a POP at SP itself. SP is moved only afterwards.
            if (!access(13, push ? 0u - 4 * count : 0u, 4, count, push)) return std::nullopt;
            t.offset(13, 13, push ? 0u - 4 * count : 4 * count);
            for (unsigned r = 0; r < 8; ++r) {
                if (!push && ((i.list >> r) & 1u)) t.unknown(r);
            }
            if (!push && (i.list & 0x8000u)) {
                // Nothing may follow this POP, so its access is the last in the list, where the
                // runner looks for the popped PC.
                block.pops_pc = true;
                ended = true;
            }
        } else if ((h & 0xF000u) == 0xD000u) {  // B<cond>
            const unsigned cond = (h >> 8) & 15u;
            if (cond >= 14) return std::nullopt;  // UDF / SVC
            i.op = FastOp::BranchCond;
            i.cond = static_cast<std::uint8_t>(cond);
            // The offset counts halfwords from pc + 4: 0xFC is -4, so the target is pc + 4 - 8 =
            // pc - 4.
            i.imm = pc + 4 + static_cast<std::uint32_t>(sign_extend(h & 0xFFu, 8) * 2);
            ended = true;
        } else if ((h & 0xF800u) == 0xE000u) {  // B
            i.op = FastOp::Branch;
            i.imm = pc + 4 + static_cast<std::uint32_t>(sign_extend(h & 0x7FFu, 11) * 2);
            ended = true;
        } else {
            // Among others, IT, BX and loads with a register offset end up here.
            return std::nullopt;
        }
        block.insns.push_back(i);
    }
    // A PUSH or POP counts once whatever its list; exactly kMaxAccesses is still accepted.
    if (block.accesses.size() > FastBlock::kMaxAccesses) return std::nullopt;
    return block;
}

}  // namespace sim
