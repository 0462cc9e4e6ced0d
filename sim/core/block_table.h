// The blocks that the engine reported, by address and size: what each costs and, if the
// machine's runner may take it, its index there, with how well starting there has paid off.
// Blocks in flash (nearly all) are found through a table per halfword; others through a map.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/core/cycle_model.h"

namespace sim {

struct BlockInfo {
    std::uint32_t size = 0;
    BlockCost cost;
    std::int32_t fast = -1;      // the runner's index, or -1
    bool entry = true;           // the engine stops here to let the runner run on
    std::uint32_t entries = 0;   // how often the runner started here
    std::uint64_t fast_run = 0;  // blocks the runner ran from here
};

class BlockTable {
public:
    explicit BlockTable(std::uint32_t flash_size) : flash_size_(flash_size) { clear(); }

    // The block of `size` bytes at `address` as last placed there, or nullptr.
    BlockInfo* find(std::uint32_t address, std::uint32_t size) {
        if (address < flash_size_) [[likely]] {
            const std::int32_t i = at_[address >> 1];
            if (i >= 0 && store_[static_cast<std::size_t>(i)].size == size) [[likely]] {
                return &store_[static_cast<std::size_t>(i)];
            }
        }
        return nullptr;
    }
    // The block known by address and size (placed there again), or nullptr.
    BlockInfo* known(std::uint32_t address, std::uint32_t size) {
        const auto it = others_.find(key(address, size));
        if (it == others_.end()) return nullptr;
        place(address, it->second);
        return &store_[static_cast<std::size_t>(it->second)];
    }
    BlockInfo& add(std::uint32_t address, const BlockInfo& info) {
        store_.push_back(info);
        const auto index = static_cast<std::int32_t>(store_.size() - 1);
        others_.emplace(key(address, info.size), index);
        place(address, index);
        return store_.back();
    }
    // The block placed at a flash address, or nullptr (none there, or not in flash).
    BlockInfo* placed(std::uint32_t address) {
        if (address >= flash_size_) return nullptr;
        const std::int32_t i = at_[address >> 1];
        return i < 0 ? nullptr : &store_[static_cast<std::size_t>(i)];
    }
    void clear() {
        at_.assign(flash_size_ / 2, -1);
        store_.clear();
        others_.clear();
    }

private:
    static std::uint64_t key(std::uint32_t address, std::uint32_t size) {
        return static_cast<std::uint64_t>(address) << 32 | size;
    }
    void place(std::uint32_t address, std::int32_t index) {
        if (address < flash_size_) at_[address >> 1] = index;
    }

    std::uint32_t flash_size_;
    std::vector<std::int32_t> at_;
    std::vector<BlockInfo> store_;
    std::unordered_map<std::uint64_t, std::int32_t> others_;
};

}  // namespace sim
