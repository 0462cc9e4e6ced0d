/*
 * Decodes Thumb code with capstone to add up the cycles of a block and to find the instruction in
 * it that touches a given address. An instruction is first sorted into a Kind; cost_of turns that
 * into cycles, and cost sums them for both block and first. All that passes from one instruction
 * to the next is whether the last was a single load or store, which makes a following one cheaper.
 * locate_access walks the same kind of block, but works out addresses from register values. All of
 * them need the capstone handle that the constructor opens and the destructor closes.
 */
#include "sim/core/cycle_model.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim {

namespace {

enum class Kind { Other, Load, Store, Double, Multiple, Branch, Table, Mul2, LongMul, LongMla, Divide };

// An id not listed here, MUL for example, becomes Other: one cycle, or 1 + P if its destination is
// PC.
Kind kind_of(unsigned id) {
    switch (id) {
        case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
        case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
        case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
            return Kind::Load;
        case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRT: case ARM_INS_STRBT:
        case ARM_INS_STRHT: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
            return Kind::Store;
        case ARM_INS_LDRD: case ARM_INS_STRD: return Kind::Double;
        case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH:
        case ARM_INS_POP:
            return Kind::Multiple;
        case ARM_INS_B: case ARM_INS_BL: case ARM_INS_BX: case ARM_INS_BLX: case ARM_INS_CBZ: case ARM_INS_CBNZ:
            return Kind::Branch;
        case ARM_INS_TBB: case ARM_INS_TBH: return Kind::Table;
        case ARM_INS_MLA: case ARM_INS_MLS: return Kind::Mul2;
        case ARM_INS_UMULL: case ARM_INS_SMULL: return Kind::LongMul;
        case ARM_INS_UMLAL: case ARM_INS_SMLAL: return Kind::LongMla;
        case ARM_INS_UDIV: case ARM_INS_SDIV: return Kind::Divide;
        default: return Kind::Other;
    }
}

// r0..r15 index of a capstone register, or -1.
int reg_index(int reg) {
    // capstone numbers R0 to R12 in a row, but SP, LR and PC lie elsewhere in its enum, so each
    // needs its own test.
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return reg - ARM_REG_R0;
    if (reg == ARM_REG_SP) return 13;
    if (reg == ARM_REG_LR) return 14;
    if (reg == ARM_REG_PC) return 15;
    return -1;
}

// `from` lets the caller step over the base register of an LDM, which is operand 0 and not part of
// the list.
bool lists_pc(const cs_arm& a, unsigned from) {
    for (unsigned i = from; i < a.op_count; ++i) {
        if (a.operands[i].type == ARM_OP_REG && a.operands[i].reg == ARM_REG_PC) return true;
    }
    return false;
}

// POP {r4, r5, pc} has three operands and gives 3; LDM r0, {r1, r2} also has three, but gives 2.
unsigned registers_listed(const cs_insn& in) {
    const cs_arm& a = in.detail->arm;
    const bool push_pop = in.id == ARM_INS_PUSH || in.id == ARM_INS_POP;
    return a.op_count - (push_pop ? 0u : 1u);  // LDM/STM: operand 0 is the base
}

// For a conditional branch `cycles` leaves the refill out; Counters::charge adds it once the next
// block shows that the branch was taken.
struct InsnCost {
    unsigned cycles;
    bool single_access;  // a single load or store (for pipelining with the next)
    bool writes_pc;
    bool conditional;
};

InsnCost cost_of(const cs_insn& in, bool after_single_access) {
    const cs_arm& a = in.detail->arm;
    const bool conditional = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID;
    const bool dest_pc = a.op_count > 0 && a.operands[0].type == ARM_OP_REG && a.operands[0].reg == ARM_REG_PC;
    constexpr unsigned P = CycleModel::kRefill;
    switch (kind_of(in.id)) {
        case Kind::Load:
            // 2 + 2 = 4 cycles. It does not count as a single access, because a refill lies
            // between it and whatever runs next.
            if (dest_pc) return {2 + P, false, true, conditional};
            // Three LDRs in a row cost 2 + 1 + 1 = 4 cycles.
            return {after_single_access ? 1u : 2u, true, false, conditional};
        case Kind::Store: {
            const bool immediate = a.op_count > 1 && a.operands[a.op_count - 1].type == ARM_OP_MEM &&
                                   a.operands[a.op_count - 1].mem.index == ARM_REG_INVALID;
            // STREX also has an address without an index register, so without this test it would
            // pass for an immediate store and cost 1.
            const bool exclusive = in.id == ARM_INS_STREX || in.id == ARM_INS_STREXB || in.id == ARM_INS_STREXH;
            // The ?: binds more loosely than ||, so either condition alone gives the one cycle.
            return {(immediate && !exclusive) || after_single_access ? 1u : 2u, true, false, conditional};
        }
        case Kind::Double: return {3, false, false, conditional};
        case Kind::Multiple: {
            const unsigned n = registers_listed(in);
            // Only the loading forms can branch: PC in the list of POP {r4, pc} makes it 1 + 2 + 2
            // = 5 cycles.
            const bool pc = (in.id == ARM_INS_POP || in.id == ARM_INS_LDM || in.id == ARM_INS_LDMDB) &&
                            lists_pc(a, in.id == ARM_INS_POP ? 0 : 1);
            return {1 + n + (pc ? P : 0), false, pc, conditional};
        }
        case Kind::Branch: {
            // CBZ and CBNZ carry no condition code, yet may fall through, so they are named here.
            const bool maybe = conditional || in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ;
            return {maybe ? 1u : 1u + P, false, true, maybe};
        }
        case Kind::Table: return {2 + P, false, true, conditional};
        case Kind::Mul2: return {2, false, false, conditional};
        case Kind::LongMul: return {5, false, false, conditional};
        case Kind::LongMla: return {7, false, false, conditional};
        case Kind::Divide: return {12, false, false, conditional};
        case Kind::Other:
            if (dest_pc) return {1 + P, false, true, conditional};
            return {1, false, false, conditional};
    }
    return {1, false, false, conditional};
}

}  // namespace

CycleModel::CycleModel() {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
        throw std::runtime_error("capstone: cannot open a Thumb disassembler");
    }
    // Operands and condition codes are in insn->detail, which capstone fills only with this option
    // on; cost_of and locate_access read it without a check.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
}

CycleModel::~CycleModel() {
    // cs_close takes a pointer to a csh and clears it, hence the local copy of handle_.
    csh h = handle_;
    cs_close(&h);
}

BlockCost CycleModel::cost(const std::uint8_t* code, std::size_t size, std::uint32_t address, unsigned limit) const {
    BlockCost out;
    // Stays as it is only if no instruction is decoded; otherwise the loop replaces it.
    out.fallthrough = address + static_cast<std::uint32_t>(size);
    cs_insn* insn = cs_malloc(handle_);
    const std::uint8_t* p = code;
    std::size_t left = size;
    std::uint64_t pc = address;
    // A block starts as if no load or store came before it, so its cost does not depend on the
    // block that ran earlier and can be kept.
    bool after_single = false;
    // cs_disasm_iter moves p, left and pc past each instruction it decodes. The limit is tested
    // first, so nothing beyond it is decoded.
    while (out.instructions < limit && cs_disasm_iter(handle_, &p, &left, &pc, insn)) {
        const InsnCost c = cost_of(*insn, after_single);
        after_single = c.single_access;
        out.cycles += c.cycles;
        ++out.instructions;
        // Overwritten by each instruction, so the value that remains is that of the last one,
        // where a block branches.
        out.conditional_branch = c.writes_pc && c.conditional;
        out.fallthrough = static_cast<std::uint32_t>(pc);
    }
    cs_free(insn, 1);
    return out;
}

BlockCost CycleModel::block(const std::uint8_t* code, std::size_t size, std::uint32_t address) const {
    BlockCost b = cost(code, size, address, ~0u);
    // The end of the whole block, even if decoding stopped early: charge compares the next block's
    // address with it to tell a taken branch.
    b.fallthrough = address + static_cast<std::uint32_t>(size);
    return b;
}

BlockCost CycleModel::first(const std::uint8_t* code, std::size_t size, std::uint32_t address, unsigned count) const {
    // Here fallthrough is the address after the last instruction counted: two 2-byte instructions
    // from 0x100 give 0x104.
    return cost(code, size, address, count);
}

AccessSite CycleModel::locate_access(const std::uint8_t* code, std::size_t size, std::uint32_t address,
                                     std::uint32_t from, std::uint32_t target, bool write,
                                     const std::array<std::uint32_t, 16>& regs) const {
    cs_insn* insn = cs_malloc(handle_);
    const std::uint8_t* p = code;
    std::size_t left = size;
    std::uint64_t pc = address;
    AccessSite found;
    while (cs_disasm_iter(handle_, &p, &left, &pc, insn)) {
        const cs_arm& a = insn->detail->arm;
        const auto at = static_cast<std::uint32_t>(insn->address);
        // Earlier instructions are decoded only to step over them; `regs` does not describe the
        // state they ran in.
        if (at < from) continue;
        const auto value = [&](int reg) -> std::uint32_t {
            const int i = reg_index(reg);
            // PC reads as the instruction's address + 4, aligned down to a word: at 0x102 it is
            // 0x106, so 0x104.
            if (i == 15) return (at + 4) & ~3u;
            return i < 0 ? 0 : regs[static_cast<unsigned>(i)];
        };
        const unsigned id = insn->id;
        std::uint32_t lo = 0;
        std::uint32_t bytes = 0;
        bool writes = false;
        const Kind k = kind_of(id);
        if (k == Kind::Load || k == Kind::Store || k == Kind::Double) {
            for (unsigned i = 0; i < a.op_count; ++i) {
                const cs_arm_op& op = a.operands[i];
                if (op.type != ARM_OP_MEM) continue;
                std::uint32_t offset = static_cast<std::uint32_t>(op.mem.disp);
                if (op.mem.index != ARM_REG_INVALID) {
                    // Thumb addresses have either an index register or an immediate, so the
                    // shifted index replaces the displacement.
                    offset = value(op.mem.index) << op.mem.lshift;
                    if (op.mem.scale < 0) offset = 0u - offset;
                }
                // Only a positive displacement is negated, so one that already comes with its sign
                // is not turned round again.
                if (op.subtracted && op.mem.disp > 0) offset = 0u - offset;
                lo = value(op.mem.base) + offset;
            }
            const bool byte = id == ARM_INS_LDRB || id == ARM_INS_LDRSB || id == ARM_INS_STRB || id == ARM_INS_LDRBT ||
                              id == ARM_INS_LDRSBT || id == ARM_INS_STRBT || id == ARM_INS_LDREXB || id == ARM_INS_STREXB;
            const bool half = id == ARM_INS_LDRH || id == ARM_INS_LDRSH || id == ARM_INS_STRH || id == ARM_INS_LDRHT ||
                              id == ARM_INS_LDRSHT || id == ARM_INS_STRHT || id == ARM_INS_LDREXH || id == ARM_INS_STREXH;
            bytes = k == Kind::Double ? 8 : byte ? 1 : half ? 2 : 4;
            writes = k == Kind::Store || id == ARM_INS_STRD;
        } else if (k == Kind::Multiple) {
            const std::uint32_t n = registers_listed(*insn) * 4;
            const bool stack = id == ARM_INS_PUSH || id == ARM_INS_POP;
            const std::uint32_t base = stack ? regs[13] : value(a.operands[0].reg);
            const bool descending = id == ARM_INS_PUSH || id == ARM_INS_LDMDB || id == ARM_INS_STMDB;
            // PUSH of two registers with SP at 0x1000 stores at 0xFF8 to 0xFFF: lo is 0xFF8, bytes
            // is 8.
            lo = descending ? base - n : base;
            bytes = n;
            writes = id == ARM_INS_PUSH || id == ARM_INS_STM || id == ARM_INS_STMDB;
        }
        // The engine hands a model an unaligned single access at the address aligned down.
        const bool unaligned = k != Kind::Multiple && bytes <= 4 && (lo & (bytes - 1)) != 0;
        // One unsigned comparison checks both ends: with lo 0x1000 and 8 bytes, target 0x1004
        // gives 4 and matches, while 0xFFC wraps to a huge number and does not. The second test
        // accepts target 0x1000 for a word access at 0x1002.
        if (bytes != 0 && writes == write && (target - lo < bytes || (unaligned && target == (lo & ~(bytes - 1))))) {
            found = {true, at, at + insn->size, lo, bytes};
            break;
        }
    }
    cs_free(insn, 1);
    return found;
}

}  // namespace sim
