// A record of the program's accesses to the peripherals, for tests that check a register
// sequence. Off unless a test switches it on; then every access by the program to a mapped model
// (the NVIC included) is kept, in order, with the time and the instruction that made it.
// Accesses to RAM and flash are not recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace sim {

struct Access {
    Time time = 0;
    std::uint32_t pc = 0;
    std::uint32_t address = 0;
    std::uint32_t value = 0;  // written, or read back
    unsigned size = 4;
    bool write = false;
    std::string reg;  // the model's name for the register ("PLL0FEED"), or "<model>+0x<offset>"

    std::string describe() const;  // "W PLL0FEED = 0x000000AA"
};

class AccessLog {
public:
    void enable(bool on = true) { enabled_ = on; }
    void disable() { enabled_ = false; }
    bool enabled() const { return enabled_; }
    const std::vector<Access>& entries() const { return entries_; }
    void clear() { entries_.clear(); }
    void add(Access a) { entries_.push_back(std::move(a)); }

private:
    bool enabled_ = false;
    std::vector<Access> entries_;
};

}  // namespace sim
