// The simulated board as the GDB server sees it: the machine's registers, memory through the
// bus as the core sees it, its breakpoints and watchpoints, one instruction's step, and the
// monitor commands: reset, time, and whatever else the program that runs the board offers
// (the board's commands and its status).
#pragma once

#include <functional>
#include <string>

#include "sim/core/machine.h"
#include "sim/debug/gdb_target.h"
#include "sim/outside/board.h"

namespace sim::gdb {

// The stop that a run's result means to GDB.
Stop stop_of(const RunResult& result, const Machine& machine);

class BoardTarget final : public Target {
public:
    // `commands` runs a monitor command that the target itself does not know; it returns
    // false for one it does not know either.
    using Commands = std::function<bool(const std::string& command, std::string& out)>;
    BoardTarget(Board& board, Commands commands);

    bool read_register(unsigned number, std::uint32_t& value) override;
    bool write_register(unsigned number, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) override;
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data) override;
    std::vector<MemoryRegion> memory_map() const override;
    bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
    bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
    void clear_points() override;
    Stop step() override;
    bool monitor(const std::string& command, std::string& out) override;

private:
    Board& board_;
    Machine& machine_;
    Commands commands_;
};

}  // namespace sim::gdb
