// A serial line driven by the far end as levels in time, and what a UART receiver makes of it:
// for bytes sent at another bit rate than the receiver's, and for a break (the line held low).
//
// The line idles high (mark). A DrivenLine is a run of pieces, each a level held for a duration,
// starting right after the line was idle; after its last piece the line is idle again.
//
// The receiver decodes it as the chip's does: it waits for a falling edge, checks the start bit
// half a bit later (still low, or it was a glitch), samples each data bit (least significant
// first) and the parity bit in their middles, then the stop bit. A low stop bit is a framing
// error; a character whose data, parity and stop bits are all low is a break, after which the
// receiver waits for the line to go high before it looks for a start bit again. After a
// framing error that is not a break, the low stop bit is taken as the start bit of the next
// character (the receiver resynchronises on it). A character reaches the receive FIFO at its
// stop bit's sample.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/time.h"

namespace sim {

struct LinePiece {
    bool high;
    Time duration;
};
using DrivenLine = std::vector<LinePiece>;

// `bytes` as 8N1 characters back to back at `baud` (start bit, eight data bits, one stop bit).
DrivenLine line_at_baud(const std::vector<std::uint8_t>& bytes, double baud);
// The line held low for `duration`.
DrivenLine line_break(Time duration);
// The line's total duration.
Time line_duration(const DrivenLine& line);

// LSR bits a received character carries.
inline constexpr std::uint8_t kLineParityError = 0x04;   // PE
inline constexpr std::uint8_t kLineFramingError = 0x08;  // FE
inline constexpr std::uint8_t kLineBreak = 0x10;         // BI

struct ReceiverFormat {
    Time bit = 0;            // one bit time at the receiver's rate (> 0)
    unsigned data_bits = 8;  // 5..8
    bool parity = false;     // a parity bit follows the data bits
    bool even = false;       // even parity (else odd)
    bool stick = false;      // forced parity: 1 for odd, 0 for even
};

struct DecodedCharacter {
    Time start;  // the falling edge of its start bit, from the line's start
    Time end;    // its stop bit's sample: when it reaches the FIFO
    std::uint8_t byte;
    std::uint8_t errors;  // kLineParityError | kLineFramingError | kLineBreak
};

// What the receiver takes from `line`, in order. Every character ends within the line's
// duration plus one character time (a start bit near the end samples the idle line after it).
std::vector<DecodedCharacter> decode_line(const DrivenLine& line, const ReceiverFormat& format);

}  // namespace sim
