// How many CPU clock cycles a block of Thumb-2 code costs on the Cortex-M3.
//
// Each block that the engine runs is decoded once (capstone) and its cost kept; the CPU adds
// the cost when the block has run, so time is exact at block boundaries. Figures, in cycles of
// CCLK, after the processor's technical reference manual ("P" is a pipeline refill):
//
//   | instruction                                   | cycles                                  |
//   |-----------------------------------------------|-----------------------------------------|
//   | data processing, moves, compares, shifts, IT, | 1                                       |
//   |   bit-field, extend, reverse, CLZ, NOP, MRS,  |                                         |
//   |   MSR, CPS, barriers                          |                                         |
//   | MUL                                           | 1                                       |
//   | MLA, MLS                                      | 2                                       |
//   | UMULL, SMULL / UMLAL, SMLAL                   | 5 / 7 (worst case of the documented     |
//   |                                               |   3..5 and 4..7: no early termination)  |
//   | UDIV, SDIV                                    | 12 (worst case of 2..12)                |
//   | LDR, LDRB, LDRH, LDRSB, LDRSH, LDREX          | 2; 1 directly after another single load |
//   |                                               |   or store (the two pipeline)           |
//   | STR, STRB, STRH with an immediate offset      | 1 (the data phase overlaps the next)    |
//   | STR.. with a register offset, STREX           | 2; 1 directly after a single load/store |
//   | LDRD, STRD                                    | 3 (1 + 2 registers)                     |
//   | LDM, STM, PUSH, POP                           | 1 + N registers                         |
//   | B, BL, BX, BLX, taken CBZ/CBNZ/B<cond>        | 1 + P                                   |
//   | B<cond>, CBZ, CBNZ not taken                  | 1                                       |
//   | TBB, TBH                                      | 2 + P                                   |
//   | LDR into PC                                   | 2 + P                                   |
//   | POP / LDM with PC                             | 1 + N + P                               |
//   | MOV / ADD into PC                             | 1 + P                                   |
//   | exception entry / return / tail-chain         | 12 / 12 / 6                             |
//
//   P = 2: the documented refill is 1..3 cycles depending on the alignment and width of the
//   target; 2 is its middle.
//
// Simplifications:
// - An instruction that an IT block skips costs what it would cost when executed (a skipped
//   one really takes 1 cycle). A conditional branch is charged its refill only when the next
//   block does not start at its fall-through address, i.e. when it was taken.
// - Flash wait states: the LPC17xx flash accelerator fetches 128-bit lines (four to eight
//   instructions) ahead and keeps recently used lines in its buffers, so straight-line code
//   and the short loops of this firmware run without waiting for flash. The model assumes it
//   always hides the wait states (FLASHCFG is not consulted); a branch to a line that is not
//   buffered really costs up to FLASHTIM more cycles, so the model is at most that optimistic
//   per such branch. Loads from flash, RAM and peripherals cost the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

struct BlockCost {
    std::uint32_t cycles = 0;        // conditional branches counted as not taken
    std::uint32_t instructions = 0;
    std::uint32_t fallthrough = 0;   // the address after the block
    bool conditional_branch = false; // the last instruction may branch: + kRefill if it did
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.cycles, s.instructions, s.fallthrough, s.conditional_branch);
    }
};

// An instruction that makes a memory access: where it is, where the next one starts, and the
// bytes it accesses (all words of a PUSH, POP, LDM or STM).
struct AccessSite {
    bool found = false;
    std::uint32_t pc = 0;
    std::uint32_t next = 0;
    std::uint32_t low = 0;
    std::uint32_t bytes = 0;
};

// The CPU's counters of cycles and instructions.
struct Counters {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;

    // Charges a finished block: its cost, and the refill of its conditional branch if the
    // block that runs next (at `next_pc`) is not its fall-through, i.e. the branch was taken.
    void charge(const BlockCost& block, std::uint32_t next_pc);
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.cycles, s.instructions);
    }
};

class CycleModel {
public:
    static constexpr unsigned kRefill = 2;
    static constexpr unsigned kExceptionEntry = 12;
    static constexpr unsigned kExceptionReturn = 12;
    static constexpr unsigned kTailChain = 6;

    CycleModel();
    ~CycleModel();
    CycleModel(const CycleModel&) = delete;
    CycleModel& operator=(const CycleModel&) = delete;

    // The cost of the block of `size` bytes at `address`; `code` holds its bytes. Decoding
    // stops at an undecodable instruction (the engine reports that one itself).
    BlockCost block(const std::uint8_t* code, std::size_t size, std::uint32_t address) const;

    // The cost of the first `count` instructions from `address` (at most `size` bytes).
    BlockCost first(const std::uint8_t* code, std::size_t size, std::uint32_t address, unsigned count) const;

    // The first instruction of the block, from the one at `from` on, that reads (or writes)
    // `target`, given the registers r0..r15 as they are just before it runs.
    AccessSite locate_access(const std::uint8_t* code, std::size_t size, std::uint32_t address, std::uint32_t from,
                             std::uint32_t target, bool write, const std::array<std::uint32_t, 16>& regs) const;

private:
    BlockCost cost(const std::uint8_t* code, std::size_t size, std::uint32_t address, unsigned limit) const;
    std::size_t handle_ = 0;  // capstone's csh
};

inline void Counters::charge(const BlockCost& block, std::uint32_t next_pc) {
    cycles += block.cycles;
    if (block.conditional_branch && next_pc != block.fallthrough) cycles += CycleModel::kRefill;
    instructions += block.instructions;
}

}  // namespace sim
