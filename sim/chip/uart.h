// UART0 (0x4000C000, interrupt 5) and UART1 (0x40010000, interrupt 6) of the LPC17xx: the
// registers, the 16-byte FIFOs, the transmit shift register, both lines in virtual time and
// the level-sensitive interrupt line.
//
// Rate. PCLK / (16 x divisor x (1 + DIVADDVAL / MULVAL)), divisor = 256 x DLM + DLL (0 counts
// as 1, as on the chip; MULVAL 0 counts as 1). A character is start bit, 5..8 data bits, the
// parity bit if enabled and 1, 1.5 or 2 stop bits, all by LCR. A rate exists once the divisor
// latch has been written since reset, DLAB is back at 0 and PCLK is not 0; before that baud()
// and character_time() are 0 and no character starts on either line: bytes written to THR and
// bytes the far end queues wait until there is a rate, then go back to back. Every character
// keeps the timing it started with; a change of the divisor, FDR, LCR or the clocks applies
// to the next character (also while DLAB is 1: the character in progress completes, no new
// one starts until DLAB is 0 again).
//
// Transmit. THR writes go to the transmit FIFO (16 bytes, 1 with FIFOs off); a write to a
// full FIFO is lost and counted. The shift register takes the next byte as soon as it is idle
// and TER.TXEN is set, and the character ends one character time later; then the character
// is told to the listeners and the attached peer gets it, if the TXD pin is routed to this UART
// (UART0: P0.2 function 01; UART1: P2.0 function 10 or P0.15 function 01). An unrouted
// character takes its time but reaches no line; it is counted, not told.
//
// Receive. The far end's bytes are on the line whether or not RXD is routed (they are told to
// the listeners); a character reaches the receive FIFO at its end only if the RXD pin is routed
// (UART0: P0.3 function 01; UART1: P2.1 function 10 or P0.16 function 01); otherwise it is
// counted as lost. A character that ends while the receive FIFO is full is lost and sets OE.
// The far end sends 8-bit bytes; with fewer data bits the high bits are dropped both ways.
// Reading RBR pops the oldest byte; with the FIFO empty it returns the last byte read again.
//
// A driven line (uart_line.h): the far end may also drive the line's levels itself, for bytes
// at another bit rate or a break. When the line reaches it (after what was queued before), the
// receiver decodes it with the format and rate programmed then, and each decoded character
// arrives at its stop bit's sample with its errors; the line is busy for the driven line's
// whole duration (and to the end of a character that started in it). A character with a
// framing or parity error or a break keeps its errors through the FIFO: when it reaches the
// top of the FIFO, LSR shows FE, PE and BI for it until LSR is read; RXFE reads 1 while any
// character in the FIFO has an error, or one has been read since LSR was last read.
//
// Listeners (LineListener, below) hear of each character on either line as it ends, of the rate
// whenever a register write or a clock change may have changed it, and of a reset; the UART
// keeps no record of its own, so a board can run for as long as it likes.
//
// Interrupts, in the chip's order: receive line status (OE, or FE, PE, BI of the character at
// the top of the FIFO; cleared by reading LSR) > character time-out = receive data available >
// THRE. RDA lasts while the receive FIFO holds at least the trigger level. The time-out fires kTimeoutCharacters character times after the
// last receive FIFO activity (a character stored or RBR read) while the FIFO holds something,
// with FIFOs on only; it is cleared by the next activity. Once it has fired it is the
// identification shown, also when RDA holds as well. THRE: when the transmit FIFO becomes
// empty (its last byte taken by the shift register, or a TX FIFO reset), the THRE interrupt
// is raised at once if the FIFO held two or more bytes at a time since the previous such
// event, else one character time minus the stop bits later, so that a program writing one
// byte at a time is not interrupted for each. It is cleared by a THR write, or by reading IIR
// while THRE is the identification shown. Enabling IER.THRE does not by itself raise it (a
// THRE event must come first); a THRE event that came while IER.THRE was off raises the
// interrupt as soon as it is enabled. The NVIC line is high while any enabled condition holds.
//
// Bus rules: accesses of 1, 2 or 4 bytes at the word-aligned offset of a register; the value
// written is cut to the access width. Unknown offsets, other widths and alignments, and
// writes to the read-only LSR and MSR return false. UART1 alone has MCR, MSR and the RS485
// registers; UART0 alone has ICR.
//
// Not modelled (the registers store their bits): auto-baud (ACR), IrDA (ICR), sending a break
// (LCR bit 6) or parity on the transmit side, modem lines and loopback (MSR reads 0, so the
// modem status interrupt never fires), auto-RTS/CTS, RS485 modes, DMA requests, the UART's
// PCONP power bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"
#include "sim/core/time.h"
#include "sim/core/serial_peer.h"
#include "sim/chip/uart_line.h"

namespace sim {

class LineListener;

class Uart final : public Peripheral, public ClockListener {
public:
    static constexpr std::uint32_t kBase0 = 0x4000C000;
    static constexpr std::uint32_t kBase1 = 0x40010000;
    static constexpr std::uint32_t kSize = 0x4000;
    static constexpr unsigned kIrq0 = 5;
    static constexpr unsigned kIrq1 = 6;
    static constexpr unsigned kFifoDepth = 16;
    // The chip fires the character time-out after 3.5 to 4.5 character times; the model uses 4.
    static constexpr unsigned kTimeoutCharacters = 4;

    // Register offsets from the base (RBR, THR and DLL share 0x00, IER and DLM 0x04, IIR and
    // FCR 0x08).
    static constexpr std::uint32_t kRBR = 0x00, kTHR = 0x00, kDLL = 0x00;
    static constexpr std::uint32_t kIER = 0x04, kDLM = 0x04;
    static constexpr std::uint32_t kIIR = 0x08, kFCR = 0x08;
    static constexpr std::uint32_t kLCR = 0x0C;
    static constexpr std::uint32_t kMCR = 0x10;  // UART1
    static constexpr std::uint32_t kLSR = 0x14;
    static constexpr std::uint32_t kMSR = 0x18;  // UART1
    static constexpr std::uint32_t kSCR = 0x1C;
    static constexpr std::uint32_t kACR = 0x20;
    static constexpr std::uint32_t kICR = 0x24;  // UART0
    static constexpr std::uint32_t kFDR = 0x28;
    static constexpr std::uint32_t kTER = 0x30;
    static constexpr std::uint32_t kRS485CTRL = 0x4C;      // UART1
    static constexpr std::uint32_t kRS485ADRMATCH = 0x50;  // UART1
    static constexpr std::uint32_t kRS485DLY = 0x54;       // UART1

    // `index` 0 or 1 (anything else throws std::invalid_argument). The UART does not register
    // itself anywhere: the machine adds it to the bus and scheduler and makes it a clock
    // listener.
    Uart(unsigned index, Scheduler& scheduler, InterruptLines& interrupts, const Clocks& clocks,
         const PinRouting& pins);

    unsigned index() const { return index_; }
    unsigned irq() const { return irq_; }

    // The far end: gets every byte the board sends on the line (nullptr detaches).
    void attach(SerialPeer* peer) { peer_ = peer; }

    // The far end sends `bytes`, back to back at the rate the UART is programmed for, after
    // whatever it has queued before; they wait while there is no rate.
    void send_from_peer(const std::vector<std::uint8_t>& bytes);
    // The far end drives the line's levels itself (another bit rate, a break), after whatever it
    // has queued before; decoded when the line reaches it (see above).
    void send_line_from_peer(const DrivenLine& line);
    // The far end stops sending (it is reset or cut off): what it had queued and not started is
    // dropped; a character on the line completes. Returns the number of queued items dropped.
    std::size_t drop_from_peer();
    // Bytes (and driven lines) the far end has queued whose character has not started yet.
    std::size_t waiting_from_peer() const { return state_.rx_queue.size() - state_.rx_next; }

    // The rate and the length of one character as programmed now; 0 while there is no rate.
    double baud() const;
    Time character_time() const;

    struct LineByte {
        Time start, end;
        std::uint8_t byte;
        bool from_board;
        std::uint8_t errors = 0;     // kLineFramingError, kLineParityError, kLineBreak as received
        std::uint8_t format = 0x03;  // LCR bits 5:0 it went with: data bits, stop bits, parity
    };
    // Listeners are told in the order they were added; each must outlive its registration.
    void add_listener(LineListener& listener);
    void remove_listener(LineListener& listener);
    // The end of the last character told on either line; nullopt before the first.
    std::optional<Time> last_end() const { return state_.last_end; }
    // The start of the character on the line now (from the board: transmit), kNever if the
    // line is idle.
    Time character_since(bool from_board) const {
        const Character& c = from_board ? state_.tx : state_.rx;
        return c.busy ? c.start : kNever;
    }

    // Bytes that never arrived where they were going.
    struct Losses {
        std::uint64_t tx_fifo_full = 0;  // written to THR while the transmit FIFO was full
        std::uint64_t tx_unrouted = 0;   // sent while TXD was not routed to this UART
        std::uint64_t rx_overrun = 0;    // ended while the receive FIFO was full (OE)
        std::uint64_t rx_unrouted = 0;   // arrived while RXD was not routed to this UART
        std::uint64_t rx_errors = 0;     // arrived with a framing or parity error or as a break
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.tx_fifo_full, s.tx_unrouted, s.rx_overrun, s.rx_unrouted, s.rx_errors);
        }
    };
    const Losses& losses() const { return state_.losses; }

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // Power-on state; also drops what the far end had queued and the losses (the clock starts
    // again at 0), and tells the listeners.
    void reset() override;
    // An LSR read that clears nothing (no overrun, no error of the character at the top): the
    // same value until the next character ends or the next interrupt time comes.
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override;
    // The register's chip name at `offset` for the current DLAB; where reading and writing
    // reach different registers both are named ("U1RBR/U1THR").
    std::string register_name(std::uint32_t offset) const override;
    // The name of the one register that a read or a write at `offset` reaches now ("U1THR").
    std::string access_name(std::uint32_t offset, bool is_write) const override;

    void wake(Time now) override;
    void clocks_changed(Time now) override;

    struct State;
    State save() const { return state_; }
    // SnapshotError unless `state` is one this UART can hold at `now`: FIFO places and counts
    // within the FIFOs, register bits that exist, characters and events not before `now`, its
    // wake-up where its next event is, the far end's items whole.
    void check(const State& state, Time now) const;
    // The losses are as saved; the listeners are not told (each restores its own state).
    void restore(const State& state);

private:
    // A fixed ring of bytes with their receive errors; no allocation.
    struct Fifo {
        std::array<std::uint8_t, kFifoDepth> bytes{};
        std::array<std::uint8_t, kFifoDepth> errors{};
        unsigned head = 0;
        unsigned count = 0;
        void clear() { head = count = 0; }
        void push(std::uint8_t b, std::uint8_t e = 0) {
            bytes[(head + count) % kFifoDepth] = b;
            errors[(head + count) % kFifoDepth] = e;
            ++count;
        }
        std::uint8_t pop() {
            const std::uint8_t b = bytes[head];
            head = (head + 1) % kFifoDepth;
            --count;
            return b;
        }
        std::uint8_t head_errors() const { return count == 0 ? 0 : errors[head]; }
        bool any_errors() const {
            for (unsigned n = 0; n < count; ++n) {
                if (errors[(head + n) % kFifoDepth] != 0) return true;
            }
            return false;
        }
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.bytes, s.errors, s.head, s.count);
        }
    };
    struct Character {
        bool busy = false;
        std::uint8_t byte = 0;
        Time start = 0;
        Time end = kNever;
        std::uint8_t errors = 0;
        bool silent = false;  // the rest of a driven line: nothing arrives at its end
        std::uint8_t format = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.busy, s.byte, s.start, s.end, s.errors, s.silent, s.format);
        }
    };
    // What the far end has queued: a byte (one character at the rate when it starts), a driven
    // line still to decode (`line` indexes rx_lines), or a character decoded from one, with its
    // times fixed.
    struct Incoming {
        std::uint8_t byte = 0;
        std::uint8_t errors = 0;
        bool timed = false;
        bool silent = false;
        Time start = 0, end = 0;
        std::size_t line = kNoLine;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.byte, s.errors, s.timed, s.silent, s.start, s.end, s.line);
        }
    };
    static constexpr std::size_t kNoLine = ~std::size_t{0};
    static constexpr std::uint8_t kTerTxen = 0x80;

public:
    // The registers, both FIFOs and characters, the far end's bytes still to come, the
    // interrupt conditions, the loss counts and the wake-up asked for: all the UART holds. The
    // defaults are the values at reset.
    struct State {
        std::uint8_t dll = 0x01, dlm = 0, lcr = 0, fcr = 0, scr = 0, fdr = 0x10, ter = kTerTxen, mcr = 0, icr = 0;
        std::uint8_t rs485ctrl = 0, rs485adrmatch = 0, rs485dly = 0;
        std::uint16_t ier = 0, acr = 0;
        bool latch_written = false;  // DLL or DLM written since reset

        // Transmit side.
        Fifo tx_fifo;
        Character tx;
        unsigned tx_peak = 0;  // most bytes the FIFO held at once since the last THRE event
        bool thre_irq = false;
        Time thre_at = kNever;

        // Receive side: what the far end queued, from rx_queue[rx_next] on not yet started.
        Fifo rx_fifo;
        Character rx;
        std::vector<Incoming> rx_queue;
        std::size_t rx_next = 0;
        std::vector<DrivenLine> rx_lines;  // the driven lines that rx_queue refers to
        std::uint8_t lsr_errors = 0;  // FE, PE, BI of the character at the top, until LSR is read
        bool rx_error_seen = false;   // RXFE: an error character since LSR was last read
        std::uint8_t rbr = 0;         // last byte read; an empty FIFO reads it again
        bool overrun = false, timeout = false;
        Time timeout_at = kNever;

        Losses losses;
        bool line = false;
        Time scheduled = kNever;
        std::optional<Time> last_end;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.dll, s.dlm, s.lcr, s.fcr, s.scr, s.fdr, s.ter, s.mcr, s.icr, s.rs485ctrl, s.rs485adrmatch,
              s.rs485dly, s.ier, s.acr, s.latch_written, s.tx_fifo, s.tx, s.tx_peak, s.thre_irq, s.thre_at,
              s.rx_fifo, s.rx, s.rx_queue, s.rx_next, s.rx_lines, s.lsr_errors, s.rx_error_seen, s.rbr, s.overrun,
              s.timeout, s.timeout_at, s.losses, s.line, s.scheduled, s.last_end);
        }
    };

private:

    bool fifos_on() const { return (state_.fcr & 0x01u) != 0; }
    unsigned capacity() const { return fifos_on() ? kFifoDepth : 1u; }
    unsigned trigger_level() const;
    bool dlab() const { return (state_.lcr & 0x80u) != 0; }
    std::uint8_t data_mask() const { return static_cast<std::uint8_t>(0xFFu >> (3 - (state_.lcr & 3u))); }
    Time half_bits_time(unsigned half_bits) const;  // 0 while there is no rate
    unsigned character_half_bits() const;
    Time stop_bits_time() const;
    bool tx_routed() const;
    bool rx_routed() const;
    bool known(std::uint32_t offset) const;

    // Runs every due event up to `now`, in time order, each at its own time.
    void catch_up(Time now);
    Time next_event() const;
    void finish_tx(Time t);
    void finish_rx(Time t);
    void start_tx(Time t);
    void start_rx(Time t);
    void tx_fifo_emptied(Time t);
    void rx_activity(Time t);
    void clear_rx_fifo();
    bool expand_line(Time t);  // decodes the driven line at the queue's front; false without a rate
    void head_changed();       // the FIFO's top character changed: latch its errors
    void clear_tx_fifo(Time t);
    unsigned identification() const;  // IIR bits 3:1, or 0xFF for none
    void update();                     // interrupt line and wake-up after a change
    void tell(const LineByte& character);
    void tell_rate(Time at);

    unsigned index_;
    unsigned irq_;
    PeripheralClock clock_;
    Scheduler& scheduler_;
    InterruptLines& interrupts_;
    const Clocks& clocks_;
    const PinRouting& pins_;
    SerialPeer* peer_ = nullptr;

    State state_;  // all the UART holds
    // Not saved: who hears of the lines and where the board's bytes go (the board's wiring),
    // and the time of the event that catch_up() runs (meaningful only while it runs).
    std::vector<LineListener*> listeners_;
    bool in_catch_up_ = false;
    Time event_time_ = 0;
};

// Hears what happens on a UART's two lines, as it happens (see Uart).
class LineListener {
public:
    virtual ~LineListener() = default;
    // A character ended: from the board (routed to a line) or from the far end (whether or not
    // RXD is routed), with its start, end, errors and format.
    virtual void on_character(const Uart::LineByte& character) = 0;
    // The rate may have changed at `at`: `baud` is the rate now (0: none). Told after every
    // write to a register that sets it and every clock change, also when it stayed the same.
    virtual void on_rate(Time /*at*/, double /*baud*/) {}
    // The UART was reset: its lines start again.
    virtual void on_reset() {}
};

}  // namespace sim
