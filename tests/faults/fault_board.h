// The booted board for the fault scenarios: every run goes through the watch of what must hold
// (no fault, the receiver's flags and indices, the page, the stack, the main loop passing, no
// byte lost), the pages are entered as a person does, and the time back to service is measured
// and printed as "[ measure  ] name: value" lines.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bench/soak/watch.h"
#include "support/booted_board.h"

namespace faults_test {

constexpr std::uint32_t WIN_MENU = 0, WIN_CLOCK = 2, WIN_IO = 4;

class FaultBoard : public testing_support::BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        if (HasFatalFailure()) return;
        watch.emplace(board);
    }
    void TearDown() override {
        if (watch) {
            EXPECT_TRUE(watch->findings().empty()) << watch->describe();
        }
        BootedBoard::TearDown();
    }

    // Runs `duration` with the watch.
    void watched(sim::Time duration) { watch->run(duration); }

    // Runs with the watch until `done()` holds; how long it took, or nothing within `limit`.
    std::optional<sim::Time> time_until(const std::function<bool()>& done, sim::Time limit,
                                        sim::Time step = sim::microseconds(100)) {
        const sim::Time start = board.now();
        while (!done()) {
            if (board.now() - start >= limit) return std::nullopt;
            watch->run(step, step);
            if (board.machine().fault()) return std::nullopt;
        }
        return board.now() - start;
    }

    // The clock page or the I/O page, entered from the menu with the display's key report.
    void enter(std::uint8_t code, std::uint32_t page) {
        board.display().press(0x00, code);
        ASSERT_TRUE(time_until([&] { return global("WINFLG") == page; }, sim::milliseconds(20)))
            << "page " << page << " not entered";
        watched(sim::milliseconds(20));
    }

    static void measure(const std::string& what, sim::Time t) {
        std::printf("[ measure  ] %s: %.3f ms\n", what.c_str(), sim::to_seconds(t) * 1e3);
    }
    static void measure(const std::string& what, const std::string& value) {
        std::printf("[ measure  ] %s: %s\n", what.c_str(), value.c_str());
    }

    std::optional<soak::Watch> watch;
};

}  // namespace faults_test
