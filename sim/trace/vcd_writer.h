// A value change dump (IEEE 1364 VCD), as GTKWave, sigrok and other waveform viewers read it.
// Times are given in picoseconds; the dump counts them in ticks of 1 ps by default, or of a
// coarser power of ten (a change then stands at the tick it falls in, and of several changes
// of one signal within a tick the last is what the tick shows).
//
// Signals are declared first, each in a scope under one top scope, with its width and its
// value at time 0 (or none: unknown, x, until its first change); then changes come in time order (a change to the value a signal has is
// dropped). An optional window [start, end) keeps only that part: what changed before `start`
// becomes the values dumped at `start`, changes at or after `end` are dropped, and the dump
// ends at `end` (or at the time given to finish(), if earlier).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace sim {

class VcdWriter {
public:
    // Opens `path` for writing; throws std::runtime_error if it cannot. `top` names the top
    // scope; `tick` is the dump's unit of time in picoseconds, a power of ten. Throws
    // std::invalid_argument if start >= end or the tick is none of 1 ps to 100 ms.
    VcdWriter(const std::string& path, std::string top, Time start = 0, Time end = kNever, Time tick = 1);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Declares a signal of `width` bits (1..64) in `scope` (one level below the top); returns
    // its id. Only before the first change (std::logic_error otherwise).
    int add(const std::string& scope, const std::string& name, unsigned width,
            std::optional<std::uint64_t> initial);

    // `t` must not be earlier than the time of the previous change (std::invalid_argument).
    void change(int id, Time t, std::uint64_t value);
    std::uint64_t value(int id) const { return signals_.at(static_cast<std::size_t>(id)).value; }

    // Writes the last time stamp (the window's end if that comes first) and closes the file.
    // Later calls do nothing.
    void finish(Time t);
    bool finished() const { return out_ == nullptr; }

    Time start() const { return start_; }
    Time end() const { return end_; }
    Time tick() const { return tick_; }

private:
    struct Signal {
        std::string scope, name, code;
        unsigned width;
        std::uint64_t value;
        bool known;
    };
    void write_header();
    void write_value(const Signal& s);
    void stamp(Time t);

    std::FILE* out_ = nullptr;
    std::string path_;
    std::string top_;
    Time start_, end_;
    Time tick_;
    std::vector<Signal> signals_;
    bool header_written_ = false;
    Time last_change_ = 0;
    Time stamped_ = kNever;  // the tick of the last #stamp written
};

}  // namespace sim
