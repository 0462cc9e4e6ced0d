// What the GDB server needs of the thing it debugs: registers in the target description's
// order, memory, breakpoints and watchpoints, one instruction's step, and the text commands
// that `monitor` passes on. Running is not here: the program that owns the simulation runs it
// in slices and tells the server how each slice ended (GdbSession::stopped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::gdb {

// The Z/z packets' types.
enum class PointKind : unsigned {
    Software = 0,
    Hardware = 1,
    WatchWrite = 2,
    WatchRead = 3,
    WatchAccess = 4,
};

// Why the target stopped, as a stop reply tells GDB.
struct Stop {
    enum class Kind {
        Halted,      // stopped on request (Ctrl-C, the connection, a reset): SIGINT or SIGTRAP
        Step,        // one instruction was stepped
        Breakpoint,  // the PC reached a breakpoint; the instruction there has not run
        Watchpoint,  // the instruction at the PC is about to make the watched access
        Fault,       // the program faulted; `message` says how. Further runs stop at once.
        Caught,      // the core took a fault and halted at its handler's first instruction (a
                     // probe's vector catch); `message` says what it took. Runs go on.
        Exited,      // the run is over (the simulated time ran out)
    };
    Kind kind = Kind::Halted;
    PointKind watch = PointKind::WatchWrite;  // Watchpoint: which kind of watchpoint
    std::uint32_t data_address = 0;           // Watchpoint: the watched address accessed
    bool interrupt = false;                   // Halted: on the client's request (SIGINT)
    std::string message;                      // Fault, Caught: the description, shown to the user
};

// One region of the memory map that GDB is given.
struct MemoryRegion {
    enum class Type { Ram, Rom, Flash };
    Type type;
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t block_size = 0;  // Flash: its erase block
};

class Target {
public:
    virtual ~Target() = default;

    // Registers by the description's number (target_description.h); false for a number the
    // description does not have.
    virtual bool read_register(unsigned number, std::uint32_t& value) = 0;
    virtual bool write_register(unsigned number, std::uint32_t value) = 0;

    // Memory as the core sees it; false if any of it cannot be accessed.
    virtual bool read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) = 0;
    virtual bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data) = 0;
    virtual std::vector<MemoryRegion> memory_map() const = 0;

    // GDB's load: erases of whole flash blocks and writes into flash are staged, and take
    // effect together at flash_done(). False (nothing staged) for a range that is not all
    // flash, or an erase that is not of whole blocks; flash_done() false if the staged flash
    // could not be applied.
    virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& data) = 0;
    virtual bool flash_done() = 0;
    // Drops what is staged (a load that its client left unfinished).
    virtual void flash_abandon() = 0;

    // A breakpoint at `address` or a watchpoint on `length` bytes from it; false if it cannot
    // be set (or, for remove, was not set).
    virtual bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t length) = 0;
    // Every breakpoint and watchpoint gone (the client detached or went away).
    virtual void clear_points() = 0;

    // Runs exactly one instruction (an interrupt that is pending stays pending) and says why
    // it stopped there: a step, a watchpoint on that instruction, or a fault.
    virtual Stop step() = 0;

    // A `monitor` command; its output goes to `out`. False for a command it does not know
    // (then `out` says so).
    virtual bool monitor(const std::string& command, std::string& out) = 0;
};

}  // namespace sim::gdb
