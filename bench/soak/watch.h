// What must hold on the board whatever arrives, checked between short runs: the soak and the
// fault scenarios both use it.
//
//   - the simulator stopped on no fault (a bad access, a flash write, the stack out of its block);
//   - RXAAOK and RXFRMOK are never both 1; LEN stays within rec; DNUM + 16 stays within dat;
//     WINFLG is a page (0 to 4);
//   - the stack pointer lies in the stack block;
//   - the main loop passes: the pulse line has pulsed within `loop_bound` (while no key is held,
//     and counted from the last release);
//   - no byte is lost on either UART (a full transmit FIFO, a receive overrun).
//
// Each broken rule is recorded once per stretch (a rule that stays broken is one finding, until
// it holds again).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/outside/board.h"

namespace soak {

struct Finding {
    sim::Time at;
    std::string what;
};

class Watch {
public:
    // The loop bound by default: longer than any pass that sends a page's frames.
    static constexpr sim::Time kLoopBound = sim::milliseconds(50);

    // Looks up the firmware's objects in the loaded image (std::runtime_error without them).
    explicit Watch(sim::Board& board, sim::Time loop_bound = kLoopBound);

    // Checks every rule now; returns false if one is broken.
    bool check();
    // Runs `duration` in steps of `step`, checking after each; false if a rule broke.
    bool run(sim::Time duration, sim::Time step = sim::milliseconds(1));

    // The main loop's rule can be waived for a stretch that stands still by design.
    void set_loop_bound(sim::Time bound) { loop_bound_ = bound; }

    const std::vector<Finding>& findings() const { return findings_; }
    std::string describe() const;  // one line per finding, or "" if none
    // The longest time without a pulse seen so far while no key was held.
    sim::Time longest_stand() const { return longest_stand_; }

private:
    void note(unsigned rule, bool broken, const std::string& what);

    sim::Board& board_;
    sim::Time loop_bound_;
    std::uint32_t rxaaok_, rxfrmok_, len_, dnum_, winflg_;
    std::uint32_t rec_size_, dat_size_;
    std::uint32_t stack_low_, stack_high_;

    std::uint64_t pulses_ = 0;
    sim::Time quiet_since_ = 0;  // the last pulse, or the last release of the keys
    sim::Time longest_stand_ = 0;
    bool key_held_ = false;
    sim::Uart::Losses losses0_{}, losses1_{};

    std::vector<bool> broken_;
    std::vector<Finding> findings_;
};

}  // namespace soak
