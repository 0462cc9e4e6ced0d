/*
 * Formats one recorded access as text, its value zero-padded to two hex digits per byte.
 */
#include "sim/core/access_log.h"

#include <cstdio>

namespace sim {

std::string Access::describe() const {
    char b[64];
    std::snprintf(b, sizeof b, " %s 0x%0*X", write ? "=" : "->", static_cast<int>(size * 2), static_cast<unsigned>(value));
    return std::string(write ? "W " : "R ") + reg + b;
}

}  // namespace sim
