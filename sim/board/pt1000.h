// The board's PT1000 platinum sensor and the divider that feeds it to the converter.
//
// The sensor's resistance follows the Callendar-Van Dusen equation of IEC 60751:
//   R(t) = R0 (1 + A t + B t² + C (t − 100) t³), with C used below 0 °C only,
//   R0 = 1000 Ω, A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12,
// over the equation's range of -200 °C to +850 °C. The sensor is the lower leg of a divider
// whose upper leg is 10 kΩ to the converter's full scale of 3.3 V:
//   V = 3.3 V × R / (R + 10 kΩ).
// An open sensor puts the full 3.3 V on the input, a shorted one 0 V; a fault overrides the
// resistance until it is cleared, and setting a temperature or a resistance leaves the fault
// as it is (the wiring and the temperature are separate things).
#pragma once

#include <cmath>
#include <optional>

namespace sim {

class Pt1000 {
public:
    static constexpr double kR0 = 1000.0;
    static constexpr double kA = 3.9083e-3;
    static constexpr double kB = -5.775e-7;
    static constexpr double kC = -4.183e-12;
    static constexpr double kMinCelsius = -200.0;
    static constexpr double kMaxCelsius = 850.0;
    static constexpr double kUpperLegOhms = 10'000.0;
    static constexpr double kFullScaleVolts = 3.3;

    enum class Fault { none, open, shorted };

    // Resistance at `celsius`; throws std::out_of_range outside -200..850 °C (or for NaN).
    static double resistance_at(double celsius);
    // The divider's output for a sensor of `ohms`.
    static double divider_volts(double ohms);

    // The sensor starts at 0 °C (1000 Ω), without a fault.
    void set_temperature(double celsius);  // throws as resistance_at()
    void set_resistance(double ohms);      // throws std::invalid_argument unless finite and >= 0
    void set_fault(Fault fault) { fault_ = fault; }

    Fault fault() const { return fault_; }
    double resistance() const { return ohms_; }  // as set, whatever the fault
    // The temperature last set, if the resistance came from one.
    std::optional<double> temperature() const { return celsius_; }
    // What reaches the converter's input.
    double volts() const;
    // Whether the sensor holds what it can be set to: a finite resistance not below 0, a
    // temperature in range if any, a fault it knows.
    bool valid() const {
        return std::isfinite(ohms_) && ohms_ >= 0 && static_cast<unsigned>(fault_) <= 2 &&
               (!celsius_ || (*celsius_ >= kMinCelsius && *celsius_ <= kMaxCelsius));
    }

    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.ohms_, s.celsius_, s.fault_);
    }

private:
    double ohms_ = kR0;
    std::optional<double> celsius_ = 0.0;
    Fault fault_ = Fault::none;
};

}  // namespace sim
