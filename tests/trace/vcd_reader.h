// A small reader of value change dumps for the trace tests: the signals by "scope.name" and
// the value of each at every time stamp where it changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace tracetest {

struct Change {
    sim::Time time;
    std::optional<std::uint64_t> value;  // nullopt: x
};

struct Vcd {
    std::string timescale;
    sim::Time last_time = 0;  // the last time stamp
    std::map<std::string, unsigned> widths;
    std::map<std::string, std::vector<Change>> changes;  // the first one is the dumped value

    // Throws std::out_of_range for a signal that is not there.
    const std::vector<Change>& of(const std::string& signal) const { return changes.at(signal); }
    // The value at `t` (after the changes at t), nullopt for x.
    std::optional<std::uint64_t> at(const std::string& signal, sim::Time t) const;
    // The times at which `signal` took `value`, from `from` on.
    std::vector<sim::Time> times_of(const std::string& signal, std::uint64_t value, sim::Time from = 0) const;
};

// Reads the file; throws std::runtime_error naming the line it cannot read (and on time stamps
// that go back).
Vcd read_vcd(const std::string& path);

// The file converted by GTKWave's vcd2fst and back by its fst2vcd, read: what a viewer makes of
// it. Throws std::runtime_error if either tool fails.
Vcd through_gtkwave(const std::string& path);

}  // namespace tracetest
