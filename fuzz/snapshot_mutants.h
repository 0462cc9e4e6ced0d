// Snapshot files that a careless or hostile hand has edited: a board's state changed and the
// file sealed again (its hash and digest recomputed), cut short or made longer. Loading one must
// end in a refusal or a clean run, never in a crash, a hang or a board in a state it cannot hold.
//
// An edit list (a fuzzer's input, or seeded random bytes) is read five bytes an edit: the kind,
// three bytes of place (little-endian, taken modulo the part of the state the kind aims at) and
// a value:
//   0  flip the bits of `value` in the state outside its bulk (RAM and the screen's pixels)
//   1  flip them anywhere in the state
//   2  set the byte outside the bulk to `value`
//   3  cut the state at the place (outside the bulk's end)
//   4  add `value` bytes (value + place's low byte) at the end
// Kinds beyond 4 count as their remainder. Missing bytes of the last edit read as 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace fuzz {

// Where the bulk of a board's state bytes lies.
struct StateLayout {
    std::size_t ram_at = 0, ram_size = 0;
    std::size_t screen_at = 0, screen_size = 0;
    std::size_t size = 0;
};
StateLayout layout_of(const sim::Board::State& state);

std::vector<std::uint8_t> mutate_state(std::vector<std::uint8_t> state, const StateLayout& layout,
                                       std::span<const std::uint8_t> edits);

struct Outcome {
    enum class Kind { Refused, Ran, Faulted, Broken };
    Kind kind = Kind::Refused;
    std::string text;  // the refusal, the fault, or what is broken
};
const char* kind_name(Outcome::Kind kind);

// A board with a saved state to edit, and the edited file played on it.
class SnapshotMutants {
public:
    // Boots `image` and runs it for `boot` of simulated time (with a touch on the I/O button on
    // the way, so the state holds frames and pages), then keeps its state.
    SnapshotMutants(const std::string& image, sim::Time boot);

    // The file the edits give.
    std::vector<std::uint8_t> file(std::span<const std::uint8_t> edits) const;
    // Loads `file` on the board and, if it is taken, runs it for `run`: Refused (SnapshotError),
    // Faulted (the firmware faulted, a clean end), Ran, or Broken: the board after the run holds
    // a state it refuses (a silent corruption).
    Outcome play(const std::vector<std::uint8_t>& file, sim::Time run);

    sim::Board& board() { return board_; }
    // The state the edits start from.
    const sim::Board::State& state() const { return saved_; }
    const StateLayout& layout() const { return layout_; }

private:
    sim::Board board_;
    sim::Board::State saved_;
    std::vector<std::uint8_t> state_;
    StateLayout layout_;
    sim::Time saved_at_ = 0;
};

}  // namespace fuzz
