/*
 * Holds the configuration, system-handler priority and fault-status registers as one word-oriented
 * block, with byte or halfword access where the code allows it. Register reads have no side
 * effects, so read() simply forwards to peek(). Writes are masked or treated as write-one-to-clear
 * before they reach the shared state_. The methods after write() work on that same state by
 * exception number or fault bits instead of by offset, so their changes show up in the next
 * register read. check() tests a whole State against the same bit masks.
 */
#include "sim/core/scb.h"

namespace sim {

namespace {

// Offsets from Scb::kBase.
constexpr std::uint32_t kCcr = 0x114;
constexpr std::uint32_t kShpr = 0x118;  // SHPR1..SHPR3: 12 bytes
constexpr std::uint32_t kShprEnd = kShpr + 12;
constexpr std::uint32_t kShcsr = 0x124;
constexpr std::uint32_t kCfsr = 0x128;
constexpr std::uint32_t kHfsr = 0x12C;
constexpr std::uint32_t kMmfar = 0x134;
constexpr std::uint32_t kBfar = 0x138;

constexpr std::uint32_t kCcrBits = 0x31B;           // NONBASETHRDENA, USERSETMPEND, the traps, BFHFNMIGN, STKALIGN
constexpr std::uint32_t kShcsrProgram = 0x7F000;    // the pended bits and the enables
constexpr std::uint32_t kCfsrBits = 0x030F9F9B;
constexpr std::uint32_t kHfsrBits = 0xC0000002;
// Only the top five bits of a priority byte are kept: 0xFF written reads back as 0xF8.
constexpr std::uint8_t kPriorityBits = 0xF8;
// The exceptions 4..15 that have a priority field.
constexpr std::uint16_t kWithPriority = 1u << 4 | 1u << 5 | 1u << 6 | 1u << 11 | 1u << 12 | 1u << 14 | 1u << 15;

// The range test comes first so that the shift never exceeds the mask's meaningful bits.
bool has_priority(unsigned exception) { return exception < 16 && ((kWithPriority >> exception) & 1u) != 0; }

// SHCSR's active bit of a system exception; 0 for one without.
std::uint32_t active_bit(unsigned exception) {
    switch (exception) {
        case 4: return 1u << 0;
        case 5: return 1u << 1;
        case 6: return 1u << 3;
        case 11: return 1u << 7;
        case 12: return 1u << 8;
        case 14: return 1u << 10;
        case 15: return 1u << 11;
        default: return 0;
    }
}

}  // namespace

Scb::Scb() : Peripheral("SCB", kBase, kSize) {}

std::string Scb::register_name(std::uint32_t offset) const {
    switch (offset) {
        case kCcr: return "CCR";
        case kShpr: return "SHPR1";
        case kShpr + 4: return "SHPR2";
        case kShpr + 8: return "SHPR3";
        case kShcsr: return "SHCSR";
        case kCfsr: return "CFSR";
        case kCfsr + 1: return "BFSR";
        case kCfsr + 2: return "UFSR";
        case kHfsr: return "HFSR";
        case kMmfar: return "MMFAR";
        case kBfar: return "BFAR";
        default: return {};
    }
}

bool Scb::read(std::uint32_t offset, unsigned size, std::uint32_t& value) { return peek(offset, size, value); }

bool Scb::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    // Byte i belongs to exception 4 + i. Bytes and aligned words are accepted; a halfword is
    // refused.
    if (offset >= kShpr && offset < kShprEnd) {
        const unsigned i = offset - kShpr;
        if (size == 1) {
            value = state_.priority[i];
            return true;
        }
        if (size != 4 || (i & 3u) != 0) return false;
        value = 0;
        // The lowest exception lands in the lowest byte: priorities 0x20 and 0x40 in the first two
        // bytes give 0x4020.
        for (unsigned k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(state_.priority[i + k]) << (8 * k);
        return true;
    }
    if (offset >= kCfsr && offset < kCfsr + 4) {
        // MMFSR and BFSR by byte, UFSR by halfword, or the whole word.
        const unsigned shift = 8 * (offset - kCfsr);
        if (!(size == 4 && offset == kCfsr) && !(size == 2 && (offset & 1u) == 0) && size != 1) return false;
        value = state_.cfsr >> shift;
        // A full word skips the mask, because shifting a 32-bit one by 32 is undefined.
        if (size < 4) value &= (1u << (8 * size)) - 1;
        return true;
    }
    if (size != 4) return false;
    switch (offset) {
        case kCcr: value = state_.ccr; return true;
        case kShcsr: value = state_.shcsr; return true;
        case kHfsr: value = state_.hfsr; return true;
        case kMmfar: value = state_.mmfar; return true;
        case kBfar: value = state_.bfar; return true;
        default: return false;
    }
}

bool Scb::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= kShpr && offset < kShprEnd) {
        const unsigned i = offset - kShpr;
        if (size == 1) {
            // A write to a byte without a priority field, such as i = 3 (exception 7), succeeds
            // but stores nothing, so that byte stays zero.
            if (has_priority(4 + i)) state_.priority[i] = static_cast<std::uint8_t>(value) & kPriorityBits;
            return true;
        }
        if (size != 4 || (i & 3u) != 0) return false;
        for (unsigned k = 0; k < 4; ++k) {
            if (has_priority(4 + i + k)) state_.priority[i + k] = static_cast<std::uint8_t>(value >> (8 * k)) & kPriorityBits;
        }
        return true;
    }
    if (offset >= kCfsr && offset < kCfsr + 4) {
        if (!(size == 4 && offset == kCfsr) && !(size == 2 && (offset & 1u) == 0) && size != 1) return false;
        const std::uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        // Writing a one clears the bit and a zero leaves it. The byte 0x82 at kCfsr + 1 becomes
        // 0x8200 and clears bits 15 and 9.
        state_.cfsr &= ~((value & mask) << (8 * (offset - kCfsr)));
        return true;
    }
    if (size != 4) return false;
    switch (offset) {
        case kCcr:
            state_.ccr = value & kCcrBits;
            // The flag is optional, hence the null test; CCR is the only register here whose write
            // raises it.
            if (attention_) *attention_ = true;
            return true;
        // Bits outside kShcsrProgram keep their value, so a register write cannot alter the active
        // bits that active() maintains.
        case kShcsr: state_.shcsr = (state_.shcsr & ~kShcsrProgram) | (value & kShcsrProgram); return true;
        case kHfsr: state_.hfsr &= ~value; return true;
        case kMmfar: state_.mmfar = value; return true;
        case kBfar: state_.bfar = value; return true;
        default: return false;
    }
}

bool Scb::enabled(unsigned exception) const {
    if (exception < kMemManage || exception > kUsageFault) return false;
    // The enable bits follow exception order from bit 16, so kMemManage tests bit 16 and the next
    // exception bit 17.
    return ((state_.shcsr >> (16 + exception - kMemManage)) & 1u) != 0;
}

unsigned Scb::priority(unsigned exception) const {
    // Exceptions without a field report 0; the test also keeps the index inside the array.
    return has_priority(exception) ? state_.priority[exception - 4] : 0;
}

// For an exception without an active bit the mask is 0, and SHCSR stays unchanged either way.
void Scb::active(unsigned exception, bool on) {
    const std::uint32_t bit = active_bit(exception);
    if (on) state_.shcsr |= bit;
    else state_.shcsr &= ~bit;
}

// Fault bits accumulate until a CFSR write clears them. Without an address, the address registers
// and their valid bits are left alone. The bus-fault group is tested first, so if both groups are
// present the address goes to BFAR only.
void Scb::record(std::uint32_t cfsr_bits, bool with_address, std::uint32_t address) {
    state_.cfsr |= cfsr_bits & kCfsrBits;
    if (!with_address) return;
    if (cfsr_bits & (kPreciserr | kIbuserr | kImpreciserr | kStkerr | kUnstkerr)) {
        state_.bfar = address;
        state_.cfsr |= kBfarvalid;
    } else if (cfsr_bits & (kDaccviol | kIaccviol | kMstkerr | kMunstkerr)) {
        state_.mmfar = address;
        state_.cfsr |= kMmarvalid;
    }
}

// MMFAR and BFAR are not tested, since write() accepts any 32-bit value for them.
void Scb::check(const State& s) {
    require((s.ccr & ~kCcrBits) == 0, "the system control block's CCR holds bits it does not have");
    require((s.shcsr & ~(kShcsrProgram | Scb::kShcsrActive)) == 0 && (s.cfsr & ~kCfsrBits) == 0 &&
                (s.hfsr & ~kHfsrBits) == 0,
            "the system control block's fault status holds bits it does not have");
    for (unsigned k = 0; k < s.priority.size(); ++k) {
        require((s.priority[k] & ~kPriorityBits) == 0 && (has_priority(4 + k) || s.priority[k] == 0),
                "the system control block holds a priority that cannot be set");
    }
}

}  // namespace sim
