// A value change dump of the board as a logic analyser would show it, for GTKWave (the full
// dump, in picoseconds) and for sigrok and PulseView (the logic dump: the one-bit signals only,
// in ticks of 10 ns, the core's cycle, which sigrok's importer takes as its sample rate). Every
// signal's name is unique on its own, as sigrok's importer sees no scopes.
//
// Signals (scope.name):
//   pins.LED1..LED4, pins.JDQ1..JDQ4, pins.KEY1..KEY3, pins.PULSE, pins.P0_9
//              the level of each pin (an LED is lit while its pin is low, a key pressed while
//              its pin is low), exact to the bus access or key contact that changed it
//   uart0.UART0_TXD, uart0.UART0_RXD, uart1.UART1_TXD, uart1.UART1_RXD
//              the board's transmit and receive lines bit by bit (idle high), at the rate and
//              in the format each character was sent with
//   interrupts.<handler>
//              one per interrupt with a handler of its own in the vector table, high from the
//              handler's entry to its return
//   display.picture (full dump only)
//              the picture the display shows, from the end of the frame that chose it (x
//              before the first)
//   firmware.WINFLG (full dump only)
//              the firmware's current page, read whenever a GPIO register is written (the
//              main loop's delay does that every few microseconds), at every interrupt entry
//              and return and at every update(): a change shows at the first of these after
//              the store
//
// update(), after every run slice, writes what is final: a character shows once it has ended,
// so what happened after the start of a character still on the line waits for the next
// update. finish() (or the destructor) writes the rest; a character still on the line then is
// left out. The dump covers one power-on: at a reset of the board it ends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/exception_observer.h"
#include "sim/trace/vcd_writer.h"
#include "sim/watchers/frames.h"

namespace sim {

class BoardVcd final : private ExceptionObserver {
public:
    // The logic dump's unit of time: 10 ns.
    static constexpr Time kLogicTick = 10'000;

    // Starts the full dump in `path` and the logic dump in `logic_path` (either may be empty
    // for none; std::runtime_error if one cannot be written) of the window [start, end) of
    // simulated time; the board must be loaded.
    BoardVcd(Board& board, const std::string& path, Time start = 0, Time end = kNever,
             const std::string& logic_path = {});
    ~BoardVcd() override;
    BoardVcd(const BoardVcd&) = delete;
    BoardVcd& operator=(const BoardVcd&) = delete;

    void update();
    void finish();

private:
    struct Event {
        Time time;
        int signal;
        std::uint64_t value;
    };
    struct FollowedPin {
        unsigned port, pin;
        int signal;
    };
    struct Line {
        Uart* uart;
        bool from_board;
        int signal;
    };

    void entered(unsigned number, Time now) override;
    void returned(unsigned number, Time now) override;
    void pins_changed(unsigned port);
    void sample_page(Time now);
    void took(unsigned uart, const Uart::LineByte& c);
    void took_frame(const FrameSplitter::Item& item);
    void detach();
    // Hears one UART's characters for the dump.
    struct Tap final : LineListener {
        BoardVcd* vcd = nullptr;
        unsigned uart = 0;
        void on_character(const Uart::LineByte& c) override { vcd->took(uart, c); }
    };
    void write(const Event& e);
    // Declares a signal in both dumps (a vector in the full one only); returns its index in ids_.
    int add(const std::string& scope, const std::string& name, unsigned width, std::optional<std::uint64_t> initial);
    bool finished() const;
    void finish_dumps(Time t);

    Board& board_;
    std::optional<VcdWriter> full_, logic_;
    std::vector<std::pair<int, int>> ids_;  // by signal: its id in the full and the logic dump, -1 for none
    std::vector<FollowedPin> pins_;
    // By port: the pins followed there and their levels when last looked at (the dump's own),
    // so that a port write that changes none of them is passed over at once.
    std::array<std::uint32_t, Gpio::kPorts> followed_{}, followed_levels_{};
    std::vector<Line> lines_;
    Tap taps_[2];                   // on uart0 and uart1 while attached
    int frames_watch_ = -1;         // on the display line's watch while attached
    int picture_ = -1;
    std::vector<int> interrupt_signal_;  // by exception number, -1 for none
    int page_ = -1;
    std::uint32_t page_address_ = 0;
    std::uint8_t last_page_ = 0;         // WINFLG when last read
    const std::uint8_t* page_byte_ = nullptr;  // WINFLG in the machine's RAM, read directly
    std::vector<Event> events_;          // not yet written, in the order they came
    Time last_now_ = 0;
    Time written_ = 0;                   // the time of the last change written
    bool attached_ = false;
};

}  // namespace sim
