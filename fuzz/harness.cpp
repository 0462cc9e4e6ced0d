/*
 * Boots the firmware image once on a simulated board, presses through to the wanted page and saves
 * that state, so every input starts from the same point without another boot. Each run restores
 * the state, turns the input into timed events, and plays them against the saved time with a state
 * check before each one. When the window is over, settling lets the queues empty and applies the
 * loop and final checks. The first breach ends the run, and the decoded schedule stays available
 * for printing.
 */
#include "fuzz/harness.h"

#include <stdexcept>

namespace fuzz {

namespace {

using sim::milliseconds;

// Indexed by the Page value, so the order must follow the enum, and page_named's loop bound must
// match the number of names.
constexpr const char* kPageNames[] = {"menu", "text", "clock", "slides", "io"};
constexpr sim::Time kBounce = sim::microseconds(100);
constexpr double kFullScale = 3.3;

}  // namespace

std::optional<Page> page_named(std::string_view name) {
    for (unsigned k = 0; k < 5; ++k) {
        if (name == kPageNames[k]) return static_cast<Page>(k);
    }
    return std::nullopt;
}

const char* page_name(Page page) { return kPageNames[static_cast<unsigned>(page)]; }

Harness::Harness(const std::string& image, Page page) {
    board_.load(image);
    rules_ = std::make_unique<sim::Invariants>(board_);
    board_.run_for(milliseconds(150));  // the start-up pause and frames
    if (page != Page::Menu) {
        // The menu's buttons: text pad 1, clock 2, slideshow 3, I/O 4.
        board_.display().press(0x00, static_cast<std::uint8_t>(page));
        board_.run_for(milliseconds(40));
    }
    // The fault test comes first, so a crashed image reports its crash rather than a page it did
    // not reach. WINFLG must then equal the Page number, for example 4 for Io.
    if (board_.machine().fault()) throw std::runtime_error("harness: " + board_.machine().fault()->describe());
    if (board_.machine().global("WINFLG") != static_cast<unsigned>(page)) {
        throw std::runtime_error(std::string("harness: the firmware did not reach the page ") + page_name(page));
    }
    saved_ = board_.save();
    saved_at_ = board_.now();
}

void Harness::set_edge_counters(std::uint8_t* counters, std::size_t count) {
    board_.machine().set_edge_counters(counters, count);
}

void Harness::play(const Event& e) {
    switch (e.kind) {
        case Kind::DisplayBytes: board_.uart1().send_from_peer(e.bytes); break;
        case Kind::DisplayFrame: board_.display().send_frame(e.a, e.bytes); break;
        case Kind::DisplayKey: board_.display().press(e.a, e.b); break;
        case Kind::PcBytes: board_.pc().send(e.bytes); break;
        case Kind::KeyPress: board_.io().press(e.a, {e.b, kBounce}); break;
        case Kind::KeyRelease: board_.io().release(e.a, {e.b, kBounce}); break;
        // Maps 0 to 65535 linearly onto 0 to 3.3 V, so 32768 gives about 1.65 V.
        case Kind::Analog: board_.io().set_voltage(e.a, kFullScale * e.value / 65535.0); break;
        case Kind::Pt1000: {
            auto& pt = board_.io().pt1000();
            const double celsius = sim::Pt1000::kMinCelsius +
                                   (sim::Pt1000::kMaxCelsius - sim::Pt1000::kMinCelsius) * e.value / 65535.0;
            // Mode 0 clears the fault and sets the temperature, while mode 3 sets the temperature
            // without touching the fault setting.
            switch (e.a) {
                case 0:
                    pt.set_fault(sim::Pt1000::Fault::none);
                    pt.set_temperature(celsius);
                    break;
                case 1: pt.set_fault(sim::Pt1000::Fault::open); break;
                case 2: pt.set_fault(sim::Pt1000::Fault::shorted); break;
                default: pt.set_temperature(celsius); break;
            }
            break;
        }
        case Kind::Touch: board_.display().touch(e.value, e.value2); break;
        case Kind::Text: board_.display().type(std::string(e.bytes.begin(), e.bytes.end())); break;
        case Kind::Count: break;
    }
}

// After the window: keys let go, the far ends' queued bytes sent; then the loop must pass and
// every byte must have crossed the bridge.
std::optional<sim::Breach> Harness::settle() {
    for (unsigned key = 1; key <= 3; ++key) {
        if (board_.io().pressed(key)) board_.io().release(key);
    }
    // While the PC sends, the firmware's own frames may wait (its sender waits for an empty
    // transmit FIFO that the bridge keeps filling): that is the design, so the loop is judged
    // once the PC is done.
    const sim::Time end = board_.now() + kSettle;
    // Short steps catch a bad state soon after it appears. The deadline ends the wait even if
    // bytes are still queued.
    while ((board_.uart0().waiting_from_peer() != 0 || board_.uart1().waiting_from_peer() != 0) &&
           board_.now() < end) {
        board_.run_for(sim::microseconds(500));
        if (auto b = rules_->check_state()) return b;
    }
    if (auto b = rules_->check_loop(kSettle)) return b;
    board_.run_for(kDrain);
    return rules_->check_all();
}

std::optional<sim::Breach> Harness::run(std::span<const std::uint8_t> input) {
    board_.restore(saved_);
    board_.machine().forget_edge();
    rules_->start();
    schedule_ = read_schedule(input);
    for (const Event& e : schedule_) {
        const sim::Time at = saved_at_ + e.at;
        // An event whose time has already come, such as one with a zero delay, is played at once.
        if (at > board_.now()) board_.run_for(at - board_.now());
        if (auto b = rules_->check_state()) return b;
        play(e);
    }
    // Short inputs, even empty ones, still get the full window.
    if (saved_at_ + kWindow > board_.now()) board_.run_for(saved_at_ + kWindow - board_.now());
    if (auto b = rules_->check_state()) return b;
    return settle();
}

}  // namespace fuzz
