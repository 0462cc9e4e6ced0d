// The whole simulated board: the chip (CPU, memory, system control, pin connect, GPIO, both
// UARTs, Timer0, ADC) and what the board carries around it (keys, LEDs, relays, the pulse line,
// the analog inputs with the PT1000, the display module on UART1 and the PC on UART0).
//
// A touch on the display travels: Display (bytes at the line rate) -> UART1 receive FIFO and
// interrupt line -> the CPU takes the interrupt -> UART1_IRQHandler fills `rec` -> the main
// loop dispatches -> the senders write UART1 -> UART1's line watch cuts the frame -> the display
// takes it.
//
// Everything that happens on the board is published to events() (see event_stream.h): the
// frames and stray bytes on both lines and their rates (one LineWatch listening to each UART),
// the LEDs, relays and keys (BoardIo), the display's refusals (Display), each as it happens.
// run_for() delivers them in time order up to the board's time when it returns;
// deliver_events() does the same between runs (after a command that published an event of its
// own).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/board/board_io.h"
#include "sim/board/pc_port.h"
#include "sim/chip/adc.h"
#include "sim/chip/gpio.h"
#include "sim/chip/isp.h"
#include "sim/chip/microcontroller.h"
#include "sim/chip/pin_connect.h"
#include "sim/chip/timer.h"
#include "sim/chip/uart.h"
#include "sim/core/machine.h"
#include "sim/display/display.h"
#include "sim/watchers/event_stream.h"
#include "sim/watchers/line_watch.h"

namespace sim {

class Board {
public:
    explicit Board(Display::Key display_key = Display::kDefaultWriteKey);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads an image (.elf, .hex or .bin) and powers the board on with it.
    void load(const std::string& path);
    // Power-on reset of the chip and of everything on the board (the display too).
    void reset();

    // The whole board between runs: the machine, every model, the display stand-in, the boot
    // loader and the far ends' bytes still on their way. restore() takes a state saved from a
    // board with the same image (SnapshotError otherwise); every record (the display's log, what
    // the PC received, the LED and relay changes, the access log) starts again empty, so that
    // what follows can be compared with what followed the save; the UARTs' listeners (a
    // LineRecord) are not told. A run from a restored state sends the same bytes at the same
    // times as the run from the moment of the save.
    struct State {
        Machine::State machine;
        SystemControl::State system_control;
        PinConnect::State pins;
        Gpio::State gpio;
        Uart::State uart0, uart1;
        Timer::State timer0;
        Adc::State adc;
        BoardIo::State io;
        Display::State display;
        LineWatch::State pc_line, display_line;
        Isp::State isp;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.machine, s.system_control, s.pins, s.gpio, s.uart0, s.uart1, s.timer0, s.adc, s.io, s.display,
              s.pc_line, s.display_line, s.isp);
        }
    };
    State save() const;
    // SnapshotError (naming the part and what is wrong) unless every model can hold its part of
    // `state`; restore() checks first and changes nothing for a state that fails. A state whose
    // parts disagree with each other (the CPU's clock and the system control's, a timer's wake-up
    // and its match) is found only once applied: the board is then reset to power-on before the
    // error.
    void check(const State& state) const;
    void restore(const State& state);
    // A hash of everything save() holds (every model's state, RAM, the core registers): two
    // boards with the same digest go on the same way.
    std::uint64_t digest() const;

    RunResult run_for(Time duration);
    Time now() const { return machine_.now(); }

    EventStream& events() { return events_; }
    // Delivers every event up to now.
    void deliver_events();

    Machine& machine() { return machine_; }
    const Machine& machine() const { return machine_; }
    SystemControl& system_control() { return machine_.system_control(); }
    PinConnect& pins() { return pins_; }
    Gpio& gpio() { return gpio_; }
    Uart& uart0() { return uart0_; }
    Uart& uart1() { return uart1_; }
    const Uart& uart0() const { return uart0_; }
    const Uart& uart1() const { return uart1_; }
    Timer& timer0() { return timer0_; }
    Adc& adc() { return adc_; }
    BoardIo& io() { return io_; }
    Display& display() { return display_; }
    // The watch of the display line, which cuts the board's frames to the display.
    LineWatch& display_line() { return display_line_; }
    const Display& display() const { return display_; }
    PcPort& pc() { return pc_; }
    // The boot ROM's in-system programming on UART0: while it is active (entered at reset, see
    // isp.h), the PC's bytes go to it instead of the UART and its answers reach the PC.
    Isp& isp() { return isp_; }

private:
    void apply(const State& state);
    // Every model's part of `state` beside the machine's, with the model that holds it: the one
    // list that save(), check() and restore() go through (a model added to State is added here).
    template <class B, class S, class F>
    static void each_part(B& board, S& state, F&& f) {
        f(state.system_control, board.machine_.system_control());
        f(state.pins, board.pins_);
        f(state.gpio, board.gpio_);
        f(state.uart0, board.uart0_);
        f(state.uart1, board.uart1_);
        f(state.timer0, board.timer0_);
        f(state.adc, board.adc_);
        f(state.io, board.io_);
        f(state.display, board.display_);
        f(state.pc_line, board.pc_line_);
        f(state.display_line, board.display_line_);
        f(state.isp, board.isp_);
    }

    nlohmann::json fault_fields(const Fault& fault);

    EventStream events_;  // first: the models below publish to it
    Microcontroller machine_;
    PinConnect pins_;
    Gpio gpio_;
    Uart uart0_;
    Uart uart1_;
    Timer timer0_;
    Adc adc_;
    BoardIo io_;
    Display display_;
    PcPort pc_;
    Isp isp_;
    LineWatch pc_line_;
    LineWatch display_line_;
};

}  // namespace sim
