// The display module's calendar: a reading of its clock, and the count of seconds it keeps.
//
// The clock counts whole seconds over the years 2000 to 2099; after 2099-12-31 23:59:59 comes
// 2000-01-01 00:00:00. The weekday follows from the date (2000-01-01 was a Saturday). The module
// reads and writes the clock in BCD on the line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace sim {

// A calendar reading of the display's clock.
struct DateTime {
    unsigned year = 2000;  // 2000 .. 2099
    unsigned month = 1;    // 1 .. 12
    unsigned day = 1;      // 1 .. 31
    unsigned weekday = 6;  // 0 = Sunday .. 6 = Saturday; follows from the date
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;

    bool operator==(const DateTime&) const = default;
    // A day of the calendar from 2000 to 2099 and a time of day (the weekday is not looked at).
    bool valid() const;
    // "2009-12-31 23:59:59 Thu"
    std::string text() const;
};
std::ostream& operator<<(std::ostream& out, const DateTime& t);

// Seconds since 2000-01-01 00:00:00 of a valid reading.
std::uint64_t seconds_since_2000(const DateTime& t);
// The reading `count` seconds after 2000-01-01 00:00:00, taken over the century 2000..2099.
DateTime date_time_after(std::uint64_t count);

// Two BCD digits as a number; nothing if either digit is not one.
std::optional<unsigned> from_bcd(std::uint8_t b);
// 0 .. 99 as two BCD digits.
std::uint8_t to_bcd(unsigned v);

}  // namespace sim
