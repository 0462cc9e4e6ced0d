// The debug information of an image: function, file and line of an address, the line table
// and the functions, for the firmware and for the trace tests' image.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/chip/microcontroller.h"
#include "sim/core/source_lines.h"
#include "trace/trace_image.h"

namespace {

using sim::SourceLines;
using tracetest::kTraceImage;
using tracetest::mark_line;

// The size is compared first, because the unsigned subtraction would wrap for an `s` shorter than
// the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sets two sources side by side: `lines` reads the debug information, while the machine gives
// addresses and sizes by symbol name. The image is loaded but not run. `source` is found through
// `lines`, so it has to be declared after it.
class TraceImageLines : public ::testing::Test {
protected:
    TraceImageLines() : lines(kTraceImage), source(tracetest::trace_source(lines)) { machine.load(kTraceImage); }
    SourceLines lines;
    std::string source;
    sim::Microcontroller machine;
};

TEST_F(TraceImageLines, EachFunctionHasItsNameFileAndMarkedLine) {
    struct Case {
        const char* function;
        const char* mark;  // a line of its body
    };
    const Case cases[] = {{"used", "used"},       {"never_called", "never_called"},
                          {"leaf", "fault"},      {"middle", "middle calls leaf"},
                          {"outer", "outer calls middle"}, {"IRQ3_Handler", "handler calls middle"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const std::uint32_t begin = machine.address_of(c.function);
        const std::uint32_t end = begin + machine.size_of(c.function);
        const sim::SourceLocation at = lines.at(begin);
        EXPECT_EQ(at.function, c.function);
        EXPECT_TRUE(at.inlined_into.empty());
        EXPECT_EQ(at.file, source);
        // Some address of the function is on the marked line, and every one is in the function.
        const unsigned marked = mark_line(source, c.mark);
        bool found = false;
        // Thumb instructions start at even addresses and take 2 or 4 bytes, so steps of 2 meet
        // each one. The second half of a 4-byte instruction is looked up as well and must give the
        // same function.
        for (std::uint32_t a = begin; a < end; a += 2) {
            const sim::SourceLocation l = lines.at(a);
            EXPECT_EQ(l.function, c.function) << std::hex << a;
            found = found || l.line == marked;
        }
        EXPECT_TRUE(found) << "line " << marked;
        const auto fn = std::find_if(lines.functions().begin(), lines.functions().end(),
                                     [&](const SourceLines::Function& f) { return f.name == c.function; });
        // Asserted, as `fn` is dereferenced from here on.
        ASSERT_NE(fn, lines.functions().end());
        EXPECT_EQ(lines.files()[fn->file], source);
        // One range that matches the symbol's begin and size: the debug information and the symbol
        // table agree on where the function lies.
        ASSERT_EQ(fn->ranges.size(), 1u);
        EXPECT_EQ(fn->ranges[0].first, begin);
        EXPECT_EQ(fn->ranges[0].second, end);
    }
}

TEST_F(TraceImageLines, LineTableRangesAreSortedAndDisjoint) {
    ASSERT_TRUE(lines.has_lines());
    const auto& r = lines.ranges();
    // Ends are excluded, so ranges may touch: 0x100..0x104 followed by 0x104..0x108 passes, while
    // a second range from 0x102 would fail.
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].end, r[i].begin) << i;
    // The assembly start-up has lines too, the vector table (data at 0) none.
    EXPECT_TRUE(ends_with(lines.at(machine.address_of("Reset_Handler")).file, "/start.S"));
    EXPECT_EQ(lines.range_at(0), nullptr);
    EXPECT_FALSE(lines.at(0).known());
}

TEST_F(TraceImageLines, AnAddressWithoutCodeIsUnknown) {
    // Asking for an address outside the code is no error: it gives an empty location, whose
    // description is empty too.
    for (const std::uint32_t a : {0x00007F00u, 0x10000000u, 0xFFFFFFF0u}) {
        const sim::SourceLocation l = lines.at(a);
        EXPECT_FALSE(l.known()) << std::hex << a;
        EXPECT_EQ(l.function, "") << std::hex << a;
        EXPECT_EQ(l.describe(), "");
    }
}

TEST(SourceLocation, DescribeShowsWhatIsKnown) {
    // The fields are function, the function it is inlined into, file and line. An empty second
    // field drops the bracketed part, and without a file the name stands alone.
    EXPECT_EQ((sim::SourceLocation{"f", "", "/nowhere/x.c", 12}).describe(), "f at /nowhere/x.c:12");
    EXPECT_EQ((sim::SourceLocation{"bcd", "RTC_report", "/nowhere/x.c", 3}).describe(),
              "bcd (inlined into RTC_report) at /nowhere/x.c:3");
    EXPECT_EQ((sim::SourceLocation{"f", "", "", 0}).describe(), "f");
}

TEST(FirmwareLines, TheImageCarriesDebugInformation) {
    SourceLines lines(QELVANO_ELF);
    sim::Microcontroller m;
    m.load(QELVANO_ELF);
    for (const char* f : {"CHECK", "Dispatch", "UART1_IRQHandler", "main"}) {
        // The first instruction may be inlined code; the function that has it is `f`.
        const sim::SourceLocation at = lines.at(m.address_of(f));
        // For inlined code `function` is the inlined one and `inlined_into` the one around it, as
        // with bcd and RTC_report above; so the enclosing name is compared where there is one.
        EXPECT_EQ(at.inlined_into.empty() ? at.function : at.inlined_into, f);
        EXPECT_TRUE(at.known()) << f;
    }
    EXPECT_TRUE(ends_with(lines.at(m.address_of("CHECK")).file, "/measure/pt1000.cpp"));
}

TEST(SourceLinesFile, WhatIsNotElfIsRefused) {
    // A file that does not exist and one that is not ELF are refused alike, by an exception from
    // the constructor, so no half-filled object is left to ask.
    EXPECT_THROW(SourceLines(TEST_IMAGE_DIR "/no-such.elf"), std::runtime_error);
    EXPECT_THROW(SourceLines(TEST_IMAGE_DIR "/cycles.bin"), std::runtime_error);
}

}  // namespace
