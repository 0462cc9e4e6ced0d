#include "sim/outside/board.h"

namespace sim {

Board::Board(Display::Key display_key)
    : gpio_(pins_),
      uart0_(0, machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      uart1_(1, machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      timer0_(machine_.scheduler(), machine_.interrupts(), machine_.clocks()),
      adc_(machine_.scheduler(), machine_.interrupts(), machine_.clocks(), pins_),
      io_(machine_.scheduler(), gpio_, adc_, pins_),
      display_(machine_.scheduler(), display_key) {
    for (Peripheral* p : {static_cast<Peripheral*>(&pins_), static_cast<Peripheral*>(&gpio_),
                          static_cast<Peripheral*>(&uart0_), static_cast<Peripheral*>(&uart1_),
                          static_cast<Peripheral*>(&timer0_), static_cast<Peripheral*>(&adc_)}) {
        machine_.add(*p);
    }
    machine_.add_clock_listener(uart0_);
    machine_.add_clock_listener(uart1_);
    machine_.add_clock_listener(timer0_);

    uart1_.attach(&display_);
    display_.set_sender([this](const std::vector<std::uint8_t>& bytes) { uart1_.send_from_peer(bytes); });
    uart0_.attach(&pc_);
    pc_.set_sender([this](const std::vector<std::uint8_t>& bytes) { uart0_.send_from_peer(bytes); });
}

void Board::load(const std::string& path) {
    machine_.load(path);
    reset();
}

void Board::reset() {
    machine_.reset();
    io_.reset();
    display_.reset();
    pc_.clear();
}

}  // namespace sim
