// The fast GPIO model driven through its registers and the board's side.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/fakes.h"
#include "sim/chip/gpio.h"

namespace sim {
namespace {

// The observer installed in the constructor appends to calls, so a test can check both how often
// outputs changed and which bits. Tests clear calls by hand between steps. The routing fake is
// declared before gpio because gpio is constructed from it, and later edits to routing.modes show
// up in the levels gpio reports.
class GpioTest : public ::testing::Test {
protected:
    GpioTest() {
        gpio.set_output_observer([this](unsigned port, std::uint32_t changed) {
            calls.push_back({port, changed});
        });
    }

    // The lane is a byte offset inside the 32-bit register: size 1 with lane 2 reads bits 16..23,
    // returned right-aligned. The starting value of v makes a read that reports success without
    // storing anything stand out.
    std::uint32_t rd(unsigned port, std::uint32_t reg, unsigned size = 4, unsigned lane = 0) {
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(gpio.read(Gpio::offset(port, reg) + lane, size, v)) << gpio.register_name(Gpio::offset(port, reg) + lane);
        return v;
    }
    // The value is given relative to the lane, not to the whole register: 0x01 with size 1 and
    // lane 1 acts on bit 8. A refused write fails the test and names the register.
    void wr(unsigned port, std::uint32_t reg, std::uint32_t value, unsigned size = 4, unsigned lane = 0) {
        EXPECT_TRUE(gpio.write(Gpio::offset(port, reg) + lane, size, value)) << gpio.register_name(Gpio::offset(port, reg) + lane);
    }

    // One observer call; changed is a mask with a bit for each pin of the port whose output
    // changed.
    struct Call {
        unsigned port;
        std::uint32_t changed;
    };
    testing_support::FakeRouting routing;
    Gpio gpio{routing};
    std::vector<Call> calls;
};

// The level of P1.5 from every source that can set it.
TEST_F(GpioTest, PinLevelFromDirectionLatchDriveAndPull) {
    // Each step acts on P1.5, from the board's side through drive() or from the program's side
    // through registers.
    enum Step { none, drive_low, drive_high, release, output_low, output_high, make_input };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        unsigned mode;
        bool level;
    };
    // The mode numbers are 0 pull-up, 1 repeater, 2 no pull and 3 pull-down. Pairs of cases share
    // their steps and differ in mode: after drive_low and release, mode 0 reads high again while
    // mode 1 still reads low.
    const Case cases[] = {
        {"reset state reads the pull-up", {}, 0, true},
        {"pull-down", {}, 3, false},
        {"no pull reads high", {}, 2, true},
        {"repeater before any drive keeps the reset level", {}, 1, true},
        {"board drives low", {drive_low}, 0, false},
        {"board drives high against the pull-down", {drive_high}, 3, true},
        {"released pin goes back to its pull", {drive_low, release}, 0, true},
        {"repeater keeps the board's last level", {drive_low, release}, 1, false},
        {"output low", {output_low}, 0, false},
        {"output high", {output_high}, 3, true},
        {"output wins over the board", {drive_high, output_low}, 0, false},
        {"repeater keeps the output's last level", {output_low, make_input}, 1, false},
        {"former output falls back to its pull", {output_low, make_input}, 0, true},
        {"board drive shows once the output lets go", {output_high, drive_low, make_input}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake keeps the previous case's mode, since gpio.reset() acts on the model and not on
        // the routing. Going back to 0 first gives every case the same start.
        routing.modes[1][5] = 0;
        gpio.reset();
        for (const Step s : c.steps) {
            switch (s) {
            case drive_low: gpio.drive(1, 5, false); break;
            case drive_high: gpio.drive(1, 5, true); break;
            case release: gpio.drive(1, 5, std::nullopt); break;
            // The latch is set before the direction, so the pin starts driving at the wanted level
            // and never passes through the old one. That matters for the repeater, which remembers
            // the last driven level.
            case output_low: wr(1, Gpio::kFIOCLR, 1u << 5); wr(1, Gpio::kFIODIR, 1u << 5); break;
            case output_high: wr(1, Gpio::kFIOSET, 1u << 5); wr(1, Gpio::kFIODIR, 1u << 5); break;
            case make_input: wr(1, Gpio::kFIODIR, 0); break;
            case none: break;
            }
        }
        // The case's mode takes effect after the steps, which all ran with the pull-up. A repeater
        // case therefore needs the model to remember the last driven level in any mode, and not to
        // replace it with the pulled level after a release.
        routing.modes[1][5] = c.mode;
        EXPECT_EQ(gpio.level(1, 5), c.level);
        EXPECT_EQ((rd(1, Gpio::kFIOPIN) >> 5) & 1u, c.level ? 1u : 0u);
        // Lets go of the board's drive so that it cannot carry over into the next case.
        gpio.drive(1, 5, std::nullopt);
    }
    // Ports run from 0 to 4 and pins from 0 to 31; these are the first values past each end.
    EXPECT_THROW(gpio.drive(5, 0, true), std::out_of_range);
    EXPECT_THROW((void)gpio.level(0, 32), std::out_of_range);
}

// Bits 3..6 (0x78) are outputs set high; clearing bit 5 (0x20) leaves 0x58 in both the latch and
// the pins.
TEST_F(GpioTest, SetAndClearChangeOnlyTheirBits) {
    wr(2, Gpio::kFIODIR, 0x78);
    wr(2, Gpio::kFIOSET, 0x78);
    wr(2, Gpio::kFIOCLR, 1u << 5);
    EXPECT_EQ(rd(2, Gpio::kFIOSET), 0x58u);  // the latch
    EXPECT_EQ(rd(2, Gpio::kFIOPIN) & 0x78u, 0x58u);
    wr(2, Gpio::kFIOSET, 0);  // zeros leave the latch alone
    wr(2, Gpio::kFIOCLR, 0);
    EXPECT_EQ(gpio.output_latch(2), 0x58u);
    // FIOPIN writes the whole latch, inputs' bits included; the pins show only where output.
    wr(2, Gpio::kFIOPIN, 0x81);
    // Bits 3..6 of the new latch are 0, so the outputs read low and the whole 0x87 comes from
    // inputs. Bits 1 and 2 read 1 although their latch bits are 0.
    EXPECT_EQ(gpio.output_latch(2), 0x81u);
    EXPECT_EQ(rd(2, Gpio::kFIOPIN) & 0xFFu, 0x87u);  // inputs 0, 1, 2, 7 read the pull-up
    std::uint32_t v = 0;
    EXPECT_FALSE(gpio.read(Gpio::offset(2, Gpio::kFIOCLR), 4, v));  // write-only
}

// A mask bit of 1 shields its pin. With 0x3C masked, setting 0xF0 reaches 0xC0 and takes the latch
// from 0x0F to 0xCF; clearing 0x0F then reaches 0x03 and leaves 0xCC.
TEST_F(GpioTest, MaskShieldsPinsFromWritesAndReads) {
    wr(0, Gpio::kFIODIR, 0xFF);
    wr(0, Gpio::kFIOSET, 0x0F);
    wr(0, Gpio::kFIOMASK, 0x3C);
    wr(0, Gpio::kFIOSET, 0xF0);
    wr(0, Gpio::kFIOCLR, 0x0F);
    EXPECT_EQ(gpio.output_latch(0), 0xCCu);  // bits 2..5 kept their latch
    // The unmasked bits 0, 1, 6 and 7 take the zeros, while bits 2 and 3 stay set behind the mask.
    wr(0, Gpio::kFIOPIN, 0x00);
    EXPECT_EQ(gpio.output_latch(0), 0x0Cu);
    EXPECT_EQ(rd(0, Gpio::kFIOPIN) & 0xFFu, 0x00u);  // masked bits read 0
    EXPECT_EQ(rd(0, Gpio::kFIOSET) & 0xFFu, 0x00u);
    // Lifting the mask shows that the zeros read before were hidden bits, not a changed latch.
    wr(0, Gpio::kFIOMASK, 0);
    EXPECT_EQ(rd(0, Gpio::kFIOPIN) & 0xFFu, 0x0Cu);
    EXPECT_TRUE(gpio.level(0, 2));  // the board sees the pin whatever the mask
}

// Narrow accesses touch just their own lanes: the 0x8001 written at lane 2 lands as 0x80010000,
// and the later byte write to FIOPIN leaves latch bit 16 alone.
TEST_F(GpioTest, ByteAndHalfWordRegisters) {
    wr(1, Gpio::kFIODIR, 0x01, 1, 1);  // FIO1DIR1: P1.8
    EXPECT_EQ(gpio.direction(1), 0x100u);
    wr(1, Gpio::kFIOSET, 0x8001, 2, 2);  // FIO1SETU: P1.16 and P1.31
    EXPECT_EQ(gpio.output_latch(1), 0x80010000u);
    wr(1, Gpio::kFIOCLR, 0x80, 1, 3);  // FIO1CLR3: P1.31
    EXPECT_EQ(gpio.output_latch(1), 0x00010000u);
    wr(1, Gpio::kFIOPIN, 0xFF, 1, 1);  // FIO1PIN1: latch bits 8..15 only
    EXPECT_EQ(gpio.output_latch(1), 0x0001FF00u);
    gpio.drive(1, 20, false);
    // P1.20 is bit 4 of this byte, so 0xFF loses 0x10.
    EXPECT_EQ(rd(1, Gpio::kFIOPIN, 1, 2), 0xEFu);  // FIO1PIN2: P1.16..23, P1.20 held low
    EXPECT_EQ(rd(1, Gpio::kFIOPIN, 2, 0), 0xFFFFu);  // FIO1PINL: P1.8 output high, rest pulled up
    EXPECT_EQ(gpio.register_name(Gpio::offset(1, Gpio::kFIOPIN) + 2), "FIO1PIN2");
    EXPECT_EQ(gpio.register_name(Gpio::offset(4, Gpio::kFIOCLR)), "FIO4CLR");

    struct Bad {
        std::uint32_t offset;
        unsigned size;
    };
    const Bad bad[] = {
        {Gpio::offset(0, 0x04), 4},                   // reserved hole
        {Gpio::offset(0, Gpio::kFIOPIN) + 1, 2},      // misaligned half-word
        {Gpio::offset(0, Gpio::kFIOPIN) + 2, 4},      // misaligned word
        {Gpio::offset(5, Gpio::kFIODIR), 4},          // no port 5
        {Gpio::offset(0, Gpio::kFIODIR), 3},
    };
    // Reads and writes must both be refused, so neither path may skip the check of offset, size
    // and alignment.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.offset);
        std::uint32_t v = 0;
        EXPECT_FALSE(gpio.read(b.offset, b.size, v));
        EXPECT_FALSE(gpio.write(b.offset, b.size, 0));
    }
}

TEST_F(GpioTest, ObserverHearsOnlyRealOutputChanges) {
    // Becoming an output counts as a change even with the latch at 0, hence one call.
    wr(1, Gpio::kFIODIR, 0x100);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].port, 1u);
    EXPECT_EQ(calls[0].changed, 0x100u);
    calls.clear();
    // The program's busy loop: 20 sets then 20 clears, twice; one call per level change.
    for (int pass = 0; pass < 2; ++pass) {
        // The first set and the first clear of a pass change the level and the other 38 writes
        // repeat it, so two passes give 4 calls.
        for (int n = 0; n < 20; ++n) wr(1, Gpio::kFIOSET, 0x100);
        for (int n = 0; n < 20; ++n) wr(1, Gpio::kFIOCLR, 0x100);
    }
    EXPECT_EQ(calls.size(), 4u);
    calls.clear();
    wr(1, Gpio::kFIOSET, 0x200);  // latch of an input: no output changed
    EXPECT_TRUE(calls.empty());
    wr(1, Gpio::kFIODIR, 0x300);  // P1.9 becomes an output driving its latch 1
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].changed, 0x200u);
    calls.clear();
    // Both pins of the port are reported together in one call with mask 0x300, not one call per
    // pin.
    gpio.reset();  // both outputs become inputs
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].changed, 0x300u);
    EXPECT_EQ(gpio.direction(1), 0u);
    EXPECT_EQ(gpio.output_latch(1), 0u);
}

// Writes that leave direction, mask and latch as they are, and reads, are idempotent (the
// runner may summarise a loop of them), never while a level watcher follows every write.
TEST_F(GpioTest, WritesThatChangeNothingAndReadsAreIdempotent) {
    wr(1, Gpio::kFIODIR, 0x100);
    wr(1, Gpio::kFIOSET, 0x100);
    const std::size_t seen = calls.size();
    struct Case {
        const char* what;
        std::uint32_t reg;
        std::uint32_t value;
        unsigned size, lane;
        bool idempotent;
    };
    const Case cases[] = {
        {"FIOSET of a bit set", Gpio::kFIOSET, 0x100, 4, 0, true},
        {"FIOSET of a bit clear", Gpio::kFIOSET, 0x200, 4, 0, false},
        {"FIOCLR of a bit clear", Gpio::kFIOCLR, 0x200, 4, 0, true},
        {"FIOCLR of a bit set", Gpio::kFIOCLR, 0x100, 4, 0, false},
        {"FIOSET1 byte of the bit set", Gpio::kFIOSET, 0x01, 1, 1, true},
        {"FIOPIN of the latch as it is", Gpio::kFIOPIN, 0x100, 4, 0, true},
        {"FIODIR as it is", Gpio::kFIODIR, 0x100, 4, 0, true},
        {"FIODIR changed", Gpio::kFIODIR, 0x300, 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t offset = Gpio::offset(1, c.reg) + c.lane;
        EXPECT_EQ(gpio.idempotent_until(offset, c.size, true, c.value), c.idempotent ? sim::kNever : 0u);
    }
    const std::uint32_t pins = rd(1, Gpio::kFIOPIN);
    EXPECT_EQ(gpio.idempotent_until(Gpio::offset(1, Gpio::kFIOPIN), 4, false, pins), sim::kNever);
    EXPECT_EQ(gpio.idempotent_until(Gpio::offset(1, Gpio::kFIOPIN), 4, false, pins ^ 1u), 0u) << "not what a read gives";
    EXPECT_EQ(gpio.idempotent_until(Gpio::offset(1, Gpio::kFIOCLR), 4, false, 0), 0u) << "FIOCLR cannot be read";
    gpio.set_level_watcher([](unsigned) {});
    // The watcher is told of every write, not of reads.
    EXPECT_EQ(gpio.idempotent_until(Gpio::offset(1, Gpio::kFIOSET), 4, true, 0x100), 0u) << "watched write";
    EXPECT_EQ(gpio.idempotent_until(Gpio::offset(1, Gpio::kFIOPIN), 4, false, pins), sim::kNever) << "watched read";
    EXPECT_EQ(calls.size(), seen) << "asking changes nothing";
    EXPECT_EQ(rd(1, Gpio::kFIOSET), 0x100u);
}

}  // namespace
}  // namespace sim

