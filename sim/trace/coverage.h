// Firmware coverage: the code a run executed, as the machine records it (block files), mapped
// to source lines and functions through the image's debug information, and written as an lcov
// trace file.
//
// Block files: text, one per recording machine and process, each a run of
//   image <path of the image>
//   <begin hex> <size hex>        one executed block
// paragraphs (a process may load several images). Only the union counts: a line is hit when
// any of its code ran at least once, so every count in the trace file is 0 or 1.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/source_lines.h"

namespace sim {

// Address ranges [begin, end), sorted and merged.
class AddressSet {
public:
    void add(std::uint32_t begin, std::uint32_t end);
    bool overlaps(std::uint32_t begin, std::uint32_t end) const;
    bool empty() const { return ranges_.empty(); }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges() const;

private:
    mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
    mutable bool merged_ = true;
};

// Appends the blocks that a machine ran of `image` to the block file `path` in one write.
void append_blocks(const std::string& path, const std::string& image,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks);

// Reads every *.blocks file in `directory`: the executed code per image, by the image's
// canonical path. Throws std::runtime_error on a malformed file.
std::map<std::string, AddressSet> read_blocks(const std::string& directory);

class LineCoverage {
public:
    struct Function {
        std::string name;
        unsigned line;
        bool hit;
    };
    struct File {
        std::string path;
        std::map<unsigned, bool> lines;  // line -> hit
        std::vector<Function> functions;
        unsigned lines_hit() const;
        unsigned functions_hit() const;
    };

    LineCoverage(const SourceLines& source, const AddressSet& executed);

    const std::vector<File>& files() const { return files_; }  // by path
    const File* file(const std::string& path) const;
    // One function by name (nullptr if it has no code).
    const Function* function(const std::string& name) const;

    // The lcov trace file, test name `test`.
    void write_lcov(std::ostream& out, const std::string& test) const;
    // One line per file, "  82.4 %   61/74  app/main.cpp", paths shown relative to `root`,
    // and a total.
    void write_summary(std::ostream& out, const std::string& root) const;

private:
    std::vector<File> files_;
};

}  // namespace sim
