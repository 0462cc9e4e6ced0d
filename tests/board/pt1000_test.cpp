// The PT1000 sensor: resistance by temperature and the divider voltage the converter sees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/board/pt1000.h"

namespace sim {
namespace {

TEST(Pt1000Test, ResistanceAtKnownTemperatures) {
    struct Case {
        double celsius;
        double ohms;
        double tolerance;
    };
    // Values of the IEC 60751 tables for a 1000 Ω sensor.
    const Case cases[] = {
        {0.0, 1000.0, 1e-9},    {100.0, 1385.055, 1e-6}, {-50.0, 803.06, 0.005},
        {200.0, 1758.56, 0.005}, {-200.0, 185.20, 0.005}, {850.0, 3904.81, 0.005},
        {21.4, 1083.4, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.celsius);
        EXPECT_NEAR(Pt1000::resistance_at(c.celsius), c.ohms, c.tolerance);
        Pt1000 sensor;
        sensor.set_temperature(c.celsius);
        EXPECT_EQ(sensor.resistance(), Pt1000::resistance_at(c.celsius));
        EXPECT_EQ(sensor.temperature(), c.celsius);
    }
    // The C term acts below 0 °C only: the curve is continuous and rising through 0 °C.
    EXPECT_LT(Pt1000::resistance_at(-1e-6), 1000.0);
    EXPECT_GT(Pt1000::resistance_at(1e-6), 1000.0);
    EXPECT_THROW((void)Pt1000::resistance_at(-200.1), std::out_of_range);
    EXPECT_THROW((void)Pt1000::resistance_at(850.1), std::out_of_range);
    EXPECT_THROW((void)Pt1000::resistance_at(std::nan("")), std::out_of_range);
}

TEST(Pt1000Test, DividerVoltageAndFaults) {
    Pt1000 sensor;
    EXPECT_DOUBLE_EQ(sensor.volts(), 0.3);  // 0 °C: 3.3 V × 1000 / 11000
    sensor.set_temperature(200.0);
    EXPECT_NEAR(sensor.volts(), 3.3 * 1758.56 / 11758.56, 1e-5);
    sensor.set_resistance(10'000.0);
    EXPECT_DOUBLE_EQ(sensor.volts(), 1.65);
    EXPECT_FALSE(sensor.temperature().has_value());

    sensor.set_fault(Pt1000::Fault::open);
    EXPECT_DOUBLE_EQ(sensor.volts(), 3.3);
    sensor.set_temperature(25.0);  // the wiring stays open
    EXPECT_DOUBLE_EQ(sensor.volts(), 3.3);
    sensor.set_fault(Pt1000::Fault::shorted);
    EXPECT_DOUBLE_EQ(sensor.volts(), 0.0);
    sensor.set_fault(Pt1000::Fault::none);
    EXPECT_DOUBLE_EQ(sensor.volts(), Pt1000::divider_volts(Pt1000::resistance_at(25.0)));

    EXPECT_THROW(sensor.set_resistance(-1.0), std::invalid_argument);
    EXPECT_THROW(sensor.set_resistance(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

}  // namespace
}  // namespace sim
