// The block files in which machines record the code they ran (for coverage), and the sets of
// address ranges read back from them.
//
// A block file is text, one per recording machine, in paragraphs (a machine may load several
// images in turn):
//   image <path of the image>
//   <begin hex> <size hex>        one block that ran, once
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace sim
