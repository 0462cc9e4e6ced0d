// The debug information of a firmware image (its DWARF, read with libdw): which function,
// source file and line an address belongs to, every address range of the line table, and the
// functions with their address ranges.
//
// Lines: the line table's rows become ranges [begin, end) from one row's address to the next
// row's in the same sequence; rows of no length (several rows at one address) give no range,
// so the range of an address is the last row that names it, as a debugger reads the table.
// Functions: the innermost function at an address, an inlined one included; for inlined code
// `inlined_into` names the function it was inlined into. An image without debug information
// gives empty tables and unknown locations (no error).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct SourceLocation {
    std::string function;      // "" when unknown
    std::string inlined_into;  // the outer function when `function` is inlined there, else ""
    std::string file;          // as the compiler recorded it, normalised ("" when unknown)
    unsigned line = 0;         // 0 when unknown

    bool known() const { return line != 0; }
    // "CHECK at app/io_page.cpp:42", "CHECK (inlined into loop) at ...", "CHECK", "" as far as
    // known. The file is shown relative to the working directory when it lies below it.
    std::string describe() const;
};

class SourceLines {
public:
    struct Range {
        std::uint32_t begin = 0, end = 0;  // [begin, end)
        std::uint32_t file = 0;            // index into files()
        unsigned line = 0;
    };
    struct Function {
        std::string name;
        std::uint32_t file = 0;  // index into files(), of the declaration
        unsigned line = 0;       // of the declaration
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // [begin, end) each
    };

    // Opens the ELF file `path`. Throws std::runtime_error if it cannot be read as ELF.
    explicit SourceLines(const std::string& path);
    ~SourceLines();
    SourceLines(const SourceLines&) = delete;
    SourceLines& operator=(const SourceLines&) = delete;

    bool has_lines() const { return !ranges_.empty(); }

    SourceLocation at(std::uint32_t address) const;
    // The range of the line table that holds `address`, nullptr if none.
    const Range* range_at(std::uint32_t address) const;

    const std::vector<std::string>& files() const { return files_; }
    const std::vector<Range>& ranges() const { return ranges_; }  // sorted by begin
    // Functions that have code (out-of-line instances; inlined copies are not listed).
    const std::vector<Function>& functions() const { return functions_; }

    // The libdw handle (Dwarf*) for readers of other parts of the same debug information,
    // nullptr without it. Valid as long as this object lives.
    void* dwarf() const;

private:
    struct Handle;
    std::uint32_t file_index(const std::string& name);
    void read_lines();
    void read_functions();

    std::unique_ptr<Handle> handle_;
    std::vector<std::string> files_;
    std::vector<Range> ranges_;
    std::vector<Function> functions_;
};

}  // namespace sim
