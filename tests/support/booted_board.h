// A board with the real firmware image loaded and started, for the tests that drive it like a
// person at a bench: touch, press, type, wait, then look at what the display got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/outside/board.h"
#include "sim/outside/frames.h"

namespace testing_support {

// The number of bytes in the start-up frames that the firmware sends to the display.
inline constexpr std::size_t kStartupBytes = 4 + 17 + 14 + 7 + 14;

class BootedBoard : public ::testing::Test {
protected:
    // Loads the image and runs until the start-up frames have reached the display.
    // When the environment variable QELVANO_STACK_REPORT names a file, the stack is painted
    // before the start-up and TearDown appends "<suite>.<test> <high-water bytes>" to the file.
    void SetUp() override;
    // Fails the test with the fault's description if the simulator stopped on a fault.
    void TearDown() override;

    // Runs for `duration` of simulated time; fails the test on a fault.
    void run(sim::Time duration);
    // Runs in steps of `step` until `done()` holds or `limit` has passed; false if it never held.
    bool run_until(const std::function<bool()>& done, sim::Time limit,
                   sim::Time step = sim::microseconds(100));

    // A mark in the display link's traffic: what the board sends after it is what counts.
    std::size_t mark() const { return board.uart1().traffic().size(); }
    // The bytes the board sent to the display since `from` (a mark), in order.
    std::vector<std::uint8_t> sent_since(std::size_t from) const;
    // The frames the board sent to the display since `from`, split as the display splits them.
    std::vector<sim::Frame> frames_since(std::size_t from) const;
    // Runs until the board has sent nothing to the display for `quiet` (the answer is over),
    // at most `limit`; returns the hex of what it sent since `from`.
    std::string answer_since(std::size_t from, sim::Time quiet = sim::milliseconds(2),
                             sim::Time limit = sim::milliseconds(200));

    // The display reports a key (group, code) and the board's answer is waited for.
    std::string touch(std::uint8_t group, std::uint8_t code);

    std::uint32_t global(const std::string& name) { return board.machine().global(name); }
    void set_global(const std::string& name, std::uint32_t v) { board.machine().set_global(name, v); }

    sim::Board board;

private:
    std::string stack_report_;  // where TearDown appends the stack high-water; empty: nowhere
};

}  // namespace testing_support
