/*
 * Models a serial port as a few pending events, held as times in state_: the end of the character
 * being sent, the end of the one being received, a delayed THRE interrupt and a receive time-out.
 * catch_up() replays those due in time order, and finishing a character starts the next at that
 * same moment. Register reads and writes, wake-ups, clock changes and calls from the peer catch
 * up, act, and then call update(), which derives the interrupt line from the state and books the
 * next wake-up. A peer calling during catch_up() leaves that last part to the outer call.
 */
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
    // The initialisers treat any index but 0 as UART1, so a wrong one is refused here, before the
    // object exists for anyone.
    if (index > 1) throw std::invalid_argument("Uart: index must be 0 or 1");
    reset();
}

void Uart::reset() {
    // The line and the wake-up also live outside state_, so both are noted before the state is
    // wiped and then withdrawn if they were set. Listeners stay registered.
    const bool line = state_.line;
    const bool scheduled = state_.scheduled != kNever;
    state_ = State{};
    state_.rx_queue.reserve(256);
    if (line) interrupts_.set_line(irq_, false);
    if (scheduled) scheduler_.cancel(*this);
    for (LineListener* l : listeners_) l->on_reset();
}

// Adding a listener twice would have it told twice. The pointers are not owned, so a listener must
// be removed before it goes away, and must not add or remove listeners while being told, since
// tell() and tell_rate() are walking the vector.
void Uart::add_listener(LineListener& listener) {
    if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void Uart::remove_listener(LineListener& listener) { std::erase(listeners_, &listener); }

void Uart::tell(const LineByte& character) {
    state_.last_end = character.end;
    for (LineListener* l : listeners_) l->on_character(character);
}

void Uart::tell_rate(Time at) {
    if (listeners_.empty()) return;
    const double rate = baud();
    for (LineListener* l : listeners_) l->on_rate(at, rate);
}

// ---- rate and character length ----

unsigned Uart::character_half_bits() const {
    // Counted in half bits because 5 data bits with the long stop setting have 1.5 stop bits. LCR
    // 0x03 gives 2 * (1 + 8 + 0) + 2 = 20, or 10 bits; LCR 0x04 gives 12 + 3 = 15, or 7.5 bits.
    const unsigned data = 5 + (state_.lcr & 3u);
    const unsigned parity = (state_.lcr >> 3) & 1u;
    unsigned stop_half = 2;
    if (state_.lcr & 0x04u) stop_half = data == 5 ? 3 : 4;
    return 2 * (1 + data + parity) + stop_half;
}

// The result 0 means there is no rate: no divisor written yet, DLAB set or no clock. start_tx(),
// start_rx() and expand_line() take it as a reason to wait.
Time Uart::half_bits_time(unsigned half_bits) const {
    if (!state_.latch_written || dlab()) return 0;
    const std::uint64_t pclk = clocks_.pclk_hz(clock_);
    if (pclk == 0) return 0;
    // With a PCLK of 16 MHz, DLM 0, DLL 104 and FDR 0x10, the divisor is 104, mul 1 and divadd 0,
    // so a half bit lasts 8 * 104 / 16 MHz = 52 us. A zero divisor or mul counts as 1; a zero mul
    // would otherwise divide by zero below.
    std::uint64_t divisor = 256u * state_.dlm + state_.dll;
    if (divisor == 0) divisor = 1;
    std::uint64_t mul = state_.fdr >> 4;
    if (mul == 0) mul = 1;
    const std::uint64_t divadd = state_.fdr & 0x0Fu;
    // One bit is 16 PCLK periods per divisor step, stretched by (mul + divadd) / mul; half a
    // bit is 8 of them.
    const Wide num = Wide{half_bits} * 8u * divisor * (mul + divadd) * kPicosecondsPerSecond;
    return static_cast<Time>(num / (Wide{mul} * pclk));
}

Time Uart::character_time() const { return half_bits_time(character_half_bits()); }

Time Uart::stop_bits_time() const {
    const unsigned data = 5 + (state_.lcr & 3u);
    unsigned stop_half = 2;
    if (state_.lcr & 0x04u) stop_half = data == 5 ? 3 : 4;
    return half_bits_time(stop_half);
}

// The inverse of a whole bit from half_bits_time(), so a change to the formula or to the
// conditions for 0 has to be made in both. The 16 MHz example gives 16e6 / (16 * 104), about 9615.
double Uart::baud() const {
    if (!state_.latch_written || dlab()) return 0.0;
    const std::uint64_t pclk = clocks_.pclk_hz(clock_);
    if (pclk == 0) return 0.0;
    std::uint64_t divisor = 256u * state_.dlm + state_.dll;
    if (divisor == 0) divisor = 1;
    unsigned mul = state_.fdr >> 4;
    if (mul == 0) mul = 1;
    const unsigned divadd = state_.fdr & 0x0Fu;
    return static_cast<double>(pclk) * mul / (16.0 * static_cast<double>(divisor) * (mul + divadd));
}

unsigned Uart::trigger_level() const {
    if (!fifos_on()) return 1;
    static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
    return kLevels[(state_.fcr >> 6) & 3u];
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
    Time t = state_.thre_at;
    if (state_.tx.busy) t = std::min(t, state_.tx.end);
    if (state_.rx.busy) t = std::min(t, state_.rx.end);
    return std::min(t, state_.timeout_at);
}

void Uart::catch_up(Time now) {
    in_catch_up_ = true;
    // The next event is looked up again in each round because handling one can create another that
    // is also due, such as the next character from the FIFO.
    for (Time t = next_event(); t <= now; t = next_event()) {
        event_time_ = t;
        // For events at the same moment the order of the tests decides. A reception comes before
        // the time-out, so a byte stored at that moment restarts the time-out instead of letting
        // it fire.
        if (state_.tx.busy && state_.tx.end == t) {
            finish_tx(t);
        } else if (state_.rx.busy && state_.rx.end == t) {
            finish_rx(t);
        } else if (state_.thre_at == t) {
            state_.thre_at = kNever;
            state_.thre_irq = true;
        } else {
            state_.timeout_at = kNever;
            state_.timeout = true;
        }
    }
    in_catch_up_ = false;
}

void Uart::start_tx(Time t) {
    if (state_.tx.busy || state_.tx_fifo.count == 0 || (state_.ter & kTerTxen) == 0) return;
    const Time length = character_time();
    if (length == 0) return;
    const std::uint8_t byte = state_.tx_fifo.pop() & data_mask();
    // The end is fixed at the start, so a later change of rate or format affects the next
    // character, not this one.
    state_.tx = Character{true, byte, t, t + length, 0, false, static_cast<std::uint8_t>(state_.lcr & 0x3Fu)};
    // The FIFO counts as empty once its last byte moves onto the line, so LSR shows THRE while
    // TEMT still waits for the character's end.
    if (state_.tx_fifo.count == 0) tx_fifo_emptied(t);
}

void Uart::finish_tx(Time t) {
    state_.tx.busy = false;
    const std::uint8_t byte = state_.tx.byte;
    if (tx_routed()) {
        tell({state_.tx.start, t, byte, true, 0, state_.tx.format});
        // The peer may answer at once through send_from_peer(); catch_up() is running, so
        // that only queues the bytes and starts the receive line at `t`.
        if (peer_ != nullptr) peer_->on_byte(t, byte);
    } else {
        ++state_.losses.tx_unrouted;
    }
    // Starts at `t`, not at the scheduler's time, so characters follow without a gap.
    start_tx(t);
}

void Uart::tx_fifo_emptied(Time t) {
    // tx_peak is the highest fill since the FIFO last emptied. After two or more bytes the
    // interrupt is immediate; after a single one it waits a character less its stop bits: with 8
    // data bits, no parity and one stop bit 20 - 2 = 18 half bits, 936 us at 52 us each. Without a
    // rate the delay is 0 and the interrupt comes at once.
    if (state_.tx_peak >= 2) {
        state_.thre_irq = true;
        state_.thre_at = kNever;
    } else {
        const Time delay = character_time() - stop_bits_time();
        if (delay == 0) {
            state_.thre_irq = true;
            state_.thre_at = kNever;
        } else {
            state_.thre_at = t + delay;
        }
    }
    state_.tx_peak = 0;
}

void Uart::start_rx(Time t) {
    if (state_.rx.busy || waiting_from_peer() == 0) return;
    const Time length = character_time();
    if (length == 0) return;
    // A driven line is decoded only when its turn comes, because the result depends on the rate
    // and format set at that moment.
    if (state_.rx_queue[state_.rx_next].line != kNoLine && !expand_line(t)) return;
    const Incoming next = state_.rx_queue[state_.rx_next++];
    // Used entries stay in front of rx_next until the queue is used up. The lines go at the same
    // moment, as entries refer to them by index.
    if (state_.rx_next == state_.rx_queue.size()) {
        state_.rx_queue.clear();
        state_.rx_next = 0;
        state_.rx_lines.clear();
    }
    const auto format = static_cast<std::uint8_t>(state_.lcr & 0x3Fu);
    if (next.timed) {
        state_.rx = Character{true, next.byte, next.start, next.end, next.errors, next.silent, format};
    } else {
        state_.rx = Character{true, next.byte, t, t + length, 0, false, format};
    }
}

// Replaces the line item at rx_next with the characters a receiver with the current settings would
// make of it, moved from times relative to the line to absolute ones. False means nothing can
// start: no rate is set or nothing is left waiting.
bool Uart::expand_line(Time t) {
    const Time bit = half_bits_time(2);
    if (bit == 0) return false;
    const DrivenLine& line = state_.rx_lines[state_.rx_queue[state_.rx_next].line];
    ReceiverFormat format;
    format.bit = bit;
    format.data_bits = 5 + (state_.lcr & 3u);
    format.parity = (state_.lcr & 0x08u) != 0;
    format.even = (state_.lcr & 0x10u) != 0;
    format.stick = (state_.lcr & 0x20u) != 0;
    std::vector<Incoming> decoded;
    Time busy_until = t + line_duration(line);
    for (const DecodedCharacter& c : decode_line(line, format)) {
        decoded.push_back({c.byte, c.errors, true, false, t + c.start, t + c.end, kNoLine});
        busy_until = std::max(busy_until, t + c.end);
    }
    // The line stays busy to the driven line's end; nothing arrives then.
    const Time last_end = decoded.empty() ? t : decoded.back().end;
    // With a 5 ms line whose last character ends at 3 ms, a silent item fills 3 to 5 ms, so the
    // next queued entry cannot begin too early.
    if (busy_until > last_end) decoded.push_back({0, 0, true, true, last_end, busy_until, kNoLine});
    const auto at = state_.rx_queue.begin() + static_cast<std::ptrdiff_t>(state_.rx_next);
    state_.rx_queue.erase(at);
    state_.rx_queue.insert(state_.rx_queue.begin() + static_cast<std::ptrdiff_t>(state_.rx_next), decoded.begin(),
                     decoded.end());
    // An empty line decodes to nothing and takes no time.
    return waiting_from_peer() != 0;
}

void Uart::finish_rx(Time t) {
    state_.rx.busy = false;
    if (state_.rx.silent) {
        start_rx(t);
        return;
    }
    // Listeners hear what was on the line, including characters lost below because the pin is not
    // routed or the FIFO is full.
    tell({state_.rx.start, t, state_.rx.byte, false, state_.rx.errors, state_.rx.format});
    if (state_.rx.errors != 0) ++state_.losses.rx_errors;
    if (!rx_routed()) {
        ++state_.losses.rx_unrouted;
    } else if (state_.rx_fifo.count >= capacity()) {
        // The new character is the one lost; the FIFO keeps its contents and the time-out is not
        // restarted.
        state_.overrun = true;
        ++state_.losses.rx_overrun;
    } else {
        state_.rx_fifo.push(state_.rx.byte & data_mask(), state_.rx.errors);
        if (state_.rx_fifo.count == 1) head_changed();
        rx_activity(t);
    }
    start_rx(t);
}

void Uart::head_changed() {
    const std::uint8_t e = state_.rx_fifo.head_errors();
    // Errors show in LSR once their byte is the oldest in the FIFO. They are added, not replaced,
    // so one already shown stays until LSR is read or the receive FIFO is cleared.
    state_.lsr_errors |= e;
    if (e != 0) state_.rx_error_seen = true;
}

// Called after a byte is stored and after one is taken: both restart the wait. With the FIFOs off
// or the receive FIFO empty no time-out runs.
void Uart::rx_activity(Time t) {
    state_.timeout = false;
    state_.timeout_at = kNever;
    if (!fifos_on() || state_.rx_fifo.count == 0) return;
    const Time length = character_time();
    if (length != 0) state_.timeout_at = t + kTimeoutCharacters * length;
}

void Uart::clear_rx_fifo() {
    state_.rx_fifo.clear();
    state_.lsr_errors = 0;
    state_.timeout = false;
    state_.timeout_at = kNever;
}

void Uart::clear_tx_fifo(Time t) {
    // Clearing a FIFO that was already empty must not raise a new THRE interrupt.
    const bool had_bytes = state_.tx_fifo.count != 0;
    state_.tx_fifo.clear();
    if (had_bytes) tx_fifo_emptied(t);
}

// The order of the tests is the priority. IIR and the interrupt line both come from this result,
// so they cannot disagree.
unsigned Uart::identification() const {
    if ((state_.ier & kIerRls) && (state_.overrun || state_.lsr_errors != 0)) return kIdLineStatus;
    if (state_.ier & kIerRbr) {
        if (state_.timeout) return kIdTimeout;
        if (state_.rx_fifo.count >= trigger_level()) return kIdReceiveData;
    }
    if ((state_.ier & kIerThre) && state_.thre_irq) return kIdThre;
    return kNoInterrupt;
}

void Uart::update() {
    const bool level = identification() != kNoInterrupt;
    if (level != state_.line) {
        state_.line = level;
        interrupts_.set_line(irq_, level);
    }
    const Time next = next_event();
    if (next != state_.scheduled) {
        if (next == kNever) scheduler_.cancel(*this);
        else scheduler_.wake_at(*this, next);
        state_.scheduled = next;
    }
}

void Uart::wake(Time now) {
    state_.scheduled = kNever;  // the scheduler has used the wake-up it had
    catch_up(now);
    update();
}

void Uart::clocks_changed(Time now) {
    catch_up(now);
    // A character under way keeps its end; these calls matter when the clock comes back from 0
    // with bytes waiting.
    start_tx(now);
    start_rx(now);
    update();
    tell_rate(now);
}

void Uart::send_from_peer(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    for (const std::uint8_t b : bytes) state_.rx_queue.push_back({b});
    // catch_up() is already running, so calling it or update() from here would re-enter; its loop
    // picks up the new reception.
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
    state_.rx_lines.push_back(line);
    Incoming item;
    item.line = state_.rx_lines.size() - 1;
    state_.rx_queue.push_back(item);
    const Time now = in_catch_up_ ? event_time_ : scheduler_.now();
    if (!in_catch_up_) catch_up(now);
    start_rx(now);
    if (!in_catch_up_) update();
}

std::size_t Uart::drop_from_peer() {
    // A character already on the line is held in state_.rx, not in the queue, so it still arrives.
    const std::size_t dropped = waiting_from_peer();
    state_.rx_queue.clear();
    state_.rx_next = 0;
    state_.rx_lines.clear();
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
    // Reading LSR clears or refreshes these flags, so a read can be repeated without effect only
    // when there is nothing to change.
    if (state_.overrun || state_.lsr_errors != 0 || state_.rx_error_seen != state_.rx_fifo.any_errors()) return 0;
    const Time next = next_event();
    // Caught up to now, and nothing due before the next event.
    if (next <= scheduler_.now() || next != state_.scheduled) return 0;
    std::uint32_t v = 0;
    if (state_.rx_fifo.count != 0) v |= kLsrRdr;
    if (state_.tx_fifo.count == 0) v |= kLsrThre;
    if (state_.tx_fifo.count == 0 && !state_.tx.busy) v |= kLsrTemt;
    if (state_.rx_fifo.any_errors()) v |= kLsrRxfe;
    if (size < 4) v &= (1u << (8 * size)) - 1u;
    return v == value ? next : 0;
}

bool Uart::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
    if ((size != 1 && size != 2 && size != 4) || !known(offset)) return false;
    const Time now = scheduler_.now();
    catch_up(now);
    // The value is taken before the side effects below, so an LSR read still reports the flags it
    // clears.
    peek(offset, size, value);
    // What a read does beyond telling the value.
    switch (offset) {
    case 0x00:
        // RBR gives the FIFO's oldest byte and takes it out.
        if (!dlab() && state_.rx_fifo.count != 0) {
            // Kept so that a read of an empty FIFO repeats the last byte.
            state_.rbr = state_.rx_fifo.pop();
            head_changed();
            rx_activity(now);
        }
        break;
    // If a more urgent source is being reported, THRE stays pending for a later read.
    case kIIR:
        if (identification() == kIdThre) state_.thre_irq = false;  // reading THRE's identification ends it
        break;
    case kLSR:
        state_.overrun = false;
        state_.lsr_errors = 0;
        state_.rx_error_seen = state_.rx_fifo.any_errors();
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
        if (dlab()) v = state_.dll;
        else v = state_.rx_fifo.count != 0 ? state_.rx_fifo.bytes[state_.rx_fifo.head] : state_.rbr;
        break;
    case kIER: v = dlab() ? state_.dlm : state_.ier; break;
    case kIIR: {
        const unsigned id = identification();
        // Receive data, 0x2, reads as 0x04, or 0xC4 with the FIFOs on; 0x01 says nothing is
        // pending.
        v = id == kNoInterrupt ? 0x01u : id << 1;
        if (fifos_on()) v |= 0xC0u;
        break;
    }
    case kLCR: v = state_.lcr; break;
    case kMCR: v = state_.mcr; break;
    case kLSR:
        if (state_.rx_fifo.count != 0) v |= kLsrRdr;
        if (state_.overrun) v |= kLsrOe;
        v |= state_.lsr_errors & kLsrErrors;
        if (state_.tx_fifo.count == 0) v |= kLsrThre;
        if (state_.tx_fifo.count == 0 && !state_.tx.busy) v |= kLsrTemt;
        if (state_.rx_error_seen || state_.rx_fifo.any_errors()) v |= kLsrRxfe;
        break;
    case kMSR: v = 0; break;
    case kSCR: v = state_.scr; break;
    case kACR: v = state_.acr; break;
    case kICR: v = state_.icr; break;
    case kFDR: v = state_.fdr; break;
    case kTER: v = state_.ter; break;
    case kRS485CTRL: v = state_.rs485ctrl; break;
    case kRS485ADRMATCH: v = state_.rs485adrmatch; break;
    case kRS485DLY: v = state_.rs485dly; break;
    default: break;
    }
    // A width of 4 is left out because shifting a 32-bit value by 32 is undefined.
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
            state_.dll = byte;
            state_.latch_written = true;
        } else {
            // Any THR write ends a pending THRE interrupt, also one that loses its byte.
            state_.thre_irq = false;
            state_.thre_at = kNever;
            if (state_.tx_fifo.count >= capacity()) {
                ++state_.losses.tx_fifo_full;
            } else {
                state_.tx_fifo.push(byte);
                state_.tx_peak = std::max(state_.tx_peak, state_.tx_fifo.count);
            }
        }
        break;
    case kIER:
        if (dlab()) {
            state_.dlm = byte;
            state_.latch_written = true;
        } else {
            state_.ier = static_cast<std::uint16_t>(value & (index_ == 1 ? 0x38Fu : 0x307u));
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
        // FCR 0x87 clears both FIFOs and is stored as 0x81: on, with trigger level 8.
        if (on) {
            if (byte & 0x02u) clear_rx_fifo();
            if (byte & 0x04u) clear_tx_fifo(now);
            // The two reset bits clear themselves; trigger level and DMA mode stay.
            state_.fcr = static_cast<std::uint8_t>(byte & 0xC9u);
        } else {
            // With FIFOs off the other bits have no effect.
            state_.fcr = 0;
        }
        break;
    }
    case kLCR: state_.lcr = byte; break;
    case kMCR: state_.mcr = static_cast<std::uint8_t>(byte & 0xD3u); break;
    case kSCR: state_.scr = byte; break;
    case kACR: state_.acr = static_cast<std::uint16_t>(value & 0x307u); break;
    case kICR: state_.icr = static_cast<std::uint8_t>(byte & 0x3Fu); break;
    case kFDR: state_.fdr = byte; break;
    case kTER: state_.ter = static_cast<std::uint8_t>(byte & kTerTxen); break;
    case kRS485CTRL: state_.rs485ctrl = static_cast<std::uint8_t>(byte & 0x3Fu); break;
    case kRS485ADRMATCH: state_.rs485adrmatch = byte; break;
    case kRS485DLY: state_.rs485dly = byte; break;
    default: break;
    }
    // A write may have given the UART a rate, re-enabled the transmitter or filled the FIFO.
    start_tx(now);
    // Clearing DLAB gives the UART its rate back, so bytes the far end queued meanwhile can start
    // here.
    start_rx(now);
    update();
    // While DLAB is set baud() is 0, so listeners hear 0 until an LCR write clears it, and then
    // the new rate.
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

// With DLAB clear, offset 0 of UART0 gives "U0RBR/U0THR"; with it set, "U0DLL".
std::string Uart::register_name(std::uint32_t offset) const {
    const std::string read_name = access_name(offset, false);
    const std::string write_name = access_name(offset, true);
    if (read_name == write_name) return read_name;
    return read_name + "/" + write_name;
}

void Uart::check(const State& s, Time now) const {
    const std::string who = index_ == 0 ? "UART0: " : "UART1: ";
    const auto need = [&](bool ok, const char* what) { require(ok, who + what); };
    const bool fifos = (s.fcr & 0x01u) != 0;
    const unsigned room = fifos ? kFifoDepth : 1u;
    for (const Fifo* f : {&s.tx_fifo, &s.rx_fifo}) {
        need(f->head < kFifoDepth && f->count <= room, "a FIFO place or count beyond the FIFO");
    }
    need((s.fcr & ~0xC9u) == 0 && (s.ter & ~kTerTxen) == 0 && (s.ier & ~(index_ == 1 ? 0x38Fu : 0x307u)) == 0 &&
             (s.acr & ~0x307u) == 0,
         "register bits that do not exist");
    need(s.tx_peak <= kFifoDepth, "a transmit FIFO fuller than it can be");
    for (const Character* c : {&s.tx, &s.rx}) {
        // A character that ended before now would already have been finished by catch_up(); one
        // that ends exactly now may still be waiting for its wake-up.
        need(!c->busy || (c->start <= c->end && c->end != kNever && c->end >= now), "a character that cannot be on the line");
    }
    need(s.thre_at == kNever || s.thre_at >= now, "a THRE interrupt due before the UART's time");
    need(s.timeout_at == kNever || s.timeout_at >= now, "a time-out due before the UART's time");
    // This is next_event() worked out on the state being checked, which is not in state_ yet; keep
    // the two alike.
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
            // Each piece is tested before it is added, so the sum cannot overflow.
            need(p.duration <= kLongestLine && total + p.duration <= kLongestLine, "a driven line longer than a minute");
            total += p.duration;
        }
    }
    need(s.rx_next <= s.rx_queue.size(), "a place in the far end's queue beyond it");
    for (const Incoming& in : s.rx_queue) {
        need(in.line == kNoLine || in.line < s.rx_lines.size(), "a queued item of a driven line that is not there");
        need(!in.timed || (in.start <= in.end && in.end != kNever), "a queued character with times that cannot be");
    }
}

void Uart::restore(const State& s) {
    check(s, scheduler_.now());
    state_ = s;
    in_catch_up_ = false;
    // The scheduler's wake-up follows from the UART's own: asked again (the same for a state
    // that was saved; a file whose scheduler says otherwise no longer has its digest).
    if (state_.scheduled == kNever) scheduler_.cancel(*this);
    else scheduler_.wake_at(*this, state_.scheduled);
}

}  // namespace sim
