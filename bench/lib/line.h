// Figures from a recorded serial line: bursts of characters in one direction, how densely a
// burst fills the line, and the delay from an event to the next character.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sim/chip/uart.h"
#include "sim/core/time.h"

namespace bench {

using sim::Time;
using LineByte = sim::Uart::LineByte;

// Consecutive characters of one direction; the other direction's characters do not break it.
struct Burst {
    std::size_t first = 0;  // index of its first character in the traffic
    std::size_t count = 0;  // characters
    Time start = 0;         // the first character's start
    Time end = 0;           // the last character's end
};

// Cuts one direction (from_board) of `traffic`, from index `from` on, into bursts: a new burst
// begins when a character starts more than `gap` after the previous one of that direction
// ended.
std::vector<Burst> bursts(const std::vector<LineByte>& traffic, bool from_board, Time gap,
                          std::size_t from = 0);

// The share of the burst's span that its characters fill: count x character time /
// (end - start); 1.0 for back-to-back characters. 0 for an empty burst or no character time.
double line_use(const Burst& burst, Time character_time);

// The index of the first character of one direction, from index `from` on, that starts at or
// after `after`.
std::optional<std::size_t> first_starting_after(const std::vector<LineByte>& traffic, bool from_board,
                                                Time after, std::size_t from = 0);

// The end of the last character of the other direction before index `index`: what the
// character at `index` answered. Empty if there is none.
std::optional<Time> last_end_before(const std::vector<LineByte>& traffic, bool from_board, std::size_t index);

}  // namespace bench
