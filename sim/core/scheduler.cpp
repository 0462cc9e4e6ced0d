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

void Scheduler::advance_to(Time t) {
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

Scheduler::State Scheduler::save() const {
    State s;
    s.now = now_;
    s.wake_ups.reserve(entries_.size());
    for (const auto& e : entries_) s.wake_ups.push_back(e.when);
    return s;
}

void Scheduler::check(const State& s, Time machine_now) const {
    if (s.wake_ups.size() != entries_.size()) {
        throw SnapshotError("the snapshot has wake-ups for " + std::to_string(s.wake_ups.size()) +
                            " models, the board registers " + std::to_string(entries_.size()));
    }
    require(s.now <= machine_now, "the scheduler's clock is ahead of the machine's");
    for (const Time t : s.wake_ups) require(t >= s.now, "a wake-up before the scheduler's time");
}

void Scheduler::restore(const State& s) {
    check(s, kNever);
    now_ = s.now;
    for (std::size_t k = 0; k < entries_.size(); ++k) entries_[k].when = s.wake_ups[k];
    recompute_next();
}

}  // namespace sim
