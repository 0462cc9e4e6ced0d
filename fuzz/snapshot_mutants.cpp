/*
 * Turns one saved board state into edited snapshot files and sorts what happens when they are
 * loaded. The constructor keeps the state as an object, as bytes and as a layout of those bytes;
 * file() edits a copy and seals it, and play() restores the result on the same board, runs it and
 * classifies the end. The layout lets edits aim at the small fields, which random places would
 * seldom hit among RAM and pixels.
 */
#include "fuzz/snapshot_mutants.h"

#include "sim/board/snapshot_file.h"
#include "sim/core/state_io.h"

namespace fuzz {

namespace {

// Measures by serialising, so the offsets follow the writer's format and not the struct's padding.
template <class T>
std::size_t size_of(const T& part) {
    sim::StateWriter w;
    w(part);
    return w.bytes().size();
}

}  // namespace

StateLayout layout_of(const sim::Board::State& s) {
    StateLayout l;
    l.size = size_of(s);
    // The machine's state begins with the image hash, the registers and the four special
    // registers, then RAM as a counted vector.
    l.ram_at = size_of(s.machine.image_hash) + size_of(s.machine.registers) + size_of(s.machine.special) + 4;
    l.ram_size = s.machine.ram.size();
    // The display's state ends with the screen; after it come the two line watches.
    const std::size_t display_end = l.size - size_of(s.pc_line) - size_of(s.display_line);
    const std::size_t screen = size_of(s.display.screen);
    // Counted back from the end: with 2000 bytes, two watches of 20 and a screen of 812, the
    // screen starts at 1148 and its pixels at 1160. A field added after the screen must be
    // subtracted as well.
    l.screen_at = display_end - screen + 12;  // past the width, height and pixel count
    l.screen_size = screen - 12;
    return l;
}

std::vector<std::uint8_t> mutate_state(std::vector<std::uint8_t> state, const StateLayout& l,
                                       std::span<const std::uint8_t> edits) {
    // The places outside the bulk, in order: before RAM, between RAM and the screen, after it.
    const auto small_place = [&](std::uint32_t n) -> std::size_t {
        // With RAM at 100 to 1099, pixels at 1300 to 1799 and 1850 bytes, the parts are 100, 200
        // and 50 long; n = 310 lands 10 into the last, at 1810.
        const std::size_t before = l.ram_at, middle = l.screen_at - (l.ram_at + l.ram_size),
                          after = state.size() > l.screen_at + l.screen_size ? state.size() - (l.screen_at + l.screen_size) : 0;
        const std::size_t all = before + middle + after;
        std::size_t k = all == 0 ? 0 : n % all;
        if (k < before) return k;
        k -= before;
        if (k < middle) return l.ram_at + l.ram_size + k;
        return l.screen_at + l.screen_size + (k - middle);
    };
    for (std::size_t at = 0; at < edits.size(); at += 5) {
        std::uint8_t e[5] = {};
        for (std::size_t k = 0; k < 5 && at + k < edits.size(); ++k) e[k] = edits[at + k];
        const std::uint32_t place = e[1] | static_cast<std::uint32_t>(e[2]) << 8 | static_cast<std::uint32_t>(e[3]) << 16;
        const std::uint8_t value = e[4];
        // An earlier cut may have left nothing, and the modulos below would then divide by zero.
        if (state.empty()) break;
        switch (e[0] % 5) {
            // Flipping with 0 would change nothing, so 1 stands in. The layout still describes the
            // uncut state, so after a cut the place can lie past the end and is wrapped by the
            // size.
            case 0: state[small_place(place) % state.size()] ^= value == 0 ? 1 : value; break;
            case 1: state[place % state.size()] ^= value == 0 ? 1 : value; break;
            case 2: state[small_place(place) % state.size()] = value; break;
            // The remainder is below the size, so a cut removes at least one byte.
            case 3: state.resize(small_place(place) % state.size()); break;
            // Adds 1 to 511 bytes: value 3 with a low place byte of 2 appends six bytes of 3.
            case 4: state.insert(state.end(), std::size_t{value} + (place & 0xFF) + 1, value); break;
        }
    }
    return state;
}

const char* kind_name(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::Refused: return "refused";
        case Outcome::Kind::Ran: return "ran";
        case Outcome::Kind::Faulted: return "faulted";
        case Outcome::Kind::Broken: return "broken";
    }
    return "?";
}

SnapshotMutants::SnapshotMutants(const std::string& image, sim::Time boot) {
    board_.load(image);
    board_.run_for(boot / 2);
    board_.display().press(0x00, 0x04);
    // Subtracting the first half keeps the total at boot even if the halving rounds.
    board_.run_for(boot - boot / 2);
    sim::StateWriter w;
    saved_ = board_.save();
    w(saved_);
    state_ = std::move(w.bytes());
    layout_ = layout_of(saved_);
    saved_at_ = board_.now();
}

std::vector<std::uint8_t> SnapshotMutants::file(std::span<const std::uint8_t> edits) const {
    return sim::seal_snapshot(board_, mutate_state(state_, layout_, edits), saved_at_);
}

Outcome SnapshotMutants::play(const std::vector<std::uint8_t>& file, sim::Time run) {
    try {
        sim::restore_snapshot(board_, file, "mutant");
    } catch (const sim::SnapshotError& e) {
        return {Outcome::Kind::Refused, e.what()};
    }
    board_.run_for(run);
    // Checked before the state is saved, so a firmware fault counts as Faulted and never as
    // Broken.
    if (const auto& f = board_.machine().fault()) return {Outcome::Kind::Faulted, f->message};
    try {
        board_.check(board_.save());
    } catch (const sim::SnapshotError& e) {
        return {Outcome::Kind::Broken, e.what()};
    }
    return {Outcome::Kind::Ran, {}};
}

}  // namespace fuzz
