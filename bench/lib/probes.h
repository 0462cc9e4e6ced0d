// Measurements taken on a running machine: the cycles a function takes from its entry to its
// return, a pass of a loop, the handlers' cycles per entry, and the stack a call uses.
//
// Cycles are those of the machine's cycle model. Where a figure belongs to thread code, the
// cycles of the exception handlers that ran in between (entry and return included) are left
// out and given separately.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "sim/core/machine.h"

namespace bench {

using sim::Machine;
using sim::Time;

// The handlers' counters at one moment.
struct HandlerSnapshot {
    std::array<std::uint64_t, Machine::kExceptions> taken{};
    std::array<std::uint64_t, Machine::kExceptions> cycles{};
    std::uint64_t total_cycles() const;
};
HandlerSnapshot snapshot(const Machine& m);

// What one exception cost between two snapshots.
struct HandlerCost {
    std::uint64_t taken = 0;
    std::uint64_t cycles = 0;
    double per_entry() const { return taken != 0 ? static_cast<double>(cycles) / static_cast<double>(taken) : 0.0; }
};
HandlerCost handler_cost(const HandlerSnapshot& before, const HandlerSnapshot& after, unsigned exception);

struct CallCost {
    std::uint64_t cycles = 0;          // from the first instruction to the arrival back at the caller
    std::uint64_t handler_cycles = 0;  // handlers that ran meanwhile (not in `cycles`)
    Time entry = 0;
    Time exit = 0;
};

// Runs until the next arrival at `symbol`, then until the function returns to its caller (the
// address in LR at the entry); nothing if either does not happen within `limit` of each start
// or the machine faults.
std::optional<CallCost> next_call(Machine& m, const std::string& symbol, Time limit);

struct PassCost {
    std::uint64_t pass = 0;            // between two arrivals at the symbol, handlers excluded
    std::uint64_t inside = 0;          // of which inside the function at the symbol
    std::uint64_t handler_cycles = 0;  // handlers that ran during the pass
    std::uint64_t own() const { return pass - inside; }
};

// One pass of a loop that calls the function `symbol` once per pass: from one arrival at it
// to the next, and the function's own share.
std::optional<PassCost> loop_pass(Machine& m, const std::string& symbol, Time limit);

struct StackUse {
    std::uint32_t high_water = 0;  // bytes below the top of the stack ever used
    std::uint32_t in_use = 0;      // bytes below the top in use when the call began
    std::uint32_t call() const { return high_water > in_use ? high_water - in_use : 0; }
};

// Paints the free part of the stack, calls `function` as Machine::call does and reads the
// high-water mark. Throws what Machine::call throws.
StackUse stack_of_call(Machine& m, const std::string& function, std::initializer_list<std::uint32_t> args,
                       Time limit = sim::milliseconds(100));

}  // namespace bench
