/*
 * Collects address ranges, and carries them between machines and readers as text paragraphs. A set
 * takes ranges in any order and sorts and merges them at the first query after an addition, so
 * filling it stays cheap. Writing appends one paragraph to a file; reading goes through a
 * directory's files and gathers the blocks into one set per image, so runs of an image recorded in
 * several files end up together.
 */
#include "sim/core/block_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
        // Touching ranges join too: [0, 4) and [4, 8) become [0, 8). The max keeps [0, 10) whole
        // when [2, 4) follows it.
        if (!out.empty() && r.first <= out.back().second) out.back().second = std::max(out.back().second, r.second);
        else out.push_back(r);
    }
    ranges_ = std::move(out);
    merged_ = true;
    return ranges_;
}

bool AddressSet::overlaps(std::uint32_t begin, std::uint32_t end) const {
    // Merging leaves the ends ascending as well as the starts, which the binary search by end
    // relies on. With [0, 4) and [8, 12), a query for [4, 8) finds [8, 12) and fails, as 8 is not
    // below 8.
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
            // The %c is there to catch trailing text: it would make the count 3, and the line is
            // rejected.
            if (current == nullptr || std::sscanf(line.c_str(), "%x %x %c", &begin, &size, &extra) != 2) {
                throw std::runtime_error(entry.path().string() + ":" + std::to_string(number) + ": not a block");
            }
            current->add(begin, begin + size);
        }
    }
    return out;
}

}  // namespace sim
