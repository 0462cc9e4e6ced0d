// The machine with the chip's system-control block mapped on its bus as the source of its
// clocks: the CPU as the board and the tests run it, 4 MHz from the internal oscillator after
// reset, faster once the program starts the PLL.
#pragma once

#include "sim/chip/system_control.h"
#include "sim/core/machine.h"

namespace sim {

class Microcontroller final : public Machine {
public:
    Microcontroller() : system_control_(scheduler()) {
        add(system_control_);
        set_clock_source(system_control_);
    }

    SystemControl& system_control() { return system_control_; }

private:
    SystemControl system_control_;
};

}  // namespace sim
