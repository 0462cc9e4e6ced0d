// A board with the real firmware image loaded and started, for the tests that drive it like a
// person at a bench (touch, press, type, wait, then look at what the display got) or like a
// debugger (call a function, watch the registers it touches, stop where the PC arrives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/chip/line_record.h"
#include "sim/core/access_log.h"
#include "sim/watchers/frames.h"

namespace testing_support {

using sim::parse_hex;
using sim::to_hex;

// The number of bytes in the start-up frames that the firmware sends to the display.
inline constexpr std::size_t kStartupBytes = 4 + 17 + 14 + 7 + 14;
inline constexpr std::uint32_t kTimer0Exception = 16 + 1;

class BootedBoard : public ::testing::Test {
protected:
    // Loads the image and runs until the start-up frames have reached the display.
    // When the environment variable QELVANO_STACK_REPORT names a file, the stack is painted
    // before the start-up and TearDown appends "<suite>.<test> <high-water bytes>" to the file.
    void SetUp() override;
    // Fails the test with the fault's description if the simulator stopped on a fault.
    void TearDown() override;

    sim::Machine& m() { return board.machine(); }

    // --- time ---

    // Runs for `duration` of simulated time; fails the test on a fault.
    void run(sim::Time duration);
    // Runs in steps of `step` until `done()` holds or `limit` has passed; false if it never held.
    bool run_until(const std::function<bool()>& done, sim::Time limit,
                   sim::Time step = sim::microseconds(100));
    // Runs until the PC arrives at `symbol`; false (with a failure) if it does not within
    // `limit` or the simulator faults.
    bool reach(const std::string& symbol, sim::Time limit = sim::milliseconds(20));
    // Whether the PC arrives at `symbol` within `limit` (no failure either way, except on a fault).
    bool arrives(const std::string& symbol, sim::Time limit);

    // --- calls ---

    // Calls a firmware function from the current state with up to four word arguments (the
    // registers r0..r3) and returns its result; a fault, a time-out or more arguments fail the
    // test and give 0.
    std::uint32_t call(const std::string& function, const std::vector<std::uint32_t>& args = {},
                       sim::Time limit = sim::seconds(2));
    // Calls a function and returns, as hex, every byte it put on the display line: the run goes
    // on until the line has been quiet for two character times, so the last byte is out.
    std::string sent_by(const std::string& function, const std::vector<std::uint32_t>& args = {});
    // Every peripheral access that `what` makes, as the access log describes them
    // ("W FIO2CLR = 0x00000078", "R AD0CR -> 0x00200404").
    std::vector<std::string> accesses_during(const std::function<void()>& what);
    // The same accesses as the access log keeps them, with their times, values and PCs.
    std::vector<sim::Access> access_entries_during(const std::function<void()>& what);
    // The peripheral accesses of one call.
    std::vector<std::string> accesses_of(const std::string& function,
                                         const std::vector<std::uint32_t>& args = {});

    // --- the display line ---

    // A mark in the display link's traffic: what the board sends after it is what counts.
    std::size_t mark() const { return display_line.traffic().size(); }
    // The bytes the board sent to the display since `from` (a mark), in order.
    std::vector<std::uint8_t> sent_since(std::size_t from) const;
    // The frames the board sent to the display since `from`, split as the display splits them.
    std::vector<sim::Frame> frames_since(std::size_t from) const;
    // Runs until the board has sent nothing to the display for `quiet` after its last byte
    // since `from` (or for `nothing_yet` while it has sent none), at most `limit`; false if
    // the line was still busy at the limit.
    bool wait_quiet(std::size_t from, sim::Time quiet, sim::Time limit = sim::milliseconds(200),
                    sim::Time nothing_yet = sim::milliseconds(20));
    // Waits as wait_quiet does for an answer (2 ms of quiet); returns the hex of what the board
    // sent since `from`.
    std::string answer_since(std::size_t from, sim::Time quiet = sim::milliseconds(2),
                             sim::Time limit = sim::milliseconds(200));
    // The display reports a key (group, code) and the board's answer is waited for.
    std::string touch(std::uint8_t group, std::uint8_t code);

    // --- state ---

    std::uint32_t global(const std::string& name) { return m().global(name); }
    void set_global(const std::string& name, std::uint32_t v) { m().set_global(name, v); }
    std::uint32_t gpio(unsigned port, std::uint32_t reg);
    std::uint64_t pulses() { return board.io().pulses(); }
    std::uint64_t timer_ticks() { return m().exceptions_taken(kTimer0Exception); }

    sim::Board board;
    // Every character on the display line (UART1) and the PC line (UART0) since the board was
    // loaded or last reset.
    sim::LineRecord display_line{board.uart1()};
    sim::LineRecord pc_line{board.uart0()};

private:
    std::optional<sim::Time> last_sent_end(std::size_t from) const;
    std::string stack_report_;  // where TearDown appends the stack high-water; empty: nowhere
};

// The accesses of `log` whose text starts with `prefix` (e.g. "W FIO").
std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix);

}  // namespace testing_support
