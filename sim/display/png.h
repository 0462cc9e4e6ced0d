// Canvases to and from PNG files (8-bit RGB), through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/display/canvas.h"

namespace sim {

// The canvas as the bytes of a PNG file. Fast compression: this runs for every live update.
std::vector<std::uint8_t> encode_png(const Canvas& canvas);
// Writes the PNG to `path`; throws std::runtime_error naming the path if it cannot.
void write_png(const Canvas& canvas, const std::string& path);
// Reads a PNG of any colour type (converted to RGB); throws std::runtime_error if it cannot.
Canvas read_png(const std::string& path);

}  // namespace sim
