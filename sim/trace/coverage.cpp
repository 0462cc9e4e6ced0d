#include "sim/trace/coverage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace fs = std::filesystem;

// ---- address sets ----

void AddressSet::add(std::uint32_t begin, std::uint32_t end) {
    if (end <= begin) return;
    ranges_.emplace_back(begin, end);
    merged_ = false;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& AddressSet::ranges() const {
    if (merged_) return ranges_;
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& r : ranges_) {
        if (!out.empty() && r.first <= out.back().second) out.back().second = std::max(out.back().second, r.second);
        else out.push_back(r);
    }
    ranges_ = std::move(out);
    merged_ = true;
    return ranges_;
}

bool AddressSet::overlaps(std::uint32_t begin, std::uint32_t end) const {
    const auto& r = ranges();
    // The first range that ends after `begin`.
    const auto it = std::upper_bound(r.begin(), r.end(), begin,
                                     [](std::uint32_t a, const auto& range) { return a < range.second; });
    return it != r.end() && it->first < end;
}

// ---- block files ----

void append_blocks(const std::string& path, const std::string& image,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks) {
    std::string text = "image " + image + "\n";
    char line[32];
    for (const auto& [begin, size] : blocks) {
        std::snprintf(line, sizeof line, "%08x %x\n", static_cast<unsigned>(begin), static_cast<unsigned>(size));
        text += line;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(path + ": cannot write");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != text.size()) throw std::runtime_error(path + ": write failed");
}

std::map<std::string, AddressSet> read_blocks(const std::string& directory) {
    std::map<std::string, AddressSet> out;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".blocks") continue;
        std::ifstream in(entry.path());
        std::string line;
        AddressSet* current = nullptr;
        unsigned number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.empty()) continue;
            if (line.rfind("image ", 0) == 0) {
                std::error_code ec;
                const fs::path image = fs::weakly_canonical(line.substr(6), ec);
                current = &out[ec ? line.substr(6) : image.string()];
                continue;
            }
            unsigned begin = 0, size = 0;
            char extra = 0;
            if (current == nullptr || std::sscanf(line.c_str(), "%x %x %c", &begin, &size, &extra) != 2) {
                throw std::runtime_error(entry.path().string() + ":" + std::to_string(number) + ": not a block");
            }
            current->add(begin, begin + size);
        }
    }
    return out;
}

// ---- lines ----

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
        hit = hit || executed.overlaps(r.begin, r.end);
    }
    for (const SourceLines::Function& fn : source.functions()) {
        bool hit = false;
        for (const auto& [begin, end] : fn.ranges) hit = hit || executed.overlaps(begin, end);
        by_index[fn.file].functions.push_back({fn.name, fn.line, hit});
    }
    for (auto& [index, f] : by_index) {
        f.path = source.files()[index];
        files_.push_back(std::move(f));
    }
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

const LineCoverage::File* LineCoverage::file(const std::string& path) const {
    for (const File& f : files_) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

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
    char line[64];
    for (const File& f : files_) {
        const unsigned n = static_cast<unsigned>(f.lines.size());
        const unsigned h = f.lines_hit();
        found += n;
        hit += h;
        std::string shown = f.path;
        const fs::path rel = fs::path(f.path).lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") shown = rel.string();
        std::snprintf(line, sizeof line, "%6.1f %%  %5u/%-5u ", n ? 100.0 * h / n : 0.0, h, n);
        out << line << shown << "\n";
    }
    std::snprintf(line, sizeof line, "%6.1f %%  %5u/%-5u ", found ? 100.0 * hit / found : 0.0, hit, found);
    out << line << "all firmware lines\n";
}

}  // namespace sim
