// Strict reading of the words people give the simulator: whole numbers, real numbers, times and
// files, each checked against its real range. A word that does not fit throws BadInput with one
// line that names what was wrong and what is allowed; nothing is cut or wrapped around.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/time.h"

namespace sim {

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest time the front door takes (about 104 days): half of what the clock's 64-bit count
// of picoseconds holds, so that any time of the board's life plus any wait, limit or --seconds
// still fits.
inline constexpr double kMaxSeconds = 9'000'000.0;

// A whole number, decimal or 0x-hex, without a sign, from `low` to `high`. `what` names it in
// the message ("key number").
std::uint64_t whole(std::string_view word, std::uint64_t low, std::uint64_t high, std::string_view what);
// A finite real number from `low` to `high` (no nan, no inf, nothing after the number); `kind`
// says what is allowed in the message ("a number", "seconds").
double real(std::string_view word, double low, double high, std::string_view what,
            std::string_view kind = "a number");
// A time in seconds from 0 to kMaxSeconds, as simulated time (rounded to the picosecond).
Time seconds_word(std::string_view word, std::string_view what);

// The words of a line, split at blanks.
std::vector<std::string> split_words(std::string_view line);
// What follows the first word of `line`, blanks at both ends removed.
std::string rest_of_line(std::string_view line);

// A file to read whole: it must exist, be a regular file (not a FIFO, a device or a directory)
// and hold at most `max_bytes`.
void check_input_file(const std::string& path, std::uintmax_t max_bytes, std::string_view what);
// Checks before a run that a file the run will write can be made: its folder exists and may be
// written in, and the path is not a folder itself. Throws BadInput naming `what`.
void check_output_file(const std::string& path, std::string_view what);

}  // namespace sim
