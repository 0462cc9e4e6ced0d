// Firmware coverage: the code that runs executed, as the machines recorded it (block_file.h),
// mapped to source lines and functions through the image's debug information, and written as
// an lcov trace file. Only the union counts: a line is hit when any of its code ran at least
// once, so every count in the trace file is 0 or 1.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/block_file.h"
#include "sim/core/source_lines.h"

namespace sim {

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
