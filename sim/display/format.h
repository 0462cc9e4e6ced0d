// printf-style formatting of the display stand-in's short texts (log lines, summaries).
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// The text `pattern` makes of `values`, cut at 159 characters.
std::string format(const char* pattern, auto... values) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

}  // namespace sim
