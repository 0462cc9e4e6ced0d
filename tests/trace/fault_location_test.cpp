// A fault names the function, file and line where it happened and the calls that led there,
// through calls and through an interrupt.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/chip/microcontroller.h"
#include "trace/trace_image.h"

namespace {

using tracetest::kTraceImage;
using tracetest::mark_line;

// Starts each test with the trace image stopped at main. The members are built in the order they
// are declared, and `source` is found through `lines`, so `lines` has to stay before it.
class FaultLocation : public ::testing::Test {
protected:
    FaultLocation() : lines(kTraceImage), source(tracetest::trace_source(lines)) {
        machine.load(kTraceImage);
        // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor
        // does not allow.
        EXPECT_EQ(machine.run_until("main", sim::microseconds(200)).reason, sim::StopReason::Reached);
    }
    // The expected line is looked up in the source by its mark comment, so trace.c can be edited
    // without changing numbers here. The first line that contains the mark's text wins, so no
    // earlier mark may begin with the same words.
    void expect_at(const sim::SourceLocation& l, const char* function, const char* mark) {
        EXPECT_EQ(l.function, function);
        EXPECT_EQ(l.file, source);
        EXPECT_EQ(l.line, mark_line(source, mark)) << function;
    }
    sim::SourceLines lines;
    std::string source;
    sim::Microcontroller machine;
};

TEST_F(FaultLocation, AFaultInACallChainNamesEachCall) {
    // call() reports the fault by throwing, while run_for() in the next test returns it as the
    // stop reason; in both cases the machine keeps the details.
    EXPECT_THROW(machine.call("outer", {5}), std::runtime_error);
    ASSERT_TRUE(machine.fault());
    const sim::Fault& f = *machine.fault();
    EXPECT_EQ(f.kind, sim::FaultKind::UnmappedWrite);
    expect_at(f.location, "leaf", "fault");
    // Callers are listed from the innermost outwards. The chain ends at outer, which the test
    // itself called. The size is asserted because the indexing below relies on it.
    ASSERT_EQ(f.callers.size(), 2u) << f.describe();
    expect_at(f.callers[0].location, "middle", "middle calls leaf");
    expect_at(f.callers[1].location, "outer", "outer calls middle");
    for (const auto& c : f.callers) EXPECT_FALSE(c.interrupted);
    // The report says it in words.
    const std::string d = f.describe();
    const std::string at_line = "trace.c:" + std::to_string(mark_line(source, "fault"));
    EXPECT_NE(d.find("in leaf at "), std::string::npos) << d;
    EXPECT_NE(d.find(at_line), std::string::npos) << d;
    EXPECT_NE(d.find("called from"), std::string::npos) << d;
    EXPECT_LT(d.find("middle"), d.find("outer")) << d;
}

TEST_F(FaultLocation, AFaultInAHandlerShowsWhatItInterrupted) {
    // Bit n stands for interrupt n, so 1 << 3 = 8 selects interrupt 3. It is taken once the
    // machine runs again.
    machine.write32(0xE000E100, 1u << 3);  // ISER0: interrupt 3
    machine.write32(0xE000E200, 1u << 3);  // ISPR0: pending
    const sim::RunResult r = machine.run_for(sim::microseconds(100));
    ASSERT_EQ(r.reason, sim::StopReason::Fault);
    const sim::Fault& f = *machine.fault();
    expect_at(f.location, "leaf", "fault");
    // At least three and not exactly three: whatever called main may follow after it.
    ASSERT_GE(f.callers.size(), 3u) << f.describe();
    expect_at(f.callers[0].location, "middle", "middle calls leaf");
    expect_at(f.callers[1].location, "IRQ3_Handler", "handler calls middle");
    // The flag belongs to the code that was interrupted, not to the handler: the handler made an
    // ordinary call to middle, and main below it carries the mark.
    EXPECT_FALSE(f.callers[1].interrupted);
    // The handler interrupted the main loop there.
    EXPECT_TRUE(f.callers[2].interrupted);
    expect_at(f.callers[2].location, "main", "main loop");
    EXPECT_NE(f.describe().find("interrupted at"), std::string::npos) << f.describe();
}

TEST_F(FaultLocation, CodeWithoutFrameInformationEndsTheChain) {
    // The fault image's functions are assembly: the report has the place, no callers.
    sim::Microcontroller m;
    m.load(TEST_IMAGE_DIR "/faults.elf");
    m.run_until("main", sim::microseconds(200));
    EXPECT_THROW(m.call("write_unmapped", {1}), std::runtime_error);
    ASSERT_TRUE(m.fault());
    EXPECT_EQ(m.fault()->location.function, "write_unmapped");
    EXPECT_TRUE(m.fault()->location.known());
    EXPECT_TRUE(m.fault()->callers.empty()) << m.fault()->describe();
}

}  // namespace
