// Blocks of plain 16-bit Thumb code that the machine may run itself instead of the engine.
//
// The firmware spends most of its time in short loops (the delay passes: a port write, then a
// counter in RAM loaded, incremented, stored and compared). The engine takes a slow path on
// every store to RAM, so such a loop runs several times faster when the machine executes it.
// Only a small, fully specified subset is taken: moves (also MOVW and MOV.W without flags),
// shifts by an immediate, adds, subtracts and compares with immediates or registers, the
// logical operations, MUL, NEG, CMN, TST, the extends, CBZ/CBNZ, loads and
// stores with an immediate offset (word, halfword, byte), PC-relative literal loads, SP
// adjustments, PUSH and POP, and B / B<cond> / BL ending the block. Anything else (other
// 32-bit instructions, IT, writes to the PC other than the final branch, PC as an operand)
// makes the block one for the engine.
//
// Every memory access of an accepted block has an address known at the block's start: its base
// register is unchanged before it in the block, or changed only by constant amounts (ADD/SUB
// with an immediate, SP adjustments, PUSH, POP), or set to a constant (a move of an immediate,
// a literal from flash). So all accesses can be checked before the
// first instruction runs, and a block whose accesses would fault or need the engine's own
// handling is left to the engine whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

enum class FastOp : std::uint8_t {
    MovImm,       // Rd = imm; N Z
    MovReg,       // Rd = Rm; no flags
    MovWide,      // Rd = imm (MOVW, MOV.W without flags); no flags
    ShiftLeft,    // Rd = Rm << imm (1..31); N Z C; imm 0: Rd = Rm, N Z
    ShiftRight,   // Rd = Rm >> imm (1..32, logical); N Z C
    ShiftArith,   // Rd = Rm >> imm (1..32, arithmetic); N Z C
    AddImm,       // Rd = Rn + imm; N Z C V
    SubImm,       // Rd = Rn - imm; N Z C V
    AddReg,       // Rd = Rn + Rm; N Z C V
    SubReg,       // Rd = Rn - Rm; N Z C V
    CmpImm,       // flags of Rn - imm
    CmpReg,       // flags of Rn - Rm
    CmnReg,       // flags of Rn + Rm
    Negate,       // Rd = 0 - Rn; N Z C V
    Logic,        // Rd = Rn `cond` Rm (0 AND, 1 EOR, 2 ORR, 3 BIC, 4 MVN, 5 MUL, 6 TST: no Rd); N Z
    Extend,       // Rd = Rm extended (cond: 0 SXTH, 1 SXTB, 2 UXTH, 3 UXTB); no flags
    AdjustSp,     // SP = SP + imm (imm as a signed value); no flags
    Load,         // Rd = zero-extended `size` bytes at Rn + imm
    Store,        // `size` bytes of Rd to Rn + imm
    LoadLiteral,  // Rd = word at the absolute address imm
    Push,         // registers of `list` (bit 14 = LR) below SP, SP lowered; size = their count
    Pop,          // registers of `list` (bit 15 = PC) from SP, SP raised; size = their count
    BranchCond,   // if `cond` holds: PC = imm
    BranchZero,   // CBZ (cond 0) / CBNZ (cond 1) on Rn: PC = imm
    Branch,       // PC = imm
    BranchLink,   // LR = the next instruction | 1, PC = imm
};

struct FastInsn {
    FastOp op;
    std::uint8_t d = 0;
    std::uint8_t n = 0;
    std::uint8_t m = 0;
    std::uint8_t size = 0;
    std::uint8_t cond = 0;
    std::uint16_t list = 0;
    std::uint32_t imm = 0;
    std::uint32_t pc = 0;  // the instruction's own address
};

// A memory access of a block: `count` words (PUSH/POP) or one of `size` bytes at
// base register + offset as the registers are at the block's start (base 16: offset is the
// absolute address).
struct FastAccess {
    static constexpr std::uint8_t kAbsolute = 16;
    std::uint8_t base = 0;
    std::uint8_t size = 4;
    std::uint8_t count = 1;
    bool store = false;
    std::int32_t offset = 0;
};

struct FastBlock {
    static constexpr std::size_t kMaxAccesses = 32;
    std::vector<FastInsn> insns;
    std::vector<FastAccess> accesses;  // in the order the instructions make them
    bool pops_pc = false;              // the last access is a POP that loads the PC
};

// The block of `size` bytes at `address`, if all of it is in the subset; code holds its bytes,
// flash the whole flash (for the literals that later accesses of the block use as a base).
std::optional<FastBlock> decode_fast_block(const std::uint8_t* code, std::size_t size, std::uint32_t address,
                                           const std::uint8_t* flash, std::size_t flash_size);

// Whether condition code `cond` (0..13) holds for the flags in bits 31..28 of `apsr`.
constexpr bool condition_holds(unsigned cond, std::uint32_t apsr) {
    const bool n = (apsr >> 31) & 1u, z = (apsr >> 30) & 1u, c = (apsr >> 29) & 1u, v = (apsr >> 28) & 1u;
    switch (cond >> 1) {
    case 0: return z != ((cond & 1u) != 0);                 // EQ / NE
    case 1: return c != ((cond & 1u) != 0);                 // CS / CC
    case 2: return n != ((cond & 1u) != 0);                 // MI / PL
    case 3: return v != ((cond & 1u) != 0);                 // VS / VC
    case 4: return (c && !z) != ((cond & 1u) != 0);         // HI / LS
    case 5: return (n == v) != ((cond & 1u) != 0);          // GE / LT
    case 6: return (!z && n == v) != ((cond & 1u) != 0);    // GT / LE
    default: return true;
    }
}

// N Z C V (bits 31..28) of a + b and of a - b, as ADDS and SUBS / CMP leave them.
constexpr std::uint32_t add_flags(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t v = a + b;
    return (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u) | (v < a ? 0x20000000u : 0u) |
           ((((a ^ v) & (b ^ v)) >> 31) << 28);
}
constexpr std::uint32_t sub_flags(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t v = a - b;
    return (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0u) | (a >= b ? 0x20000000u : 0u) |
           ((((a ^ b) & (a ^ v)) >> 31) << 28);
}

// Whether condition code `cond` (0..13) holds after a compare of a with b, worked out from the
// operands themselves: condition_holds(cond, sub_flags(a, b)). With a constant `cond` it is one
// host compare.
constexpr bool compare_holds(unsigned cond, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t v = a - b;
    const auto sa = static_cast<std::int32_t>(a), sb = static_cast<std::int32_t>(b);
    switch (cond) {
    case 0: return a == b;                                      // EQ
    case 1: return a != b;                                      // NE
    case 2: return a >= b;                                      // CS
    case 3: return a < b;                                       // CC
    case 4: return (v >> 31) != 0;                              // MI
    case 5: return (v >> 31) == 0;                              // PL
    case 6: return (((a ^ b) & (a ^ v)) >> 31) != 0;            // VS
    case 7: return (((a ^ b) & (a ^ v)) >> 31) == 0;            // VC
    case 8: return a > b;                                       // HI
    case 9: return a <= b;                                      // LS
    case 10: return sa >= sb;                                   // GE
    case 11: return sa < sb;                                    // LT
    case 12: return sa > sb;                                    // GT
    case 13: return sa <= sb;                                   // LE
    default: return true;
    }
}

}  // namespace sim
