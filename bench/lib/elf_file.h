// An ELF file or archive opened with libelf for reading, closed when it goes.
#pragma once

#include <libelf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;

    // Throws std::runtime_error with the reason if `path` cannot be opened or is not of `kind`.
    explicit ElfFile(const std::string& path, Elf_Kind kind = ELF_K_ELF);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
};

struct ElfSymbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    int bind = 0;            // STB_LOCAL, STB_GLOBAL, STB_WEAK
    int type = 0;            // STT_FUNC, STT_OBJECT, STT_NOTYPE, ...
    unsigned section = 0;    // SHN_UNDEF for an undefined symbol
};

// The entries of the symbol table (.symtab), the null entry left out. Throws if there is none.
std::vector<ElfSymbol> read_symbols(const ElfFile& file);

// The names an archive's index says its members define (the linker's view of a library).
std::vector<std::string> archive_symbols(const std::string& path);

}  // namespace bench
