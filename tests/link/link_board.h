// The booted board with what the display link's tests need on top: parking the main loop in a
// busy wait so that a received frame stays in rec for inspection, and the receiver's state at
// a glance.
#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "support/booted_board.h"

namespace link_tests {

constexpr unsigned kRecSize = 26;

// The receiver's globals; rec as hex up to LEN (or all of it when asked).
struct Receiver {
    std::string rec;
    unsigned len = 0;
    unsigned collecting = 0;  // RXAAOK
    unsigned ready = 0;       // RXFRMOK
};

class LinkBoard : public testing_support::BootedBoard {
protected:
    // Keeps the main loop out of the way for `duration`: the CPU spends it in a call of the
    // firmware's busy wait, taking interrupts as usual, so the UART handlers run and the loop
    // does not consume rec. Afterwards the loop resumes where it was.
    void park(sim::Time duration) {
        measure_pass_time();
        const std::uint64_t passes = duration / pass_time_ + 1;
        call("delay", {static_cast<std::uint32_t>(passes)}, 2 * duration + sim::milliseconds(5));
    }

    // The display sends `bytes`; the loop is parked until they have all arrived, plus a
    // margin of a few character times for the handler.
    void display_sends_parked(const std::vector<std::uint8_t>& bytes) {
        measure_pass_time();
        board.uart1().send_from_peer(bytes);
        const sim::Time char_time = board.uart1().character_time();
        park(char_time * (bytes.size() + 3));
    }

    Receiver receiver(bool whole_rec = false) {
        Receiver r;
        r.len = global("LEN");
        r.collecting = global("RXAAOK");
        r.ready = global("RXFRMOK");
        std::vector<std::uint8_t> bytes = board.machine().global_bytes("rec");
        if (!whole_rec) bytes.resize(std::min<std::size_t>(r.len, bytes.size()));
        r.rec = testing_support::to_hex(bytes);
        return r;
    }

    // What the PC has received since the board started (the echo), as hex.
    std::string echoed() { return testing_support::to_hex(board.pc().received_bytes()); }

private:
    // The time of one pass of the busy wait, measured once while no interrupt comes.
    void measure_pass_time() {
        if (pass_time_ != 0) return;
        const sim::Time t0 = board.now();
        call("delay", {1000});
        pass_time_ = (board.now() - t0) / 1000 + 1;
    }
    sim::Time pass_time_ = 0;
};

}  // namespace link_tests
