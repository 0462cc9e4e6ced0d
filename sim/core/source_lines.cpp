/*
 * Turns the DWARF data of an ELF file into two sorted tables, one of line ranges and one of
 * functions, and answers address lookups from them. The constructor opens the file and fills both
 * tables once; they share files_, which they refer to by index. A lookup takes file and line from
 * the range table by binary search, but walks the debug entries again for the function names, so
 * the libdw handle has to stay open for the object's whole life.
 */
#include "sim/core/source_lines.h"

#include <elfutils/libdw.h>
#include <dwarf.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

namespace sim {

namespace {

// The name of a function DIE, also of an inlined copy or an out-of-line instance, whose name
// sits on the abstract origin or the declaration.
const char* function_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    if (dwarf_attr_integrate(die, DW_AT_name, &attr) == nullptr) return nullptr;
    return dwarf_formstring(&attr);
}

bool is_function(int tag) { return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine; }

}  // namespace

std::string SourceLocation::describe() const {
    std::string out = function;
    if (!inlined_into.empty()) out += " (inlined into " + inlined_into + ")";
    if (line != 0) {
        std::string shown = file;
        // With the error_code overload a missing working directory does not throw; the path is
        // then shown in full.
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        // Below the root directory every absolute path would count as relative and merely lose its
        // leading slash.
        if (!ec && !file.empty() && cwd != cwd.root_path()) {
            const auto rel = std::filesystem::path(file).lexically_relative(cwd);
            // In /work/fw, /work/fw/app/a.cpp becomes app/a.cpp, while /work/lib/b.c would become
            // ../lib/b.c and so stays in full. The result is empty when one path is absolute and
            // the other is not.
            if (!rel.empty() && *rel.begin() != "..") shown = rel.string();
        }
        if (!out.empty()) out += " at ";
        out += shown + ":" + std::to_string(line);
    }
    return out;
}

// Owns the three resources, each built on the one before, so they are released in reverse order.
// The null and -1 defaults let the destructor clean up after a constructor that threw halfway.
struct SourceLines::Handle {
    int fd = -1;
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;

    ~Handle() {
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

SourceLines::SourceLines(const std::string& path) : handle_(std::make_unique<Handle>()) {
    // libelf requires this call before elf_begin(), which fails without it.
    elf_version(EV_CURRENT);
    handle_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_->fd < 0) throw std::runtime_error(path + ": cannot open");
    handle_->elf = elf_begin(handle_->fd, ELF_C_READ_MMAP, nullptr);
    if (handle_->elf == nullptr || elf_kind(handle_->elf) != ELF_K_ELF) {
        throw std::runtime_error(path + ": not an ELF file");
    }
    // No debug information is not an error: the tables stay empty.
    handle_->dwarf = dwarf_begin_elf(handle_->elf, DWARF_C_READ, nullptr);
    if (handle_->dwarf == nullptr) return;
    read_lines();
    read_functions();
}

// Defined here because destroying the unique_ptr needs the complete Handle.
SourceLines::~SourceLines() = default;

void* SourceLines::dwarf() const { return handle_->dwarf; }

// Normalising first gives /a/b/../c.h and /a/c.h the same index. The search is linear, which is
// why read_lines() remembers the names it has already looked up.
std::uint32_t SourceLines::file_index(const std::string& name) {
    const std::string normal = std::filesystem::path(name).lexically_normal().string();
    const auto it = std::find(files_.begin(), files_.end(), normal);
    if (it != files_.end()) return static_cast<std::uint32_t>(it - files_.begin());
    files_.push_back(normal);
    return static_cast<std::uint32_t>(files_.size() - 1);
}

void SourceLines::read_lines() {
    Dwarf* dbg = handle_->dwarf;
    std::unordered_map<std::string, std::uint32_t> seen;  // file names as libdw gives them
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dbg, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_offdie(dbg, offset + header, &cu) != nullptr && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            // A sequence that starts at 0 belongs to code the linker dropped: address 0 holds
            // the initial stack pointer, never code.
            bool dropped = false;
            bool sequence_start = true;
            // Each row needs its successor for the end address, so the last row opens no range.
            // Written as i + 1 < count, the test also holds for a count of 0, where count - 1
            // would wrap.
            for (std::size_t i = 0; i + 1 < count; ++i) {
                Dwarf_Line* row = dwarf_onesrcline(lines, i);
                Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
                Dwarf_Addr a = 0, b = 0;
                bool end_sequence = false;
                int line = 0;
                dwarf_lineaddr(row, &a);
                dwarf_lineaddr(following, &b);
                dwarf_lineendsequence(row, &end_sequence);
                if (sequence_start) dropped = a == 0;
                // Must come before the `continue` below, or the row after an end marker would not
                // be seen as a new start.
                sequence_start = end_sequence;
                if (end_sequence || dropped || b <= a || dwarf_lineno(row, &line) != 0 || line <= 0) continue;
                const char* name = dwarf_linesrc(row, nullptr, nullptr);
                if (name == nullptr) continue;
                auto [it, fresh] = seen.try_emplace(name, 0);
                if (fresh) it->second = file_index(name);
                ranges_.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), it->second,
                                   static_cast<unsigned>(line)});
            }
        }
        offset = next;
    }
    // range_at() searches by begin and relies on this order.
    std::stable_sort(ranges_.begin(), ranges_.end(), [](const Range& x, const Range& y) { return x.begin < y.begin; });
}

void SourceLines::read_functions() {
    Dwarf* dbg = handle_->dwarf;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dbg, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dbg, offset + header, &cu) != nullptr) {
            // Depth-first over the unit for subprograms with code (also inside namespaces and
            // classes); inlined copies are left out.
            std::vector<Dwarf_Die> stack;
            Dwarf_Die child;
            if (dwarf_child(&cu, &child) == 0) stack.push_back(child);
            while (!stack.empty()) {
                Dwarf_Die die = stack.back();
                stack.pop_back();
                Dwarf_Die sibling;
                // The sibling is pushed before the child, so the child is popped first and the
                // walk follows the order of the tree.
                if (dwarf_siblingof(&die, &sibling) == 0) stack.push_back(sibling);
                const int tag = dwarf_tag(&die);
                if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
                    if (dwarf_child(&die, &child) == 0) stack.push_back(child);
                    continue;
                }
                if (tag != DW_TAG_subprogram) continue;
                Function f;
                Dwarf_Addr base = 0, begin = 0, end = 0;
                // dwarf_ranges() returns the offset to continue from, 0 at the end and a negative
                // value on error; both of the latter stop the loop. A function split into several
                // pieces gets one pair for each.
                for (ptrdiff_t at = 0; (at = dwarf_ranges(&die, at, &base, &begin, &end)) > 0;) {
                    if (begin != 0 && end > begin) {
                        f.ranges.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
                    }
                }
                const char* name = function_name(&die);
                // Mere declarations have no code and drop out here. The sort below calls
                // ranges.front(), so no function without a range may enter the table.
                if (f.ranges.empty() || name == nullptr) continue;
                f.name = name;
                int line = 0;
                if (const char* file = dwarf_decl_file(&die)) f.file = file_index(file);
                if (dwarf_decl_line(&die, &line) == 0 && line > 0) f.line = static_cast<unsigned>(line);
                functions_.push_back(std::move(f));
            }
        }
        offset = next;
    }
    std::sort(functions_.begin(), functions_.end(),
              [](const Function& x, const Function& y) { return x.ranges.front() < y.ranges.front(); });
}

const SourceLines::Range* SourceLines::range_at(std::uint32_t address) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](std::uint32_t a, const Range& r) { return a < r.begin; });
    // The search finds the first range that begins after the address, so only the one before it
    // can match. With [0x100, 0x104) and [0x110, 0x118), 0x106 leads back to the first range and
    // fails its end test. An empty table also returns here.
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

SourceLocation SourceLines::at(std::uint32_t address) const {
    SourceLocation where;
    if (const Range* r = range_at(address)) {
        where.file = files_[r->file];
        where.line = r->line;
    }
    Dwarf* dbg = handle_->dwarf;
    Dwarf_Die cu;
    if (dbg == nullptr || address == 0 || dwarf_addrdie(dbg, address, &cu) == nullptr) return where;
    // Down from the unit through the scopes that hold the address: the subprogram that has
    // the code, then any inlined copies within it, the innermost last.
    Dwarf_Die scope = cu;
    // Each pass looks among the children of `scope` for one that holds the address and descends
    // into it; a pass that finds none ends the walk. Within the inner loop, `continue` goes on to
    // the next sibling.
    for (bool deeper = true; deeper;) {
        deeper = false;
        Dwarf_Die child;
        if (dwarf_child(&scope, &child) != 0) break;
        do {
            const int tag = dwarf_tag(&child);
            const bool container = tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
                                   tag == DW_TAG_structure_type;
            // Namespaces and classes carry no addresses of their own, so they are judged by their
            // children instead. Lexical blocks do have addresses and are entered like functions,
            // but leave the names alone.
            if (!container && dwarf_haspc(&child, address) != 1) continue;
            if (container) {
                // Enter only if something inside holds the address.
                Dwarf_Die inner;
                if (dwarf_child(&child, &inner) != 0) continue;
                bool holds = false;
                do {
                    holds = dwarf_haspc(&inner, address) == 1;
                } while (!holds && dwarf_siblingof(&inner, &inner) == 0);
                if (!holds) continue;
            }
            if (is_function(tag)) {
                if (const char* name = function_name(&child)) {
                    if (where.function.empty()) {
                        where.function = name;
                    } else {
                        // Set only once, so it keeps the outermost function: for A inlined into B,
                        // itself inlined into loop, the result is function A and inlined_into
                        // loop.
                        if (where.inlined_into.empty()) where.inlined_into = where.function;
                        where.function = name;
                    }
                }
            }
            scope = child;
            deeper = true;
            break;
        } while (dwarf_siblingof(&child, &child) == 0);
    }
    return where;
}

}  // namespace sim
