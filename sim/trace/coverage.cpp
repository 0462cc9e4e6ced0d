/*
 * Marks source lines and functions as hit by testing their address ranges against the executed
 * addresses, then answers queries and writes reports from the result. The constructor does all the
 * matching, first grouping by the file index of the debug information. After that files_ stays as
 * it is, and totals are counted from it on request.
 */
#include "sim/trace/coverage.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace sim {

namespace fs = std::filesystem;

unsigned LineCoverage::File::lines_hit() const {
    return static_cast<unsigned>(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.second; }));
}

unsigned LineCoverage::File::functions_hit() const {
    return static_cast<unsigned>(std::count_if(functions.begin(), functions.end(), [](const Function& f) { return f.hit; }));
}

LineCoverage::LineCoverage(const SourceLines& source, const AddressSet& executed) {
    std::map<std::uint32_t, File> by_index;
    for (const SourceLines::Range& r : source.ranges()) {
        File& f = by_index[r.file];
        bool& hit = f.lines[r.line];
        // Several ranges can belong to one line. A new map entry starts as false and a hit is
        // kept, so one executed range is enough whatever the order.
        hit = hit || executed.overlaps(r.begin, r.end);
    }
    for (const SourceLines::Function& fn : source.functions()) {
        bool hit = false;
        // A function counts as hit when any one of its ranges was touched, and one without ranges
        // stays not hit.
        for (const auto& [begin, end] : fn.ranges) hit = hit || executed.overlaps(begin, end);
        by_index[fn.file].functions.push_back({fn.name, fn.line, hit});
    }
    for (auto& [index, f] : by_index) {
        f.path = source.files()[index];
        files_.push_back(std::move(f));
    }
    // The map was in order of file index; sorting by path gives the reports and files() their
    // order.
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

const LineCoverage::File* LineCoverage::file(const std::string& path) const {
    for (const File& f : files_) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

// If several files have a function of this name, the first in path order is returned.
const LineCoverage::Function* LineCoverage::function(const std::string& name) const {
    for (const File& f : files_) {
        for (const Function& fn : f.functions) {
            if (fn.name == name) return &fn;
        }
    }
    return nullptr;
}

void LineCoverage::write_lcov(std::ostream& out, const std::string& test) const {
    out << "TN:" << test << "\n";
    for (const File& f : files_) {
        out << "SF:" << f.path << "\n";
        for (const Function& fn : f.functions) out << "FN:" << fn.line << "," << fn.name << "\n";
        for (const Function& fn : f.functions) out << "FNDA:" << (fn.hit ? 1 : 0) << "," << fn.name << "\n";
        out << "FNF:" << f.functions.size() << "\nFNH:" << f.functions_hit() << "\n";
        for (const auto& [line, hit] : f.lines) out << "DA:" << line << "," << (hit ? 1 : 0) << "\n";
        out << "LF:" << f.lines.size() << "\nLH:" << f.lines_hit() << "\nend_of_record\n";
    }
}

void LineCoverage::write_summary(std::ostream& out, const std::string& root) const {
    unsigned found = 0, hit = 0;
    // Holds the numbers alone. The path is streamed separately, so its length cannot cut the line
    // short.
    char line[64];
    for (const File& f : files_) {
        const unsigned n = static_cast<unsigned>(f.lines.size());
        const unsigned h = f.lines_hit();
        found += n;
        hit += h;
        std::string shown = f.path;
        const fs::path rel = fs::path(f.path).lexically_relative(root);
        // A path outside the root keeps its full form: under root /a, /a/app/x.cpp is shown as
        // app/x.cpp, but /b/y.cpp would become ../b/y.cpp and is left alone. An empty result means
        // that no relative path exists.
        if (!rel.empty() && *rel.begin() != "..") shown = rel.string();
        std::snprintf(line, sizeof line, "%6.1f %%  %5u/%-5u ", n ? 100.0 * h / n : 0.0, h, n);
        out << line << shown << "\n";
    }
    // The total is weighted by lines: files with 1/1 and 0/9 give 10.0 %, not the mean of 50 %.
    std::snprintf(line, sizeof line, "%6.1f %%  %5u/%-5u ", found ? 100.0 * hit / found : 0.0, hit, found);
    out << line << "all firmware lines\n";
}

}  // namespace sim
