// What the command line shows of a running board: the board's event stream printed in time
// order, one line per event, and the status block for people.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "sim/board/board.h"
#include "sim/watchers/event_stream.h"

namespace sim {

class Console {
public:
    struct Options {
        bool pc_traffic = false;  // also show the frames on the PC's port (UART0)
        bool quiet = false;       // only the status block at the end
        bool json = false;        // every event as one JSON line, nothing for people
        const char* program = "qelvano-sim";  // names the program in complaints
        bool board_status = true;  // the status tells the board's CPU, lines, LEDs and relays too
    };

    // Subscribes to the board's events for as long as it lives.
    Console(Board& board, Options options, std::FILE* out);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // A block for people: time, rates, LEDs, relays, pulses, the display's screen. In JSON
    // form, one "status" event.
    void status();
    // Text for people (help, lists): on the output, or on standard error in JSON form so that
    // the output stays one event per line.
    void say(const std::string& text);
    // One line on standard error ("qelvano-sim: " before it), clear of a line being edited.
    void complain(const std::string& text);
    // Called around every print, so that a line being edited on a terminal can step aside.
    void set_print_guard(std::function<void()> before, std::function<void()> after);

private:
    void show(const Event& e);
    void print(const char* text);

    std::function<void()> before_print_, after_print_;

    Board& board_;
    Options options_;
    std::FILE* out_;
    EventStream::Id subscription_;
};

}  // namespace sim
