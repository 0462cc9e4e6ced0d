// The value change dump writer, read back with the tests' own reader and converted by
// GTKWave's vcd2fst.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/trace/vcd_writer.h"
#include "trace/vcd_reader.h"

namespace {

using sim::VcdWriter;
using tracetest::read_vcd;

// The process id in the name keeps test processes that run side by side from writing over each
// other's files. Each test passes a `name` of its own and removes the file as its last step.
std::string temp_file(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("qelvano-" + std::to_string(::getpid()) + "-" + name)).string();
}

TEST(VcdWriter, TheWindowKeepsOnlyItsPartAndFoldsWhatCameBefore) {
    const std::string path = temp_file("window.vcd");
    {
        // A window from 25 to 60. The inner block ends the writer's life before the file is read
        // back.
        VcdWriter vcd(path, "board", 25, 60);
        const int a = vcd.add("pins", "A", 1, 0);
        const int b = vcd.add("bus", "B", 8, std::nullopt);
        vcd.change(a, 10, 1);
        vcd.change(b, 20, 5);
        vcd.change(a, 30, 0);
        vcd.change(b, 50, 0x1F6);  // cut to 8 bits
        vcd.change(a, 70, 1);      // after the window
        vcd.finish(80);
    }
    const auto v = read_vcd(path);
    EXPECT_EQ(v.timescale, "1ps");
    // Three changes of A leave two entries. The one at 10 lies before the window and becomes the
    // dumped value at its start (1 at 25, not the initial 0), the one at 30 is kept as it is, and
    // the one at 70 is left out.
    ASSERT_EQ(v.of("pins.A").size(), 2u);
    EXPECT_EQ(v.of("pins.A")[0].time, 25u);
    EXPECT_EQ(v.of("pins.A")[0].value, 1u);
    EXPECT_EQ(v.of("pins.A")[1].time, 30u);
    EXPECT_EQ(v.of("pins.A")[1].value, 0u);
    EXPECT_EQ(v.widths.at("bus.B"), 8u);
    EXPECT_EQ(v.at("bus.B", 25), 5u);
    // 0x1F6 needs nine bits; the low eight of them are 0xF6.
    EXPECT_EQ(v.at("bus.B", 50), 0xF6u);
    // finish(80) lies past the window, so the last time stamp is the window's end.
    EXPECT_EQ(v.last_time, 60u);

    // GTKWave reads the same signals and changes.
    const auto g = tracetest::through_gtkwave(path);
    for (const char* s : {"pins.A", "bus.B"}) {
        // Must stop the test on a difference, since the loop below indexes both lists by the count
        // of the first reader.
        ASSERT_EQ(g.of(s).size(), v.of(s).size()) << s;
        for (std::size_t k = 0; k < v.of(s).size(); ++k) {
            EXPECT_EQ(g.of(s)[k].time, v.of(s)[k].time) << s << " " << k;
            EXPECT_EQ(g.of(s)[k].value, v.of(s)[k].value) << s << " " << k;
        }
    }
    std::filesystem::remove(path);
}

TEST(VcdWriter, UnknownUntilTheFirstChangeAndRepeatsDropped) {
    const std::string path = temp_file("values.vcd");
    {
        VcdWriter vcd(path, "top");
        const int p = vcd.add("s", "P", 4, std::nullopt);
        const int q = vcd.add("s", "Q", 1, 1);
        vcd.change(q, 5, 1);  // no change
        vcd.change(p, 7, 3);
        vcd.change(p, 9, 3);  // no change
        vcd.change(q, 9, 0);
        // The writer has already taken a change at 9, and time must not go back.
        EXPECT_THROW(vcd.change(q, 8, 1), std::invalid_argument);
        // The name is new, but changes have been taken by now: signals have to be declared before
        // them.
        EXPECT_THROW(vcd.add("s", "R", 1, 0), std::logic_error);
        vcd.finish(12);
    }
    const auto v = read_vcd(path);
    ASSERT_EQ(v.of("s.P").size(), 2u);
    EXPECT_EQ(v.of("s.P")[0].value, std::nullopt);
    EXPECT_EQ(v.of("s.P")[1].time, 7u);
    EXPECT_EQ(v.of("s.P")[1].value, 3u);
    ASSERT_EQ(v.of("s.Q").size(), 2u);
    EXPECT_EQ(v.of("s.Q")[1].time, 9u);
    EXPECT_EQ(v.last_time, 12u);
    std::filesystem::remove(path);
}

TEST(VcdWriter, ManySignalsKeepTheirOwnIdentifiers) {
    const std::string path = temp_file("many.vcd");
    constexpr int kSignals = 300;  // beyond one and two characters of identifier
    {
        VcdWriter vcd(path, "top");
        // The returned numbers are dropped, because the next loop relies on `add` handing them out
        // in order from 0.
        for (int n = 0; n < kSignals; ++n) vcd.add("s", "S" + std::to_string(n), 16, 0);
        for (int n = 0; n < kSignals; ++n) vcd.change(n, 100 + static_cast<sim::Time>(n), static_cast<std::uint64_t>(n));
        vcd.finish(1000);
    }
    const auto v = read_vcd(path);
    // Starts at 1: S0 is "changed" to the 0 it already holds, which is a repeat and leaves it with
    // the dumped value alone.
    for (int n = 1; n < kSignals; ++n) {
        const std::string s = "s.S" + std::to_string(n);
        ASSERT_EQ(v.of(s).size(), 2u) << s;
        EXPECT_EQ(v.of(s)[1].time, 100u + n);
        EXPECT_EQ(v.of(s)[1].value, static_cast<std::uint64_t>(n));
    }
    std::filesystem::remove(path);
}

TEST(VcdWriter, ACoarserTickCountsTimeInItsUnitAndKeepsTheLastChangeOfATick) {
    const std::string path = temp_file("tick.vcd");
    {
        VcdWriter vcd(path, "top", 0, sim::kNever, 10'000);  // 10 ns
        const int a = vcd.add("s", "A", 1, 0);
        vcd.change(a, 25'000, 1);  // 25 ns: in the tick from 20 ns
        vcd.change(a, 50'000, 0);
        vcd.change(a, 52'000, 1);  // the same tick
        vcd.change(a, 59'999, 0);  // the same tick again: 0 is what it shows
        vcd.change(a, 60'000, 1);
        vcd.finish(95'000);
    }
    const auto v = read_vcd(path);
    EXPECT_EQ(v.timescale, "10ns");
    const auto& a = v.of("s.A");
    // The dumped value and all five changes. Those at 50'000, 52'000 and 59'999 share tick 5 and
    // stay in the file in their order, so a reader ends up with the last one.
    ASSERT_EQ(a.size(), 6u);
    const sim::Time times[] = {0, 2, 5, 5, 5, 6};
    const std::uint64_t values[] = {0, 1, 0, 1, 0, 1};
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].time, times[k]) << k;
        EXPECT_EQ(a[k].value, values[k]) << k;
    }
    EXPECT_EQ(v.at("s.A", 5), 0u);  // the last change within tick 5
    // Rounded down to whole ticks: 95'000 / 10'000 gives 9.
    EXPECT_EQ(v.last_time, 9u);
    std::filesystem::remove(path);
}

TEST(VcdWriter, BadArgumentsAreRefused) {
    EXPECT_THROW(VcdWriter("/nonexistent-dir/x.vcd", "top"), std::runtime_error);
    const std::string path = temp_file("bad.vcd");
    // A window whose end equals its start is empty and refused.
    EXPECT_THROW(VcdWriter(path, "top", 10, 10), std::invalid_argument);
    // 10'000 passed above as "10ns"; 0, 3 and 20 are not 1, 10 or 100 of a time unit. A whole
    // second, 10^12 ps, is refused as well.
    for (const sim::Time tick : {sim::Time{0}, sim::Time{3}, sim::Time{20}, sim::Time{1'000'000'000'000}}) {
        EXPECT_THROW(VcdWriter(path, "top", 0, sim::kNever, tick), std::invalid_argument) << tick;
    }
    VcdWriter vcd(path, "top");
    // A value travels in 64 bits, so 0 and 65 are the widths just outside the accepted range.
    EXPECT_THROW(vcd.add("s", "W", 0, 0), std::invalid_argument);
    EXPECT_THROW(vcd.add("s", "W", 65, 0), std::invalid_argument);
    vcd.finish(0);
    std::filesystem::remove(path);
}

}  // namespace
