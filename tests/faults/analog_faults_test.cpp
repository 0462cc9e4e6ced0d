// The analog inputs at their ends and the PT1000 broken: the board keeps passing and serving,
// the readings show the ends of their ranges, and once the inputs are back the readings are
// right again within two of their counts.
#include <gtest/gtest.h>

#include <cmath>

#include "faults/fault_board.h"
#include "measure/measure_board.h"
#include "sim/board/pt1000.h"

namespace {

using namespace faults_test;
using sim::Pt1000;

// Where the readings are shown on the I/O page.
struct Readings {
    std::string ad02, ad05, ad03, temperature;
    bool operator==(const Readings&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Readings& r) {
    return out << r.ad02 << " V, " << r.ad05 << " V, " << r.ad03 << " V, " << r.temperature << " C";
}

// The temperature text the page shows for a sensor steady at `celsius`.
std::string shown_for(double celsius) {
    const double volts = Pt1000::divider_volts(Pt1000::resistance_at(celsius));
    const auto sample = static_cast<std::uint32_t>(std::lround(volts / 3.3 * 4095)) >> 2;
    return measure_test::temperature_text(
        measure_test::reference_temperature(measure_test::divider_tenths(16 * sample)));
}

class AnalogFaults : public FaultBoard {
protected:
    void SetUp() override {
        FaultBoard::SetUp();
        if (HasFatalFailure()) return;
        board.io().pt1000().set_temperature(21.4);
        enter(0x04, WIN_IO);
        // The first temperature comes after 512 scans.
        ASSERT_TRUE(time_until([&] { return readings().temperature == shown_for(21.4); }, sim::seconds(3),
                               sim::milliseconds(1)));
    }

    Readings readings() const {
        const auto at = [&](unsigned x, unsigned y) { return board.display().text_at(x, y).value_or("-"); };
        return {at(234, 299), at(234, 380), at(572, 380), at(572, 299)};
    }
    void set_volts(double v2, double v5, double v3) {
        board.io().set_voltage(2, v2);
        board.io().set_voltage(5, v5);
        board.io().set_voltage(3, v3);
    }
    // How long until the page shows `want`; fails beyond `limit`.
    sim::Time until_shown(const Readings& want, sim::Time limit) {
        const auto t = time_until([&] { return readings() == want; }, limit, sim::milliseconds(1));
        EXPECT_TRUE(t) << "shown " << readings() << ", wanted " << want;
        return t.value_or(limit);
    }
};

struct EndsRow {
    const char* what;
    double volts;  // on all three voltage inputs
    Readings shown;
};

TEST_F(AnalogFaults, EveryVoltageInputAtZeroAndFullScale) {
    const std::string t = shown_for(21.4);
    const std::vector<EndsRow> rows = {
        {"0 V", 0.0, {"0.00", "00.0", "0.00", t}},
        {"full scale, 3.3 V", 3.3, {"5.05", "20.1", "3.30", t}},
        {"beyond full scale, 5 V", 5.0, {"5.05", "20.1", "3.30", t}},
        {"back to 1.65 V", 1.65, {"2.52", "10.0", "1.65", t}},
    };
    for (const EndsRow& row : rows) {
        SCOPED_TRACE(row.what);
        set_volts(row.volts, row.volts, row.volts);
        // A reading is the mean of 128 scans of 4 ms: the first one after the change may mix
        // both levels, the second is all new.
        measure(std::string("voltages at ") + row.what + ": shown after",
                until_shown(row.shown, sim::milliseconds(1100)));
    }
}

class SensorFaults : public AnalogFaults, public ::testing::WithParamInterface<Pt1000::Fault> {};

// While the sensor is open or shorted, no PT1000 sample enters the sum (each scan tries a few
// conversions and gives up), so the temperature shown stays the last one worked out; the loop,
// the voltages and the buttons go on. After it is mended, a new temperature comes within two
// counts of 512 scans.
TEST_P(SensorFaults, OpenOrShortedThenMended) {
    const std::string what = GetParam() == Pt1000::Fault::open ? "open" : "shorted";
    const Readings before = readings();
    board.io().pt1000().set_fault(GetParam());
    watched(sim::seconds(1));
    EXPECT_EQ(readings().temperature, before.temperature);
    // The voltages still follow their inputs, and a button is served at once.
    set_volts(2.0, 2.0, 2.0);
    until_shown({"3.06", "12.2", "2.00", before.temperature}, sim::milliseconds(1100));
    const std::size_t from = mark();
    board.display().press(0x22, 2);
    EXPECT_TRUE(time_until([&] { return !frames_since(from).empty(); }, sim::milliseconds(5)));
    measure("sensor " + what + ": the longest stand of the loop", watch->longest_stand());

    board.io().pt1000().set_fault(Pt1000::Fault::none);
    board.io().pt1000().set_temperature(80.0);
    const auto back = time_until([&] { return readings().temperature == shown_for(80.0); },
                                 sim::milliseconds(4500), sim::milliseconds(1));
    ASSERT_TRUE(back) << "shown " << readings().temperature << ", wanted " << shown_for(80.0);
    measure("sensor " + what + " mended: the temperature right again after", *back);
}

INSTANTIATE_TEST_SUITE_P(Faults, SensorFaults, ::testing::Values(Pt1000::Fault::open, Pt1000::Fault::shorted),
                         [](const auto& info) {
                             return info.param == Pt1000::Fault::open ? "Open" : "Shorted";
                         });

}  // namespace
