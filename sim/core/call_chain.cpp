#include "sim/core/call_chain.h"

#include <elfutils/libdw.h>
#include <dwarf.h>

#include <cstdlib>
#include <optional>

namespace sim {

namespace {

constexpr std::uint32_t kExcReturnLow = 0xFFFFFFF0;
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

struct Regs {
    std::array<std::uint32_t, 16> value{};
    std::array<bool, 16> known{};
};

// Evaluates the small DWARF expressions that call frame rules use. Returns the value left on
// the stack, and whether it is a value (DW_OP_stack_value) rather than an address.
std::optional<std::pair<std::uint32_t, bool>> evaluate(const Dwarf_Op* ops, std::size_t n, const Regs& regs,
                                                       std::optional<std::uint32_t> cfa, const ReadWord& read) {
    std::vector<std::uint32_t> stack;
    bool is_value = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Dwarf_Op& op = ops[i];
        const auto a = op.atom;
        if (a >= DW_OP_breg0 && a <= DW_OP_breg15) {
            const unsigned r = a - DW_OP_breg0;
            if (!regs.known[r]) return std::nullopt;
            stack.push_back(regs.value[r] + static_cast<std::uint32_t>(static_cast<std::int64_t>(op.number)));
        } else if (a == DW_OP_bregx) {
            if (op.number > 15 || !regs.known[op.number]) return std::nullopt;
            stack.push_back(regs.value[op.number] + static_cast<std::uint32_t>(static_cast<std::int64_t>(op.number2)));
        } else if (a >= DW_OP_lit0 && a <= DW_OP_lit31) {
            stack.push_back(a - DW_OP_lit0);
        } else if (a == DW_OP_call_frame_cfa) {
            if (!cfa) return std::nullopt;
            stack.push_back(*cfa);
        } else if (a == DW_OP_consts || a == DW_OP_constu || a == DW_OP_const1u || a == DW_OP_const1s ||
                   a == DW_OP_const2u || a == DW_OP_const2s || a == DW_OP_const4u || a == DW_OP_const4s) {
            stack.push_back(static_cast<std::uint32_t>(op.number));
        } else if (a == DW_OP_plus_uconst) {
            if (stack.empty()) return std::nullopt;
            stack.back() += static_cast<std::uint32_t>(op.number);
        } else if (a == DW_OP_plus || a == DW_OP_minus) {
            if (stack.size() < 2) return std::nullopt;
            const std::uint32_t y = stack.back();
            stack.pop_back();
            stack.back() = a == DW_OP_plus ? stack.back() + y : stack.back() - y;
        } else if (a == DW_OP_deref) {
            if (stack.empty() || !read(stack.back(), stack.back())) return std::nullopt;
        } else if (a == DW_OP_stack_value) {
            is_value = true;
        } else if (a == DW_OP_nop) {
        } else {
            return std::nullopt;  // not a rule this walk needs
        }
    }
    if (stack.empty()) return std::nullopt;
    return std::make_pair(stack.back(), is_value);
}

}  // namespace

std::vector<CallFrame> call_chain(const SourceLines& source, const std::array<std::uint32_t, 17>& registers,
                                  const ReadWord& read, unsigned max_frames) {
    std::vector<CallFrame> chain;
    Regs regs;
    for (unsigned r = 0; r < 16; ++r) {
        regs.value[r] = registers[r];
        regs.known[r] = true;
    }
    regs.value[kPc] &= ~1u;
    chain.push_back({regs.value[kPc], false});

    auto* dwarf = static_cast<Dwarf*>(source.dwarf());
    Dwarf_CFI* cfi = dwarf != nullptr ? dwarf_getcfi(dwarf) : nullptr;
    if (cfi == nullptr) return chain;

    while (chain.size() < max_frames) {
        const CallFrame& here = chain.back();
        const std::uint32_t lookup = frame_lookup_address(here, chain.size() == 1);
        Dwarf_Frame* frame = nullptr;
        if (dwarf_cfi_addrframe(cfi, lookup, &frame) != 0 || frame == nullptr) break;

        Dwarf_Op* ops = nullptr;
        std::size_t nops = 0;
        std::optional<std::uint32_t> cfa;
        if (dwarf_frame_cfa(frame, &ops, &nops) == 0 && nops != 0) {
            if (const auto v = evaluate(ops, nops, regs, std::nullopt, read)) cfa = v->first;
        }
        if (!cfa) {
            std::free(frame);
            break;
        }
        // The caller's registers by the frame's rules; the caller's SP is the CFA.
        Regs caller = regs;
        bool readable = true;
        for (unsigned r = 0; r < 16 && readable; ++r) {
            if (r == kSp) continue;
            Dwarf_Op mem[3];
            Dwarf_Op* rule = nullptr;
            std::size_t n = 0;
            if (dwarf_frame_register(frame, static_cast<int>(r), mem, &rule, &n) != 0) {
                caller.known[r] = false;
                continue;
            }
            // No expression: the same value, or no rule at all (reported as undefined). The
            // compiler gives rules only for what a frame saves, so a register without one
            // still holds the caller's value, the return address in LR included (as debuggers
            // read it too).
            if (n == 0) continue;
            const auto v = evaluate(rule, n, regs, cfa, read);
            if (!v) {
                caller.known[r] = false;
                continue;
            }
            if (v->second) {
                caller.value[r] = v->first;
            } else if (!read(v->first, caller.value[r])) {
                readable = false;
            }
        }
        std::free(frame);
        if (!readable || !caller.known[kLr]) break;
        caller.value[kSp] = *cfa;
        caller.known[kSp] = true;

        const std::uint32_t ret = caller.value[kLr];
        bool interrupted = false;
        std::uint32_t next_pc = 0;
        if (ret >= kExcReturnLow) {
            // The handler's frame on entry sits at the CFA: r0-r3, r12, lr, pc, xPSR.
            std::array<std::uint32_t, 8> stacked{};
            for (unsigned k = 0; k < 8 && readable; ++k) readable = read(*cfa + 4 * k, stacked[k]);
            if (!readable) break;
            for (unsigned k = 0; k < 4; ++k) caller.value[k] = stacked[k];
            caller.value[12] = stacked[4];
            caller.value[kLr] = stacked[5];
            for (unsigned r : {0u, 1u, 2u, 3u, 12u, kLr}) caller.known[r] = true;
            caller.value[kSp] = *cfa + 32 + ((stacked[7] & kXpsrAlign) ? 4 : 0);
            next_pc = stacked[6] & ~1u;
            interrupted = true;
        } else {
            if ((ret & 1u) == 0) break;  // not Thumb code: not a return address
            next_pc = ret & ~1u;
        }
        // The stack only grows towards the caller; the same frame again would never end.
        if (caller.value[kSp] < regs.value[kSp] || (caller.value[kSp] == regs.value[kSp] && next_pc == here.pc)) break;
        std::uint32_t probe = 0;
        if (!read(next_pc & ~3u, probe)) break;  // not code the target has
        caller.value[kPc] = next_pc;
        regs = caller;
        chain.push_back({next_pc, interrupted});
    }
    return chain;
}

}  // namespace sim
