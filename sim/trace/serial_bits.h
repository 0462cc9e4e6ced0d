// A UART character as the levels of its line: idle high, the start bit low, the data bits
// least significant first, the parity bit if the format has one, then the stop bits high.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chip/uart.h"
#include "sim/core/time.h"

namespace sim {

struct LineLevel {
    Time time;
    bool high;
};

// The changes of level while character `c` is on the line, from its start bit's falling edge
// to the rise into the stop bits (the line is high before and after). Bit edges divide the
// character's time, from the UART model, by its length in bits (1.5 stop bits included), so
// they sit at the programmed rate.
std::vector<LineLevel> character_levels(const Uart::LineByte& c);

}  // namespace sim
