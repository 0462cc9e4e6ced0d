// Where the machine's CPU clock comes from: the block that sets up the oscillators, the PLL and
// the dividers. The machine asks it for CCLK and is told of every change; the models that keep
// time in periods of a peripheral clock register with it through the machine.
#pragma once

#include "sim/core/peripheral.h"

namespace sim {

class ClockSource : public Clocks {
public:
    // Told after every change of CCLK or of a peripheral clock. Adding one twice has no effect.
    virtual void add_listener(ClockListener& listener) = 0;
};

}  // namespace sim
