/*
 * Advances the board in steps and, after each, passes every rule's result through one filter that
 * records a finding only when a rule goes from holding to broken. The pulse count and key state
 * carry over between checks, so a stand is measured only as finely as check() is called.
 */
#include "bench/soak/watch.h"

#include <algorithm>
#include <cstdio>

namespace soak {

Watch::Watch(sim::Board& board, sim::Time loop_bound)
    : board_(board), rules_(board), loop_bound_(loop_bound) {
    pulses_ = board_.io().pulses();
    quiet_since_ = board_.now();
    next_bridge_ = board_.now() + bridge_every_;
}

void Watch::note(const std::string& rule, const std::optional<sim::Breach>& breach) {
    bool& was = broken_[rule];
    if (breach && !was) findings_.push_back({breach->time, breach->text()});
    was = breach.has_value();
}

bool Watch::check() {
    const std::size_t before = findings_.size();
    const sim::Time now = board_.now();
    note("state", rules_.check_state());
    // Leaves before the loop rule, so a stand is not measured on a faulted machine.
    if (board_.machine().fault()) return false;  // nothing else can be read meaningfully
    note("ram", rules_.check_memory());
    if (now >= next_bridge_) {
        note("bridge", rules_.check_bridge());
        next_bridge_ = now + bridge_every_;
    }

    bool held = false;
    for (unsigned k = 1; k <= 3; ++k) held = held || board_.io().pressed(k);
    // key_held_ is still the previous check's value, so the first check after a release also
    // restarts the quiet time.
    if (board_.io().pulses() != pulses_ || held || key_held_) {
        pulses_ = board_.io().pulses();
        quiet_since_ = now;
    }
    key_held_ = held;
    const sim::Time stand = now - quiet_since_;
    longest_stand_ = std::max(longest_stand_, stand);
    std::optional<sim::Breach> loop;
    // With the 50 ms default, a stand of 50 ms passes and 51 ms is noted.
    if (stand > loop_bound_) {
        char what[96];
        std::snprintf(what, sizeof what, "the pulse line did not pulse for %.3f ms with no key held",
                      sim::to_seconds(stand) * 1e3);
        loop = sim::Breach{"loop", what, now};
    }
    note("loop", loop);
    return findings_.size() == before;
}

bool Watch::run(sim::Time duration, sim::Time step) {
    bool ok = true;
    const sim::Time end = board_.now() + duration;
    while (board_.now() < end) {
        board_.run_for(std::min(step, end - board_.now()));
        // check() comes first so that an earlier failure cannot short-circuit it.
        ok = check() && ok;
        if (board_.machine().fault()) return false;
    }
    return ok;
}

std::string Watch::describe() const {
    std::string out;
    for (const Finding& f : findings_) out += f.what + "\n";
    return out;
}

}  // namespace soak
