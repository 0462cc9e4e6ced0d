/*
 * Keeps one entry per model and caches the earliest entry time in next_, so advancing the clock
 * needs no search when nothing is due. Whatever changes an entry must bring next_ up to date,
 * because run_due() finds the entry to wake by equality with it. Restoring and resetting clear the
 * times but keep the entries, and so their order.
 */
#include "sim/core/scheduler.h"

#include <string>

#include "sim/core/state_io.h"

namespace sim {

void Scheduler::add(Wakeable& model) {
    for (const auto& e : entries_) {
        if (e.model == &model) return;
    }
    entries_.push_back({&model, kNever});
}

void Scheduler::wake_at(Wakeable& model, Time when) {
    if (when < now_) when = now_;
    for (auto& e : entries_) {
        if (e.model == &model) {
            e.when = when;
            if (when < next_) next_ = when;
            else recompute_next();
            return;
        }
    }
    entries_.push_back({&model, when});
    if (when < next_) next_ = when;
}

void Scheduler::cancel(Wakeable& model) {
    for (auto& e : entries_) {
        if (e.model == &model) e.when = kNever;
    }
    recompute_next();
}

void Scheduler::recompute_next() {
    next_ = kNever;
    for (const auto& e : entries_) {
        if (e.when < next_) next_ = e.when;
    }
}

void Scheduler::run_due(Time t) {
    while (next_ <= t) {
        // The earliest entry; ties go to the first registered.
        Entry* first = nullptr;
        for (auto& e : entries_) {
            if (e.when == next_) {
                first = &e;
                break;
            }
        }
        const Time when = first->when;
        if (when > now_) now_ = when;
        // Cleared before the call, so that a wake-up asked for inside wake() survives. That call
        // may also grow entries_, so `first` must not be used after it.
        first->when = kNever;
        recompute_next();
        first->model->wake(when);
    }
    if (t > now_) now_ = t;
}

void Scheduler::reset() {
    now_ = 0;
    for (auto& e : entries_) e.when = kNever;
    next_ = kNever;
}

void Scheduler::check(const State& s, Time machine_now) const {
    require(s.now <= machine_now, "the scheduler's clock is ahead of the machine's");
}

void Scheduler::restore(const State& s) {
    check(s, kNever);
    now_ = s.now;
    for (auto& e : entries_) e.when = kNever;
    next_ = kNever;
}

}  // namespace sim
