/*
 * Compares a running board with rules and a baseline, and describes the first rule it finds
 * broken. The constructor looks up the firmware's symbols, divides RAM into owned extents and the
 * gaps between them, and calls start(), which stores the RAM contents, empties the traffic records
 * and notes the UART loss counters. The checks measure against that baseline and return nothing
 * while the rules hold. check_loop() is the one that moves simulated time; the others only look.
 * After a change to the gaps that is not the firmware's doing, start() must run again, or
 * check_memory() reports it.
 */
#include "sim/board/invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/board/board.h"

namespace sim {

namespace {

// A page: the values WINFLG may take.
constexpr unsigned kLastPage = 4;
// Characters of a line of the text pad, written at dat[DNUM].
constexpr unsigned kLineLength = 16;
// A byte that came in on one line must have gone out on the other within this many character
// times: up to a transmit FIFO's worth of bytes may be ahead of it.
constexpr unsigned kForwardCharacters = 20;

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}

}  // namespace

std::string Breach::text() const {
    char t[32];
    std::snprintf(t, sizeof t, "%.6f s", to_seconds(time));
    return std::string(t) + "  " + rule + ": " + detail;
}

Invariants::Invariants(Board& board)
    : board_(board), uart0_record_(board.uart0()), uart1_record_(board.uart1()) {
    const Machine& m = board_.machine();
    rxaaok_ = symbol("RXAAOK");
    rxfrmok_ = symbol("RXFRMOK");
    len_ = symbol("LEN");
    dnum_ = symbol("DNUM");
    winflg_ = symbol("WINFLG");
    rec_size_ = m.size_of("rec");
    dat_size_ = m.size_of("dat");
    stack_low_ = symbol("Stack_Mem");
    stack_high_ = symbol("__initial_sp");

    for (const Symbol& s : m.image().symbols.sized()) {
        if (s.type != Symbol::Type::Object || s.size == 0) continue;
        if (s.address < kRamBase || s.address - kRamBase >= kRamSize) continue;
        owned_.push_back({s.name, s.address, std::min(s.size, kRamBase + kRamSize - s.address)});
    }
    owned_.push_back({"Stack_Mem", stack_low_, stack_high_ - stack_low_});
    // By address; an extent inside the one before it (the stack block listed as an object too,
    // an alias) is dropped.
    std::sort(owned_.begin(), owned_.end(), [](const Extent& a, const Extent& b) {
        // At one address the larger extent comes first, so the loop below finds the smaller one
        // inside it and drops it.
        return a.address != b.address ? a.address < b.address : a.size > b.size;
    });
    std::vector<Extent> kept;
    for (Extent& e : owned_) {
        if (!kept.empty() && e.address + e.size <= kept.back().address + kept.back().size) continue;
        kept.push_back(std::move(e));
    }
    owned_ = std::move(kept);
    // Sweeps upward, holding the first address not yet covered. Objects at offsets 0x10..0x18 and
    // 0x20..0x30, ends excluded, leave the gaps 0x00..0x10, 0x18..0x20 and 0x30 to the end of RAM.
    std::uint32_t at = kRamBase;
    for (const Extent& e : owned_) {
        if (e.address > at) outside_.push_back({"", at, e.address - at});
        at = std::max(at, e.address + e.size);
    }
    if (at < kRamBase + kRamSize) outside_.push_back({"", at, kRamBase + kRamSize - at});
    start();
}

std::uint32_t Invariants::symbol(const char* name) const {
    const Machine& m = board_.machine();
    if (!m.has_symbol(name)) {
        throw std::runtime_error(std::string("invariants: the image has no symbol ") + name +
                                 " (an ELF image of the firmware is needed)");
    }
    return m.address_of(name);
}

// The address must lie in RAM, because its offset from kRamBase indexes the array directly.
std::uint8_t Invariants::byte(std::uint32_t address) const { return board_.machine().ram()[address - kRamBase]; }

Breach Invariants::breach(std::string rule, std::string detail) const {
    return Breach{std::move(rule), std::move(detail), board_.now()};
}

void Invariants::start() {
    const std::uint8_t* ram = board_.machine().ram();
    reference_.assign(ram, ram + kRamSize);
    uart0_record_.clear();
    uart1_record_.clear();
    const Uart::Losses& l0 = board_.uart0().losses();
    const Uart::Losses& l1 = board_.uart1().losses();
    // Either kind loses a byte on arrival, so the two are added; later checks look for any
    // difference from these totals.
    uart0_overruns_ = l0.rx_overrun + l0.rx_unrouted;
    uart1_overruns_ = l1.rx_overrun + l1.rx_unrouted;
    uart0_full_ = l0.tx_fifo_full;
    uart1_full_ = l1.tx_fifo_full;
}

std::optional<Breach> Invariants::check_state() const {
    Machine& m = board_.machine();
    if (const auto& f = m.fault()) return breach("fault", f->message + " at " + hex32(f->pc) + " " + f->symbol);
    const std::uint32_t sp = m.reg(13);
    // The upper end is allowed: a descending stack starts there while empty.
    if (sp < stack_low_ || sp > stack_high_) {
        return breach("stack", "the stack pointer " + hex32(sp) + " left the stack block " + hex32(stack_low_) + ".." +
                                   hex32(stack_high_));
    }
    const unsigned aa = byte(rxaaok_), frm = byte(rxfrmok_);
    if (aa == 1 && frm == 1) return breach("receiver", "RXAAOK and RXFRMOK are both 1");
    if (const unsigned len = byte(len_); len > rec_size_) {
        return breach("LEN", "LEN is " + std::to_string(len) + ", rec holds " + std::to_string(rec_size_) + " bytes");
    }
    // The sum is an unsigned int and does not wrap at 256. If dat held 64 bytes, 48 would be the
    // largest DNUM to pass, since 48 + 16 = 64.
    if (const unsigned dnum = byte(dnum_); dnum + kLineLength > dat_size_) {
        return breach("DNUM", "DNUM is " + std::to_string(dnum) + ", a line of 16 from there leaves dat (" +
                                  std::to_string(dat_size_) + " bytes)");
    }
    if (const unsigned page = byte(winflg_); page > kLastPage) {
        return breach("WINFLG", "WINFLG is " + std::to_string(page));
    }
    return std::nullopt;
}

std::optional<Breach> Invariants::check_memory() const {
    const std::uint8_t* ram = board_.machine().ram();
    for (const Extent& e : outside_) {
        const std::uint32_t off = e.address - kRamBase;
        if (std::memcmp(ram + off, reference_.data() + off, e.size) == 0) continue;
        // The search needs no bound, because memcmp() has just found a difference in this extent.
        std::uint32_t k = 0;
        while (ram[off + k] == reference_[off + k]) ++k;
        const std::uint32_t a = e.address + k;
        const std::string near = board_.machine().symbol_at(a);
        return breach("ram", "a write outside the firmware's objects and the stack at " + hex32(a) + " (" +
                                 std::to_string(reference_[off + k]) + " -> " + std::to_string(ram[off + k]) +
                                 (near.empty() ? std::string{} : ", after " + near) + ")");
    }
    return std::nullopt;
}

// One way of the bridge: every byte that came in on the one line and was due out on the other
// went out, in order, after it came in.
std::optional<Breach> Invariants::check_direction(bool from_pc) const {
    const Uart& in = from_pc ? board_.uart0() : board_.uart1();
    const Uart& out = from_pc ? board_.uart1() : board_.uart0();
    const char* way = from_pc ? "PC -> display" : "display -> PC";
    const Time in_char = in.character_time(), out_char = out.character_time();
    if (in_char == 0 || out_char == 0 || in_char < out_char) return std::nullopt;  // not comparable, or too fast

    const Uart::Losses& li = in.losses();
    const Uart::Losses& lo = out.losses();
    if (li.rx_overrun + li.rx_unrouted != (from_pc ? uart0_overruns_ : uart1_overruns_)) {
        return breach("bridge", std::string(way) + ": a byte was lost on arrival (receive overrun or unrouted)");
    }
    if (lo.tx_fifo_full != (from_pc ? uart1_full_ : uart0_full_)) {
        return breach("bridge", std::string(way) + ": a byte was written to a full transmit FIFO");
    }

    const auto& ti = (from_pc ? uart0_record_ : uart1_record_).traffic();
    const auto& to = (from_pc ? uart1_record_ : uart0_record_).traffic();
    const Time now = board_.now();
    // With a character time of 1 ms, a byte that ended at 5 ms may be missing until 25 ms is
    // reached.
    const Time due = kForwardCharacters * out_char;
    // This index never moves back, which enforces the order and keeps the walk linear. Outgoing
    // bytes that match nothing, such as those the board sends on its own, are passed over: for A,
    // B coming in, X, A, B going out satisfies the rule.
    std::size_t o = 0;
    for (std::size_t i = 0; i < ti.size(); ++i) {
        if (ti[i].from_board) continue;
        const Uart::LineByte& b = ti[i];
        while (o < to.size() && (!to[o].from_board || to[o].byte != b.byte || to[o].start < b.end)) ++o;
        // A match is used up, so two equal bytes coming in need two going out.
        if (o < to.size()) {
            ++o;
            continue;
        }
        if (b.end + due > now) return std::nullopt;  // still on its way, and so are the later ones
        char what[96];
        std::snprintf(what, sizeof what, "%s: the byte 0x%02X that arrived at %.6f s never went out", way, b.byte,
                      to_seconds(b.end));
        return breach("bridge", what);
    }
    return std::nullopt;
}

std::optional<Breach> Invariants::check_bridge() const {
    if (!bridge_on_) return std::nullopt;
    if (auto b = check_direction(true)) return b;
    return check_direction(false);
}

std::optional<Breach> Invariants::check_all() const {
    // The cheapest check goes first, and a breach there spares the RAM comparison and the traffic
    // walk.
    if (auto b = check_state()) return b;
    if (auto b = check_memory()) return b;
    return check_bridge();
}

std::optional<Breach> Invariants::check_loop(Time limit) {
    const std::uint64_t before = board_.io().pulses();
    const Time step = microseconds(100);
    const Time end = board_.now() + limit;
    // Once a key has been seen closed, the whole wait is excused, even if it is released later.
    bool held = false;
    for (;;) {
        for (unsigned key = 1; key <= 3; ++key) held = held || board_.io().pressed(key);
        // Tested before the fault, so a pulse ends the wait without a breach even if the machine
        // faulted in the same step.
        if (board_.io().pulses() != before) return std::nullopt;
        if (board_.machine().fault()) return check_state();
        // Follows the tests above so that the last step is judged too. A limit of 0 runs nothing
        // and gives a breach unless a key is held.
        if (board_.now() >= end) break;
        // The last step is cut to what remains: 250 us runs as 100, 100 and 50.
        board_.run_for(std::min(step, end - board_.now()));
    }
    if (held) return std::nullopt;
    char what[96];
    std::snprintf(what, sizeof what, "the pulse line did not pulse for %.3f ms with no key held",
                  to_microseconds(limit) / 1000.0);
    return breach("loop", what);
}

}  // namespace sim
