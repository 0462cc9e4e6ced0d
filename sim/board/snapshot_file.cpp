/*
 * Turns a board's state into a block of bytes that can be checked before use, and puts such a
 * block back into a board. Saving runs from save_snapshot through snapshot_bytes to seal_snapshot,
 * which puts a mark and a Header in front of the serialized state. Loading runs from load_snapshot
 * through restore_snapshot to read_snapshot, which refuses bad input with SnapshotError before the
 * board is touched. The order of the checks matters: lengths are confirmed before bytes are used,
 * and the hash before the state is decoded.
 */
#include "sim/board/snapshot_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr char kMark[] = "qelvano-snapshot";
// The literal's terminating zero is left out: the array has 17 bytes, the file gets 16.
constexpr std::size_t kMarkSize = sizeof kMark - 1;

std::string hash_text(std::uint64_t h) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(h));
    return b;
}

struct Header {
    std::uint32_t version = kSnapshotVersion;
    std::uint64_t image_hash = 0;
    std::string image_path;
    Time asked_at = 0;
    std::uint64_t digest = 0;
    std::uint64_t state_size = 0;
    std::uint64_t state_hash = 0;
    // One list serves the writer and the reader, so its order is the byte order in the file.
    // version has to stay first, because read_snapshot reads it alone before it relies on the rest
    // of the layout.
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.version, s.image_hash, s.image_path, s.asked_at, s.digest, s.state_size, s.state_hash);
    }
};

}  // namespace

std::vector<std::uint8_t> seal_snapshot(const Board& board, const std::vector<std::uint8_t>& state, Time asked_at) {
    Header h;
    h.asked_at = asked_at;
    h.digest = state_hash(state.data(), state.size());
    h.image_hash = board.machine().image_hash();
    h.image_path = board.machine().image().path;
    h.state_size = state.size();
    h.state_hash = h.digest;
    StateWriter out;
    out.bytes().assign(kMark, kMark + kMarkSize);
    out(h);
    out.bytes().insert(out.bytes().end(), state.begin(), state.end());
    return std::move(out.bytes());
}

std::vector<std::uint8_t> snapshot_bytes(const Board& board, std::optional<Time> asked_at) {
    return snapshot_bytes(board, board.save(), asked_at.value_or(board.now()));
}

std::vector<std::uint8_t> snapshot_bytes(const Board& board, const Board::State& saved, Time asked_at) {
    StateWriter state;
    state(saved);
    return seal_snapshot(board, state.bytes(), asked_at);
}

Snapshot read_snapshot(const Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const auto fail = [&](const std::string& why) { throw SnapshotError(name + ": " + why); };
    // Comparing just the bytes there are tells two cases apart: a 5-byte file holding "qelva"
    // matches so far and is reported as cut short, while an empty file or other text is not a
    // snapshot.
    const std::size_t mark = std::min(bytes.size(), kMarkSize);
    if (bytes.empty() || std::memcmp(bytes.data(), kMark, mark) != 0) fail("not a snapshot of the simulated board");
    if (bytes.size() < kMarkSize) fail("the snapshot is cut short (" + std::to_string(bytes.size()) + " bytes)");

    StateReader in(bytes.data() + kMarkSize, bytes.size() - kMarkSize);
    const std::string cut = "the snapshot is cut short (" + std::to_string(bytes.size()) + " bytes)";
    Header h;
    if (in.left() < sizeof h.version) fail(cut);
    in(h.version);
    if (h.version != kSnapshotVersion) {
        fail("a snapshot of format " + std::to_string(h.version) + "; this simulator reads format " +
             std::to_string(kSnapshotVersion));
    }
    bool whole = true;
    try {
        in(h.image_hash, h.image_path, h.asked_at, h.digest, h.state_size, h.state_hash);
    } catch (const SnapshotError&) {
        whole = false;
    }
    if (!whole) fail(cut);
    if (h.image_hash != board.machine().image_hash()) {
        fail("a snapshot of another image: it was saved with " + h.image_path + " (hash " + hash_text(h.image_hash) +
             "), the board runs " + board.machine().image().path + " (hash " +
             hash_text(board.machine().image_hash()) + ")");
    }
    if (in.left() < h.state_size) {
        fail("the snapshot is cut short: its state has " + std::to_string(h.state_size) + " bytes, the file only " +
             std::to_string(in.left()));
    }
    if (in.left() > h.state_size) fail("the snapshot has bytes after its state");
    // What the header's reader has left is exactly the state by now: with 1200 bytes in all and
    // 1000 left, the state starts at byte 200.
    const std::uint8_t* state = bytes.data() + (bytes.size() - in.left());
    if (state_hash(state, h.state_size) != h.state_hash) fail("the snapshot is damaged (its state's hash does not match)");
    Snapshot snap;
    StateReader body(state, h.state_size);
    std::string misfit;
    try {
        body(snap.state);
    } catch (const SnapshotError& e) {
        misfit = e.what();
    }
    if (misfit.empty() && body.left() != 0) misfit = "it is longer than the board's";
    if (!misfit.empty()) fail("the snapshot's state does not fit this simulator: " + misfit);
    try {
        board.check(snap.state);
    } catch (const SnapshotError& e) {
        fail(std::string("the snapshot holds a board that cannot be: ") + e.what());
    }
    const Time time = snap.state.machine.time();
    // The machine's time may be up to 1 ms past asked_at: asked at 5 ms, a time of 5.2 ms passes,
    // while 4.9 ms and 6.1 ms are refused.
    if (h.asked_at > time || h.asked_at + milliseconds(1) < time) fail("the snapshot's time cannot be right");
    snap.asked_at = h.asked_at;
    snap.digest = h.digest;
    return snap;
}

Board::State parse_snapshot(const Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name) {
    return read_snapshot(board, bytes, name).state;
}

Time restore_snapshot(Board& board, const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const Snapshot snap = read_snapshot(board, bytes, name);
    try {
        board.restore(snap.state);
    } catch (const SnapshotError& e) {
        throw SnapshotError(name + ": " + e.what());
    }
    // seal_snapshot recorded the hash of the state's bytes as the digest, so this compares what
    // the board holds now with what was saved. On a mismatch the new state is already in the
    // board, hence the reset before the throw.
    if (board.digest() != snap.digest) {
        board.reset();
        throw SnapshotError(name + ": the snapshot is damaged (the board it restores does not have its digest)");
    }
    return snap.asked_at;
}

void save_snapshot(const Board& board, const std::string& path, std::optional<Time> asked_at) {
    const std::vector<std::uint8_t> bytes = snapshot_bytes(board, asked_at);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close() flushes, and a failed open, write or flush leaves the stream in a failed state, so
    // this one test covers all three.
    if (!out) throw std::runtime_error(path + ": cannot write the snapshot");
}

Time load_snapshot(Board& board, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SnapshotError(path + ": cannot open the file");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return restore_snapshot(board, bytes, path);
}

}  // namespace sim
