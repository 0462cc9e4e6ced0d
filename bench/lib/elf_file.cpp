/*
 * Reads symbols through libelf and hands them back as plain copies, so results outlive the file
 * they came from. An ElfFile owns the descriptor and the libelf handle together; the readers
 * borrow that handle while the object lives. Failures surface as std::runtime_error.
 */
#include "bench/lib/elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

ElfFile::ElfFile(const std::string& path, Elf_Kind kind) {
    // libelf wants its version agreed before elf_begin, which otherwise refuses to work.
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
    fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error(path + ": cannot open");
    elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (elf == nullptr || elf_kind(elf) != kind) {
        // The destructor does not run for a constructor that throws, so both resources are
        // released by hand here.
        if (elf != nullptr) elf_end(elf);
        ::close(fd);
        throw std::runtime_error(path + (kind == ELF_K_AR ? ": not an archive" : ": not an ELF file"));
    }
}

ElfFile::~ElfFile() {
    // The handle goes before the descriptor it reads through.
    elf_end(elf);
    ::close(fd);
}

std::vector<ElfSymbol> read_symbols(const ElfFile& file) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
        GElf_Shdr h{};
        if (gelf_getshdr(scn, &h) == nullptr || h.sh_type != SHT_SYMTAB) continue;
        std::vector<ElfSymbol> out;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A zero entry size would divide by zero, so it counts as no entries. 96 bytes of 16-byte
        // entries give 6, of which 5 are returned.
        const std::size_t count = h.sh_entsize != 0 ? h.sh_size / h.sh_entsize : 0;
        for (std::size_t n = 1; data != nullptr && n < count; ++n) {
            GElf_Sym s{};
            if (gelf_getsym(data, static_cast<int>(n), &s) == nullptr) continue;
            const char* name = elf_strptr(file.elf, h.sh_link, s.st_name);
            out.push_back({name != nullptr ? name : "?", s.st_value, s.st_size, GELF_ST_BIND(s.st_info),
                           GELF_ST_TYPE(s.st_info), s.st_shndx});
        }
        return out;
    }
    throw std::runtime_error("no symbol table");
}

std::vector<std::string> archive_symbols(const std::string& path) {
    const ElfFile archive(path, ELF_K_AR);
    std::size_t count = 0;
    const Elf_Arsym* index = elf_getarsym(archive.elf, &count);
    if (index == nullptr) throw std::runtime_error(path + ": no archive index");
    std::vector<std::string> names;
    for (std::size_t n = 0; n < count; ++n) {
        if (index[n].as_name != nullptr) names.emplace_back(index[n].as_name);  // the last entry is null
    }
    return names;
}

}  // namespace bench
