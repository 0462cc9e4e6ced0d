#include "bench/lib/footprint.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace bench {

namespace {

struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    explicit ElfFile(const std::string& path) {
        if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error(path + ": cannot open");
        elf = elf_begin(fd, ELF_C_READ, nullptr);
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
            close();
            throw std::runtime_error(path + ": not an ELF file");
        }
    }
    ~ElfFile() { close(); }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    void close() {
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) ::close(fd);
        elf = nullptr;
        fd = -1;
    }
};

bool in_ram(std::uint64_t address) { return address >= kRamStart; }

}  // namespace

Footprint read_footprint(const std::string& path, std::size_t top) {
    ElfFile file(path);
    std::size_t names = 0;
    if (elf_getshdrstrndx(file.elf, &names) != 0) throw std::runtime_error(path + ": no section names");

    Footprint fp;
    std::uint32_t flash_sections = 0;
    Elf_Scn* scn = nullptr;
    Elf_Scn* symtab = nullptr;
    GElf_Shdr symtab_hdr{};
    while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
        GElf_Shdr h{};
        if (gelf_getshdr(scn, &h) == nullptr) continue;
        if (h.sh_type == SHT_SYMTAB) {
            symtab = scn;
            symtab_hdr = h;
        }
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
            fp.initial_values += size;
        }
    }
    if (symtab == nullptr) throw std::runtime_error(path + ": no symbol table");

    // Unique (address, size) pairs with their names; aliases share one entry.
    struct Entry {
        std::string name;
        bool function = false;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> symbols;
    Elf_Data* data = elf_getdata(symtab, nullptr);
    const std::size_t count = symtab_hdr.sh_entsize != 0 ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
    for (std::size_t n = 0; data != nullptr && n < count; ++n) {
        GElf_Sym s{};
        if (gelf_getsym(data, static_cast<int>(n), &s) == nullptr || s.st_size == 0) continue;
        const int type = GELF_ST_TYPE(s.st_info);
        if (type != STT_FUNC && type != STT_OBJECT) continue;
        const char* name = elf_strptr(file.elf, symtab_hdr.sh_link, s.st_name);
        // Thumb functions carry bit 0 in their value; the bytes start one lower.
        const auto address = static_cast<std::uint32_t>(type == STT_FUNC ? s.st_value & ~1ull : s.st_value);
        Entry& e = symbols[{address, static_cast<std::uint32_t>(s.st_size)}];
        const std::string text = name != nullptr ? name : "?";
        if (e.name.empty()) {
            e.name = text;
        } else if (e.name != text && e.name.find(" = " + text) == std::string::npos) {
            e.name += " = " + text;
        }
        e.function = e.function || type == STT_FUNC;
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
    fp.flash_other = flash_sections > named ? flash_sections - named : 0;

    for (const auto& [key, e] : symbols) fp.largest.push_back({e.name, key.first, key.second, e.function});
    std::stable_sort(fp.largest.begin(), fp.largest.end(),
                     [](const SymbolSize& a, const SymbolSize& b) { return a.size > b.size; });
    if (fp.largest.size() > top) fp.largest.resize(top);
    return fp;
}

}  // namespace bench
