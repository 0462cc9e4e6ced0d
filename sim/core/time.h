// Virtual time of the simulated board.
#pragma once

#include <cstdint>

namespace sim {

// Picoseconds since power-on. 2^64 ps is more than 200 days of simulated time.
using Time = std::uint64_t;

inline constexpr Time kNever = ~Time{0};
inline constexpr Time kPicosecondsPerSecond = 1'000'000'000'000ULL;

constexpr Time nanoseconds(std::uint64_t n) { return n * 1'000ULL; }
constexpr Time microseconds(std::uint64_t n) { return n * 1'000'000ULL; }
constexpr Time milliseconds(std::uint64_t n) { return n * 1'000'000'000ULL; }
constexpr Time seconds(std::uint64_t n) { return n * kPicosecondsPerSecond; }

// 128-bit intermediate for products of a count and a frequency in picoseconds.
__extension__ typedef unsigned __int128 Wide;

// Duration of `cycles` periods of a clock of `hz`, rounded down to the picosecond.
constexpr Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    return static_cast<Time>((static_cast<Wide>(cycles) * kPicosecondsPerSecond) / hz);
}

// Whole periods of a clock of `hz` that fit in `t`.
constexpr std::uint64_t time_to_cycles(Time t, std::uint64_t hz) {
    return static_cast<std::uint64_t>((static_cast<Wide>(t) * hz) / kPicosecondsPerSecond);
}

// `now` and then `span` more, held at the end of time (kNever) rather than wrapping round.
constexpr Time time_after(Time now, Time span) { return span >= kNever - now ? kNever : now + span; }

constexpr double to_seconds(Time t) { return static_cast<double>(t) / 1e12; }
constexpr double to_microseconds(Time t) { return static_cast<double>(t) / 1e6; }

}  // namespace sim
