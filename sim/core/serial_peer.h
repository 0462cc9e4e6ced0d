// The device at the far end of a UART line (the display module on UART1, the PC on UART0).
#pragma once

#include <cstdint>

#include "sim/core/time.h"

namespace sim {

class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // A character has arrived from the board: `end` is the time its stop bit ended.
    virtual void on_byte(Time end, std::uint8_t byte) = 0;
};

}  // namespace sim
