// What the command line shows of a running board: the frames on the display link decoded, the
// PC side's bytes, and the LEDs and relays as they change.
#pragma once

#include <cstddef>
#include <cstdio>

#include "sim/outside/board.h"
#include "sim/outside/frames.h"

namespace sim {

class Console {
public:
    struct Options {
        bool pc_traffic = false;  // also show the PC's port (UART0), decoded the same way
        bool quiet = false;       // only the summary at the end
    };

    Console(Board& board, Options options, std::FILE* out);

    // Prints what happened since the last call.
    void update();
    // A block for people: time, rates, LEDs, relays, pulses, the display's screen.
    void status();

private:
    void show_link();
    void show_outputs();

    Board& board_;
    Options options_;
    std::FILE* out_;
    FrameSplitter to_display_{Origin::Board};
    FrameSplitter from_display_{Origin::Display};
    FrameSplitter to_pc_{Origin::Display};
    FrameSplitter from_pc_{Origin::Unknown};
    std::size_t uart1_seen_ = 0;
    std::size_t uart0_seen_ = 0;
    std::size_t changes_seen_ = 0;
    double announced_baud_ = 0;
};

}  // namespace sim
