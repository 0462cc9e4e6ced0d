// The simulated board as the GDB server sees it: the machine's registers, memory through the
// bus as the core sees it (an access is done whole or refused with nothing done; an address in
// a model's block where it has no register reads as zero, and the system control space beside
// the NVIC reads as this core's registers, so everything in the memory map reads), its
// breakpoints and watchpoints, one instruction's step, GDB's load into flash (staged, applied
// at its end, the symbols following the file where it is the one the board runs), and the
// monitor commands: reset, time, digest, image, catch, and whatever else the program that runs the
// board offers (the board's commands and its status).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sim/core/machine.h"
#include "sim/debug/gdb_target.h"
#include "sim/board/board.h"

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
    bool flash_erase(std::uint32_t address, std::uint32_t length) override;
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& data) override;
    bool flash_done() override;
    void flash_abandon() override { staged_.clear(); }
    bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
    bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) override;
    void clear_points() override;
    Stop step() override;
    bool monitor(const std::string& command, std::string& out) override;

    // The exceptions whose handler a taken fault stops at while a client is connected
    // (Machine::set_vector_catch): every fault's by default, as `monitor catch` sets them.
    std::uint32_t vector_catch() const { return catch_; }

private:
    bool in_map(std::uint32_t address, std::size_t length) const;
    const Peripheral* model_at(std::uint32_t address) const;
    bool reserved(std::uint32_t address) const;
    std::optional<std::uint32_t> read_unit(std::uint32_t address, unsigned size);
    std::uint32_t system_space_word(std::uint32_t address);

    std::string registers(std::string name) const;
    void stage();
    void follow_symbols();

    Board& board_;
    Machine& machine_;
    Commands commands_;
    // A load in progress: the flash as it will be, and which blocks of it changed; empty when
    // none is.
    std::vector<std::uint8_t> staged_;
    std::vector<bool> staged_blocks_;
    // Whether the machine's symbols are those of the flash, as monitor image tells.
    std::string symbols_note_;
    std::uint32_t catch_ = kCatchAll;

public:
    static constexpr std::uint32_t kCatchHard = 1u << 3;
    static constexpr std::uint32_t kCatchAll = kCatchHard | 1u << 4 | 1u << 5 | 1u << 6;
};

}  // namespace sim::gdb
