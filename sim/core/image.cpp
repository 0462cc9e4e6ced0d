/*
 * Loads a program from an ELF, Intel HEX or raw binary file into an array of flash bytes, and
 * looks up its symbols by name or address. load_image() picks the loader by file extension; each
 * loader hands its bytes to place(), which enforces the flash bounds. Only ELF files supply
 * symbols, while HEX and binary images must also pass the vector checksum. Errors leave through
 * fail() as exceptions, so a caller never receives a partly loaded image.
 */
#include "sim/core/image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

// --- symbols ---------------------------------------------------------------------------------

void SymbolTable::add(Symbol symbol) {
    // Symbols of type Other can be found by name only; containing() never sees them.
    if (symbol.type != Symbol::Type::Other) {
        sized_.push_back(symbol);
        sorted_ = false;
    }
    // The latest symbol of a name replaces the earlier one here, but sized_ keeps both, so the
    // earlier one can still be found by address.
    by_name_.insert_or_assign(symbol.name, std::move(symbol));
}

const Symbol* SymbolTable::find(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

const Symbol* SymbolTable::containing(std::uint32_t address) const {
    if (!sorted_) {
        auto& v = const_cast<std::vector<Symbol>&>(sized_);
        // Sorting waits for the first lookup after an add(). Being stable, it keeps symbols that
        // share an address in the order they were added, and the first one that covers the address
        // wins.
        std::stable_sort(v.begin(), v.end(),
                         [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
        sorted_ = true;
    }
    // A function of unknown size (an assembly label) reaches up to the next symbol, within its
    // own memory (flash or RAM); past a symbol of known size there is none.
    const auto memory = [](std::uint32_t a) {
        // The subtraction is unsigned: an address below the base wraps to a huge value and fails,
        // so one comparison tests both ends.
        if (a - kFlashBase < kFlashSize) return 1;
        if (a - kRamBase < kRamSize) return 2;
        return 0;
    };
    const Symbol* label = nullptr;
    for (const Symbol& s : sized_) {
        if (s.address > address) break;
        if (s.size != 0 && address - s.address < s.size) return &s;
        // Any later symbol replaces or clears the candidate. Take a flash label without size at
        // 0x100 and a function of 0x20 bytes at 0x200: 0x150 gives the label, 0x210 the function,
        // and 0x230 nothing, because the sized function cleared the label.
        label = s.size == 0 && s.type == Symbol::Type::Function ? &s : nullptr;
    }
    // Without this test the last label in flash would claim addresses in RAM or in the
    // peripherals.
    if (label && (memory(label->address) == 0 || memory(label->address) != memory(address))) return nullptr;
    return label;
}

// --- image -----------------------------------------------------------------------------------

std::uint32_t Image::word(std::uint32_t address) const {
    if (address + 4 > flash.size()) return 0;
    // Little-endian, as the core reads it: bytes 01 02 03 04 give 0x04030201. The address is an
    // offset into the flash array.
    return static_cast<std::uint32_t>(flash[address]) | static_cast<std::uint32_t>(flash[address + 1]) << 8 |
           static_cast<std::uint32_t>(flash[address + 2]) << 16 |
           static_cast<std::uint32_t>(flash[address + 3]) << 24;
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The
// result depends on the position of the bytes as well as their values, and covers the whole array,
// including parts no file filled.
std::uint64_t flash_hash(const std::vector<std::uint8_t>& flash) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const std::uint8_t b : flash) {
        h ^= b;
        h *= 0x100000001B3ULL;
    }
    return h;
}

// Adds the first eight little-endian words modulo 2^32; load_image() expects 0. The array must
// hold at least 32 bytes, as its size is not tested here.
std::uint32_t vector_sum(const std::vector<std::uint8_t>& flash) {
    std::uint32_t sum = 0;
    for (std::uint32_t a = 0; a < 32; a += 4) {
        sum += static_cast<std::uint32_t>(flash[a]) | static_cast<std::uint32_t>(flash[a + 1]) << 8 |
               static_cast<std::uint32_t>(flash[a + 2]) << 16 | static_cast<std::uint32_t>(flash[a + 3]) << 24;
    }
    return sum;
}

namespace {

// Being noreturn lets callers such as hex_digit() end on this call without returning a value.
[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error(path + ": " + why);
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open the file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void place(Image& image, std::uint64_t address, const std::uint8_t* bytes, std::size_t n) {
    // Must come first: an empty range has no last byte for the message below, and is accepted at
    // any address.
    if (n == 0) return;
    // 64-bit arithmetic keeps the end of a range near the top of the 32-bit space from wrapping
    // round into flash.
    if (address < kFlashBase || address + n > kFlashBase + kFlashSize) {
        fail(image.path, "bytes at " + hex32(static_cast<std::uint32_t>(address)) + ".." +
                             hex32(static_cast<std::uint32_t>(address + n - 1)) +
                             " lie outside the 32 KB of flash");
    }
    // Where ranges overlap, the one placed last wins.
    std::copy(bytes, bytes + n, image.flash.begin() + static_cast<std::ptrdiff_t>(address - kFlashBase));
}

void load_elf(Image& image) {
    // libelf requires this call before any other.
    if (elf_version(EV_CURRENT) == EV_NONE) fail(image.path, "libelf cannot be initialised");
    const int fd = ::open(image.path.c_str(), O_RDONLY);
    if (fd < 0) fail(image.path, "cannot open the file");
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    // Releases both handles on every way out, including the exceptions from fail(). The ELF handle
    // goes first, since libelf may still use the descriptor; it is null when elf_begin() failed.
    struct Closer {
        Elf* e;
        int fd;
        ~Closer() {
            if (e) elf_end(e);
            ::close(fd);
        }
    } closer{elf, fd};
    if (!elf || elf_kind(elf) != ELF_K_ELF) fail(image.path, "not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf, &eh)) fail(image.path, "no ELF header");
    if (eh.e_machine != EM_ARM || gelf_getclass(elf) != ELFCLASS32) fail(image.path, "not a 32-bit ARM ELF file");
    if (eh.e_type != ET_EXEC) fail(image.path, "not an executable (a relocatable object cannot run)");

    std::size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0) fail(image.path, "no program headers");
    if (phnum == 0) fail(image.path, "no loadable segments");
    // Read the segments' bytes from the file: each PT_LOAD goes to its physical (load) address,
    // so the initial values of .data land in flash where the start-up code copies them from.
    const auto file = read_file(image.path);
    bool any = false;
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) fail(image.path, "bad program header");
        // A segment without file bytes, such as one holding only .bss, has nothing to put in
        // flash, and its RAM address would make place() fail.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        // The fields come from a 32-bit file but are held in 64 bits, so the sum cannot wrap.
        if (ph.p_offset + ph.p_filesz > file.size()) fail(image.path, "segment beyond the end of the file");
        place(image, ph.p_paddr, file.data() + ph.p_offset, ph.p_filesz);
        any = true;
    }
    if (!any) fail(image.path, "no loadable bytes");

    Elf_Scn* scn = nullptr;
    // A stripped file has no symbol table; it still loads, with no symbols.
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The entry size is the divisor below, so a table that gives 0 is skipped.
        if (!data || sh.sh_entsize == 0) continue;
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!name || !*name || sym.st_shndx == SHN_UNDEF) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE) continue;
            // Mapping symbols ($t, $d, $a) mark code and data inside sections; they are not names.
            if (name[0] == '$') continue;
            Symbol s;
            s.name = name;
            s.size = static_cast<std::uint32_t>(sym.st_size);
            s.address = static_cast<std::uint32_t>(sym.st_value);
            if (type == STT_FUNC) {
                s.type = Symbol::Type::Function;
                // Bit 0 of a function's value marks Thumb code and is not part of the address:
                // 0x101 means code at 0x100. Left in, it would make containing() miss the
                // function's first byte.
                s.address &= ~1u;
            } else if (type == STT_OBJECT) {
                s.type = Symbol::Type::Object;
            }
            // A global definition wins over a local one of the same name.
            const Symbol* old = image.symbols.find(s.name);
            // A local symbol is dropped if its name is already present, so the first of several
            // locals stays. Any other binding goes on to add() and replaces the entry.
            if (old && GELF_ST_BIND(sym.st_info) == STB_LOCAL) continue;
            image.symbols.add(std::move(s));
        }
    }
}

unsigned hex_digit(const std::string& path, unsigned line, char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    fail(path, "line " + std::to_string(line) + ": not a hex digit");
}

void load_hex(Image& image) {
    std::ifstream in(image.path);
    if (!in) fail(image.path, "cannot open the file");
    std::string text;
    std::uint32_t upper = 0;  // from record 02 (segment << 4) or 04 (linear << 16)
    unsigned line = 0;
    bool ended = false;
    bool any = false;
    while (std::getline(in, text)) {
        ++line;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) continue;
        // Blank lines may follow the end record, anything else is refused.
        if (ended) fail(image.path, "line " + std::to_string(line) + ": data after the end record");
        // The shortest record is a colon and five bytes, 11 characters. The even digit count also
        // guarantees the second digit read in the loop below.
        if (text[0] != ':' || text.size() < 11 || (text.size() - 1) % 2 != 0) {
            fail(image.path, "line " + std::to_string(line) + ": not an Intel HEX record");
        }
        std::vector<std::uint8_t> rec;
        for (std::size_t i = 1; i < text.size(); i += 2) {
            rec.push_back(static_cast<std::uint8_t>(hex_digit(image.path, line, text[i]) << 4 |
                                                    hex_digit(image.path, line, text[i + 1])));
        }
        const unsigned count = rec[0];
        // Besides its data a record has five bytes: count, two of offset, type and checksum. In 04
        // 00 00 00 01 02 03 04 F2 the count is 4 and the length 9.
        if (rec.size() != count + 5u) fail(image.path, "line " + std::to_string(line) + ": wrong length");
        std::uint8_t sum = 0;
        for (auto b : rec) sum = static_cast<std::uint8_t>(sum + b);
        // The checksum byte brings the sum of the record to 0 modulo 256; the example above adds
        // up to 0x100.
        if (sum != 0) fail(image.path, "line " + std::to_string(line) + ": checksum mismatch");
        const std::uint32_t offset = static_cast<std::uint32_t>(rec[1]) << 8 | rec[2];
        const std::uint8_t* data = rec.data() + 4;
        switch (rec[3]) {
            case 0x00:
                place(image, static_cast<std::uint64_t>(upper) + offset, data, count);
                any = true;
                break;
            case 0x01: ended = true; break;
            case 0x02:
                if (count != 2) fail(image.path, "line " + std::to_string(line) + ": bad segment record");
                // Bytes 10 00 give 0x1000 << 4 = 0x10000. The base holds for the data records that
                // follow, until another 02 or 04 record replaces it.
                upper = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (count != 2) fail(image.path, "line " + std::to_string(line) + ": bad address record");
                // Bytes 00 01 give 0x00010000.
                upper = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05: break;  // start address: the chip starts from its vector table
            default: fail(image.path, "line " + std::to_string(line) + ": unknown record type");
        }
    }
    // Catches a file that was cut off between two records, where every line read is still valid.
    if (!ended) fail(image.path, "no end record");
    if (!any) fail(image.path, "no data records");
}

void load_bin(Image& image) {
    const auto bytes = read_file(image.path);
    if (bytes.empty()) fail(image.path, "empty file");
    // A raw binary carries no addresses, so its first byte goes to the start of flash; place()
    // refuses a file larger than flash.
    place(image, kFlashBase, bytes.data(), bytes.size());
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The length test comes first, as the subtraction would wrap for a shorter string. Case
    // matters: ".HEX" does not match ".hex".
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Image load_image(const std::string& path) {
    Image image;
    image.path = path;
    if (ends_with(path, ".elf") || ends_with(path, ".axf")) {
        image.format = Image::Format::Elf;
        load_elf(image);
        return image;  // the ELF keeps its vector table as written; no checksum test
    }
    if (ends_with(path, ".hex") || ends_with(path, ".ihex")) {
        image.format = Image::Format::Hex;
        load_hex(image);
    } else if (ends_with(path, ".bin")) {
        image.format = Image::Format::Bin;
        load_bin(image);
    } else {
        fail(path, "unknown file type (expected .elf, .hex or .bin)");
    }
    const std::uint32_t sum = vector_sum(image.flash);
    if (sum != 0) {
        // Taking the sum off entry 7, the word at offset 28, brings the total to 0. If the entries
        // add up to 0x10 and entry 7 is 0, the message suggests 0xFFFFFFF0.
        fail(path, "no valid-code checksum: vector entries 0..7 add up to " + hex32(sum) +
                       " instead of 0, so the boot ROM would not start this image (entry 7 should be " +
                       hex32(image.word(28) - sum) + ")");
    }
    return image;
}

}  // namespace sim
