// The I/O page at the bench: the sensor and the three inputs at known levels, the page entered by
// a touch, real scans feeding the readings and the temperature that the display shows.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "measure_board.h"

namespace {

using measure_test::MeasureBoard;
using measure_test::Temperature;
using sim::milliseconds;
using sim::Time;

// The 10-bit sample of an input at `volts`: the converter's 12-bit result without its two lowest
// bits.
unsigned sample_of(double volts) { return static_cast<unsigned>(std::lround(volts / 3.3 * 4095)) >> 2; }

double celsius(Temperature t) { return (t.below_zero ? -1.0 : 1.0) * t.magnitude / 10.0; }

// The temperature the firmware works out from 512 samples of v.
Temperature of_sample(unsigned v) {
    return measure_test::reference_temperature(measure_test::divider_tenths(16 * v));
}

class IoPageTest : public MeasureBoard {
protected:
    // Touches the I/O button of the menu; returns the time the page was entered, the start of
    // the picture frame that the dispatch sends right after starting the timer.
    Time enter_io_page() {
        const std::size_t from = mark();
        EXPECT_TRUE(board.display().touch(690, 360));
        answer_since(from);
        EXPECT_EQ(global("WINFLG"), 4u);
        EXPECT_EQ(board.display().picture(), 14);
        for (const sim::Frame& f : frames_since(from)) {
            if (f.command == 0x70) return f.start;
        }
        ADD_FAILURE() << "no picture frame on entering the I/O page";
        return board.now();
    }
    std::string shown(unsigned x, unsigned y) { return board.display().text_at(x, y).value_or("(none)"); }
};

TEST_F(IoPageTest, ReadingsAndTemperatureAppearAndRepeat) {
    struct Input {
        unsigned channel;
        double volts;
        double divisor;
        unsigned x, y;
        unsigned point;
    };
    const Input inputs[] = {
        {2, 1.0, 2.025, 234, 299, 1},  // AD0
        {5, 2.5, 5.08, 234, 380, 2},   // AD1
        {3, 3.0, 3.1, 572, 380, 1},    // AD3
    };
    for (const Input& in : inputs) board.io().set_voltage(in.channel, in.volts);
    board.io().pt1000().set_temperature(21.4);

    const Time entered = enter_io_page();
    ASSERT_TRUE(run_until([&] { return board.display().text_at(572, 299).has_value(); }, milliseconds(300)));
    EXPECT_EQ(shown(572, 299), "00.0") << "no temperature before the first 512 samples";

    // 512 scans of 8 ticks; a tick that passes while the loop sends a frame folds into the next
    // one, so the frames of the page stretch the scans a little.
    ASSERT_TRUE(run_until([&] { return global("TMPNOW") == 214; }, milliseconds(2100), milliseconds(1)));
    EXPECT_GE(board.now() - entered, milliseconds(2048));
    EXPECT_LE(board.now() - entered, milliseconds(2080));
    EXPECT_EQ(global("T_F"), 0u);
    ASSERT_TRUE(run_until([&] { return shown(572, 299) == "21.4"; }, milliseconds(260), milliseconds(1)))
        << "the next quarter-second text shows it; shown " << shown(572, 299);

    std::map<unsigned, std::vector<Time>> sent;  // x * 1000 + y -> end of each reading frame
    for (const sim::Frame& f : board.display().received()) {
        if (f.command == 0x55 && f.params.size() >= 4 && f.start >= entered) {
            sent[(f.params[0] << 8 | f.params[1]) * 1000 + (f.params[2] << 8 | f.params[3])].push_back(f.end);
        }
    }
    for (const Input& in : inputs) {
        SCOPED_TRACE("input AD0." + std::to_string(in.channel));
        auto reading = static_cast<unsigned>(sample_of(in.volts) / in.divisor);
        std::string want = std::to_string(1000 + reading).substr(1);
        want.insert(in.point, ".");
        EXPECT_EQ(shown(in.x, in.y), want);

        const auto& times = sent[in.x * 1000 + in.y];
        // One reading per 128 scans of 4 ms, stretched as the scans are.
        ASSERT_GE(times.size(), 4u);
        EXPECT_GE(times[0] - entered, milliseconds(512));
        EXPECT_LE(times[0] - entered, milliseconds(520));
        for (std::size_t n = 1; n < times.size(); ++n) {
            EXPECT_GE(times[n] - times[n - 1], milliseconds(512)) << "frame " << n;
            EXPECT_LE(times[n] - times[n - 1], milliseconds(520)) << "frame " << n;
        }
        // The three readings go out in the same scan (its 4 ms and the first frames' time).
        EXPECT_LE(times[0] - sent[234 * 1000 + 299][0], milliseconds(8));
    }
}

// The sensor warmed step by step over the whole range. At each step one real sample is taken,
// the sum is preset to 511 more of the same and the 512th comes from a real scan.
TEST_F(IoPageTest, TemperatureFollowsTheSensorOverTheRange) {
    enter_io_page();
    double last = -1000;
    for (double t : {-50.0, -49.5, -30.0, -10.0, -0.5, 0.0, 11.0, 21.4, 60.0, 100.0, 124.0, 150.0, 199.0, 200.0}) {
        SCOPED_TRACE("sensor at " + std::to_string(t));
        board.io().pt1000().set_temperature(t);
        run(milliseconds(5));  // a sample started before the change is in
        ASSERT_TRUE(reach("AD_process", milliseconds(5)));  // outside the scan step
        set_global("ADTIME2", 0);
        set_global("AD2", 0);
        ASSERT_TRUE(run_until([&] { return global("ADTIME2") == 1; }, milliseconds(10)));
        ASSERT_TRUE(reach("AD_process", milliseconds(5)));  // outside the scan step
        const unsigned v = global("AD2");
        ASSERT_GE(v, 50u);
        ASSERT_LE(v, 200u);
        set_global("ADTIME2", 511);
        set_global("AD2", 511 * v);
        ASSERT_TRUE(run_until([&] { return global("ADTIME2") == 0; }, milliseconds(10)));

        const Temperature got{global("TMPNOW"), global("T_F")};
        EXPECT_EQ(got, of_sample(v)) << "sample " << v;
        // The true temperature lies between what this sample and the next one stand for, give
        // or take the converter's rounding (one sample is about 3 degrees here).
        EXPECT_GE(t, celsius(of_sample(v)) - 1.0) << "sample " << v;
        EXPECT_LE(t, celsius(of_sample(v + 1)) + 1.0) << "sample " << v;
        EXPECT_GE(celsius(got), last) << "the temperature fell as the sensor warmed";
        last = celsius(got);
    }
    EXPECT_EQ(last, 200.0);
    ASSERT_TRUE(run_until([&] { return shown(572, 299) == "200.0"; }, milliseconds(260), milliseconds(1)))
        << "shown " << shown(572, 299);
}

// The scan stands at phase 6 while the text pad is shown with the timer running, the sensor at
// 100 degree C and the count one short of a temperature: the step repeats on every tick, but the
// PT1000 sum takes one sample, the one its flag stands for (a sample per tick would read about
// 114 degree C after 10 ms away, and past full scale after a few seconds). Back on the I/O page
// that flag is the 512th count and the temperature is that of 512 samples of the sensor.
TEST_F(IoPageTest, TheFirstTemperatureAfterAnotherPageIsRight) {
    board.io().pt1000().set_temperature(100.0);
    touch(0x00, 0x01);  // the text pad; the timer runs
    ASSERT_EQ(global("WINFLG"), 1u);
    ASSERT_TRUE(reach("Key", milliseconds(5)));  // outside the scan step
    set_global("RTC128", 5);  // the scan left the I/O page after selecting the PT1000 input
    run(milliseconds(2));
    ASSERT_TRUE(reach("Key", milliseconds(5)));  // outside the scan step
    set_global("RTC128", 6);
    set_global("ADTIME2", 511);
    set_global("AD2", 0);  // to hold only what the stay adds
    set_global("AD2OK", 0);
    run(milliseconds(1000));
    touch(0x11, 0x04);  // back to the menu, which stops the timer

    EXPECT_EQ(global("RTC128"), 6u);
    EXPECT_EQ(global("ADTIME2"), 511u);
    EXPECT_EQ(global("AD2OK"), 1u);
    const std::uint32_t v = global("AD2");
    ASSERT_GE(v, 50u) << "one sample in the window, not one per tick";
    ASSERT_LE(v, 200u) << "one sample in the window, not one per tick";
    set_global("AD2", 511 * v + v);  // the 511 counted before it, taken as the same sample

    set_global("TMPNOW", 214);
    set_global("T_F", 1);
    enter_io_page();
    const Temperature got{global("TMPNOW"), global("T_F")};
    EXPECT_EQ(got, of_sample(v));
    EXPECT_NEAR(celsius(got), 100.0, 2.0);
    EXPECT_EQ(global("ADTIME2"), 0u);
    ASSERT_TRUE(run_until([&] { return shown(572, 299) == measure_test::temperature_text(got); },
                          milliseconds(260), milliseconds(1)))
        << "shown " << shown(572, 299);
}

}  // namespace
