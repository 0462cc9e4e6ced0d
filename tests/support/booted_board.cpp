/*
 * Boots a board for each test, lets the test run it in simulated time and turns machine faults
 * into test failures. SetUp() loads the image and waits for the start-up bytes, so a test begins
 * with a board that has finished sending them. What the board sends is read from the recording in
 * display_line: a test takes a mark() before it acts, waits until the line is quiet, and then
 * collects the board's bytes or frames from that mark on. Taking the mark after the action could
 * miss the first bytes of the answer.
 */
#include "support/booted_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "sim/chip/gpio.h"

namespace testing_support {

void BootedBoard::SetUp() {
    board.load(QELVANO_ELF);
    // A variable that is set but empty counts as not set. The path kept in stack_report_ also
    // tells TearDown() that there is a line to write.
    if (const char* report = std::getenv("QELVANO_STACK_REPORT"); report != nullptr && *report != 0) {
        // RAM holds the reset fill, so painting with it keeps the mark through a reset too.
        m().paint_stack(sim::Machine::kRamFill);
        stack_report_ = report;
    }
    // Declared outside the condition so that the failure message can give the count from the last
    // look.
    std::size_t seen = 0;
    const bool started = run_until(
        [&] {
            seen = sent_since(0).size();
            return seen >= kStartupBytes;
        },
        sim::milliseconds(500), sim::milliseconds(1));
    ASSERT_TRUE(started) << "the start-up frames did not arrive: " << seen << " bytes";
}

// A fault that the test itself did not look at still fails it here. The failure does not end the
// method, so the stack line is written for a faulted test as well.
void BootedBoard::TearDown() {
    if (const auto& f = m().fault()) ADD_FAILURE() << f->describe();
    if (!stack_report_.empty()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string line = std::string(info->test_suite_name()) + "." + info->name() + " ";
        // If the depth cannot be given, the line holds a question mark and the reason in its
        // place, so the test still appears in the report.
        try {
            line += std::to_string(m().stack_high_water()) + "\n";
        } catch (const std::exception& e) {
            line += std::string("? ") + e.what() + "\n";
        }
        // One write per line in append mode: test processes running side by side do not mix.
        if (std::FILE* out = std::fopen(stack_report_.c_str(), "a")) {
            std::fputs(line.c_str(), out);
            std::fclose(out);
        }
    }
}

// FAIL() returns from this method only, which is why it must be void; the test that called it goes
// on unless it looks for the failure.
void BootedBoard::run(sim::Time duration) {
    board.run_for(duration);
    if (const auto& f = m().fault()) FAIL() << f->describe();
}

// The condition is looked at before the time, so one that already holds succeeds even with a limit
// of zero, and it gets a last look once the limit is reached. It is seen only between steps, so
// the board may be up to one step past the moment it came true.
bool BootedBoard::run_until(const std::function<bool()>& done, sim::Time limit, sim::Time step) {
    const sim::Time end = board.now() + limit;
    while (!done()) {
        if (board.now() >= end) return false;
        // The last step is cut to what is left: a limit of 10 ms in steps of 3 ms asks for 3, 3, 3
        // and 1.
        board.run_for(std::min(step, end - board.now()));
        if (const auto& f = m().fault()) {
            ADD_FAILURE() << f->describe();
            return false;
        }
    }
    return true;
}

bool BootedBoard::reach(const std::string& symbol, sim::Time limit) {
    const sim::RunResult r = m().run_until(symbol, limit);
    // Looked at before the stop reason, so that a fault is reported as itself and not as a symbol
    // that was not reached in time.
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

// Unlike reach(), this treats a symbol not reached in time as an answer, not a failure, so it can
// be used to show that code is not run. A fault still fails the test.
bool BootedBoard::arrives(const std::string& symbol, sim::Time limit) {
    const sim::RunResult r = m().run_until(symbol, limit);
    if (const auto& f = m().fault()) ADD_FAILURE() << f->describe();
    return r.reason == sim::StopReason::Reached;
}

// An exception becomes a test failure and a result of 0, so 0 alone does not tell a failed call
// from a function that returned it.
std::uint32_t BootedBoard::call(const std::string& function, const std::vector<std::uint32_t>& a,
                                sim::Time limit) {
    try {
        // A braced list has its length fixed in the source, so each number of arguments needs its
        // own case.
        switch (a.size()) {
            case 0: return m().call(function, {}, limit);
            case 1: return m().call(function, {a[0]}, limit);
            case 2: return m().call(function, {a[0], a[1]}, limit);
            case 3: return m().call(function, {a[0], a[1], a[2]}, limit);
            case 4: return m().call(function, {a[0], a[1], a[2], a[3]}, limit);
            default: ADD_FAILURE() << function << ": more than four arguments"; return 0;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << function << ": " << e.what();
        return 0;
    }
}

std::string BootedBoard::sent_by(const std::string& function, const std::vector<std::uint32_t>& args) {
    const std::size_t from = mark();
    call(function, args);
    // Bytes may still be leaving when the function has returned, so the line must stay silent for
    // two character times. The same time serves when nothing was sent at all, and the result is
    // then built from no bytes.
    const sim::Time quiet = 2 * board.uart1().character_time();
    EXPECT_TRUE(wait_quiet(from, quiet, sim::milliseconds(200), quiet)) << function << " kept sending";
    return to_hex(sent_since(from));
}

// Not to be nested: an inner use clears the entries of the outer one and switches the log off
// before the outer one is done. The entries are returned as a copy, which a later use does not
// touch.
std::vector<sim::Access> BootedBoard::access_entries_during(const std::function<void()>& what) {
    auto& log = m().access_log();
    log.clear();
    log.enable();
    what();
    log.disable();
    return log.entries();
}

std::vector<std::string> BootedBoard::accesses_during(const std::function<void()>& what) {
    std::vector<std::string> out;
    for (const auto& a : access_entries_during(what)) out.push_back(a.describe());
    return out;
}

std::vector<std::string> BootedBoard::accesses_of(const std::string& function,
                                                  const std::vector<std::uint32_t>& args) {
    return accesses_during([&] { call(function, args); });
}

// `from` is an index into the traffic of both directions, not a count of the board's bytes. If
// entries 5 and 7 are the board's and 6 is the display's, then from 5 on this gives two bytes.
std::vector<std::uint8_t> BootedBoard::sent_since(std::size_t from) const {
    std::vector<std::uint8_t> bytes;
    const auto& traffic = display_line.traffic();
    for (std::size_t n = from; n < traffic.size(); ++n) {
        if (traffic[n].from_board) bytes.push_back(traffic[n].byte);
    }
    return bytes;
}

std::vector<sim::Frame> BootedBoard::frames_since(std::size_t from) const {
    std::vector<sim::Frame> frames;
    // A new splitter for each call knows nothing of bytes before `from`, so the mark should not
    // lie inside a frame.
    sim::FrameSplitter splitter(sim::Origin::Board);
    const auto& traffic = display_line.traffic();
    for (std::size_t n = from; n < traffic.size(); ++n) {
        if (!traffic[n].from_board) continue;
        if (auto item = splitter.push(traffic[n].start, traffic[n].end, traffic[n].byte)) {
            // The splitter can also hand out items that are not frames; those are dropped.
            if (auto* f = std::get_if<sim::Frame>(&*item)) frames.push_back(*f);
        }
    }
    return frames;
}

std::optional<sim::Time> BootedBoard::last_sent_end(std::size_t from) const {
    const auto& traffic = display_line.traffic();
    // `n` stays one above the index it reads, so the unsigned counter can run down to 0 without
    // wrapping round.
    for (std::size_t n = traffic.size(); n > from; --n) {
        if (traffic[n - 1].from_board) return traffic[n - 1].end;
    }
    return std::nullopt;
}

bool BootedBoard::wait_quiet(std::size_t from, sim::Time quiet, sim::Time limit, sim::Time nothing_yet) {
    const sim::Time start = board.now();
    const sim::Time end = start + limit;
    for (;;) {
        const auto last = last_sent_end(from);
        // Silence is counted from the call at the earliest, even if the last byte ended before it.
        // With a start at 10 ms, a byte ending at 12 ms and 2 ms of quiet, the wait ends at 14 ms;
        // another byte ending at 13 ms moves that to 15 ms. Until a first byte comes,
        // `nothing_yet` sets the wait instead.
        const sim::Time until = last ? std::max(*last, start) + quiet : start + nothing_yet;
        // Tested before the limit, so silence completed exactly at the limit counts as success.
        if (board.now() >= until) return true;
        if (board.now() >= end) return false;
        // In steps of at most `quiet`, so that a byte that comes meanwhile moves the end.
        board.run_for(std::min({until, end, board.now() + quiet}) - board.now());
        if (const auto& f = m().fault()) {
            ADD_FAILURE() << f->describe();
            return false;
        }
    }
}

// The result of the wait is not used: if the limit passes first, the answer is what has arrived so
// far.
std::string BootedBoard::answer_since(std::size_t from, sim::Time quiet, sim::Time limit) {
    wait_quiet(from, quiet, limit);
    return to_hex(sent_since(from));
}

std::string BootedBoard::touch(std::uint8_t group, std::uint8_t code) {
    const std::size_t from = mark();
    board.display().press(group, code);
    return answer_since(from);
}

std::uint32_t BootedBoard::gpio(unsigned port, std::uint32_t reg) {
    return m().read32(sim::Gpio::kBase + sim::Gpio::offset(port, reg));
}

// Keeps the order of the log; an empty prefix keeps every entry.
std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : log) {
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
}

}  // namespace testing_support
