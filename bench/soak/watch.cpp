#include "bench/soak/watch.h"

#include <algorithm>
#include <sstream>

namespace soak {

namespace {

enum Rule : unsigned { kFault, kFlags, kLen, kDnum, kPage, kStack, kLoop, kLoss, kRules };

std::string at_text(sim::Time t) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << sim::to_seconds(t) << " s";
    return s.str();
}

bool lost_bytes(const sim::Uart::Losses& now, const sim::Uart::Losses& before) {
    return now.tx_fifo_full != before.tx_fifo_full || now.rx_overrun != before.rx_overrun;
}

}  // namespace

Watch::Watch(sim::Board& board, sim::Time loop_bound)
    : board_(board), loop_bound_(loop_bound), broken_(kRules, false) {
    auto& m = board_.machine();
    rxaaok_ = m.address_of("RXAAOK");
    rxfrmok_ = m.address_of("RXFRMOK");
    len_ = m.address_of("LEN");
    dnum_ = m.address_of("DNUM");
    winflg_ = m.address_of("WINFLG");
    rec_size_ = m.size_of("rec");
    dat_size_ = m.size_of("dat");
    stack_low_ = m.address_of("Stack_Mem");
    stack_high_ = m.address_of("__initial_sp");
    pulses_ = board_.io().pulses();
    quiet_since_ = board_.now();
    losses0_ = board_.uart0().losses();
    losses1_ = board_.uart1().losses();
}

void Watch::note(unsigned rule, bool broken, const std::string& what) {
    if (broken && !broken_[rule]) findings_.push_back({board_.now(), what});
    broken_[rule] = broken;
}

bool Watch::check() {
    auto& m = board_.machine();
    const sim::Time now = board_.now();
    const std::size_t before = findings_.size();
    if (const auto& f = m.fault()) {
        note(kFault, true, "fault: " + f->message);
        return false;  // nothing else can be read meaningfully
    }
    const unsigned aa = m.read8(rxaaok_), frm = m.read8(rxfrmok_);
    note(kFlags, aa != 0 && frm != 0, "RXAAOK and RXFRMOK both 1");
    const unsigned len = m.read8(len_);
    note(kLen, len > rec_size_, "LEN " + std::to_string(len) + " beyond rec");
    const unsigned dnum = m.read8(dnum_);
    note(kDnum, dnum + 16 > dat_size_, "DNUM " + std::to_string(dnum) + " + 16 beyond dat");
    const unsigned page = m.read8(winflg_);
    note(kPage, page > 4, "WINFLG " + std::to_string(page));
    const std::uint32_t sp = m.reg(13);
    note(kStack, sp < stack_low_ || sp > stack_high_, "SP outside the stack block");

    bool held = false;
    for (unsigned k = 1; k <= 3; ++k) held = held || board_.io().pressed(k);
    if (board_.io().pulses() != pulses_ || held || (key_held_ && !held)) {
        pulses_ = board_.io().pulses();
        quiet_since_ = now;
    }
    key_held_ = held;
    const sim::Time stand = now - quiet_since_;
    longest_stand_ = std::max(longest_stand_, stand);
    note(kLoop, stand > loop_bound_, "the main loop stood still for more than " + at_text(loop_bound_));

    const auto& l0 = board_.uart0().losses();
    const auto& l1 = board_.uart1().losses();
    note(kLoss, lost_bytes(l0, losses0_) || lost_bytes(l1, losses1_),
         "a byte was lost (UART0 FIFO full " + std::to_string(l0.tx_fifo_full) + ", overrun " +
             std::to_string(l0.rx_overrun) + "; UART1 FIFO full " + std::to_string(l1.tx_fifo_full) +
             ", overrun " + std::to_string(l1.rx_overrun) + ")");
    losses0_ = l0;
    losses1_ = l1;
    return findings_.size() == before;
}

bool Watch::run(sim::Time duration, sim::Time step) {
    bool ok = true;
    const sim::Time end = board_.now() + duration;
    while (board_.now() < end) {
        board_.run_for(std::min(step, end - board_.now()));
        ok = check() && ok;
        if (board_.machine().fault()) return false;
    }
    return ok;
}

std::string Watch::describe() const {
    std::string out;
    for (const Finding& f : findings_) out += at_text(f.at) + ": " + f.what + "\n";
    return out;
}

}  // namespace soak
