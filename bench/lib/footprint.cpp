/*
 * Measures an image twice and reconciles the results. Section headers give the totals per memory;
 * sized symbols then split the flash total into code and constants, and what no symbol covers
 * becomes flash_other. Symbols in RAM do not enter the sums but still compete for the list of
 * largest symbols.
 */
#include "bench/lib/footprint.h"

#include <gelf.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "bench/lib/elf_file.h"

namespace bench {

namespace {

// A single boundary decides the memory: an address below kRamStart counts as flash, the rest as
// RAM.
bool in_ram(std::uint64_t address) { return address >= kRamStart; }

}  // namespace

Footprint read_footprint(const std::string& path, std::size_t top) {
    ElfFile file(path);
    std::size_t names = 0;
    if (elf_getshdrstrndx(file.elf, &names) != 0) throw std::runtime_error(path + ": no section names");

    Footprint fp;
    std::uint32_t flash_sections = 0;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
        GElf_Shdr h{};
        if (gelf_getshdr(scn, &h) == nullptr) continue;
        // Sections without SHF_ALLOC, such as debug information, take no room on the chip.
        if ((h.sh_flags & SHF_ALLOC) == 0 || h.sh_size == 0) continue;
        const char* name = elf_strptr(file.elf, names, h.sh_name);
        const std::string section = name != nullptr ? name : "";
        const auto size = static_cast<std::uint32_t>(h.sh_size);
        if (!in_ram(h.sh_addr)) {
            if (h.sh_type != SHT_NOBITS) flash_sections += size;
        } else if (section == ".stack") {
            fp.stack += size;
        } else if (h.sh_type == SHT_NOBITS) {
            fp.ram_zeroed += size;
        } else {
            fp.ram_initialised += size;
            // Initialised data counts in both memories: 8 bytes of it add 8 to ram() and 8 to
            // flash(), where the starting values are kept.
            fp.initial_values += size;
        }
    }
    std::vector<ElfSymbol> table;
    try {
        table = read_symbols(file);
    } catch (const std::runtime_error& e) {
        // read_symbols does not know the path, so it is put in front of the reason here.
        throw std::runtime_error(path + ": " + e.what());
    }

    // Unique (address, size) pairs with their names; aliases share one entry.
    struct Entry {
        std::string name;
        bool function = false;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> symbols;
    for (const ElfSymbol& s : table) {
        if (s.size == 0 || (s.type != STT_FUNC && s.type != STT_OBJECT)) continue;
        // Thumb functions carry bit 0 in their value; the bytes start one lower.
        const auto address = static_cast<std::uint32_t>(s.type == STT_FUNC ? s.value & ~1ull : s.value);
        Entry& e = symbols[{address, static_cast<std::uint32_t>(s.size)}];
        const std::string& text = s.name;
        if (e.name.empty()) {
            e.name = text;
        } else if (e.name != text && e.name.find(" = " + text) == std::string::npos) {
            e.name += " = " + text;
        }
        // One function name among the aliases makes the whole entry count as code.
        e.function = e.function || s.type == STT_FUNC;
    }
    std::uint32_t named = 0;
    for (const auto& [key, e] : symbols) {
        const auto [address, size] = key;
        if (in_ram(address)) continue;
        if (e.function) {
            fp.code += size;
        } else {
            fp.constant_data += size;
        }
        named += size;
    }
    // The comparison keeps the unsigned subtraction from wrapping when symbols add up to more than
    // the sections. Sections of 1000 bytes with 940 named leave 60.
    fp.flash_other = flash_sections > named ? flash_sections - named : 0;

    for (const auto& [key, e] : symbols) fp.largest.push_back({e.name, key.first, key.second, e.function});
    // The map yields entries by address, and the stable sort keeps that order among equal sizes.
    std::stable_sort(fp.largest.begin(), fp.largest.end(),
                     [](const SymbolSize& a, const SymbolSize& b) { return a.size > b.size; });
    if (fp.largest.size() > top) fp.largest.resize(top);
    return fp;
}

}  // namespace bench
