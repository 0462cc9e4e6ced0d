// A booted board with the helpers the loop and board I/O tests share: stop at a firmware
// function, count the loop's handled ticks, read GPIO registers, pick peripheral accesses out
// of the access log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/chip/gpio.h"
#include "sim/core/access_log.h"
#include "support/booted_board.h"

namespace loop_bench {

inline constexpr std::uint32_t kTimer0Exception = 16 + 1;
inline constexpr std::uint32_t kAd0cr = 0x40034000;

class LoopBench : public testing_support::BootedBoard {
protected:
    sim::Machine& m() { return board.machine(); }

    // Runs until the PC arrives at `symbol`; false (with a failure) if it does not within
    // `limit` or the simulator faults.
    bool reach(const std::string& symbol, sim::Time limit = sim::milliseconds(20)) {
        const sim::RunResult r = m().run_until(symbol, limit);
        if (const auto& f = m().fault()) {
            ADD_FAILURE() << f->describe();
            return false;
        }
        if (r.reason != sim::StopReason::Reached) {
            ADD_FAILURE() << symbol << " not reached within " << sim::to_seconds(limit) << " s";
            return false;
        }
        return true;
    }
    // Whether the PC arrives at `symbol` within `limit` (no failure either way, except on a fault).
    bool arrives(const std::string& symbol, sim::Time limit) {
        const sim::RunResult r = m().run_until(symbol, limit);
        if (const auto& f = m().fault()) ADD_FAILURE() << f->describe();
        return r.reason == sim::StopReason::Reached;
    }

    std::uint32_t gpio(unsigned port, std::uint32_t reg) {
        return m().read32(sim::Gpio::kBase + sim::Gpio::offset(port, reg));
    }
    std::uint64_t pulses() { return board.io().pulses(); }
    std::uint64_t timer_ticks() { return m().exceptions_taken(kTimer0Exception); }

    // Peripheral accesses between now and the end of `what`, as "W FIO2CLR = 0x00000078".
    template <typename F>
    std::vector<std::string> accesses_during(F&& what) {
        auto& log = m().access_log();
        log.clear();
        log.enable();
        what();
        log.disable();
        std::vector<std::string> out;
        for (const auto& a : log.entries()) out.push_back(a.describe());
        return out;
    }
};

// The accesses of `log` whose text starts with `prefix` (e.g. "W FIO").
inline std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : log) {
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
}

}  // namespace loop_bench
