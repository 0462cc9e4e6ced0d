/*
 * Finds the data memory that one instruction will touch, in two steps. decode uses capstone to
 * turn the encoding into a Form that holds no register values, so it can be kept for as long as
 * the code stays the same. access then combines a Form with the current registers and xPSR; it
 * needs no capstone handle and is static. Bytes that cannot be decoded and instructions that touch
 * no data memory leave the kind None, from which access returns zero bytes.
 */
#include "sim/core/data_access.h"

#include <capstone/capstone.h>

#include <stdexcept>

#include "sim/core/fast_block.h"

namespace sim {

namespace {

// Anything else, ARM_REG_INVALID included, gives -1; access returns an empty result for such a
// base.
std::int8_t reg_index(int reg) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<std::int8_t>(reg - ARM_REG_R0);
    if (reg == ARM_REG_SP) return 13;
    if (reg == ARM_REG_LR) return 14;
    if (reg == ARM_REG_PC) return 15;
    return -1;
}

// Width and direction of a single load or store; 0 if `id` is none.
std::uint32_t single_width(unsigned id, bool& write) {
    // The loads are tried with `write` false, the stores with it true, and it is reset before 0 is
    // returned. TBB and TBH count as loads, since they read their table.
    write = false;
    switch (id) {
        case ARM_INS_LDRB: case ARM_INS_LDRSB: case ARM_INS_LDRBT: case ARM_INS_LDRSBT: case ARM_INS_LDREXB:
        case ARM_INS_TBB:
            return 1;
        case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_LDRHT: case ARM_INS_LDRSHT: case ARM_INS_LDREXH:
        case ARM_INS_TBH:
            return 2;
        case ARM_INS_LDR: case ARM_INS_LDRT: case ARM_INS_LDREX: return 4;
        case ARM_INS_LDRD: case ARM_INS_LDREXD: return 8;
        default: break;
    }
    write = true;
    switch (id) {
        case ARM_INS_STRB: case ARM_INS_STRBT: case ARM_INS_STREXB: return 1;
        case ARM_INS_STRH: case ARM_INS_STRHT: case ARM_INS_STREXH: return 2;
        case ARM_INS_STR: case ARM_INS_STRT: case ARM_INS_STREX: return 4;
        case ARM_INS_STRD: case ARM_INS_STREXD: return 8;
        default: break;
    }
    write = false;
    return 0;
}

}  // namespace

DataAccessDecoder::DataAccessDecoder() {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
        throw std::runtime_error("capstone: cannot open the Thumb decoder");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
}

DataAccessDecoder::~DataAccessDecoder() {
    csh h = handle_;
    cs_close(&h);
}

DataAccessDecoder::Form DataAccessDecoder::decode(const std::uint8_t* code, std::size_t size,
                                                  std::uint32_t address) const {
    Form f;
    f.pc = address;
    cs_insn* insn = cs_malloc(handle_);
    const std::uint8_t* p = code;
    // A Thumb instruction has at most 4 bytes, so no more are offered to capstone.
    std::size_t left = size < 4 ? size : 4;
    std::uint64_t at = address;
    // On failure the Form keeps kind None and length 0.
    if (!cs_disasm_iter(handle_, &p, &left, &at, insn)) {
        cs_free(insn, 1);
        return f;
    }
    f.length = static_cast<std::uint8_t>(insn->size);
    const cs_arm& a = insn->detail->arm;
    const unsigned id = insn->id;
    bool write = false;
    if (const std::uint32_t width = single_width(id, write); width != 0) {
        for (unsigned i = 0; i < a.op_count; ++i) {
            const cs_arm_op& op = a.operands[i];
            // The memory operand is found by its type because its position varies: it is first in
            // TBB, but third in STREX.
            if (op.type != ARM_OP_MEM) continue;
            f.kind = Form::Kind::Single;
            f.write = write;
            f.bytes = width;
            f.base = reg_index(op.mem.base);
            f.index = op.mem.index == ARM_REG_INVALID ? -1 : reg_index(op.mem.index);
            // The index's shift: capstone gives it for Thumb-2 as the operand's shift.
            f.shift = static_cast<std::uint8_t>(op.mem.lshift);
            if (f.shift == 0 && op.shift.type == ARM_SFT_LSL) f.shift = static_cast<std::uint8_t>(op.shift.value);
            // TBH indexes a table of halfwords, so its index is always doubled: index 3 reads at
            // base + 6.
            if (id == ARM_INS_TBH && f.shift == 0) f.shift = 1;
            f.subtract_index = op.subtracted || op.mem.scale < 0;
            f.offset = op.mem.disp;
            // Whether capstone gives #-8 as -8 or as 8 with `subtracted` set, the offset ends up
            // as -8.
            if (op.subtracted && f.index < 0 && f.offset > 0) f.offset = -f.offset;
            // Post-indexed: written back, with the offset as an operand after the address.
            f.post_indexed = a.writeback && i + 1 < a.op_count;
            break;
        }
    } else if (id == ARM_INS_PUSH || id == ARM_INS_POP || id == ARM_INS_LDM || id == ARM_INS_LDMDB ||
               id == ARM_INS_STM || id == ARM_INS_STMDB) {
        const bool stack = id == ARM_INS_PUSH || id == ARM_INS_POP;
        f.kind = Form::Kind::Multiple;
        f.write = id == ARM_INS_PUSH || id == ARM_INS_STM || id == ARM_INS_STMDB;
        f.descending = id == ARM_INS_PUSH || id == ARM_INS_LDMDB || id == ARM_INS_STMDB;
        f.base = stack ? 13 : reg_index(a.operands[0].reg);
        // LDM r0, {r1, r2, r3} has four operands, one of them the base, so 12 bytes.
        f.bytes = 4u * (a.op_count - (stack ? 0u : 1u));
    }
    cs_free(insn, 1);
    return f;
}

DataAccess DataAccessDecoder::access(const Form& f, const std::array<std::uint32_t, 16>& regs, std::uint32_t xpsr) {
    if (f.kind == Form::Kind::None || f.base < 0) return {};
    // Inside an IT block the instruction's condition is ITSTATE[7:4]; skipped, it accesses
    // nothing.
    const std::uint32_t it = ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu);
    // The low four bits of ITSTATE are zero outside an IT block. Within IT EQ it is 0x08: the low
    // bits are set and the upper four give condition 0, EQ.
    if ((it & 0xFu) != 0 && !condition_holds(it >> 4, xpsr)) return {};
    const std::uint32_t base = f.base == 15 ? (f.pc + 4) & ~3u : regs[static_cast<unsigned>(f.base)];
    if (f.kind == Form::Kind::Multiple) {
        return {f.descending ? base - f.bytes : base, f.bytes, f.write};
    }
    // The offset of a post-indexed form only changes the base register afterwards, not the address
    // accessed.
    if (f.post_indexed) return {base, f.bytes, f.write};
    std::uint32_t offset = static_cast<std::uint32_t>(f.offset);
    if (f.index >= 0) {
        offset = regs[static_cast<unsigned>(f.index)] << f.shift;
        if (f.subtract_index) offset = 0u - offset;
    }
    // Unsigned arithmetic wraps, so a negative offset works: 0x1000 + 0xFFFFFFF8 is 0xFF8.
    return {base + offset, f.bytes, f.write};
}

}  // namespace sim
