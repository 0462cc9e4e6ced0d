/*
 * Turns callbacks from the board into one queue of timed changes and writes them to up to two
 * dumps. The constructor declares the signals with their present values, then hooks the pins, both
 * UARTs, the exceptions and the display line; the callbacks append to events_ and write nothing
 * themselves. Since a character's edges are queued only when the character is reported, the queue
 * is not in time order: update() sorts it and writes the part that can no longer gain an earlier
 * change, and finish() writes the remainder. Callbacks and updates share last_page_ and the
 * followed levels, which hold the values last queued or declared.
 */
#include "sim/trace/board_vcd.h"

#include <algorithm>
#include <variant>

#include "sim/trace/handlers.h"
#include "sim/trace/serial_bits.h"

namespace sim {

namespace {

constexpr std::uint8_t kShowPicture = 0x70;

}  // namespace

BoardVcd::BoardVcd(Board& board, const std::string& path, Time start, Time end, const std::string& logic_path)
    : board_(board) {
    if (!path.empty()) full_.emplace(path, "board", start, end);
    if (!logic_path.empty()) logic_.emplace(logic_path, "board", start, end, kLogicTick);
    Gpio& gpio = board_.gpio();
    const auto pin = [&](BoardIo::Pin p, const std::string& name) {
        // The level declared here is also the one pins_changed() first compares with, so the two
        // must come from the same reading. In the mask, pin 9 sets 0x200.
        const bool level = gpio.level(p.port, p.pin);
        pins_.push_back({p.port, p.pin, add("pins", name, 1, level)});
        followed_[p.port] |= 1u << p.pin;
        if (level) followed_levels_[p.port] |= 1u << p.pin;
    };
    for (unsigned n = 0; n < BoardIo::kLeds.size(); ++n) pin(BoardIo::kLeds[n], "LED" + std::to_string(n + 1));
    for (unsigned n = 0; n < BoardIo::kRelays.size(); ++n) pin(BoardIo::kRelays[n], "JDQ" + std::to_string(n + 1));
    for (unsigned n = 0; n < BoardIo::kKeys.size(); ++n) pin(BoardIo::kKeys[n], "KEY" + std::to_string(n + 1));
    pin(BoardIo::kPulse, "PULSE");
    pin(BoardIo::kParked, "P0_9");

    // took() finds a signal by position, so the order here is fixed: uart0 TXD, uart0 RXD, uart1
    // TXD, uart1 RXD at indices 0 to 3.
    for (Uart* uart : {&board_.uart0(), &board_.uart1()}) {
        const std::string scope = uart->index() == 0 ? "uart0" : "uart1";
        const std::string name = uart->index() == 0 ? "UART0_" : "UART1_";
        lines_.push_back({uart, true, add(scope, name + "TXD", 1, 1)});
        lines_.push_back({uart, false, add(scope, name + "RXD", 1, 1)});
    }
    for (unsigned u = 0; u < 2; ++u) {
        // The tap's pointer is set before it is registered, as on_character() dereferences it.
        taps_[u].vcd = this;
        taps_[u].uart = u;
        (u == 0 ? board_.uart0() : board_.uart1()).add_listener(taps_[u]);
    }

    Machine& m = board_.machine();
    const Image& image = m.image();
    const std::vector<std::string> handlers = interrupt_handlers(image);
    interrupt_signal_.assign(handlers.size(), -1);
    for (unsigned n = 0; n < handlers.size(); ++n) {
        // A handler that is running right now starts high, so that its return shows as a fall.
        if (!handlers[n].empty()) interrupt_signal_[n] = add("interrupts", handlers[n], 1, m.current_exception() == n);
    }

    const auto picture = board_.display().picture();
    picture_ = add("display", "picture", 8,
                        picture ? std::optional<std::uint64_t>(*picture) : std::nullopt);
    // The page is read as a single byte, hence the size check. Without such a symbol page_ stays
    // -1 and sample_page() does nothing.
    if (const Symbol* s = image.symbols.find("WINFLG"); s != nullptr && s->size == 1) {
        page_address_ = s->address;
        // The lower bound is tested first because the unsigned subtraction would wrap for an
        // address below RAM.
        if (page_address_ >= kRamBase && page_address_ - kRamBase < kRamSize) {
            page_byte_ = m.ram() + (page_address_ - kRamBase);
        }
        last_page_ = m.read8(page_address_);
        page_ = add("firmware", "WINFLG", 8, last_page_);
    }

    gpio.set_level_watcher([this](unsigned port) { pins_changed(port); });
    m.add_exception_observer(*this);
    frames_watch_ = board_.display_line().add_board_watcher([this](const FrameSplitter::Item& item) { took_frame(item); });
    attached_ = true;
    last_now_ = board_.now();
}

BoardVcd::~BoardVcd() { finish(); }

// The two writers number their signals separately, so the rest of the class uses the index into
// ids_ and write() translates it.
int BoardVcd::add(const std::string& scope, const std::string& name, unsigned width,
                  std::optional<std::uint64_t> initial) {
    const int full = full_ ? full_->add(scope, name, width, initial) : -1;
    const int logic = logic_ && width == 1 ? logic_->add(scope, name, width, initial) : -1;
    ids_.emplace_back(full, logic);
    return static_cast<int>(ids_.size() - 1);
}

// A dump that was not asked for counts as finished, so the other one alone decides.
bool BoardVcd::finished() const { return (!full_ || full_->finished()) && (!logic_ || logic_->finished()); }

void BoardVcd::finish_dumps(Time t) {
    if (full_) full_->finish(t);
    if (logic_) logic_->finish(t);
}

void BoardVcd::detach() {
    if (!attached_) return;
    board_.gpio().set_level_watcher(nullptr);
    board_.machine().remove_exception_observer(*this);
    board_.uart0().remove_listener(taps_[0]);
    board_.uart1().remove_listener(taps_[1]);
    board_.display_line().remove_board_watcher(frames_watch_);
    attached_ = false;
}

void BoardVcd::pins_changed(unsigned port) {
    const Time now = board_.machine().scheduler().now();
    // Sampled ahead of the early returns below, so a write that moves no followed pin still
    // records a page change.
    sample_page(now);
    if (port >= followed_.size() || followed_[port] == 0) return;
    const std::uint32_t levels = board_.gpio().port_levels(port, followed_[port]);
    // With levels 0b0110 against a stored 0b0011, changed is 0b0101: pin 0 gets an event with 0,
    // pin 2 one with 1, and pin 1 none.
    const std::uint32_t changed = levels ^ followed_levels_[port];
    if (changed == 0) return;
    followed_levels_[port] = levels;
    for (const FollowedPin& p : pins_) {
        if (p.port == port && ((changed >> p.pin) & 1u) != 0) events_.push_back({now, p.signal, (levels >> p.pin) & 1u});
    }
}

void BoardVcd::sample_page(Time now) {
    if (page_ < 0) return;
    const std::uint8_t page = page_byte_ ? *page_byte_ : board_.machine().read8(page_address_);
    if (page == last_page_) return;
    last_page_ = page;
    events_.push_back({now, page_, page});
}

// A number past the table, or one marked -1 in it, gets no interrupt event, but the page is still
// sampled.
void BoardVcd::entered(unsigned number, Time now) {
    if (number < interrupt_signal_.size() && interrupt_signal_[number] >= 0) {
        events_.push_back({now, interrupt_signal_[number], 1});
    }
    sample_page(now);
}

void BoardVcd::returned(unsigned number, Time now) {
    if (number < interrupt_signal_.size() && interrupt_signal_[number] >= 0) {
        events_.push_back({now, interrupt_signal_[number], 0});
    }
    sample_page(now);
}

void BoardVcd::took(unsigned u, const Uart::LineByte& c) {
    const int signal = lines_[2 * u + (c.from_board ? 0 : 1)].signal;
    for (const LineLevel& l : character_levels(c)) events_.push_back({l.time, signal, l.high});
}

// A frame to the display as the line's watch cut it: the picture it shows, from its end.
void BoardVcd::took_frame(const FrameSplitter::Item& item) {
    if (!std::holds_alternative<Frame>(item)) return;
    const Frame& f = std::get<Frame>(item);
    // The parameter count is checked before params[0] is read; an incomplete frame leaves the
    // picture as it was.
    if (f.complete && f.command == kShowPicture && !f.params.empty()) events_.push_back({f.end, picture_, f.params[0]});
}

// VcdWriter::change() throws on a time earlier than the previous one, so written_ never goes back:
// after a change at 1000, an event stamped 900 is written at 1000.
void BoardVcd::write(const Event& e) {
    // A command between two runs acts at the scheduler's time, which may trail the machine's
    // by a block: such a change is written at the time the dump has reached.
    written_ = std::max(written_, e.time);
    const auto [full, logic] = ids_[static_cast<std::size_t>(e.signal)];
    if (full >= 0) full_->change(full, written_, e.value);
    if (logic >= 0) logic_->change(logic, written_, e.value);
}

void BoardVcd::update() {
    if (finished()) return;
    const Time now = board_.now();
    // Waiting events are dropped here, not written: the queue may mix times from both sides of the
    // reset, which sorting would interleave. The dumps end at the last time seen before it.
    if (now < last_now_) {
        // The board was reset: time starts again from 0, which a dump cannot show.
        events_.clear();
        detach();
        finish_dumps(last_now_);
        return;
    }
    last_now_ = now;
    sample_page(now);
    // Everything before the start of a character still on a line is final.
    Time horizon = now;
    // If now is 5000 and one line's character began at 3000, events up to 2999 are written and
    // those from 3000 on stay queued, because that character's edges will be stamped from 3000.
    for (const Line& l : lines_) horizon = std::min(horizon, l.uart->character_since(l.from_board));
    // The sort must be stable: two changes of one signal at the same instant keep their order of
    // arrival, so the later value stands. The partition search below also relies on this order.
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    const auto split = std::partition_point(events_.begin(), events_.end(),
                                            [&](const Event& e) { return e.time < horizon; });
    for (auto it = events_.begin(); it != split; ++it) write(*it);
    events_.erase(events_.begin(), split);
}

void BoardVcd::finish() {
    if (finished()) return;
    const Time now = board_.now();
    // No horizon applies here, so whatever is queued goes out. If time has gone back since the
    // last update, the queue is discarded instead and the dumps end at last_now_.
    if (now >= last_now_) {
        sample_page(now);
        std::stable_sort(events_.begin(), events_.end(),
                         [](const Event& a, const Event& b) { return a.time < b.time; });
        for (const Event& e : events_) write(e);
        last_now_ = now;
    }
    events_.clear();
    detach();
    // Closing the writers makes finished() true, so a later update(), finish() or the destructor
    // returns at once.
    finish_dumps(last_now_);
}

}  // namespace sim
