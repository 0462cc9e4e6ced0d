// A firmware image as the loader reads it: the bytes of flash and, for an ELF file, the symbols.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 32 * 1024;
inline constexpr std::uint32_t kRamBase = 0x10000000;
inline constexpr std::uint32_t kRamSize = 8 * 1024;

struct Symbol {
    enum class Type { Object, Function, Other };
    std::string name;
    std::uint32_t address = 0;  // functions without the Thumb bit
    std::uint32_t size = 0;
    Type type = Type::Other;
};

class SymbolTable {
public:
    void add(Symbol symbol);
    bool empty() const { return by_name_.empty(); }
    // nullptr if there is no symbol of that name.
    const Symbol* find(const std::string& name) const;
    // The function or object whose range holds `address`; failing that a function of unknown
    // size (an assembly label) that starts below it with no other symbol between, in the same
    // memory; nullptr if there is none (the address lies outside every symbol).
    const Symbol* containing(std::uint32_t address) const;
    // Every function and object, in no particular order.
    const std::vector<Symbol>& sized() const { return sized_; }

private:
    std::unordered_map<std::string, Symbol> by_name_;
    std::vector<Symbol> sized_;  // sorted by address once complete
    mutable bool sorted_ = true;
};

struct Image {
    enum class Format { Elf, Hex, Bin };
    std::string path;
    Format format = Format::Elf;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);  // erased = FF
    SymbolTable symbols;  // empty for .hex and .bin

    std::uint32_t word(std::uint32_t address) const;
};

// FNV-1a (64 bits) of the flash bytes: what names an image in a snapshot.
std::uint64_t flash_hash(const std::vector<std::uint8_t>& flash);

// The boot ROM's valid-code test: vector entries 0..7 add up to 0 modulo 2^32.
std::uint32_t vector_sum(const std::vector<std::uint8_t>& flash);

// Reads an .elf, .hex or .bin file (by its extension). Throws std::runtime_error with the file
// and the reason on anything it cannot use: unreadable, malformed, bytes outside flash, or a
// .hex/.bin without the valid-code checksum (the chip would stay in its boot loader).
Image load_image(const std::string& path);

}  // namespace sim
