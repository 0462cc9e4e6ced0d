#include "sim/board/board.h"

#include "sim/core/state_io.h"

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
      // The PC sends commands for the display through the bridge; the board echoes the display's
      // reports to it.
      pc_line_(uart0_, {"pc", "pc", "pc", Origin::Board, Origin::Display}, events_),
      display_line_(uart1_, {"display", "display", "display", Origin::Display}, events_) {
    machine_.add(pins_);
    machine_.add(gpio_);
    machine_.add(uart0_);
    machine_.add(uart1_);
    machine_.add(timer0_);
    machine_.add(adc_);
    machine_.add_clock_listener(uart0_);
    machine_.add_clock_listener(uart1_);
    machine_.add_clock_listener(timer0_);
    io_.set_events(&events_);
    display_.set_events(&events_);
    // The board's keys wake themselves for bounces.
    machine_.scheduler().add(io_);

    // The display takes the board's frames as the line's watch cuts them: the line is cut once.
    display_line_.set_board_taker(
        [this](const FrameSplitter::Item& item, const std::string& description) { display_.receive(item, description); });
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
    machine_.add_fault_listener([this](const Fault& f, Time at) { events_.publish(at, "fault", f.summary(), fault_fields(f)); });
}

// A fault's event fields: what happened, where, how the core took it and the calls that led there.
nlohmann::json Board::fault_fields(const Fault& f) {
    nlohmann::json callers = nlohmann::json::array();
    for (const Fault::Caller& c : f.callers) {
        callers.push_back({{"pc", c.pc}, {"interrupted", c.interrupted}, {"at", c.location.describe()}});
    }
    static constexpr const char* kTaken[] = {"", "", "", "HardFault", "MemManage", "BusFault", "UsageFault"};
    return {{"fault", to_string(f.kind)},
            {"message", f.message},
            {"pc", f.pc},
            {"address", f.address},
            {"at", f.location.describe()},
            {"exception", f.exception < 7 ? kTaken[f.exception] : ""},
            {"taken", f.taken},
            {"cfsr", machine_.scb().cfsr()},
            {"hfsr", machine_.scb().hfsr()},
            {"callers", callers}};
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
    State s;
    s.machine = machine_.save();
    each_part(*this, s, [](auto& part, const auto& model) { part = model.save(); });
    return s;
}

void Board::check(const State& s) const {
    machine_.check_state(s.machine);  // first: it checks that the state is this image's
    const Time now = s.machine.scheduler.now;
    each_part(*this, s, [now](const auto& part, const auto& model) {
        if constexpr (requires { model.check(part, now); }) model.check(part, now);
        else if constexpr (requires { model.check(part); }) model.check(part);
    });
}

void Board::restore(const State& s) {
    check(s);  // nothing is changed for a state that cannot be
    try {
        apply(s);
    } catch (const SnapshotError&) {
        // Each part could be, but together they are not a board: start again from power-on.
        reset();
        throw;
    }
}

void Board::apply(const State& s) {
    machine_.restore(s.machine);
    events_.restart();            // what was still to be delivered belongs to the other run
    each_part(*this, s, [](const auto& part, auto& model) { model.restore(part); });
    pc_.clear();
    require(machine_.clock_agrees(), "the machine's clock is not the one its system control gives");
}

std::uint64_t Board::digest() const {
    StateHasher out;
    out(save());
    return out.hash();
}

RunResult Board::run_for(Time duration) {
    const RunResult result = machine_.run_for(duration);
    deliver_events();
    return result;
}

void Board::deliver_events() {
    events_.deliver(now());
}

}  // namespace sim
