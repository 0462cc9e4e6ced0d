#include "sim/chip/uart.h"

#include <algorithm>
#include <stdexcept>

#include "sim/core/state_io.h"

namespace sim {

namespace {

constexpr unsigned kNoInterrupt = 0xFF;

// IIR identifications (bits 3:1).
constexpr unsigned kIdLineStatus = 0x3;
constexpr unsigned kIdReceiveData = 0x2;
constexpr unsigned kIdTimeout = 0x6;
constexpr unsigned kIdThre = 0x1;

// IER bits.
constexpr std::uint16_t kIerRbr = 0x01;
constexpr std::uint16_t kIerThre = 0x02;
constexpr std::uint16_t kIerRls = 0x04;

// LSR bits.
constexpr std::uint32_t kLsrRdr = 0x01;
constexpr std::uint32_t kLsrOe = 0x02;
constexpr std::uint32_t kLsrErrors = kLineParityError | kLineFramingError | kLineBreak;  // PE FE BI
constexpr std::uint32_t kLsrThre = 0x20;
constexpr std::uint32_t kLsrTemt = 0x40;
constexpr std::uint32_t kLsrRxfe = 0x80;

constexpr std::uint8_t kTerTxen = 0x80;

}  // namespace

Uart::Uart(unsigned index, Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks,
           const PinRouting& pins)
    : Peripheral(index == 0 ? "UART0" : "UART1", index == 0 ? kBase0 : kBase1, kSize),
      index_(index),
      irq_(index == 0 ? kIrq0 : kIrq1),
      clock_(index == 0 ? PeripheralClock::Uart0 : PeripheralClock::Uart1),
      scheduler_(scheduler),
      interrupts_(interrupts),
      clocks_(clocks),
      pins_(pins) {
    if (index > 1) throw std::invalid_argument("Uart: index must be 0 or 1");
    rx_queue_.reserve(256);
    reset();
}

void Uart::reset() {
    dll_ = 0x01;
    dlm_ = 0x00;
    lcr_ = 0x00;
    fcr_ = 0x00;
    scr_ = 0x00;
    fdr_ = 0x10;
    ter_ = kTerTxen;
    mcr_ = 0x00;
    icr_ = 0x00;
    rs485ctrl_ = rs485adrmatch_ = rs485dly_ = 0;
    ier_ = 0;
    acr_ = 0;
    latch_written_ = false;

    tx_fifo_.clear();
    tx_ = Character{};
    tx_peak_ = 0;
    thre_irq_ = false;
    thre_at_ = kNever;

    rx_fifo_.clear();
    rx_ = Character{};
    rx_queue_.clear();
    rx_queue_pos_ = 0;
    rx_lines_.clear();
    lsr_errors_ = 0;
    rx_error_seen_ = false;
    rbr_ = 0;
    overrun_ = false;
    timeout_ = false;
    timeout_at_ = kNever;

    last_end_.reset();
    losses_ = Losses{};
    if (line_) interrupts_.set_line(irq_, false);
    line_ = false;
    if (scheduled_ != kNever) scheduler_.cancel(*this);
    scheduled_ = kNever;
    for (LineListener* l : listeners_) l->on_reset();
}

void Uart::add_listener(LineListener& listener) {
    if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void Uart::remove_listener(LineListener& listener) { std::erase(listeners_, &listener); }

void Uart::tell(const LineByte& character) {
    last_end_ = character.end;
    for (LineListener* l : listeners_) l->on_character(character);
}

void Uart::tell_rate(Time at) {
    if (listeners_.empty()) return;
    const double rate = baud();
    for (LineListener* l : listeners_) l->on_rate(at, rate);
}

// ---- rate and character length ----

unsigned Uart::character_half_bits() const {
    const unsigned data = 5 + (lcr_ & 3u);
    const unsigned parity = (lcr_ >> 3) & 1u;
    unsigned stop_half = 2;
    if (lcr_ & 0x04u) stop_half = data == 5 ? 3 : 4;
    return 2 * (1 + data + parity) + stop_half;
}

Time Uart::half_bits_time(unsigned half_bits) const {
    if (!latch_written_ || dlab()) return 0;
    const std::uint64_t pclk = clocks_.pclk_hz(clock_);
    if (pclk == 0) return 0;
    std::uint64_t divisor = 256u * dlm_ + dll_;
    if (divisor == 0) divisor = 1;
    std::uint64_t mul = fdr_ >> 4;
    if (mul == 0) mul = 1;
    const std::uint64_t divadd = fdr_ & 0x0Fu;
    // One bit is 16 PCLK periods per divisor step, stretched by (mul + divadd) / mul; half a
    // bit is 8 of them.
    const Wide num = Wide{half_bits} * 8u * divisor * (mul + divadd) * kPicosecondsPerSecond;
    return static_cast<Time>(num / (Wide{mul} * pclk));
}

Time Uart::character_time() const { return half_bits_time(character_half_bits()); }

Time Uart::stop_bits_time() const {
    const unsigned data = 5 + (lcr_ & 3u);
    unsigned stop_half = 2;
    if (lcr_ & 0x04u) stop_half = data == 5 ? 3 : 4;
    return half_bits_time(stop_half);
}

double Uart::baud() const {
    if (!latch_written_ || dlab()) return 0.0;
    const std::uint64_t pclk = clocks_.pclk_hz(clock_);
    if (pclk == 0) return 0.0;
    std::uint64_t divisor = 256u * dlm_ + dll_;
    if (divisor == 0) divisor = 1;
    unsigned mul = fdr_ >> 4;
    if (mul == 0) mul = 1;
    const unsigned divadd = fdr_ & 0x0Fu;
    return static_cast<double>(pclk) * mul / (16.0 * static_cast<double>(divisor) * (mul + divadd));
}

unsigned Uart::trigger_level() const {
    if (!fifos_on()) return 1;
    static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
    return kLevels[(fcr_ >> 6) & 3u];
}

// ---- routing ----

bool Uart::tx_routed() const {
    if (index_ == 0) return pins_.function(0, 2) == 1;
    return pins_.function(2, 0) == 2 || pins_.function(0, 15) == 1;
}

bool Uart::rx_routed() const {
    if (index_ == 0) return pins_.function(0, 3) == 1;
    return pins_.function(2, 1) == 2 || pins_.function(0, 16) == 1;
}

// ---- events in virtual time ----

Time Uart::next_event() const {
    Time t = thre_at_;
    if (tx_.busy) t = std::min(t, tx_.end);
    if (rx_.busy) t = std::min(t, rx_.end);
    return std::min(t, timeout_at_);
}

void Uart::catch_up(Time now) {
    in_catch_up_ = true;
    for (Time t = next_event(); t <= now; t = next_event()) {
        event_time_ = t;
        if (tx_.busy && tx_.end == t) {
            finish_tx(t);
        } else if (rx_.busy && rx_.end == t) {
            finish_rx(t);
        } else if (thre_at_ == t) {
            thre_at_ = kNever;
            thre_irq_ = true;
        } else {
            timeout_at_ = kNever;
            timeout_ = true;
        }
    }
    in_catch_up_ = false;
}

void Uart::start_tx(Time t) {
    if (tx_.busy || tx_fifo_.count == 0 || (ter_ & kTerTxen) == 0) return;
    const Time length = character_time();
    if (length == 0) return;
    const std::uint8_t byte = tx_fifo_.pop() & data_mask();
    tx_ = Character{true, byte, t, t + length, 0, false, static_cast<std::uint8_t>(lcr_ & 0x3Fu)};
    if (tx_fifo_.count == 0) tx_fifo_emptied(t);
}

void Uart::finish_tx(Time t) {
    tx_.busy = false;
    const std::uint8_t byte = tx_.byte;
    if (tx_routed()) {
        tell({tx_.start, t, byte, true, 0, tx_.format});
        // The peer may answer at once through send_from_peer(); catch_up() is running, so
        // that only queues the bytes and starts the receive line at `t`.
        if (peer_ != nullptr) peer_->on_byte(t, byte);
    } else {
        ++losses_.tx_unrouted;
    }
    start_tx(t);
}

void Uart::tx_fifo_emptied(Time t) {
    if (tx_peak_ >= 2) {
        thre_irq_ = true;
        thre_at_ = kNever;
    } else {
        const Time delay = character_time() - stop_bits_time();
        if (delay == 0) {
            thre_irq_ = true;
            thre_at_ = kNever;
        } else {
            thre_at_ = t + delay;
        }
    }
    tx_peak_ = 0;
}

void Uart::start_rx(Time t) {
    if (rx_.busy || waiting_from_peer() == 0) return;
    const Time length = character_time();
    if (length == 0) return;
    if (rx_queue_[rx_queue_pos_].line != kNoLine && !expand_line(t)) return;
    const Incoming next = rx_queue_[rx_queue_pos_++];
    if (rx_queue_pos_ == rx_queue_.size()) {
        rx_queue_.clear();
        rx_queue_pos_ = 0;
        rx_lines_.clear();
    }
    const auto format = static_cast<std::uint8_t>(lcr_ & 0x3Fu);
    if (next.timed) {
        rx_ = Character{true, next.byte, next.start, next.end, next.errors, next.silent, format};
    } else {
        rx_ = Character{true, next.byte, t, t + length, 0, false, format};
    }
}

bool Uart::expand_line(Time t) {
    const Time bit = half_bits_time(2);
    if (bit == 0) return false;
    const DrivenLine& line = rx_lines_[rx_queue_[rx_queue_pos_].line];
    ReceiverFormat format;
    format.bit = bit;
    format.data_bits = 5 + (lcr_ & 3u);
    format.parity = (lcr_ & 0x08u) != 0;
    format.even = (lcr_ & 0x10u) != 0;
    format.stick = (lcr_ & 0x20u) != 0;
    std::vector<Incoming> decoded;
    Time busy_until = t + line_duration(line);
    for (const DecodedCharacter& c : decode_line(line, format)) {
        decoded.push_back({c.byte, c.errors, true, false, t + c.start, t + c.end, kNoLine});
        busy_until = std::max(busy_until, t + c.end);
    }
    // The line stays busy to the driven line's end; nothing arrives then.
    const Time last_end = decoded.empty() ? t : decoded.back().end;
    if (busy_until > last_end) decoded.push_back({0, 0, true, true, last_end, busy_until, kNoLine});
    const auto at = rx_queue_.begin() + static_cast<std::ptrdiff_t>(rx_queue_pos_);
    rx_queue_.erase(at);
    rx_queue_.insert(rx_queue_.begin() + static_cast<std::ptrdiff_t>(rx_queue_pos_), decoded.begin(),
                     decoded.end());
    // An empty line decodes to nothing and takes no time.
    return waiting_from_peer() != 0;
}

void Uart::finish_rx(Time t) {
    rx_.busy = false;
    if (rx_.silent) {
        start_rx(t);
        return;
    }
    tell({rx_.start, t, rx_.byte, false, rx_.errors, rx_.format});
    if (rx_.errors != 0) ++losses_.rx_errors;
    if (!rx_routed()) {
        ++losses_.rx_unrouted;
    } else if (rx_fifo_.count >= capacity()) {
        overrun_ = true;
        ++losses_.rx_overrun;
    } else {
        rx_fifo_.push(rx_.byte & data_mask(), rx_.errors);
        if (rx_fifo_.count == 1) head_changed();
        rx_activity(t);
    }
    start_rx(t);
}

void Uart::head_changed() {
    const std::uint8_t e = rx_fifo_.head_errors();
    lsr_errors_ |= e;
    if (e != 0) rx_error_seen_ = true;
}

void Uart::rx_activity(Time t) {
    timeout_ = false;
    timeout_at_ = kNever;
    if (!fifos_on() || rx_fifo_.count == 0) return;
    const Time length = character_time();
    if (length != 0) timeout_at_ = t + kTimeoutCharacters * length;
}

void Uart::clear_rx_fifo() {
    rx_fifo_.clear();
    lsr_errors_ = 0;
    timeout_ = false;
    timeout_at_ = kNever;
}

void Uart::clear_tx_fifo(Time t) {
    const bool had_bytes = tx_fifo_.count != 0;
    tx_fifo_.clear();
    if (had_bytes) tx_fifo_emptied(t);
}

unsigned Uart::identification() const {
    if ((ier_ & kIerRls) && (overrun_ || lsr_errors_ != 0)) return kIdLineStatus;
    if (ier_ & kIerRbr) {
        if (timeout_) return kIdTimeout;
        if (rx_fifo_.count >= trigger_level()) return kIdReceiveData;
    }
    if ((ier_ & kIerThre) && thre_irq_) return kIdThre;
    return kNoInterrupt;
}

void Uart::update() {
    const bool level = identification() != kNoInterrupt;
    if (level != line_) {
        line_ = level;
        interrupts_.set_line(irq_, level);
    }
    const Time next = next_event();
    if (next != scheduled_) {
        if (next == kNever) scheduler_.cancel(*this);
        else scheduler_.wake_at(*this, next);
        scheduled_ = next;
    }
}

void Uart::wake(Time now) {
    scheduled_ = kNever;  // the scheduler has used the wake-up it had
    catch_up(now);
    update();
}

void Uart::clocks_changed(Time now) {
    catch_up(now);
    start_tx(now);
    start_rx(now);
    update();
    tell_rate(now);
}

void Uart::send_from_peer(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    for (const std::uint8_t b : bytes) rx_queue_.push_back({b});
    if (in_catch_up_) {
        // Called by the peer from finish_tx(): the line is free from that character's end on.
        start_rx(event_time_);
        return;
    }
    const Time now = scheduler_.now();
    catch_up(now);
    start_rx(now);
    update();
}

void Uart::send_line_from_peer(const DrivenLine& line) {
    if (line.empty()) return;
    rx_lines_.push_back(line);
    Incoming item;
    item.line = rx_lines_.size() - 1;
    rx_queue_.push_back(item);
    const Time now = in_catch_up_ ? event_time_ : scheduler_.now();
    if (!in_catch_up_) catch_up(now);
    start_rx(now);
    if (!in_catch_up_) update();
}

std::size_t Uart::drop_from_peer() {
    const std::size_t dropped = waiting_from_peer();
    rx_queue_.clear();
    rx_queue_pos_ = 0;
    rx_lines_.clear();
    return dropped;
}

// ---- registers ----

bool Uart::known(std::uint32_t offset) const {
    switch (offset) {
    case 0x00: case kIER: case kIIR: case kLCR: case kLSR: case kSCR: case kACR: case kFDR:
    case kTER:
        return true;
    case kMCR: case kMSR: case kRS485CTRL: case kRS485ADRMATCH: case kRS485DLY:
        return index_ == 1;
    case kICR:
        return index_ == 0;
    default:
        return false;
    }
}

Time Uart::idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const {
    if (is_write || offset != kLSR || (size != 1 && size != 2 && size != 4)) return 0;
    if (overrun_ || lsr_errors_ != 0 || rx_error_seen_ != rx_fifo_.any_errors()) return 0;
    const Time next = next_event();
    // Caught up to now, and nothing due before the next event.
    if (next <= scheduler_.now() || next != scheduled_) return 0;
    std::uint32_t v = 0;
    if (rx_fifo_.count != 0) v |= kLsrRdr;
    if (tx_fifo_.count == 0) v |= kLsrThre;
    if (tx_fifo_.count == 0 && !tx_.busy) v |= kLsrTemt;
    if (rx_fifo_.any_errors()) v |= kLsrRxfe;
    if (size < 4) v &= (1u << (8 * size)) - 1u;
    return v == value ? next : 0;
}

bool Uart::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    if ((size != 1 && size != 2 && size != 4) || !known(offset)) return false;
    const Time now = scheduler_.now();
    catch_up(now);
    peek(offset, size, value);
    // What a read does beyond telling the value.
    switch (offset) {
    case 0x00:
        // RBR gives the FIFO's oldest byte and takes it out.
        if (!dlab() && rx_fifo_.count != 0) {
            rbr_ = rx_fifo_.pop();
            head_changed();
            rx_activity(now);
        }
        break;
    case kIIR:
        if (identification() == kIdThre) thre_irq_ = false;  // reading THRE's identification ends it
        break;
    case kLSR:
        overrun_ = false;
        lsr_errors_ = 0;
        rx_error_seen_ = rx_fifo_.any_errors();
        break;
    default: break;
    }
    update();
    return true;
}

bool Uart::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
    if ((size != 1 && size != 2 && size != 4) || !known(offset)) return false;
    std::uint32_t v = 0;
    switch (offset) {
    case 0x00:
        if (dlab()) v = dll_;
        else v = rx_fifo_.count != 0 ? rx_fifo_.bytes[rx_fifo_.head] : rbr_;
        break;
    case kIER: v = dlab() ? dlm_ : ier_; break;
    case kIIR: {
        const unsigned id = identification();
        v = id == kNoInterrupt ? 0x01u : id << 1;
        if (fifos_on()) v |= 0xC0u;
        break;
    }
    case kLCR: v = lcr_; break;
    case kMCR: v = mcr_; break;
    case kLSR:
        if (rx_fifo_.count != 0) v |= kLsrRdr;
        if (overrun_) v |= kLsrOe;
        v |= lsr_errors_ & kLsrErrors;
        if (tx_fifo_.count == 0) v |= kLsrThre;
        if (tx_fifo_.count == 0 && !tx_.busy) v |= kLsrTemt;
        if (rx_error_seen_ || rx_fifo_.any_errors()) v |= kLsrRxfe;
        break;
    case kMSR: v = 0; break;
    case kSCR: v = scr_; break;
    case kACR: v = acr_; break;
    case kICR: v = icr_; break;
    case kFDR: v = fdr_; break;
    case kTER: v = ter_; break;
    case kRS485CTRL: v = rs485ctrl_; break;
    case kRS485ADRMATCH: v = rs485adrmatch_; break;
    case kRS485DLY: v = rs485dly_; break;
    default: break;
    }
    if (size < 4) v &= (1u << (8 * size)) - 1u;
    value = v;
    return true;
}

bool Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if ((size != 1 && size != 2 && size != 4) || !known(offset)) return false;
    if (offset == kLSR || offset == kMSR) return false;
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    const Time now = scheduler_.now();
    catch_up(now);
    const auto byte = static_cast<std::uint8_t>(value);
    switch (offset) {
    case 0x00:
        if (dlab()) {
            dll_ = byte;
            latch_written_ = true;
        } else {
            // Any THR write ends a pending THRE interrupt, also one that loses its byte.
            thre_irq_ = false;
            thre_at_ = kNever;
            if (tx_fifo_.count >= capacity()) {
                ++losses_.tx_fifo_full;
            } else {
                tx_fifo_.push(byte);
                tx_peak_ = std::max(tx_peak_, tx_fifo_.count);
            }
        }
        break;
    case kIER:
        if (dlab()) {
            dlm_ = byte;
            latch_written_ = true;
        } else {
            ier_ = static_cast<std::uint16_t>(value & (index_ == 1 ? 0x38Fu : 0x307u));
        }
        break;
    case kFCR: {
        const bool was_on = fifos_on();
        const bool on = (byte & 0x01u) != 0;
        if (on != was_on) {
            // Switching the FIFOs on or off empties both.
            clear_rx_fifo();
            clear_tx_fifo(now);
        }
        if (on) {
            if (byte & 0x02u) clear_rx_fifo();
            if (byte & 0x04u) clear_tx_fifo(now);
            // The two reset bits clear themselves; trigger level and DMA mode stay.
            fcr_ = static_cast<std::uint8_t>(byte & 0xC9u);
        } else {
            // With FIFOs off the other bits have no effect.
            fcr_ = 0;
        }
        break;
    }
    case kLCR: lcr_ = byte; break;
    case kMCR: mcr_ = static_cast<std::uint8_t>(byte & 0xD3u); break;
    case kSCR: scr_ = byte; break;
    case kACR: acr_ = static_cast<std::uint16_t>(value & 0x307u); break;
    case kICR: icr_ = static_cast<std::uint8_t>(byte & 0x3Fu); break;
    case kFDR: fdr_ = byte; break;
    case kTER: ter_ = static_cast<std::uint8_t>(byte & kTerTxen); break;
    case kRS485CTRL: rs485ctrl_ = static_cast<std::uint8_t>(byte & 0x3Fu); break;
    case kRS485ADRMATCH: rs485adrmatch_ = byte; break;
    case kRS485DLY: rs485dly_ = byte; break;
    default: break;
    }
    // A write may have given the UART a rate, re-enabled the transmitter or filled the FIFO.
    start_tx(now);
    start_rx(now);
    update();
    if (offset == kLCR || offset == kFDR || ((offset == kDLL || offset == kDLM) && dlab())) tell_rate(now);
    return true;
}

std::string Uart::access_name(std::uint32_t offset, bool is_write) const {
    if (!known(offset)) return {};
    const char* name = "";
    switch (offset) {
    case 0x00: name = dlab() ? "DLL" : (is_write ? "THR" : "RBR"); break;
    case kIER: name = dlab() ? "DLM" : "IER"; break;
    case kIIR: name = is_write ? "FCR" : "IIR"; break;
    case kLCR: name = "LCR"; break;
    case kMCR: name = "MCR"; break;
    case kLSR: name = "LSR"; break;
    case kMSR: name = "MSR"; break;
    case kSCR: name = "SCR"; break;
    case kACR: name = "ACR"; break;
    case kICR: name = "ICR"; break;
    case kFDR: name = "FDR"; break;
    case kTER: name = "TER"; break;
    case kRS485CTRL: name = "RS485CTRL"; break;
    case kRS485ADRMATCH: name = "RS485ADRMATCH"; break;
    case kRS485DLY: name = "RS485DLY"; break;
    default: break;
    }
    return (index_ == 0 ? "U0" : "U1") + std::string(name);
}

std::string Uart::register_name(std::uint32_t offset) const {
    const std::string read_name = access_name(offset, false);
    const std::string write_name = access_name(offset, true);
    if (read_name == write_name) return read_name;
    return read_name + "/" + write_name;
}

Uart::State Uart::save() const {
    State s;
    s.regs = {dll_, dlm_, lcr_, fcr_, scr_, fdr_, ter_, mcr_, icr_, rs485ctrl_, rs485adrmatch_, rs485dly_};
    s.ier = ier_;
    s.acr = acr_;
    s.latch_written = latch_written_;
    s.tx_fifo = tx_fifo_;
    s.tx = tx_;
    s.tx_peak = tx_peak_;
    s.thre_irq = thre_irq_;
    s.thre_at = thre_at_;
    s.rx_fifo = rx_fifo_;
    s.rx = rx_;
    s.rx_queue.assign(rx_queue_.begin() + static_cast<std::ptrdiff_t>(rx_queue_pos_), rx_queue_.end());
    s.rx_lines = rx_lines_;
    s.lsr_errors = lsr_errors_;
    s.rx_error_seen = rx_error_seen_;
    s.rbr = rbr_;
    s.overrun = overrun_;
    s.timeout = timeout_;
    s.timeout_at = timeout_at_;
    s.losses = losses_;
    s.line = line_;
    s.event_time = event_time_;
    s.scheduled = scheduled_;
    s.last_end = last_end_;
    return s;
}

void Uart::check(const State& s, Time now) const {
    const std::string who = index_ == 0 ? "UART0: " : "UART1: ";
    const auto need = [&](bool ok, const char* what) { require(ok, who + what); };
    const bool fifos = (s.regs[3] & 0x01u) != 0;
    const unsigned room = fifos ? kFifoDepth : 1u;
    for (const Fifo* f : {&s.tx_fifo, &s.rx_fifo}) {
        need(f->head < kFifoDepth && f->count <= room, "a FIFO place or count beyond the FIFO");
    }
    need((s.regs[3] & ~0xC9u) == 0 && (s.regs[6] & ~kTerTxen) == 0 && (s.ier & ~(index_ == 1 ? 0x38Fu : 0x307u)) == 0 &&
             (s.acr & ~0x307u) == 0,
         "register bits that do not exist");
    need(s.tx_peak <= kFifoDepth, "a transmit FIFO fuller than it can be");
    for (const Character* c : {&s.tx, &s.rx}) {
        need(!c->busy || (c->start <= c->end && c->end != kNever && c->end >= now), "a character that cannot be on the line");
    }
    need(s.thre_at == kNever || s.thre_at >= now, "a THRE interrupt due before the UART's time");
    need(s.timeout_at == kNever || s.timeout_at >= now, "a time-out due before the UART's time");
    Time next = std::min(s.thre_at, s.timeout_at);
    if (s.tx.busy) next = std::min(next, s.tx.end);
    if (s.rx.busy) next = std::min(next, s.rx.end);
    need(s.scheduled == next, "a wake-up that is not the UART's next event");
    need(!s.last_end || *s.last_end <= now, "a character that ended after the UART's time");
    // A driven line lasts at most a minute: a longer one is not a line anyone drives.
    constexpr Time kLongestLine = seconds(60);
    for (const DrivenLine& line : s.rx_lines) {
        Time total = 0;
        for (const LinePiece& p : line) {
            need(p.duration <= kLongestLine && total + p.duration <= kLongestLine, "a driven line longer than a minute");
            total += p.duration;
        }
    }
    for (const Incoming& in : s.rx_queue) {
        need(in.line == kNoLine || in.line < s.rx_lines.size(), "a queued item of a driven line that is not there");
        need(!in.timed || (in.start <= in.end && in.end != kNever), "a queued character with times that cannot be");
    }
}

void Uart::restore(const State& s) {
    check(s, scheduler_.now());
    dll_ = s.regs[0];
    dlm_ = s.regs[1];
    lcr_ = s.regs[2];
    fcr_ = s.regs[3];
    scr_ = s.regs[4];
    fdr_ = s.regs[5];
    ter_ = s.regs[6];
    mcr_ = s.regs[7];
    icr_ = s.regs[8];
    rs485ctrl_ = s.regs[9];
    rs485adrmatch_ = s.regs[10];
    rs485dly_ = s.regs[11];
    ier_ = s.ier;
    acr_ = s.acr;
    latch_written_ = s.latch_written;
    tx_fifo_ = s.tx_fifo;
    tx_ = s.tx;
    tx_peak_ = s.tx_peak;
    thre_irq_ = s.thre_irq;
    thre_at_ = s.thre_at;
    rx_fifo_ = s.rx_fifo;
    rx_ = s.rx;
    rx_queue_.assign(s.rx_queue.begin(), s.rx_queue.end());
    rx_queue_pos_ = 0;
    rx_lines_ = s.rx_lines;
    lsr_errors_ = s.lsr_errors;
    rx_error_seen_ = s.rx_error_seen;
    rbr_ = s.rbr;
    overrun_ = s.overrun;
    timeout_ = s.timeout;
    timeout_at_ = s.timeout_at;
    losses_ = s.losses;
    line_ = s.line;
    in_catch_up_ = false;
    event_time_ = s.event_time;
    scheduled_ = s.scheduled;
    last_end_ = s.last_end;
    // The scheduler's wake-up follows from the UART's own: asked again (the same for a state
    // that was saved; a file whose scheduler says otherwise no longer has its digest).
    if (scheduled_ == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, scheduled_);
}

}  // namespace sim
