// The rules the firmware keeps whatever arrives (sim/board/invariants.h), checked during a run
// in short steps, for the soak and the fault scenarios.
//
// After every step: the state rules (no fault, the stack, the receiver's flags, LEN, DNUM,
// WINFLG) and RAM outside the firmware's objects; every `bridge_every` the bridge. The loop
// rule is watched as the run goes: the pulse line must have pulsed within `loop_bound`, counted
// from the last pulse or the last release of the keys, while no key is held (a scenario that
// stands still by design waives it with set_loop_bound).
//
// A rule that stays broken is one finding until it holds again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/invariants.h"

namespace soak {

struct Finding {
    sim::Time at;
    std::string what;
};

class Watch {
public:
    // The loop bound by default: longer than any pass that sends a page's frames.
    static constexpr sim::Time kLoopBound = sim::milliseconds(50);

    // Starts the rules from the board's state now (std::runtime_error for an image without the
    // firmware's symbols).
    explicit Watch(sim::Board& board, sim::Time loop_bound = kLoopBound);

    // Checks the rules now; false if one is broken.
    bool check();
    // Runs `duration` in steps of `step`, checking after each; false if a rule broke.
    bool run(sim::Time duration, sim::Time step = sim::milliseconds(1));
    // The line's records were cleared (to keep a long run's memory flat): the bridge counts from
    // here.
    void restart_bridge() { rules_.start(); }

    void set_loop_bound(sim::Time bound) { loop_bound_ = bound; }
    void set_bridge_every(sim::Time every) { bridge_every_ = every; }

    const std::vector<Finding>& findings() const { return findings_; }
    std::string describe() const;  // one line per finding, or "" if none
    // The longest time without a pulse seen so far while no key was held.
    sim::Time longest_stand() const { return longest_stand_; }

private:
    void note(const std::string& rule, const std::optional<sim::Breach>& breach);

    sim::Board& board_;
    sim::Invariants rules_;
    sim::Time loop_bound_;
    sim::Time bridge_every_ = sim::milliseconds(100);
    sim::Time next_bridge_ = 0;

    std::uint64_t pulses_ = 0;
    sim::Time quiet_since_ = 0;  // the last pulse, or the last release of the keys
    sim::Time longest_stand_ = 0;
    bool key_held_ = false;

    std::map<std::string, bool> broken_;
    std::vector<Finding> findings_;
};

}  // namespace soak
