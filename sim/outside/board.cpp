#include "sim/outside/board.h"

namespace sim {

Board::Board(Display::Key display_key)
    : gpio_(pins_),
      uart0_(0, machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      uart1_(1, machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      timer0_(machine_.scheduler(), machine_.interrupts(), machine_.clocks()),
      adc_(machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      io_(machine_.scheduler(), gpio_, adc_, pins_),
      display_(machine_.scheduler(), display_key),
      isp_(machine_),
      pc_line_(uart0_, {"pc", "pc", "pc", Origin::Unknown}, events_, [this] { return now(); }),
      display_line_(uart1_, {"display", "display", "display", Origin::Display}, events_,
                    [this] { return now(); }) {
    // The UARTs sit on the bus behind their line watches; each UART keeps its own place in
    // the scheduler's order, right after its watch (which never asks to be woken).
    machine_.add(pins_);
    machine_.add(gpio_);
    machine_.add(pc_line_);
    machine_.scheduler().add(uart0_);
    machine_.add(display_line_);
    machine_.scheduler().add(uart1_);
    machine_.add(timer0_);
    machine_.add(adc_);
    machine_.add_clock_listener(uart0_);
    machine_.add_clock_listener(uart1_);
    machine_.add_clock_listener(timer0_);
    machine_.add_clock_listener(pc_line_);
    machine_.add_clock_listener(display_line_);
    io_.set_events(&events_);
    display_.set_events(&events_);
    // The board's keys wake themselves for bounces: registered here, the scheduler's owners are
    // the same on every board, which a restore relies on.
    machine_.scheduler().add(io_);

    uart1_.attach(&display_);
    display_.set_sender([this](const std::vector<std::uint8_t>& bytes) { uart1_.send_from_peer(bytes); });
    uart0_.attach(&pc_);
    pc_.set_sender([this](const std::vector<std::uint8_t>& bytes) {
        if (isp_.active()) {
            isp_.receive(bytes);
        } else {
            uart0_.send_from_peer(bytes);
        }
    });
    isp_.set_sender([this](Time end, std::uint8_t byte) { pc_.on_byte(end, byte); });
    isp_.set_note([this](Time at, const std::string& text) { events_.publish(at, "note", text); });
}

void Board::load(const std::string& path) {
    machine_.load(path);
    isp_.image_loaded();
    reset();
}

void Board::reset() {
    events_.restart();
    machine_.reset();
    io_.reset();
    display_.reset();
    pc_.clear();
    isp_.reset();  // the boot ROM decides whether the program starts
}

Board::State Board::save() const {
    return {machine_.save(), machine_.system_control().save(), pins_.save(), gpio_.save(), uart0_.save(),
            uart1_.save(),   timer0_.save(), adc_.save(), io_.save(), display_.save(), pc_line_.save(),
            display_line_.save()};
}

void Board::restore(const State& s) {
    machine_.restore(s.machine);  // first: it checks that the state is this image's
    events_.restart();            // what was still to be delivered belongs to the other run
    machine_.system_control().restore(s.system_control);
    pins_.restore(s.pins);
    gpio_.restore(s.gpio);
    uart0_.restore(s.uart0);
    uart1_.restore(s.uart1);
    timer0_.restore(s.timer0);
    adc_.restore(s.adc);
    io_.restore(s.io);
    display_.restore(s.display);
    pc_line_.restore(s.pc_line);
    display_line_.restore(s.display_line);
    pc_.clear();
}

RunResult Board::run_for(Time duration) {
    const RunResult result = machine_.run_for(duration);
    deliver_events();
    return result;
}

void Board::deliver_events() {
    display_line_.collect();
    pc_line_.collect();
    events_.deliver(now());
}

}  // namespace sim
