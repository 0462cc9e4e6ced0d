// What an image takes of the chip's memories, read from the ELF file's section headers and
// symbol table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct SymbolSize {
    std::string name;  // aliases at the same address and size joined with " = "
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    bool function = false;
};

struct Footprint {
    // Flash: the image's bytes outside RAM.
    std::uint32_t code = 0;          // function symbols (aliases counted once)
    std::uint32_t constant_data = 0; // object symbols in flash (tables, frames, vector table)
    std::uint32_t flash_other = 0;   // the rest of the flash sections: padding, unnamed literals
    std::uint32_t initial_values = 0;  // the load image of initialised RAM data
    // RAM.
    std::uint32_t ram_initialised = 0;
    std::uint32_t ram_zeroed = 0;
    std::uint32_t stack = 0;         // the section named .stack
    std::vector<SymbolSize> largest; // by size, largest first

    std::uint32_t flash() const { return code + constant_data + flash_other + initial_values; }
    std::uint32_t ram() const { return ram_initialised + ram_zeroed + stack; }
};

inline constexpr std::uint32_t kRamStart = 0x10000000;

// Reads `path` (a 32-bit little-endian ELF); keeps the `top` largest symbols. Throws
// std::runtime_error with the reason if the file cannot be read.
Footprint read_footprint(const std::string& path, std::size_t top = 10);

}  // namespace bench
