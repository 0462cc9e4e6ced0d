// Watches one UART's line for the event stream: cuts both directions of its characters into
// frames and stray bytes as they end, and tells when the line's rate changes. The watch is the
// one place the line is cut: the far end that takes the board's frames takes them from here.
//
// The watch listens to the UART (uart.h): a frame's event carries the end time of its last
// byte, a "rate" event the simulated time of the write or clock change that made the new rate.
// Events are published as they happen; the board delivers them in time order after each run.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/uart.h"
#include "sim/core/state_io.h"
#include "sim/watchers/event_stream.h"
#include "sim/watchers/frames.h"

namespace sim {

// Publishes one item cut from a line as the watch does: a "frame" or "stray" event on `port`
// from `from` to `to` (the write-enable key shown as ** ** ** **). Returns the item's
// description (describe(item)), read once for the event.
std::string publish_line_item(EventStream& events, const FrameSplitter::Item& item, const char* port, const char* from,
                              const char* to);

class LineWatch final : public LineListener {
public:
    struct Names {
        const char* port;         // "display", "pc"
        const char* board_to;     // who the board's bytes go to ("display")
        const char* from_far;     // who sends the far end's bytes ("display", "pc")
        Origin far_origin;        // how the far end's frames are read
        Origin board_origin = Origin::Board;  // how the board's are read (the display's when it echoes them)
    };

    // Listens to `uart` from now on, until the watch goes.
    LineWatch(Uart& uart, Names names, EventStream& events);
    ~LineWatch() override;
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    // Who takes what the board sends on this line, as the watch cuts it: each frame and stray
    // byte, once it is published, with its description (the display stand-in at the far end;
    // nothing else cuts the line again).
    using Taker = std::function<void(const FrameSplitter::Item& item, const std::string& description)>;
    void set_board_taker(Taker taker) { board_taker_ = std::move(taker); }
    // Others that look at the board's frames as the watch cuts them (the waveform dump's
    // picture signal), told after the taker, until they are removed by the number given.
    using Watcher = std::function<void(const FrameSplitter::Item& item)>;
    int add_board_watcher(Watcher watcher);
    void remove_board_watcher(int id);

    void on_character(const Uart::LineByte& character) override;
    void on_rate(Time at, double baud) override;
    // The UART was reset: the frames being cut are gone, and the line has no rate.
    void on_reset() override { restart(); }
    void restart();

    // The frames being cut on both directions and the rate last told: all the watch holds.
    // restore() takes the frames being cut into splitters that keep their own origin, and
    // publishes nothing.
    struct State {
        FrameSplitter from_board{Origin::Board};
        FrameSplitter from_far;
        double baud = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.from_board, s.from_far, s.baud);
        }
    };
    State save() const { return state_; }
    // SnapshotError unless both splitters hold what they could be collecting and the rate is one.
    void check(const State& s) const {
        require(state_.from_board.could_hold(s.from_board) && state_.from_far.could_hold(s.from_far) &&
                    std::isfinite(s.baud) && s.baud >= 0,
                std::string(names_.port) + " line: frames or a rate that cannot be");
    }
    void restore(const State& s) {
        check(s);
        state_.from_board.resume(s.from_board);
        state_.from_far.resume(s.from_far);
        state_.baud = s.baud;
    }

private:
    // Not saved: the UART listened to, the names, where events and the board's frames go.
    Uart& uart_;
    Names names_;
    EventStream& events_;
    State state_;  // all the watch holds
    Taker board_taker_;
    std::vector<std::pair<int, Watcher>> board_watchers_;
    int next_watcher_ = 0;
};

}  // namespace sim
