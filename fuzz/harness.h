// The fuzzer's harness: a board booted once with the firmware and brought to a chosen page,
// saved; then for each input, the board restored, the input played as a schedule of events
// (schedule.h) and the invariants checked during and after it.
//
// After the window: the keys are let go, the far ends' bytes still queued are sent, the main
// loop must pass within kSettle, and everything must have reached the other line (kDrain).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/schedule.h"
#include "sim/board/board.h"
#include "sim/board/invariants.h"

namespace fuzz {

enum class Page { Menu, TextPad, Clock, Slides, Io };
// "menu", "text", "clock", "slides", "io"; nullopt for anything else.
std::optional<Page> page_named(std::string_view name);
const char* page_name(Page page);

inline constexpr sim::Time kSettle = sim::milliseconds(100);
inline constexpr sim::Time kDrain = sim::milliseconds(2);

class Harness {
public:
    // Throws std::runtime_error if the image cannot be loaded or does not reach the page.
    Harness(const std::string& image, Page page);

    // Plays one input from the saved board; the first invariant it breaks.
    std::optional<sim::Breach> run(std::span<const std::uint8_t> input);

    // The image's edges counted into `counters` on every run (see Machine::set_edge_counters).
    void set_edge_counters(std::uint8_t* counters, std::size_t count);

    sim::Board& board() { return board_; }
    const std::vector<Event>& schedule() const { return schedule_; }
    sim::Time saved_at() const { return saved_at_; }

private:
    void play(const Event& event);
    std::optional<sim::Breach> settle();

    sim::Board board_;
    sim::Board::State saved_;
    sim::Time saved_at_ = 0;
    std::unique_ptr<sim::Invariants> rules_;
    std::vector<Event> schedule_;
};

}  // namespace fuzz
