// The booted board with what the measurement tests share: a faster display link for sweeps, and
// a host-side reference of the PT1000 table, the divider and the interpolation, computed here
// from the sensor's equation.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/booted_board.h"

namespace measure_test {

// Callendar-Van Dusen resistance of a PT1000 in ohms.
inline double cvd_ohms(double celsius) {
    const double a = 3.9083e-3, b = -5.775e-7, c = -4.183e-12;
    double ratio = 1.0 + a * celsius + b * celsius * celsius;
    if (celsius < 0.0) ratio += c * (celsius - 100.0) * celsius * celsius * celsius;
    return 1000.0 * ratio;
}

// The table the firmware should hold: entry n (n - 50 degree C) in tenths of an ohm, rounded to
// the nearest unit, with the three entries that are one unit higher.
inline std::vector<std::uint32_t> reference_table() {
    std::vector<std::uint32_t> t;
    for (int n = 0; n <= 250; ++n) {
        auto tenths = static_cast<std::uint32_t>(std::lround(cvd_ohms(n - 50) * 10.0));
        if (n == 61 || n == 174 || n == 188) tenths += 1;
        t.push_back(tenths);
    }
    return t;
}

struct Temperature {
    std::uint32_t magnitude;  // tenths of a degree
    std::uint32_t below_zero;

    bool operator==(const Temperature&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Temperature& t) {
    return out << (t.below_zero ? "-" : "+") << t.magnitude / 10 << '.' << t.magnitude % 10;
}

// The temperature for a resistance in tenths of an ohm: the linear interpolation between the two
// table entries that bracket it, rounded down (toward the colder side) to a tenth of a degree,
// limited to -50.0 .. +200.0.
inline Temperature reference_temperature(std::uint32_t r) {
    static const std::vector<std::uint32_t> t = reference_table();
    if (r < t[0] + 1) return {500, 1};
    if (r >= t[250]) return {2000, 0};
    unsigned n = 1;
    while (t[n] < r) ++n;  // t[n - 1] < r <= t[n]
    const double tenths =
        10.0 * (static_cast<double>(n) - 51.0) + 10.0 * (r - t[n - 1]) / double(t[n] - t[n - 1]);
    const auto signed_tenths = static_cast<long>(std::floor(tenths));
    if (signed_tenths < 0) return {static_cast<std::uint32_t>(-signed_tenths), 1};
    return {static_cast<std::uint32_t>(signed_tenths), 0};
}

// The sensor's resistance in tenths of an ohm as the firmware works it out from A, 16 times the
// mean sample: the lower leg of a divider with a 10 kilo-ohm upper leg under full scale 16368.
inline std::uint32_t divider_tenths(std::uint64_t a) { return static_cast<std::uint32_t>(a * 100000 / (16368 - a)); }

// The temperature text as the display shows it: [-][h]tu.d.
inline std::string temperature_text(Temperature t) {
    std::string s = t.below_zero ? "-" : "";
    if (t.magnitude / 1000 != 0) s += static_cast<char>('0' + t.magnitude / 1000);
    s += static_cast<char>('0' + t.magnitude % 1000 / 100);
    s += static_cast<char>('0' + t.magnitude % 100 / 10);
    s += '.';
    s += static_cast<char>('0' + t.magnitude % 10);
    return s;
}

class MeasureBoard : public testing_support::BootedBoard {
protected:
    // Sets UART1's divisor to 1 so that a character takes 16 x 10 peripheral clocks: a sweep of
    // thousands of frames then fits into a short simulated time. The display takes bytes at
    // whatever rate they come, so what is sent stays the same.
    void fast_display_link() {
        auto& m = board.machine();
        constexpr std::uint32_t base = 0x40010000, dll = 0x00, dlm = 0x04, lcr = 0x0C;
        const std::uint32_t format = m.read32(base + lcr);
        m.write32(base + lcr, format | 0x80);  // DLAB: the divisor latch
        m.write32(base + dll, 1);
        m.write32(base + dlm, 0);
        m.write32(base + lcr, format);
    }
};

}  // namespace measure_test
