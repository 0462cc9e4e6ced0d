/*
 * Keeps breakpoints as a sorted vector searched by bisection, and watchpoints as an unsorted list
 * scanned in the order they were set. Adding and removing normalise their input alike, so a
 * removal finds what an equal request stored.
 */
#include "sim/core/debug_points.h"

#include <algorithm>

namespace sim {

void DebugPoints::add_breakpoint(std::uint32_t address) {
    // Bit 0, the Thumb bit, is dropped; stored addresses are even, so breakpoint_at needs an even
    // address to match.
    address &= ~1u;
    breakpoints_.insert(std::upper_bound(breakpoints_.begin(), breakpoints_.end(), address), address);
}

bool DebugPoints::remove_breakpoint(std::uint32_t address) {
    const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address & ~1u);
    if (it == breakpoints_.end() || *it != (address & ~1u)) return false;
    breakpoints_.erase(it);
    return true;
}

void DebugPoints::add_watchpoint(const Watchpoint& w) {
    watchpoints_.push_back({w.address, w.length == 0 ? 1 : w.length, w.kind});
}

bool DebugPoints::remove_watchpoint(const Watchpoint& w) {
    const std::uint32_t length = w.length == 0 ? 1 : w.length;
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->address == w.address && it->length == length && it->kind == w.kind) {
            watchpoints_.erase(it);
            return true;
        }
    }
    return false;
}

void DebugPoints::clear() {
    breakpoints_.clear();
    watchpoints_.clear();
}

bool DebugPoints::breakpoint_at(std::uint32_t address) const {
    return std::binary_search(breakpoints_.begin(), breakpoints_.end(), address);
}

bool DebugPoints::breakpoint_in(std::uint32_t address, std::uint32_t size) const {
    const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
    // The found address is not below the start, so the subtraction cannot wrap, and no end address
    // is computed that could overflow.
    return it != breakpoints_.end() && *it - address < size;
}

std::optional<WatchHit> DebugPoints::hit(const DataAccess& a) const {
    // Without this, an empty access starting inside a watched range would pass the second overlap
    // test.
    if (a.bytes == 0) return std::nullopt;
    for (const Watchpoint& w : watchpoints_) {
        const bool wanted = a.write ? (static_cast<unsigned>(w.kind) & static_cast<unsigned>(WatchKind::Write))
                                    : (static_cast<unsigned>(w.kind) & static_cast<unsigned>(WatchKind::Read));
        if (!wanted) continue;
        // Overlap of [a.address, +bytes) and [w.address, +length), with 32-bit wrap-around.
        if (w.address - a.address < a.bytes || a.address - w.address < w.length) {
            // The later start is reported: 4 bytes at 0x1000 against 1 watched byte at 0x1002 give
            // 0x1002.
            const std::uint32_t first = a.address - w.address < w.length ? a.address : w.address;
            return WatchHit{w, first, a.write};
        }
    }
    return std::nullopt;
}

}  // namespace sim
