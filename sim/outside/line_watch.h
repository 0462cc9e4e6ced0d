// Watches one UART's line for the event stream: cuts both directions of its traffic into
// frames and stray bytes, and tells when the line's rate changes.
//
// The rate is watched at its source: the watch stands on the bus in front of the UART (every
// register access goes through it to the UART unchanged) and hears of clock changes after the
// UART, so a "rate" event carries the simulated time of the write or clock change that made
// the new rate. The traffic is read from the UART's record after each run, so a frame's event
// carries the end time of its last byte.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "sim/chip/uart.h"
#include "sim/core/peripheral.h"
#include "sim/outside/event_stream.h"
#include "sim/outside/frames.h"

namespace sim {

class LineWatch final : public Peripheral, public ClockListener {
public:
    struct Names {
        const char* port;         // "display", "pc"
        const char* board_to;     // who the board's bytes go to ("display")
        const char* from_far;     // who sends the far end's bytes ("display", "pc")
        Origin far_origin;        // how the far end's frames are read
    };

    LineWatch(Uart& uart, Names names, EventStream& events, std::function<Time()> now);

    // Publishes the frames and stray bytes that have finished on the line since the last call.
    void collect();
    // After a reset of the board: the UART's record starts again, and so does the rate.
    void restart();

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // The machine resets its models through the bus: the UART behind the watch too.
    void reset() override {
        uart_.reset();
        restart();
    }
    std::string register_name(std::uint32_t offset) const override { return uart_.register_name(offset); }
    // A read reaches the UART as it is: what the UART calls idempotent is so here too (a write
    // may change the rate this model reports, so none is).
    Time idempotent_until(std::uint32_t offset, unsigned size, bool is_write, std::uint32_t value) const override {
        return is_write ? 0 : uart_.idempotent_until(offset, size, is_write, value);
    }
    std::string access_name(std::uint32_t offset, bool is_write) const override {
        return uart_.access_name(offset, is_write);
    }
    void clocks_changed(Time now) override { check_rate(now); }

    // The frames being cut on both directions and the rate last told. restore() reads the
    // UART's record from its start (a restore clears it) and publishes nothing.
    struct State {
        FrameSplitter from_board{Origin::Board};
        FrameSplitter from_far;
        double baud = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.from_board, s.from_far, s.baud);
        }
    };
    State save() const { return {from_board_, from_far_, baud_}; }
    void restore(const State& s) {
        from_board_.resume(s.from_board);
        from_far_.resume(s.from_far);
        baud_ = s.baud;
        seen_ = 0;
    }

private:
    void check_rate(Time at);
    void publish(const FrameSplitter::Item& item, bool from_board);

    Uart& uart_;
    Names names_;
    EventStream& events_;
    std::function<Time()> now_;
    FrameSplitter from_board_{Origin::Board};
    FrameSplitter from_far_;
    std::size_t seen_ = 0;
    double baud_ = 0;
};

}  // namespace sim
