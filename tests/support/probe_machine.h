// A machine with one of the tests' own images, for the tests of the machine and of the
// benchmark's measuring code, and the test peripheral on its bus: interrupt lines 0..7 that the
// program (LINE_SET, LINE_CLR) and the test (raise, raise_at) drive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/chip/microcontroller.h"
#include "sim/core/machine.h"
#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

namespace testing_support {

class Probe final : public sim::Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40070000;
    static constexpr std::uint32_t kLineSet = 0x00;  // write: these lines go high; read: the lines
    static constexpr std::uint32_t kLineClr = 0x04;  // write: these lines go low (see hold)

    Probe(sim::Scheduler& scheduler, sim::InterruptLines& lines)
        : Peripheral("PROBE", kBase, 0x1000), scheduler_(scheduler), lines_(lines) {}

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override { return peek(offset, size, value); }
    bool peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const override {
        if (offset != kLineSet || size != 4) return false;
        value = level_;
        return true;
    }
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        if (size != 4) return false;
        if (on_write) on_write(offset, value);
        if (offset == kLineSet) {
            set(value, true);
        } else if (offset == kLineClr) {
            for (unsigned n = 0; n < 8; ++n) {
                if (!((value >> n) & 1u)) continue;
                if (hold_[n] > 0) --hold_[n];
                else set(1u << n, false);
            }
        } else {
            return false;
        }
        return true;
    }
    void reset() override {
        level_ = 0;
        hold_.fill(0);
        plan_.clear();
    }
    std::string register_name(std::uint32_t offset) const override {
        return offset == kLineSet ? "LINE_SET" : offset == kLineClr ? "LINE_CLR" : "";
    }

    // Told of every write the program makes.
    std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;

    void raise(unsigned line) { set(1u << line, true); }
    // The next `count` clears of `line` leave it high.
    void hold(unsigned line, unsigned count) { hold_[line] = count; }
    // Raises `line` at time `when` (plans must be given in time order).
    void raise_at(unsigned line, sim::Time when) {
        plan_.push_back({when, line});
        scheduler_.wake_at(*this, plan_.front().when);
    }
    void wake(sim::Time now) override {
        while (!plan_.empty() && plan_.front().when <= now) {
            raise(plan_.front().line);
            plan_.erase(plan_.begin());
        }
        if (!plan_.empty()) scheduler_.wake_at(*this, plan_.front().when);
    }

private:
    void set(std::uint32_t bits, bool high) {
        for (unsigned n = 0; n < 8; ++n) {
            if (!((bits >> n) & 1u)) continue;
            if (high) level_ |= 1u << n;
            else level_ &= ~(1u << n);
            lines_.set_line(n, high);
        }
    }
    struct Plan {
        sim::Time when;
        unsigned line;
    };
    sim::Scheduler& scheduler_;
    sim::InterruptLines& lines_;
    std::uint32_t level_ = 0;
    std::array<unsigned, 8> hold_{};
    std::vector<Plan> plan_;
};

// A machine with the probe on its bus and one of the tests' own images loaded.
class ProbeMachine : public ::testing::Test {
protected:
    explicit ProbeMachine(const char* image) : probe(machine.scheduler(), machine.interrupts()) {
        machine.add(probe);
        machine.load(std::string(TEST_IMAGE_DIR "/") + image);
    }
    sim::Microcontroller machine;
    Probe probe;
};

}  // namespace testing_support
