// The machine's set of breakpoints and watchpoints: counted adds and removes, the lookups by
// address and block, and which accesses hit which watchpoints.
#include <gtest/gtest.h>

#include "sim/core/debug_points.h"

namespace {

using sim::DataAccess;
using sim::DebugPoints;
using sim::WatchKind;

// Exercises the set of debug points on its own, with no machine behind it. Breakpoints are added
// and removed by count, then looked up by exact address or by a block given as start and size.
// Watchpoints are matched against a described access by overlap and direction, and a hit reports
// where the watched bytes were first reached.
TEST(DebugPoints, BreakpointsAreCountedAndFoundByAddressAndBlock) {
    DebugPoints p;
    EXPECT_FALSE(p.breaking());
    p.add_breakpoint(0x101);  // a Thumb address: the instruction at 0x100
    p.add_breakpoint(0x100);
    p.add_breakpoint(0x200);
    EXPECT_TRUE(p.breakpoint_at(0x100));
    EXPECT_FALSE(p.breakpoint_at(0x102));
    // The block's end is exclusive: 0xF0 + 0x12 is 0x102 and takes in 0x100, while 0xF0 + 0x10
    // stops just short of it.
    EXPECT_TRUE(p.breakpoint_in(0x0F0, 0x12));
    EXPECT_FALSE(p.breakpoint_in(0x0F0, 0x10));
    EXPECT_FALSE(p.breakpoint_in(0x102, 0xFE));
    EXPECT_TRUE(p.breakpoint_in(0x102, 0xFF));
    EXPECT_TRUE(p.remove_breakpoint(0x100));
    EXPECT_TRUE(p.breakpoint_at(0x100));  // set twice
    EXPECT_TRUE(p.remove_breakpoint(0x100));
    EXPECT_FALSE(p.breakpoint_at(0x100));
    EXPECT_FALSE(p.remove_breakpoint(0x100));
    // The breakpoint at 0x200 is still set here, so this shows that clear empties the set.
    p.clear();
    EXPECT_FALSE(p.breaking());
}

TEST(DebugPoints, AnAccessHitsTheWatchpointsItOverlapsOfItsDirection) {
    DebugPoints p;
    p.add_watchpoint({0x10000011, 2, WatchKind::Write});   // bytes 0x11, 0x12
    p.add_watchpoint({0x10000020, 4, WatchKind::Read});
    p.add_watchpoint({0x10000030, 0, WatchKind::Access});  // one byte
    // Start plus length is 2^32, which wraps to 0 in 32 bits; an overlap test on plain 32-bit ends
    // would miss this one.
    p.add_watchpoint({0xFFFFFFFE, 2, WatchKind::Write});   // the last two bytes of the space
    EXPECT_TRUE(p.watching());
    struct Case {
        const char* name;
        DataAccess access;
        bool hits;
        // The later of the two starts: a load from 0x1000002C reaches the watch at 0x10000030,
        // while one from 0x10000022 starts inside its watch and reports itself.
        std::uint32_t first;  // the first watched byte reached
    };
    const Case cases[] = {
        {"word store over both bytes", {0x10000010, 4, true}, true, 0x10000011},
        {"byte store on the second", {0x10000012, 1, true}, true, 0x10000012},
        {"byte store just before", {0x10000010, 1, true}, false, 0},
        {"halfword store just after", {0x10000013, 2, true}, false, 0},
        {"a load of a write-watched byte", {0x10000011, 1, false}, false, 0},
        {"push across it", {0x10000000, 0x20, true}, true, 0x10000011},
        {"load of the read-watched word", {0x10000022, 2, false}, true, 0x10000022},
        {"store to the read-watched word", {0x10000020, 4, true}, false, 0},
        {"access watch by a load", {0x1000002C, 8, false}, true, 0x10000030},
        {"access watch by a store", {0x10000030, 1, true}, true, 0x10000030},
        {"no access", {0x10000011, 0, true}, false, 0},
        {"store at the top of the space", {0xFFFFFFFC, 4, true}, true, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hit = p.hit(c.access);
        ASSERT_EQ(hit.has_value(), c.hits);
        if (hit) {
            EXPECT_EQ(hit->address, c.first);
        }
    }
    // Removal must match the kind as well as the range. The length 0 watch is removed below as
    // length 1, since both mean one byte.
    EXPECT_FALSE(p.remove_watchpoint({0x10000011, 2, WatchKind::Read}));
    EXPECT_TRUE(p.remove_watchpoint({0x10000011, 2, WatchKind::Write}));
    EXPECT_TRUE(p.remove_watchpoint({0x10000030, 1, WatchKind::Access}));
    EXPECT_FALSE(p.hit({0x10000010, 4, true}).has_value());
}

}  // namespace
