// The breakpoints and watchpoints a debugger has set on the machine, and the lookups the run
// loop makes: is there a breakpoint here, in this block, does this access hit a watchpoint.
// Each point is counted: set twice, it goes with the second removal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/data_access.h"

namespace sim {

enum class WatchKind : std::uint8_t { Write = 1, Read = 2, Access = 3 };

struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    WatchKind kind;
};

// A watchpoint that an access hit: which one, and the first watched byte the access reaches.
struct WatchHit {
    Watchpoint point;
    std::uint32_t address;
    bool write;
};

class DebugPoints {
public:
    void add_breakpoint(std::uint32_t address);
    bool remove_breakpoint(std::uint32_t address);  // false if none was set there
    void add_watchpoint(const Watchpoint& w);       // length 0 is taken as 1
    bool remove_watchpoint(const Watchpoint& w);
    void clear();

    bool breaking() const { return !breakpoints_.empty(); }
    bool watching() const { return !watchpoints_.empty(); }
    bool breakpoint_at(std::uint32_t address) const;
    // A breakpoint in [address, address + size).
    bool breakpoint_in(std::uint32_t address, std::uint32_t size) const;
    const std::vector<std::uint32_t>& breakpoints() const { return breakpoints_; }

    std::optional<WatchHit> hit(const DataAccess& access) const;

private:
    std::vector<std::uint32_t> breakpoints_;  // sorted, an address once per time it was set
    std::vector<Watchpoint> watchpoints_;
};

}  // namespace sim
