// Stand-ins for the blocks around the I/O models: the clocks, the NVIC's lines and the pin
// connect block, each as small as the tests need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

namespace sim::test {

// CCLK 100 MHz and one PCLK for every block, 25 MHz unless a test changes it.
struct FakeClocks : Clocks {
    std::uint64_t pclk = 25'000'000;
    std::uint64_t cclk_hz() const override { return 100'000'000; }
    std::uint64_t pclk_hz(PeripheralClock) const override { return pclk; }
};

// Keeps each line's level and every change with its time.
struct RecordingLines : InterruptLines {
    struct Edge {
        Time when;
        unsigned irq;
        bool level;
    };
    explicit RecordingLines(const Scheduler& s) : scheduler(s) {}
    void set_line(unsigned irq, bool asserted) override {
        if (level[irq] != asserted) edges.push_back({scheduler.now(), irq, asserted});
        level[irq] = asserted;
    }
    bool high(unsigned irq) const {
        const auto it = level.find(irq);
        return it != level.end() && it->second;
    }
    // Times at which `irq` went high.
    std::vector<Time> rises(unsigned irq) const {
        std::vector<Time> out;
        for (const Edge& e : edges) {
            if (e.irq == irq && e.level) out.push_back(e.when);
        }
        return out;
    }
    const Scheduler& scheduler;
    std::map<unsigned, bool> level;
    std::vector<Edge> edges;
};

// PINSEL function and PINMODE of every pin, all 0 (GPIO, pull-up) until a test sets them.
struct FakeRouting : PinRouting {
    std::array<std::array<unsigned, 32>, 5> functions{};
    std::array<std::array<unsigned, 32>, 5> modes{};
    unsigned function(unsigned port, unsigned pin) const override { return functions.at(port).at(pin); }
    unsigned mode(unsigned port, unsigned pin) const override { return modes.at(port).at(pin); }
};

}  // namespace sim::test
