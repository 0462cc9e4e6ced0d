// A snapshot of the whole board in a file: `--save T=FILE` writes one, `--load FILE` starts from
// one.
//
// Layout: the mark "qelvano-snapshot", a 32-bit format version, the image's hash and its path
// when saved, the length and the FNV-1a hash of the state, then the state (state_io.h). A
// snapshot only fits the image it was saved with; loading checks, in this order, that the file
// is a snapshot, of this format, of this image, whole and undamaged, and stops with
// SnapshotError naming the file and what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/state_io.h"
#include "sim/outside/board.h"

namespace sim {

inline constexpr std::uint32_t kSnapshotVersion = 1;

std::vector<std::uint8_t> snapshot_bytes(const Board& board);
// The same of a state saved from this board earlier.
std::vector<std::uint8_t> snapshot_bytes(const Board& board, const Board::State& saved);
// `name` is the file's name for the messages.
Board::State parse_snapshot(const Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name);

// Throws std::runtime_error if the file cannot be written.
void save_snapshot(const Board& board, const std::string& path);
// The board must have the image loaded that the snapshot was saved with.
void load_snapshot(Board& board, const std::string& path);

}  // namespace sim
