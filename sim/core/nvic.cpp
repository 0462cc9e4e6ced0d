/*
 * Turns line changes and register writes into 64-bit sets, one bit per interrupt, and picks from
 * them by priority. Rising lines, ISPR writes, lines still high at completion and lines still high
 * after an ICPR write all go through set_pending(), which raises the attention flag only when the
 * pending and enabled set changes. The CPU then asks preempting() for a number, passes it to
 * activate() on entry and to complete() on return. Those two calls must pair up, because the
 * active set decides what may pre-empt.
 */
#include "sim/core/nvic.h"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint32_t kISER = 0x100;
constexpr std::uint32_t kICER = 0x180;
constexpr std::uint32_t kISPR = 0x200;
constexpr std::uint32_t kICPR = 0x280;
constexpr std::uint32_t kIABR = 0x300;
constexpr std::uint32_t kIPR = 0x400;
// Exclusive end, 0x424: nine words hold 36 bytes, one more than there are interrupts, and the last
// byte is kept at 0.
constexpr std::uint32_t kIPREnd = kIPR + 36;

// Offset of a two-word bank (ISERn, ...) → word 0 or 1, or -1 if `offset` is not in `bank`.
int bank_word(std::uint32_t offset, std::uint32_t bank) {
    if (offset == bank) return 0;
    if (offset == bank + 4) return 1;
    return -1;
}
}  // namespace

Nvic::Nvic() : Peripheral("NVIC", kBase, kSize) {}

// The lines go low too, so a peripheral that asserts its line afterwards counts as a rise and
// pends again. The attention flag's pointer stays connected.
void Nvic::reset() { state_ = State{}; }

// Any byte offset inside a register gets that register's name: 0x102 is ISER0 and 0x405 is IPR1.
// Unknown offsets give an empty string.
std::string Nvic::register_name(std::uint32_t offset) const {
    static constexpr struct { std::uint32_t base; const char* name; } kBanks[] = {
        {kISER, "ISER"}, {kICER, "ICER"}, {kISPR, "ISPR"}, {kICPR, "ICPR"}, {kIABR, "IABR"}};
    for (const auto& b : kBanks) {
        const int w = bank_word(offset & ~3u, b.base);
        if (w >= 0) return std::string(b.name) + std::to_string(w);
    }
    if (offset >= kIPR && offset < kIPREnd) return "IPR" + std::to_string((offset - kIPR) / 4);
    return {};
}

// A disabled interrupt becomes pending without calling for attention; the ISER write that enables
// it does so later. Bits already pending and enabled do not call again.
void Nvic::set_pending(std::uint64_t bits) {
    const std::uint64_t before = state_.pending & state_.enabled;
    state_.pending |= bits & kAll;
    if ((state_.pending & state_.enabled) != before) notice();
}

// Only the change from low to high pends, so repeating a high level does nothing. A falling line
// leaves pending set, and the interrupt can still be taken. The range test also keeps the shift
// valid.
void Nvic::set_line(unsigned irq, bool asserted) {
    if (irq >= kLines) return;
    const std::uint64_t b = std::uint64_t{1} << irq;
    if (asserted) {
        const bool rising = (state_.lines & b) == 0;
        state_.lines |= b;
        // A level that rises while its interrupt is active pends it again at once.
        if (rising) set_pending(b);
    } else {
        state_.lines &= ~b;
    }
}

// Visits the set bits from the lowest up. With 3 at priority 0x40 and 7 and 9 at 0x20, 7 replaces
// 3 and 9 does not replace 7. Starting at 256, above any byte, lets the first candidate win
// whatever its priority.
int Nvic::next_pending() const {
    std::uint64_t ready = state_.pending & state_.enabled;
    int best = -1;
    unsigned best_priority = 256;
    while (ready != 0) {
        const unsigned irq = static_cast<unsigned>(__builtin_ctzll(ready));
        ready &= ready - 1;
        if (state_.priority[irq] < best_priority) {  // strict: equal priorities keep the lower number
            best = static_cast<int>(irq);
            best_priority = state_.priority[irq];
        }
    }
    return best;
}

// Considers external interrupts only. Under PRIMASK the result 0 shuts out even priority 0,
// because preempting() needs a strictly smaller value.
unsigned Nvic::execution_priority(bool primask) const {
    if (primask) return 0;
    unsigned p = 256;
    for (std::uint64_t a = state_.active; a != 0; a &= a - 1) {
        p = std::min<unsigned>(p, state_.priority[static_cast<unsigned>(__builtin_ctzll(a))]);
    }
    return p;
}

// With an interrupt of priority 0x40 active, a pending one at 0x40 waits and one at 0x38 gets in.
int Nvic::preempting(bool primask) const {
    const int irq = next_pending();
    return irq >= 0 && state_.priority[static_cast<unsigned>(irq)] < execution_priority(primask) ? irq : -1;
}

// The caller must pass a number below kLines, as the shift is not guarded here. The line is left
// alone so that complete() can still see it.
void Nvic::activate(unsigned irq) {
    const std::uint64_t b = std::uint64_t{1} << irq;
    state_.pending &= ~b;
    state_.active |= b;
}

void Nvic::complete(unsigned irq) {
    const std::uint64_t b = std::uint64_t{1} << irq;
    state_.active &= ~b;
    if (state_.lines & b) set_pending(b);
}

bool Nvic::read(std::uint32_t offset, unsigned size, std::uint32_t& value) { return peek(offset, size, value); }

bool Nvic::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if (offset >= kIPR && offset < kIPREnd) {
        if (size == 1) {
            value = state_.priority[offset - kIPR];
            return true;
        }
        // Halfwords and unaligned words are refused; alignment also keeps i + 3 within the array,
        // since the last word starts at 32.
        if (size != 4 || (offset & 3u) != 0) return false;
        const unsigned i = offset - kIPR;
        value = static_cast<std::uint32_t>(state_.priority[i]) | static_cast<std::uint32_t>(state_.priority[i + 1]) << 8 |
                static_cast<std::uint32_t>(state_.priority[i + 2]) << 16 | static_cast<std::uint32_t>(state_.priority[i + 3]) << 24;
        return true;
    }
    if (size != 4) return false;
    const std::uint64_t* set = nullptr;
    int w = -1;
    // The set and clear banks read back the same set. The chain stops at the first match, which
    // leaves the word number in w.
    if ((w = bank_word(offset, kISER)) >= 0 || (w = bank_word(offset, kICER)) >= 0) set = &state_.enabled;
    else if ((w = bank_word(offset, kISPR)) >= 0 || (w = bank_word(offset, kICPR)) >= 0) set = &state_.pending;
    else if ((w = bank_word(offset, kIABR)) >= 0) set = &state_.active;
    else return false;
    // Word 1 holds interrupts 32 to 34 in its bits 0 to 2.
    value = static_cast<std::uint32_t>(*set >> (32 * w));
    return true;
}

bool Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= kIPR && offset < kIPREnd) {
        const unsigned i = offset - kIPR;
        if (size == 1) {
            // The low three bits are dropped: writing 0x1F stores 0x18.
            state_.priority[i] = static_cast<std::uint8_t>(value) & kPriorityBits;
        } else if (size == 4 && (i & 3u) == 0) {
            for (unsigned k = 0; k < 4; ++k) state_.priority[i + k] = static_cast<std::uint8_t>(value >> (8 * k)) & kPriorityBits;
        } else {
            return false;
        }
        // Entries beyond interrupt 34 do not exist.
        for (unsigned k = kLines; k < state_.priority.size(); ++k) state_.priority[k] = 0;
        // Unconditional, because a new priority can let an interrupt pre-empt that was already
        // pending, and the pending set does not show that.
        notice();
        return true;
    }
    if (size != 4) return false;
    int w = -1;
    if ((w = bank_word(offset, kISER)) >= 0) {
        const std::uint64_t before = state_.pending & state_.enabled;
        // Zero bits leave their interrupts unchanged. Writing all ones to word 1 enables only 32
        // to 34, as kAll drops the rest.
        state_.enabled |= (static_cast<std::uint64_t>(value) << (32 * w)) & kAll;
        if ((state_.pending & state_.enabled) != before) notice();
    } else if ((w = bank_word(offset, kICER)) >= 0) {
        // Pending and active bits stay as they are, and no attention is needed because disabling
        // makes no new interrupt eligible.
        state_.enabled &= ~(static_cast<std::uint64_t>(value) << (32 * w));
    } else if ((w = bank_word(offset, kISPR)) >= 0) {
        set_pending(static_cast<std::uint64_t>(value) << (32 * w));
    } else if ((w = bank_word(offset, kICPR)) >= 0) {
        const std::uint64_t cleared = (static_cast<std::uint64_t>(value) << (32 * w)) & kAll;
        // Cleared before the lines are sampled, so set_pending() sees an enabled interrupt appear
        // anew and calls for attention. An active one stays clear until complete() looks at its
        // line.
        state_.pending &= ~cleared;
        // A level still high on an interrupt that is not active is sampled again at once.
        set_pending(cleared & state_.lines & ~state_.active);
    } else {
        return false;  // IABR is read-only; everything else is not modelled
    }
    return true;
}

}  // namespace sim
