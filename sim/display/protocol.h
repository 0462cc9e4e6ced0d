// What the module's commands take: the parameters a frame of each needs, at least or exactly
// (for the fixed layouts); see display.h for what each command does.
#pragma once

#include <cstddef>

namespace sim::protocol {

inline constexpr std::size_t kRegionParams = 13;        // 0x71: picture, x0 y0 x1 y1, x y
inline constexpr std::size_t kTextParams = 4;           // 0x55: x y, then the characters
inline constexpr std::size_t kAttributeParams = 4 + 7;  // 0x98: x y, seven attributes, characters
inline constexpr std::size_t kHandParams = 3 + 12 + 2 + 4;  // 0x9E: prefix, value, pivot
inline constexpr std::size_t kSetClockParams = 4 + 6;   // 0xE7: key, yy mm dd hh mm ss
// A text report repeats the first three parameters of the request it answers.
inline constexpr std::size_t kRequestEcho = 3;

}  // namespace sim::protocol
