// A snapshot of the whole board in a file: `--save T=FILE` writes one, `--load FILE` starts from
// one.
//
// Layout: the mark "qelvano-snapshot", a 32-bit format version, the image's hash and its path
// when saved, the time the save was asked for, the board's digest (Board::digest()), the length
// and the FNV-1a hash of the state, then the state (state_io.h). A snapshot only fits the image
// it was saved with; loading checks, in this order, that the file is a snapshot, of this format,
// of this image, whole and undamaged, that every model can hold its part (Board::check), and
// that the board restored has the digest recorded; otherwise it stops with SnapshotError naming
// the file and what is wrong, and the board is as it was (or at power-on, see Board::restore).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/state_io.h"

namespace sim {

inline constexpr std::uint32_t kSnapshotVersion = 6;

struct Snapshot {
    Board::State state;
    // The time the save was asked for: the board's own time is that rounded up to its next
    // instruction boundary, and a command asked for at this time comes after the save.
    Time asked_at = 0;
    std::uint64_t digest = 0;
};

// `asked_at`: the time the save was asked for (the board's time if not given).
std::vector<std::uint8_t> snapshot_bytes(const Board& board, std::optional<Time> asked_at = std::nullopt);
// The same of a state saved from this board earlier, asked for at `asked_at`.
std::vector<std::uint8_t> snapshot_bytes(const Board& board, const Board::State& saved, Time asked_at);
// A snapshot file of the state's bytes (state_io.h) as they are, with this board's image, the
// digest and hash of those bytes; for tools that edit a state.
std::vector<std::uint8_t> seal_snapshot(const Board& board, const std::vector<std::uint8_t>& state, Time asked_at);
// `name` is the file's name for the messages.
Snapshot read_snapshot(const Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name);
Board::State parse_snapshot(const Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name);
// Restores the board from the bytes and checks its digest; returns the time the save was asked
// for.
Time restore_snapshot(Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name);

// Throws std::runtime_error if the file cannot be written.
void save_snapshot(const Board& board, const std::string& path, std::optional<Time> asked_at = std::nullopt);
// The board must have the image loaded that the snapshot was saved with. Returns the time the
// save was asked for.
Time load_snapshot(Board& board, const std::string& path);

}  // namespace sim
