// A fuzzer's input read as a schedule of what happens to the board: bytes and frames from the
// display, bytes from the PC, key presses and releases, analog levels and PT1000 faults, each
// some time after the one before, all within a bounded window of simulated time.
//
// An input is a sequence of events; each is one byte of delay (in units of kDelayUnit), one
// byte of kind, and the kind's bytes:
//   display bytes   count (1..24), the bytes: raw bytes on the display's line
//   display frame   command, count (0..19), the parameters: a frame with head and tail
//   display key     group, code: a key report as the display sends it for a touch
//   PC bytes        count (1..24), the bytes
//   key press       key (1..3), bounces (0..3)
//   key release     key (1..3), bounces (0..3)
//   analog level    channel (2, 3 or 5), level (16 bits, 0 = 0 V .. 65535 = 3.3 V)
//   PT1000          what (none and a temperature / open / shorted / a temperature), 16 bits
//   touch           x, y (16 bits each, modulo the screen)
//   text            count (0..19), the characters: the answer to a pending text input
// Bytes missing at the end of the input read as 0; events past the window or past kMaxEvents,
// and bytes for a line beyond kMaxLineBytes in all (so that an input's line time stays within a
// few windows), are not played. The same input always gives the same schedule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace fuzz {

inline constexpr sim::Time kDelayUnit = sim::microseconds(25);
inline constexpr sim::Time kWindow = sim::milliseconds(12);
inline constexpr std::size_t kMaxEvents = 64;
inline constexpr std::size_t kMaxBytes = 24;
inline constexpr std::size_t kMaxParams = 19;
inline constexpr std::size_t kMaxLineBytes = 192;

enum class Kind : std::uint8_t {
    DisplayBytes,
    DisplayFrame,
    DisplayKey,
    PcBytes,
    KeyPress,
    KeyRelease,
    Analog,
    Pt1000,
    Touch,
    Text,
    Count,  // the number of kinds
};

struct Event {
    sim::Time at = 0;  // from the start of the input
    Kind kind = Kind::DisplayBytes;
    std::uint8_t a = 0;           // command, group, key, channel, PT1000 mode
    std::uint8_t b = 0;           // code, bounces
    std::uint16_t value = 0;      // level, temperature, x
    std::uint16_t value2 = 0;     // y
    std::vector<std::uint8_t> bytes;  // bytes, parameters, characters

    bool operator==(const Event&) const = default;
    std::string text() const;  // one line for people
};

std::vector<Event> read_schedule(std::span<const std::uint8_t> input);

// The bytes of an input that reads as `events` (their times rounded down to kDelayUnit).
std::vector<std::uint8_t> write_schedule(const std::vector<Event>& events);

}  // namespace fuzz
