// The system-control model driven directly through its registers and a scheduler.
#include "support/registers.h"
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/system_control.h"
#include "sim/core/scheduler.h"

namespace sim {
namespace {

using SC = SystemControl;

// PLL0STAT carries these three flags above the latched PLL0CFG value, so the tests build an
// expected status by OR-ing flags with a configuration word. Enable is the low bit of PLL0CON and
// connect the one above it.
constexpr std::uint32_t kPlle0 = 1u << 24;
constexpr std::uint32_t kPllc0 = 1u << 25;
constexpr std::uint32_t kPlock0 = 1u << 26;
constexpr std::uint32_t kOscStat = 1u << 6;
// Both fields hold their value less one: 0x63 is 99 for M, and the 5 at bit 16 is for N. From the
// 12 MHz oscillator the PLL makes 2 × 100 × 12 / 6 = 400 MHz, which CCLKCFG = 3 divides by 4 to
// give 100 MHz.
constexpr std::uint32_t kFirmwarePll0Cfg = 0x50063;  // M = 100, N = 6

// Records every notification with the clock it saw then.
struct RecordingListener : ClockListener {
    struct Call {
        Time when;
        std::uint64_t cclk;
    };
    // Must be set before the listener is registered, because clocks_changed() dereferences it on
    // the first notification.
    const SC* sc = nullptr;
    std::vector<Call> calls;
    // The frequency is read inside the callback, so a test that checks it also checks that the new
    // clock is already in force when listeners are told.
    void clocks_changed(Time now) override { calls.push_back({now, sc->cclk_hz()}); }
};

// Register accesses take no virtual time here, so delays elapse only through advance(). That lets
// the tests look one time unit before an event and exactly at it.
class SystemControlTest : public ::testing::Test {
protected:
    // Without this registration the scheduler would have no model to wake, and oscillator starts
    // and PLL locks would not complete as time advances.
    SystemControlTest() { scheduler.add(sc); }

    std::uint32_t rd(std::uint32_t offset) { return testing_support::read_register(sc, offset); }
    void wr(std::uint32_t offset, std::uint32_t value) { testing_support::write_register(sc, offset, value); }
    // Makes the written PLL0CON and PLL0CFG take effect. The two writes must follow each other
    // directly: a bus access between them, even a read, breaks the sequence.
    void feed0() {
        wr(SC::kPLL0FEED, 0xAA);
        wr(SC::kPLL0FEED, 0x55);
    }
    void advance(Time dt) { scheduler.advance_to(scheduler.now() + dt); }

    // Polls a register the way a busy-waiting program does, in steps of 1 µs of virtual time,
    // and returns the time at which the bits came up.
    Time wait_for(std::uint32_t offset, std::uint32_t bits) {
        // Bounds the wait at 100 ms of virtual time, so a bit that stays down fails the test
        // instead of hanging it.
        for (int step = 0; step < 100'000; ++step) {
            // All the requested bits must be up in the same read. The check comes before the first
            // step, so bits that are already up return the current time unchanged.
            if ((rd(offset) & bits) == bits) return scheduler.now();
            advance(microseconds(1));
        }
        // ADD_FAILURE marks the test as failed but does not stop it; the caller carries on with
        // kNever as the time.
        ADD_FAILURE() << sc.register_name(offset) << " never showed the bits";
        return kNever;
    }

    // The firmware's clock set-up, step by step.
    void firmware_setup() {
        // The order matters. The oscillator must run before it is selected, or the CPU clock
        // stops, and the input is selected before the PLL is fed, because changing CLKSRCSEL later
        // drops the lock.
        wr(SC::kSCS, 0x20);
        wait_for(SC::kSCS, kOscStat);
        wr(SC::kCCLKCFG, 3);
        wr(SC::kPCLKSEL0, 0);
        wr(SC::kPCLKSEL1, 0);
        wr(SC::kCLKSRCSEL, 1);
        wr(SC::kPLL0CFG, kFirmwarePll0Cfg);
        wr(SC::kPLL0CON, 1);
        feed0();
        wait_for(SC::kPLL0STAT, kPlock0);
        // Connect is added with enable kept set. The value 2 alone would switch the PLL off at the
        // feed.
        wr(SC::kPLL0CON, 3);
        feed0();
    }

    // Declared before the model, which takes a reference to it: members are constructed in
    // declaration order and destroyed in reverse.
    Scheduler scheduler;
    SC sc{scheduler};
};

struct RegisterValue {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
};

// Every readable register, with its name and its value after a power-on reset.
const RegisterValue kResetValues[] = {
    {SC::kFLASHCFG, "FLASHCFG", 0x303A},    {SC::kPLL0CON, "PLL0CON", 0},
    {SC::kPLL0CFG, "PLL0CFG", 0},           {SC::kPLL0STAT, "PLL0STAT", 0},
    {SC::kPLL1CON, "PLL1CON", 0},           {SC::kPLL1CFG, "PLL1CFG", 0},
    {SC::kPLL1STAT, "PLL1STAT", 0},         {SC::kPCON, "PCON", 0},
    {SC::kPCONP, "PCONP", 0x042887DE},      {SC::kCCLKCFG, "CCLKCFG", 0},
    {SC::kUSBCLKCFG, "USBCLKCFG", 0},       {SC::kCLKSRCSEL, "CLKSRCSEL", 0},
    {SC::kEXTINT, "EXTINT", 0},             {SC::kEXTMODE, "EXTMODE", 0},
    {SC::kEXTPOLAR, "EXTPOLAR", 0},         {SC::kRSID, "RSID", 0x1},
    {SC::kSCS, "SCS", 0},                   {SC::kPCLKSEL0, "PCLKSEL0", 0},
    {SC::kPCLKSEL1, "PCLKSEL1", 0},         {SC::kUSBIntSt, "USBIntSt", 0x80000100},
    {SC::kDMAREQSEL, "DMAREQSEL", 0},       {SC::kCLKOUTCFG, "CLKOUTCFG", 0},
};

TEST_F(SystemControlTest, ResetValuesNamesAndResetAfterUse) {
    // Run on the fresh model and again after heavy use and a reset, so that state surviving the
    // reset shows up as a difference from the same table.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& r : kResetValues) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(sc.register_name(r.offset), r.name);
            EXPECT_EQ(rd(r.offset), r.value);
        }
        // The feed registers are write-only and so have no place in the table, which is read back;
        // their names are checked here instead.
        EXPECT_EQ(sc.register_name(SC::kPLL0FEED), "PLL0FEED");
        EXPECT_EQ(sc.register_name(SC::kPLL1FEED), "PLL1FEED");
        // With everything at 0 the CPU runs from the 4 MHz internal RC undivided, and a peripheral
        // select of 0 divides that by 4 to 1 MHz.
        EXPECT_EQ(sc.cclk_hz(), 4'000'000u);
        EXPECT_EQ(sc.pclk_hz(PeripheralClock::Uart1), 1'000'000u);
        EXPECT_TRUE(sc.powered(3));    // UART0
        EXPECT_FALSE(sc.powered(12));  // ADC
    };
    check("power-on");

    firmware_setup();
    for (const auto& r : kResetValues) {
        // The two status registers are skipped because they refuse writes.
        if (r.offset != SC::kPLL0STAT && r.offset != SC::kPLL1STAT) wr(r.offset, 0xFFFFFFFF);
    }
    // The set-up left the oscillator running, so it is stopped first; enabling it again then puts
    // a new start-up event in the scheduler.
    wr(SC::kSCS, 0x00);
    wr(SC::kSCS, 0x20);  // an oscillator start still pending at the reset
    ASSERT_NE(scheduler.next(), kNever);
    sc.reset();
    // Checked before the scheduler's own reset, which could otherwise hide an event that the model
    // failed to cancel.
    EXPECT_EQ(scheduler.next(), kNever);
    scheduler.reset();
    check("after reset");
    // Well past the 1 ms start-up time: a start left over from before the reset would have set
    // OSCSTAT by now.
    advance(milliseconds(5));
    EXPECT_EQ(rd(SC::kSCS), 0u);
}

// Each access is tried in both directions, since a register may accept one and refuse the other.
// An offset in a hole is refused and not read as zero, and a size other than 4 is refused even at
// a valid offset.
TEST_F(SystemControlTest, RefusesUnknownOffsetsWidthsAndAccessDirections) {
    struct Case {
        const char* what;
        std::uint32_t offset;
        unsigned size;
        bool read_ok;
        bool write_ok;
    };
    const Case cases[] = {
        {"reserved after FLASHCFG", 0x004, 4, false, false},
        {"reserved after PLL0", 0x090, 4, false, false},
        {"hole in the external interrupt registers", 0x144, 4, false, false},
        {"hole after SCS", 0x1A4, 4, false, false},
        {"after CLKOUTCFG", 0x1CC, 4, false, false},
        {"end of the block", 0x3FFC, 4, false, false},
        {"unaligned", SC::kCCLKCFG + 2, 4, false, false},
        {"byte", SC::kCCLKCFG, 1, false, false},
        {"halfword", SC::kPCONP, 2, false, false},
        {"read-only PLL0STAT", SC::kPLL0STAT, 4, true, false},
        {"read-only PLL1STAT", SC::kPLL1STAT, 4, true, false},
        {"write-only PLL0FEED", SC::kPLL0FEED, 4, false, true},
        {"write-only PLL1FEED", SC::kPLL1FEED, 4, false, true},
        {"plain register", SC::kCCLKCFG, 4, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t v = 0;
        EXPECT_EQ(sc.read(c.offset, c.size, v), c.read_ok);
        EXPECT_EQ(sc.write(c.offset, c.size, 0), c.write_ok);
    }
    EXPECT_EQ(sc.register_name(0x144), "");
    // Forcing an offset without a register is treated as a caller's mistake and throws, unlike a
    // bus access there, which returns false.
    EXPECT_THROW(sc.force(0x144, 0), std::invalid_argument);
}

// Each case starts from a reset, so the expected value depends only on the preset and the write.
// For example, 0x1FF to CLKOUTCFG reads 0x3FF, as bit 9 copies bit 8, and a following 0x0FF clears
// both.
TEST_F(SystemControlTest, WritableBitsAndClearOnWrite) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t preset;  // written first (unless same as the register's reset value)
        std::uint32_t written;
        std::uint32_t reads;
    };
    const Case cases[] = {
        {SC::kFLASHCFG, 0x303A, 0xFFFF403A, 0xFFFF403A},  // every bit kept
        {SC::kPLL0CON, 0, 0xFFFFFFFF, 0x3},
        {SC::kPLL0CFG, 0, 0xFFFFFFFF, 0x00FF7FFF},
        {SC::kPLL1CON, 0, 0xFFFFFFFF, 0x3},
        {SC::kPLL1CFG, 0, 0xFFFFFFFF, 0x7F},
        {SC::kPCON, 0, 0xFFFFFFFF, 0x1F},
        {SC::kPCONP, 0x042887DE, 0x042897DE, 0x042897DE},
        {SC::kCCLKCFG, 0, 0x1FF, 0xFF},
        {SC::kUSBCLKCFG, 0, 0xFF, 0xF},
        {SC::kCLKSRCSEL, 0, 0x7, 0x3},
        {SC::kEXTMODE, 0, 0xFF, 0xF},
        {SC::kEXTPOLAR, 0, 0xFF, 0xF},
        {SC::kEXTINT, 0, 0xF, 0},          // write 1 to clear, nothing pending
        {SC::kRSID, 0x0, 0x1, 0x0},        // writing 1 clears POR
        {SC::kRSID, 0x0, 0x2, 0x1},        // clearing another bit keeps POR
        {SC::kSCS, 0, 0xFF, 0x30},         // OSCSTAT is not writable
        {SC::kPCLKSEL0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {SC::kPCLKSEL1, 0, 0xAAAAAAAA, 0xAAAAAAAA},
        {SC::kUSBIntSt, 0x80000100, 0x0000007F, 0x00000100},  // only EN_USB_INTS writable
        {SC::kDMAREQSEL, 0, 0x1FF, 0xFF},
        {SC::kCLKOUTCFG, 0, 0x1FF, 0x3FF},  // CLKOUT_ACT follows CLKOUT_EN
        {SC::kCLKOUTCFG, 0x1FF, 0x0FF, 0x0FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sc.register_name(c.offset) + " <- " + std::to_string(c.written));
        sc.reset();
        // A preset of 0 means that nothing is written first. The RSID cases rely on this: they
        // start from the reset value 1, so writing 1 leaves 0 and writing 2 leaves 1.
        if (c.preset != 0) wr(c.offset, c.preset);
        wr(c.offset, c.written);
        EXPECT_EQ(rd(c.offset), c.reads);
    }
}

TEST_F(SystemControlTest, FeedSequenceLatchesOnlyWhenCorrectAndConsecutive) {
    // ByteRead is an access the bus refuses, and Peek looks at a register without going through
    // the bus. The first breaks a feed sequence although it fails; the second leaves it intact.
    enum Op { Write, Read, ByteRead, Peek };
    struct Access {
        Op op;
        std::uint32_t offset;
        std::uint32_t value;
    };
    struct Case {
        const char* what;
        std::vector<Access> between;  // after PLL0CFG = 0x50063 and PLL0CON = 1
        bool latched;
    };
    const Case cases[] = {
        {"correct", {{Write, SC::kPLL0FEED, 0xAA}, {Write, SC::kPLL0FEED, 0x55}}, true},
        {"upper bits ignored", {{Write, SC::kPLL0FEED, 0x1AA}, {Write, SC::kPLL0FEED, 0x255}},
         true},
        {"repeated first value", {{Write, SC::kPLL0FEED, 0xAA}, {Write, SC::kPLL0FEED, 0xAA},
                                  {Write, SC::kPLL0FEED, 0x55}}, true},
        {"second value alone", {{Write, SC::kPLL0FEED, 0x55}}, false},
        {"reversed", {{Write, SC::kPLL0FEED, 0x55}, {Write, SC::kPLL0FEED, 0xAA}}, false},
        {"wrong second value", {{Write, SC::kPLL0FEED, 0xAA}, {Write, SC::kPLL0FEED, 0x56}}, false},
        {"write between", {{Write, SC::kPLL0FEED, 0xAA}, {Write, SC::kCCLKCFG, 3},
                           {Write, SC::kPLL0FEED, 0x55}}, false},
        {"read between", {{Write, SC::kPLL0FEED, 0xAA}, {Read, SC::kPLL0STAT, 0},
                          {Write, SC::kPLL0FEED, 0x55}}, false},
        {"a debugger's look between", {{Write, SC::kPLL0FEED, 0xAA}, {Peek, SC::kPLL0STAT, 0},
                                       {Peek, SC::kPLL0FEED, 0}, {Write, SC::kPLL0FEED, 0x55}}, true},
        {"refused access between", {{Write, SC::kPLL0FEED, 0xAA}, {ByteRead, SC::kCCLKCFG, 0},
                                    {Write, SC::kPLL0FEED, 0x55}}, false},
        {"other PLL's feed between", {{Write, SC::kPLL0FEED, 0xAA}, {Write, SC::kPLL1FEED, 0xAA},
                                      {Write, SC::kPLL0FEED, 0x55}}, false},
        {"other PLL's feed register", {{Write, SC::kPLL1FEED, 0xAA}, {Write, SC::kPLL1FEED, 0x55}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also drops a feed left half done by the case before, such as the reversed one, which
        // ends on 0xAA.
        sc.reset();
        wr(SC::kPLL0CFG, kFirmwarePll0Cfg);
        wr(SC::kPLL0CON, 1);
        for (const auto& a : c.between) {
            std::uint32_t v = 0;
            if (a.op == Write) wr(a.offset, a.value);
            else if (a.op == Read) rd(a.offset);
            else if (a.op == Peek) sc.peek(a.offset, 4, v);
            else EXPECT_FALSE(sc.read(a.offset, 1, v));
        }
        // No time passes after the feed, so the lock bit cannot be up yet. A rejected feed leaves
        // the whole status at 0, including the configuration field, because that field shows
        // latched values and not the written ones.
        EXPECT_EQ(rd(SC::kPLL0STAT), c.latched ? (kPlle0 | kFirmwarePll0Cfg) : 0u);
        // The holding registers read back what was written either way.
        EXPECT_EQ(rd(SC::kPLL0CFG), kFirmwarePll0Cfg);
        EXPECT_EQ(rd(SC::kPLL0CON), 1u);
    }

    // A later write without a feed leaves the latched values in force.
    wr(SC::kPLL0FEED, 0xAA);
    wr(SC::kPLL0FEED, 0x55);
    // The loop's last case left its values written but not latched, so the feed just above latched
    // them. These zeros reach the holding registers and stop there.
    wr(SC::kPLL0CON, 0);
    wr(SC::kPLL0CFG, 0);
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlle0 | kFirmwarePll0Cfg);
}

TEST_F(SystemControlTest, OscillatorStatusAfterItsStartUpTime) {
    // Two durations show that the delay follows the setting and is not fixed at the default.
    const Time startups[] = {SC::kDefaultOscillatorStartup, microseconds(300)};
    for (const Time startup : startups) {
        SCOPED_TRACE(to_microseconds(startup));
        sc.reset();
        scheduler.reset();
        sc.set_oscillator_startup(startup);
        // Selecting the oscillator makes the CPU clock show its state directly: 0 Hz until the
        // start-up time has passed, 12 MHz after it.
        wr(SC::kCLKSRCSEL, 1);
        wr(SC::kSCS, 0x20);
        EXPECT_EQ(sc.cclk_hz(), 0u) << "no clock from an oscillator that is not running";
        // Stops one time unit short of the event, so a status that comes up even slightly early is
        // caught.
        advance(startup - 1);
        EXPECT_EQ(rd(SC::kSCS), 0x20u);
        wr(SC::kSCS, 0x20);  // enabling again does not restart the count
        // Completes the original start-up time. Had the second enable restarted the count, the
        // status bit would still be down here.
        advance(1);
        EXPECT_EQ(rd(SC::kSCS), 0x60u);
        EXPECT_EQ(sc.cclk_hz(), 12'000'000u);
        wr(SC::kSCS, 0x00);  // stopping it is immediate
        EXPECT_EQ(rd(SC::kSCS), 0x00u);
        EXPECT_EQ(sc.cclk_hz(), 0u);
    }
    EXPECT_EQ(SC::kDefaultOscillatorStartup, milliseconds(1));
}

TEST_F(SystemControlTest, PllLocksAfterItsLockTimeOnlyWithAValidSetting) {
    struct Case {
        const char* what;
        std::uint32_t clksrcsel;
        bool oscillator;
        std::uint32_t cfg;
        bool locks;
    };
    // The PLL output is 2 × M × input / N, with M and N each stored less one. The N = 33 case
    // gives 2 × 400 × 12 / 33, about 291 MHz, which lies between outputs that lock, so N alone is
    // what prevents its lock.
    const Case cases[] = {
        {"12 MHz, M 100, N 6: 400 MHz", 1, true, 0x50063, true},
        {"internal RC, M 50, N 1: 400 MHz", 0, false, 0x00031, true},
        {"reserved source as internal RC", 3, false, 0x00031, true},
        {"RTC, M 4272, N 1: 280 MHz", 2, false, 0x010AF, true},
        {"main oscillator not running", 1, false, 0x50063, false},
        {"N above 32: M 400, N 33, 291 MHz", 1, true, 0x20018F, false},
        {"FCCO too low: 240 MHz", 1, true, 0x00009, false},
        {"FCCO too high: 1.2 GHz", 1, true, 0x10063, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sc.reset();
        scheduler.reset();
        // A lock time set by hand makes the two checks around it independent of the default.
        sc.set_pll_lock_time(microseconds(250));
        if (c.oscillator) {
            wr(SC::kSCS, 0x20);
            wait_for(SC::kSCS, kOscStat);
        }
        // The input is in place before the feed, so the lock time counts from the feed with
        // nothing to restart it.
        wr(SC::kCLKSRCSEL, c.clksrcsel);
        wr(SC::kPLL0CFG, c.cfg);
        wr(SC::kPLL0CON, 1);
        feed0();
        const std::uint32_t unlocked = kPlle0 | c.cfg;
        advance(microseconds(250) - 1);
        EXPECT_EQ(rd(SC::kPLL0STAT), unlocked);
        advance(1);
        EXPECT_EQ(rd(SC::kPLL0STAT), c.locks ? unlocked | kPlock0 : unlocked);
        // Far longer than the lock time: an invalid setting must stay unlocked for good and not
        // just lock late, and a valid one must hold its lock.
        advance(milliseconds(10));
        EXPECT_EQ(rd(SC::kPLL0STAT), c.locks ? unlocked | kPlock0 : unlocked);
    }
}

TEST_F(SystemControlTest, PllLosesLockWhenDisabledOrReconfigured) {
    wr(SC::kPLL0CFG, 0x31);  // internal RC × 100 = 400 MHz
    wr(SC::kPLL0CON, 1);
    feed0();
    advance(SC::kDefaultPllLockTime);
    ASSERT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPlle0 | 0x31);

    // A feed restarts the lock only if it changes what is latched, so a program may repeat one
    // without losing its clock.
    feed0();  // the same setting again keeps the lock
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPlle0 | 0x31);

    wr(SC::kPLL0CFG, 0x3B);  // M = 60: 480 MHz
    feed0();
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlle0 | 0x3B);
    advance(SC::kDefaultPllLockTime);
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPlle0 | 0x3B);

    // This acts at once, with no feed, as CLKSRCSEL is not behind the feed sequence. At M = 60 the
    // new input gives 2 × 60 × 32,768 Hz, about 3.9 MHz.
    wr(SC::kCLKSRCSEL, 2);  // a different input: 32.768 kHz cannot reach the range
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlle0 | 0x3B);
    // Going back to a good input does not bring the old lock back at once; a full lock time is
    // allowed for the new one.
    wr(SC::kCLKSRCSEL, 0);
    advance(SC::kDefaultPllLockTime);
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPlle0 | 0x3B);

    // Disabling clears the enable and lock flags but leaves the latched configuration visible,
    // hence 0x3B and not 0.
    wr(SC::kPLL0CON, 0);
    feed0();
    EXPECT_EQ(rd(SC::kPLL0STAT), 0x3Bu);
    advance(milliseconds(1));
    EXPECT_EQ(rd(SC::kPLL0STAT), 0x3Bu);
}

TEST_F(SystemControlTest, Pll1FeedsAndLocksFromTheMainOscillatorOnly) {
    struct Case {
        const char* what;
        bool oscillator;
        std::uint32_t cfg;  // MSEL1 4:0, PSEL1 6:5
        bool locks;
    };
    // M is stored less one and P as a power of two, so 0x23 means M = 4 and P = 2. The oscillator
    // runs at 12 × M × 2 × P MHz, here 12 × 4 × 2 × 2 = 192.
    const Case cases[] = {
        {"M 4, P 2: 192 MHz", true, 0x23, true},
        {"oscillator not running", false, 0x23, false},
        {"M 1, P 1: 24 MHz, below range", true, 0x00, false},
        {"M 4, P 8: 768 MHz, above range", true, 0x63, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sc.reset();
        scheduler.reset();
        if (c.oscillator) {
            wr(SC::kSCS, 0x20);
            wait_for(SC::kSCS, kOscStat);
        }
        wr(SC::kPLL1CFG, c.cfg);
        // Enable and connect are requested together, yet before the lock the status shows only
        // enable, bit 8. The connect bit appears along with the lock.
        wr(SC::kPLL1CON, 3);
        wr(SC::kPLL1FEED, 0xAA);
        wr(SC::kPLL1FEED, 0x55);
        EXPECT_EQ(rd(SC::kPLL1STAT), 0x100u | c.cfg);
        advance(SC::kDefaultPllLockTime);
        // Locked and connected (bits 10 and 9) only with a valid setting.
        EXPECT_EQ(rd(SC::kPLL1STAT), (c.locks ? 0x700u : 0x100u) | c.cfg);
        EXPECT_EQ(rd(SC::kPLL0STAT), 0u);
        EXPECT_EQ(sc.cclk_hz(), 4'000'000u);  // the CPU clock does not come from PLL1
    }
}

TEST_F(SystemControlTest, FirmwareSetUpGives100MHzAnd25MHzAndTellsListeners) {
    RecordingListener first, second;
    // Both must point at the model before they are added, as the callback reads its clock.
    first.sc = second.sc = &sc;
    sc.add_listener(first);
    sc.add_listener(second);
    sc.add_listener(first);  // no second registration

    const Time start = scheduler.now();
    firmware_setup();

    EXPECT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPllc0 | kPlle0 | kFirmwarePll0Cfg);
    EXPECT_EQ(sc.cclk_hz(), 100'000'000u);
    for (const auto p : {PeripheralClock::Timer0, PeripheralClock::Uart0, PeripheralClock::Uart1,
                         PeripheralClock::Adc}) {
        EXPECT_EQ(sc.pclk_hz(p), 25'000'000u) << static_cast<unsigned>(p);
    }

    // CCLKCFG = 3 on the RC (1 MHz), the oscillator selected (3 MHz), the PLL connected.
    const Time osc_ready = start + SC::kDefaultOscillatorStartup;
    const Time locked = osc_ready + SC::kDefaultPllLockTime;
    // Three notifications for the whole set-up: writing PCLKSEL its existing value 0 changes no
    // clock, and neither does a PLL that is enabled but not connected.
    ASSERT_EQ(first.calls.size(), 3u);
    EXPECT_EQ(first.calls[0].cclk, 1'000'000u);
    EXPECT_EQ(first.calls[1].cclk, 3'000'000u);
    EXPECT_EQ(first.calls[2].cclk, 100'000'000u);
    EXPECT_EQ(first.calls[0].when, osc_ready);
    EXPECT_EQ(first.calls[1].when, osc_ready);
    EXPECT_EQ(first.calls[2].when, locked);  // the program polls in 1 µs steps from time 0
    // Three for each listener, so the repeated add_listener(first) neither doubled the first one's
    // calls nor displaced the second.
    EXPECT_EQ(second.calls.size(), 3u);
}

TEST_F(SystemControlTest, ConnectingBeforeLockTakesEffectAtLock) {
    RecordingListener listener;
    listener.sc = &sc;
    sc.add_listener(listener);

    wr(SC::kCCLKCFG, 3);
    wr(SC::kPLL0CFG, 0x31);  // internal RC × 100 = 400 MHz
    wr(SC::kPLL0CON, 3);      // enable and connect in one feed, without waiting for lock
    feed0();
    // The connect request is held back: its status bit stays down until lock, and the CPU runs on
    // the RC divided by 4, 1 MHz.
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlle0 | 0x31);
    EXPECT_EQ(sc.cclk_hz(), 1'000'000u);

    const Time lock = scheduler.now() + SC::kDefaultPllLockTime;
    advance(SC::kDefaultPllLockTime);
    EXPECT_EQ(rd(SC::kPLL0STAT), kPlock0 | kPllc0 | kPlle0 | 0x31);
    EXPECT_EQ(sc.cclk_hz(), 100'000'000u);
    // One call for the CCLKCFG write and one for the lock. The feed itself changed no clock and so
    // told no one.
    ASSERT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[1].when, lock);
    EXPECT_EQ(listener.calls[1].cclk, 100'000'000u);

    // Reconfiguring while connected falls back to the input until the new lock.
    wr(SC::kPLL0CFG, 0x3B);  // 480 MHz
    feed0();
    EXPECT_EQ(sc.cclk_hz(), 1'000'000u);
    advance(SC::kDefaultPllLockTime);
    // 480 MHz / 4. The connect request stayed latched through the change, so no further write or
    // feed is needed to return to the PLL.
    EXPECT_EQ(sc.cclk_hz(), 120'000'000u);
    // Two more calls since the lock: the drop to 1 MHz and the return at the new lock.
    EXPECT_EQ(listener.calls.size(), 4u);
}

TEST_F(SystemControlTest, PeripheralClockPerField) {
    firmware_setup();  // CCLK 100 MHz
    struct Case {
        unsigned field;  // PCLKSEL0 for 0..15, PCLKSEL1 for 16..31
        std::uint32_t sel;
        std::uint64_t hz;
    };
    // Selects 0, 1, 2 and 3 divide CCLK by 4, 1, 2 and 8, except that 3 means 6 for fields 13 to
    // 15. 100 MHz / 6 is cut to whole hertz, 16,666,666.
    const Case cases[] = {
        {1, 1, 100'000'000},   // Timer0: CCLK
        {1, 2, 50'000'000},    // Timer0: CCLK / 2
        {1, 3, 12'500'000},    // Timer0: CCLK / 8
        {3, 2, 50'000'000},    // UART0
        {4, 3, 12'500'000},    // UART1
        {12, 1, 100'000'000},  // ADC
        {12, 3, 12'500'000},   // ADC
        {13, 3, 16'666'666},   // CAN1: CCLK / 6
        {14, 3, 16'666'666},   // CAN2: CCLK / 6
        {15, 3, 16'666'666},   // acceptance filter: CCLK / 6
        {16, 3, 12'500'000},   // QEI, first field of PCLKSEL1
        {29, 3, 12'500'000},   // same position as CAN2 in PCLKSEL1: CCLK / 8
        {31, 2, 50'000'000},   // motor-control PWM, last field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("field " + std::to_string(c.field) + " sel " + std::to_string(c.sel));
        const std::uint32_t reg = c.field < 16 ? SC::kPCLKSEL0 : SC::kPCLKSEL1;
        // Both registers are cleared so that the field set by the previous case returns to 25 MHz
        // before the next is checked.
        wr(SC::kPCLKSEL0, 0);
        wr(SC::kPCLKSEL1, 0);
        // Two bits per field, sixteen fields per register: field 31 is shifted by (31 % 16) × 2 =
        // 30 in PCLKSEL1.
        wr(reg, c.sel << ((c.field % 16) * 2));
        // The enumerator values are the field numbers themselves, so a cast reaches every field,
        // and a write that spills into a neighbour is seen.
        for (unsigned f = 0; f < 32; ++f) {
            const std::uint64_t want = f == c.field ? c.hz : 25'000'000u;
            EXPECT_EQ(sc.pclk_hz(static_cast<PeripheralClock>(f)), want) << "field " << f;
        }
    }
}

TEST_F(SystemControlTest, ListenersToldOnlyWhenAClockChanges) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;
        bool told;
    };
    const Case cases[] = {
        {SC::kCCLKCFG, 0, false},      // same divider
        {SC::kCCLKCFG, 1, true},
        {SC::kPCLKSEL0, 1u << 8, true},  // UART1 to CCLK
        {SC::kPCLKSEL1, 2u << 30, true},
        {SC::kPCLKSEL0, 0, false},     // already 0
        {SC::kFLASHCFG, 0x403A, false},
        {SC::kPCONP, 0x042897DE, false},
        {SC::kCLKSRCSEL, 3, false},    // reserved: the internal RC as with 0
        {SC::kCLKSRCSEL, 2, true},
        {SC::kCLKSRCSEL, 1, true},     // oscillator not running: clock stops
        {SC::kSCS, 0x20, false},       // starting the oscillator changes nothing yet
    };
    RecordingListener listener;
    listener.sc = &sc;
    sc.add_listener(listener);
    for (const auto& c : cases) {
        SCOPED_TRACE(sc.register_name(c.offset) + " <- " + std::to_string(c.value));
        sc.reset();
        advance(microseconds(7));
        // Cleared after the reset, because undoing the previous case may itself change a clock and
        // notify.
        listener.calls.clear();
        wr(c.offset, c.value);
        // Fatal on a mismatch, since the next check indexes the first call.
        ASSERT_EQ(listener.calls.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(listener.calls[0].when, scheduler.now());
        }
    }
}

TEST_F(SystemControlTest, ForcedRegistersReadBackAndDriveTheClocks) {
    firmware_setup();  // 12 MHz × 100 / 6 / 4
    RecordingListener listener;
    listener.sc = &sc;
    sc.add_listener(listener);

    struct Case {
        const char* what;
        std::uint32_t offset;
        std::uint32_t value;
        std::uint64_t cclk;
    };
    // Forced values feed the clock calculation directly, without the lock rules: with CLKSRCSEL
    // forced to 2 the PLL still counts as connected, giving 32,768 × 200 / 6 / 4 = 273,066 Hz,
    // although it could not lock on such an input. The 200 is 2 × M.
    const Case cases[] = {
        {"PLL0 enabled only", SC::kPLL0STAT, kPlle0 | kFirmwarePll0Cfg, 3'000'000},
        {"PLL0 connect bit only", SC::kPLL0STAT, kPllc0 | kFirmwarePll0Cfg, 3'000'000},
        {"PLL0 enabled and connected", SC::kPLL0STAT, kPlle0 | kPllc0 | kFirmwarePll0Cfg,
         100'000'000},
        {"RTC input", SC::kCLKSRCSEL, 2, 32'768 * 200 / 6 / 4},
        {"reserved input as internal RC", SC::kCLKSRCSEL, 3, 4'000'000 * 200 / 6 / 4},
        {"oscillator shown stopped", SC::kSCS, 0x20, 0},
        {"divider", SC::kCCLKCFG, 7, 50'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        sc.force(c.offset, c.value);
        wr(SC::kFLASHCFG, 0x403A);  // the hardware underneath keeps running while forced
        advance(microseconds(1));
        EXPECT_EQ(rd(c.offset), c.value);
        EXPECT_EQ(sc.cclk_hz(), c.cclk);
        // Forcing tells listeners just as a write would, but only if the frequency changes; the
        // enabled and connected case forces the state already in force.
        EXPECT_EQ(listener.calls.size(), c.cclk == 100'000'000 ? 0u : 1u);
        sc.release(c.offset);
        // The full clock is back with no time passing, so the PLL underneath kept its lock while
        // the forced value was shown.
        EXPECT_EQ(sc.cclk_hz(), 100'000'000u);
    }

    // Writes go to the register underneath and show once released.
    sc.force(SC::kCCLKCFG, 3);
    wr(SC::kCCLKCFG, 1);
    EXPECT_EQ(rd(SC::kCCLKCFG), 3u);
    EXPECT_EQ(sc.cclk_hz(), 100'000'000u);
    sc.release(SC::kCCLKCFG);
    EXPECT_EQ(rd(SC::kCCLKCFG), 1u);
    // The write of 1 made under the force now counts: 400 MHz / 2.
    EXPECT_EQ(sc.cclk_hz(), 200'000'000u);

    // A force outlives a reset; a write-only register can be forced readable; powered() follows.
    sc.force(SC::kCLKSRCSEL, 2);
    sc.force(SC::kPLL0FEED, 0x55);
    sc.force(SC::kPCONP, 1u << 12);
    sc.reset();
    EXPECT_EQ(rd(SC::kCLKSRCSEL), 2u);
    EXPECT_EQ(rd(SC::kPLL0FEED), 0x55u);
    // The reset disconnected PLL0 and set the divider back to 1, so the forced RTC input reaches
    // the CPU as it is.
    EXPECT_EQ(sc.cclk_hz(), 32'768u);
    EXPECT_TRUE(sc.powered(12));
    EXPECT_FALSE(sc.powered(3));
    // A bit number beyond the 32-bit register reports unpowered and does not wrap round to bit 0.
    EXPECT_FALSE(sc.powered(32));
    // Drops the three forces at once and uncovers the reset values beneath: the 4 MHz RC, UART0
    // powered again, and PLL0FEED refusing reads.
    sc.release_all();
    EXPECT_EQ(sc.cclk_hz(), 4'000'000u);
    EXPECT_TRUE(sc.powered(3));
    std::uint32_t v = 0;
    EXPECT_FALSE(sc.read(SC::kPLL0FEED, 4, v));
}

}  // namespace
}  // namespace sim
