// Stand-ins for the blocks around a model under test: the clocks, the NVIC's lines, the pin
// connect block and the far end of a serial line, each as small as the tests need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"
#include "sim/chip/uart.h"  // the far end's interface, wherever it lives

namespace testing_support {

// CCLK 100 MHz and one PCLK for every block, 25 MHz, unless a test sets a block's own clock.
struct FakeClocks : sim::Clocks {
    std::uint64_t pclk = 25'000'000;
    std::map<sim::PeripheralClock, std::uint64_t> own;  // a block's clock instead of `pclk`

    void set(sim::PeripheralClock which, std::uint64_t hz) { own[which] = hz; }
    std::uint64_t cclk_hz() const override { return 100'000'000; }
    std::uint64_t pclk_hz(sim::PeripheralClock which) const override {
        const auto it = own.find(which);
        return it != own.end() ? it->second : pclk;
    }
};

// Every call of set_line with its time, and each line's level.
struct RecordingLines : sim::InterruptLines {
    struct Call {
        sim::Time when;
        unsigned irq;
        bool level;
    };
    explicit RecordingLines(const sim::Scheduler& s) : scheduler(s) {}
    void set_line(unsigned irq, bool asserted) override {
        const bool was = high(irq);
        calls.push_back({scheduler.now(), irq, asserted});
        if (asserted && !was) rise_times[irq].push_back(scheduler.now());
        level[irq] = asserted;
    }
    bool high(unsigned irq) const {
        const auto it = level.find(irq);
        return it != level.end() && it->second;
    }
    // Times at which `irq` went from low to high since the last clear().
    std::vector<sim::Time> rises(unsigned irq) const {
        const auto it = rise_times.find(irq);
        return it != rise_times.end() ? it->second : std::vector<sim::Time>{};
    }
    // Forgets the calls and rises so far; the levels stay.
    void clear() {
        calls.clear();
        rise_times.clear();
    }

    const sim::Scheduler& scheduler;
    std::map<unsigned, bool> level;
    std::vector<Call> calls;
    std::map<unsigned, std::vector<sim::Time>> rise_times;
};

// PINSEL function and PINMODE of every pin, all 0 (GPIO, pull-up) until a test sets them.
struct FakeRouting : sim::PinRouting {
    std::array<std::array<unsigned, 32>, 5> functions{};
    std::array<std::array<unsigned, 32>, 5> modes{};
    unsigned function(unsigned port, unsigned pin) const override { return functions.at(port).at(pin); }
    unsigned mode(unsigned port, unsigned pin) const override { return modes.at(port).at(pin); }
};

// The far end of a serial line: keeps every byte with the time its character ended.
struct RecordingPeer : sim::SerialPeer {
    struct Byte {
        sim::Time end;
        std::uint8_t value;
        bool operator==(const Byte&) const = default;
    };
    void on_byte(sim::Time end, std::uint8_t byte) override { got.push_back({end, byte}); }
    std::vector<Byte> got;
};

}  // namespace testing_support
