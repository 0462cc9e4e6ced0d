/*
 * Turns a set temperature or resistance into the voltage at the converter's input. The setters
 * store the ohms that volts() reads unless a fault decides the result.
 */
#include "sim/board/pt1000.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sim {

double Pt1000::resistance_at(double celsius) {
    // Written as a negation so that NaN, which fails both comparisons, is refused.
    if (!(celsius >= kMinCelsius && celsius <= kMaxCelsius)) {
        throw std::out_of_range("PT1000 temperature outside -200..850 °C: " + std::to_string(celsius));
    }
    const double t = celsius;
    // At 100 °C the ratio is 1 + 0.39083 - 0.005775 = 1.385055, which gives 1385.055 Ω.
    double ratio = 1.0 + kA * t + kB * t * t;
    if (t < 0.0) ratio += kC * (t - 100.0) * t * t * t;
    return kR0 * ratio;
}

double Pt1000::divider_volts(double ohms) { return kFullScaleVolts * ohms / (ohms + kUpperLegOhms); }

void Pt1000::set_temperature(double celsius) {
    // Computed first: if it throws, both fields keep their old values.
    ohms_ = resistance_at(celsius);
    celsius_ = celsius;
}

void Pt1000::set_resistance(double ohms) {
    if (!std::isfinite(ohms) || ohms < 0.0) {
        throw std::invalid_argument("PT1000 resistance must be finite and not negative");
    }
    ohms_ = ohms;
    celsius_.reset();
}

double Pt1000::volts() const {
    switch (fault_) {
    case Fault::open: return kFullScaleVolts;
    case Fault::shorted: return 0.0;
    case Fault::none: break;
    }
    return divider_volts(ohms_);
}

}  // namespace sim
