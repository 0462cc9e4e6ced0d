// The clock of the simulation and the wake-ups that the models ask for.
//
// Time only moves forward. A model that needs to act at a later time (a character finished on
// the line, a timer match, a conversion done) asks to be woken then; each model has at most one
// pending wake-up, and asking again replaces it. Wake-ups due at the same time run in the order
// in which the models were registered, so a run is deterministic.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/core/time.h"

namespace sim {

class Wakeable {
public:
    virtual ~Wakeable() = default;
    // Called once the time asked for has come; `now` is that time (never earlier).
    virtual void wake(Time now) = 0;
};

class Scheduler {
public:
    Time now() const { return now_; }

    // Registers a model; the order of registration breaks ties between equal wake-up times.
    void add(Wakeable& model);

    // Asks for `model` to be woken at `when` (at once if `when` is not later than now).
    void wake_at(Wakeable& model, Time when);
    void cancel(Wakeable& model);

    // The earliest pending wake-up, or kNever.
    Time next() const { return next_; }

    // Moves the clock to `t` (never backwards) and runs every wake-up due by then, in time
    // order; a wake-up that a model asks for while this runs is honoured if it is due too.
    void advance_to(Time t) {
        if (next_ <= t) [[unlikely]] {
            run_due(t);
        } else if (t > now_) {
            now_ = t;
        }
    }

    // Back to time 0 with nothing pending; the models stay registered.
    void reset();

    // The clock. The pending wake-ups are not in it: each follows from its model's own state,
    // and each model asks for it again when it is restored. restore() sets the clock and
    // forgets every wake-up; it wakes nobody.
    struct State {
        Time now = 0;
        template <class S, class F>
        static void fields(S& s, F&& f) {
            f(s.now);
        }
    };
    State save() const { return {now_}; }
    // SnapshotError if the clock is after `machine_now`.
    void check(const State& state, Time machine_now) const;
    void restore(const State& state);
    std::size_t registered() const { return entries_.size(); }

private:
    struct Entry {
        Wakeable* model;
        Time when;
    };
    void recompute_next();
    void run_due(Time t);

    std::vector<Entry> entries_;
    Time now_ = 0;
    Time next_ = kNever;
};

}  // namespace sim
