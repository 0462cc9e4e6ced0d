// The three voltage channels: 128 sample flags make a reading, scaled and sent at once as a text
// frame; the order in which the flags are handled; a sum that holds more samples than counted;
// the first reading after another page.
#include <cstdint>
#include <string>

#include "measure/measure_board.h"

namespace {

using measure_test::MeasureBoard;
using testing_support::to_hex;

struct Channel {
    const char* sum;
    const char* flag;
    const char* count;
    const char* reading;
    double divisor;
    const char* position;  // x and y as the frame carries them
    unsigned point;        // the point after this digit
};
const Channel kChannels[] = {
    {"AD0", "AD0OK", "ADTIME0", "ADNUM0", 2.025, "00 EA 01 2B", 1},
    {"AD1", "AD1OK", "ADTIME1", "ADNUM1", 5.08, "00 EA 01 7C", 2},
    {"AD3", "AD3OK", "ADTIME3", "ADNUM3", 3.1, "02 3C 01 7C", 1},
};

// The frame for a reading: three digits (999 at most) with the point, the tail, the 0xD0 frame.
std::string reading_frame(const Channel& c, unsigned reading) {
    if (reading > 999) reading = 999;
    std::string digits = std::to_string(1000 + reading).substr(1);
    digits.insert(c.point, ".");
    return "AA 55 " + std::string(c.position) + " " + to_hex(std::vector<std::uint8_t>(digits.begin(), digits.end())) +
           " CC 33 C3 3C AA D0 CC 33 C3 3C";
}

class VoltageTest : public MeasureBoard {
protected:
    void SetUp() override {
        MeasureBoard::SetUp();
        set_global("WINFLG", 4);  // the I/O page: the number text carries its point
    }
    // The 128th flag of `c` with the sum `sum`: what the processing sends.
    std::string finish(const Channel& c, std::uint32_t sum) {
        set_global(c.count, 127);
        set_global(c.sum, sum);
        set_global(c.flag, 1);
        return sent_by("AD_process");
    }
};

// Every mean a full count can have, on every channel, against the division done here in double
// precision; the low seven bits of the sum are dropped by the mean.
TEST_F(VoltageTest, EveryMeanGivesTheDoubleDivisionTruncated) {
    fast_display_link();
    for (const Channel& c : kChannels) {
        for (std::uint32_t mean = 0; mean <= 1023; ++mean) {
            const auto want = static_cast<unsigned>(static_cast<double>(mean) / c.divisor);
            ASSERT_EQ(finish(c, mean * 128 + mean % 128), reading_frame(c, want))
                << c.sum << ", mean " << mean;
            ASSERT_EQ(global(c.count) | global(c.reading) | global(c.sum) | global(c.flag), 0u)
                << c.sum << ", mean " << mean << ": count, reading, sum and flag start again";
        }
    }
}

TEST_F(VoltageTest, FramesAtTheEndsAndTheExample) {
    struct Row {
        const Channel& channel;
        std::uint32_t mean;
        const char* frame;
    };
    const Row rows[] = {
        {kChannels[0], 330, "AA 55 00 EA 01 2B 31 2E 36 32 CC 33 C3 3C AA D0 CC 33 C3 3C"},   // 1.62
        {kChannels[0], 1023, "AA 55 00 EA 01 2B 35 2E 30 35 CC 33 C3 3C AA D0 CC 33 C3 3C"},  // 5.05
        {kChannels[1], 1023, "AA 55 00 EA 01 7C 32 30 2E 31 CC 33 C3 3C AA D0 CC 33 C3 3C"},  // 20.1
        {kChannels[2], 1023, "AA 55 02 3C 01 7C 33 2E 33 30 CC 33 C3 3C AA D0 CC 33 C3 3C"},  // 3.30
        {kChannels[0], 0, "AA 55 00 EA 01 2B 30 2E 30 30 CC 33 C3 3C AA D0 CC 33 C3 3C"},     // 0.00
        {kChannels[1], 0, "AA 55 00 EA 01 7C 30 30 2E 30 CC 33 C3 3C AA D0 CC 33 C3 3C"},     // 00.0
        {kChannels[2], 0, "AA 55 02 3C 01 7C 30 2E 30 30 CC 33 C3 3C AA D0 CC 33 C3 3C"},     // 0.00
    };
    for (const Row& row : rows) {
        EXPECT_EQ(finish(row.channel, row.mean * 128), row.frame) << row.channel.sum << ", mean " << row.mean;
    }
}

// The 127th flag only counts; the 128th sends the frame and resets count, reading and sum.
TEST_F(VoltageTest, The127thFlagCountsThe128thSends) {
    for (const Channel& c : kChannels) {
        SCOPED_TRACE(c.sum);
        set_global(c.count, 126);
        set_global(c.sum, 127 * 500);
        set_global(c.flag, 1);
        EXPECT_EQ(sent_by("AD_process"), "");
        EXPECT_EQ(global(c.count), 127u);
        EXPECT_EQ(global(c.sum), 127u * 500);
        EXPECT_EQ(global(c.flag), 0u);
        EXPECT_EQ(global(c.reading), 0u);

        set_global(c.sum, 128 * 500);
        set_global(c.flag, 1);
        EXPECT_EQ(sent_by("AD_process"), reading_frame(c, static_cast<unsigned>(500 / c.divisor)));
        EXPECT_EQ(global(c.count) | global(c.reading) | global(c.sum) | global(c.flag), 0u);
    }
}

// With every flag set, one pass handles AD0, then AD1, then AD2, then AD3.
TEST_F(VoltageTest, OnePassHandlesTheFirstFlagOnly) {
    for (const char* flag : {"AD0OK", "AD1OK", "AD2OK", "AD3OK"}) set_global(flag, 1);
    const char* order[][4] = {
        {"0", "1", "1", "1"}, {"0", "0", "1", "1"}, {"0", "0", "0", "1"}, {"0", "0", "0", "0"}};
    for (const auto& after : order) {
        call("AD_process");
        const std::string got = std::to_string(global("AD0OK")) + std::to_string(global("AD1OK")) +
                                std::to_string(global("AD2OK")) + std::to_string(global("AD3OK"));
        EXPECT_EQ(got, std::string(after[0]) + after[1] + after[2] + after[3]);
    }
    EXPECT_EQ(global("ADTIME0"), 1u);
    EXPECT_EQ(global("ADTIME1"), 1u);
    EXPECT_EQ(global("ADTIME2"), 1u);
    EXPECT_EQ(global("ADTIME3"), 1u);
}

// Sums far beyond a full count: the reading is too large and shows as 9.99, 99.9 and 9.99, also
// for the largest 32-bit sum, where a scaling that overflowed would show a small number.
TEST_F(VoltageTest, OverCountedSumsShowTheUpperEnd) {
    for (const Channel& c : kChannels) {
        for (std::uint32_t sum : {0x00100000u, 0x80000000u, 0xFFFFFFFFu}) {
            EXPECT_EQ(finish(c, sum), reading_frame(c, 999)) << c.sum << ", sum " << sum;
            EXPECT_EQ(global(c.count) | global(c.reading) | global(c.sum), 0u);
        }
    }
}

// The scan stands at the phase of a voltage channel while the text pad is shown with the timer
// running, its input at full scale, the count one short of a reading: the step repeats on every
// tick, but the sum takes one sample, the one its flag stands for, however long the stay (a sum
// that took a sample per tick would pass 128 samples within 64 ms and wrap its 32 bits within
// half an hour). Back on the I/O page that flag is the 128th count, and the reading is the full
// scale, as if the page had never been left.
TEST_F(VoltageTest, TheFirstReadingAfterAnotherPageIsRight) {
    struct Case {
        const Channel& channel;
        unsigned input;   // the ADC input
        unsigned phase;   // the even phase that converts it
        unsigned reading; // at full scale
        sim::Time stay;
    };
    const Case cases[] = {
        {kChannels[0], 2, 2, 505, sim::milliseconds(10)},
        {kChannels[1], 5, 4, 201, sim::milliseconds(10)},
        {kChannels[0], 2, 2, 505, sim::seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel.sum) + ", " + std::to_string(sim::to_seconds(c.stay)) + " s away");
        board.io().set_voltage(c.input, 3.3);  // every sample 1023
        touch(0x00, 0x01);                     // the text pad; the timer runs
        ASSERT_EQ(global("WINFLG"), 1u);
        set_global("RTC128", c.phase);
        set_global(c.channel.count, 127);
        set_global(c.channel.sum, 127 * 1023);
        set_global(c.channel.flag, 0);
        run(c.stay);
        touch(0x11, 0x04);  // back to the menu, which stops the timer

        EXPECT_EQ(global("RTC128"), c.phase) << "the phase stays on another page";
        EXPECT_EQ(global(c.channel.count), 127u) << "nothing counts off the I/O page";
        EXPECT_EQ(global(c.channel.flag), 1u);
        EXPECT_EQ(global(c.channel.sum), 128u * 1023) << "one sample more, the one its flag stands for";

        const std::size_t from = mark();
        board.display().press(0x00, 0x04);  // the I/O page
        answer_since(from);
        bool found = false;
        for (const auto& f : frames_since(from)) {
            if (f.command == 0x55) {
                EXPECT_EQ(to_hex(f.bytes()) + " AA D0 CC 33 C3 3C", reading_frame(c.channel, c.reading));
                found = true;
            }
        }
        EXPECT_TRUE(found) << "no reading was sent on entering the I/O page";
        // Count and sum started again (the scan may have added the first sample of the next one).
        EXPECT_LE(global(c.channel.count), 1u);
        EXPECT_EQ(global(c.channel.sum), global(c.channel.count) * 1023);
        touch(0x22, 0x0A);  // the menu again, for the next case
    }
}

}  // namespace
