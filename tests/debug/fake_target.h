// A target for the protocol tests: registers in an array, 64 bytes of flash at 0 and 256 of RAM
// at 0x10000000, the points it was given, a step that moves the PC by two (or stops at a
// watchpoint set on the address in r0), and a monitor that knows "echo".
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/debug/gdb_target.h"
#include "sim/debug/target_description.h"

namespace testing_support {

// Registers, live memory and points sit in public fields, so a test can set them up or inspect
// them directly. Memory reads and writes find each byte through at(), while a flash load works on
// a separate copy that reads don't see until flash_done() swaps it in. step() executes no
// instruction: its result depends on r0 and the points alone.
class FakeTarget : public sim::gdb::Target {
public:
    static constexpr std::uint32_t kRam = 0x10000000;

    std::array<std::uint32_t, sim::gdb::kRegisters.size()> regs{};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(64);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(256);
    std::vector<std::tuple<sim::gdb::PointKind, std::uint32_t, std::uint32_t>> points;
    int steps = 0;

    bool read_register(unsigned n, std::uint32_t& v) override {
        if (n >= regs.size()) return false;
        v = regs[n];
        return true;
    }
    bool write_register(unsigned n, std::uint32_t v) override {
        if (n >= regs.size()) return false;
        regs[n] = v;
        return true;
    }
    // On failure, out keeps the bytes before the unmapped one: 4 bytes from 62 give two, then
    // false at 64.
    bool read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) override {
        out.clear();
        for (std::size_t i = 0; i < length; ++i) {
            std::uint8_t* b = at(address + static_cast<std::uint32_t>(i));
            if (!b) return false;
            out.push_back(*b);
        }
        return true;
    }
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data) override {
        // The whole range is checked before the first store, so a refused write changes nothing.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (!at(address + static_cast<std::uint32_t>(i))) return false;
        }
        for (std::size_t i = 0; i < data.size(); ++i) *at(address + static_cast<std::uint32_t>(i)) = data[i];
        return true;
    }
    std::vector<sim::gdb::MemoryRegion> memory_map() const override {
        return {{sim::gdb::MemoryRegion::Type::Flash, 0, 64, 16}, {sim::gdb::MemoryRegion::Type::Ram, kRam, 256}};
    }
    // Flash staged as a load stages it: erases of whole 16-byte blocks, writes ANDed in.
    bool flash_erase(std::uint32_t address, std::uint32_t length) override {
        // The sum is taken in 64 bits because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass
        // the bound.
        if (address % 16 != 0 || length % 16 != 0 || std::uint64_t{address} + length > flash.size()) return false;
        // The first erase or write copies the live flash, so blocks the load doesn't touch keep
        // their contents at the swap.
        if (staged.empty()) staged = flash;
        std::fill_n(staged.begin() + address, length, std::uint8_t{0xFF});
        return true;
    }
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& data) override {
        if (std::uint64_t{address} + data.size() > flash.size()) return false;
        if (staged.empty()) staged = flash;
        // A write can only clear bits: 0x5A over an erased 0xFF gives 0x5A, but 0x0F over 0xF0
        // gives 0.
        for (std::size_t i = 0; i < data.size(); ++i) staged[address + i] &= data[i];
        return true;
    }
    bool flash_done() override {
        ++flash_applied;
        // The exchange leaves staged empty, so the next load starts from a new copy.
        if (!staged.empty()) flash = std::exchange(staged, {});
        return true;
    }
    void flash_abandon() override { staged.clear(); }
    std::vector<std::uint8_t> staged;  // empty: nothing staged
    // Counts flash_done() calls, including those with nothing staged.
    int flash_applied = 0;

    bool insert_point(sim::gdb::PointKind kind, std::uint32_t address, std::uint32_t length) override {
        points.emplace_back(kind, address, length);
        return true;
    }
    bool remove_point(sim::gdb::PointKind kind, std::uint32_t address, std::uint32_t length) override {
        // Equal points may be stored twice; one call removes only the first.
        for (auto it = points.begin(); it != points.end(); ++it) {
            if (*it == std::make_tuple(kind, address, length)) {
                points.erase(it);
                return true;
            }
        }
        return false;
    }
    void clear_points() override { points.clear(); }
    sim::gdb::Stop step() override {
        ++steps;
        sim::gdb::Stop s;
        for (const auto& [kind, address, length] : points) {
            // Unsigned subtraction tests both ends at once: for 4 bytes at 0x10000010, r0 =
            // 0x10000012 gives 2 and hits, while 0x1000000F wraps and misses. A hit leaves the PC
            // alone, so stepping again stops here until r0 or the points change.
            if (kind >= sim::gdb::PointKind::WatchWrite && regs[0] - address < length) {
                s.kind = sim::gdb::Stop::Kind::Watchpoint;
                s.watch = kind;
                s.data_address = regs[0];
                return s;
            }
        }
        regs[sim::gdb::kPcRegister] += 2;
        s.kind = sim::gdb::Stop::Kind::Step;
        return s;
    }
    bool monitor(const std::string& command, std::string& out) override {
        // Matches at position 0 only, and needs the space: a bare "echo" is unknown.
        if (command.rfind("echo ", 0) == 0) {
            out = command.substr(5);
            return true;
        }
        out = "unknown command: " + command;
        return false;
    }

private:
    std::uint8_t* at(std::uint32_t a) {
        if (a < flash.size()) return &flash[a];
        // Addresses below kRam wrap to large offsets and fail the test.
        if (a - kRam < ram.size()) return &ram[a - kRam];
        return nullptr;
    }
};

}  // namespace testing_support
