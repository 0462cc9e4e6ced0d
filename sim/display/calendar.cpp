/*
 * Converts between calendar readings and a count of seconds from the start of 2000, and between
 * numbers and BCD digits. seconds_since_2000 and date_time_after undo each other for valid
 * readings, because both step through years and months with the same leap and days_in_month rules.
 * The weekday is ignored on the way in and worked out afresh on the way out.
 */
#include "sim/display/calendar.h"

#include <ostream>

#include "sim/display/format.h"

namespace sim {

namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;
// 2000-01-01 up to 2099-12-31: 100 years of which 25 are leap years.
constexpr std::uint64_t kDaysPerCentury = 36'525;
// 2000-01-01 was a Saturday.
constexpr unsigned kFirstWeekday = 6;

constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool leap(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(unsigned year, unsigned month) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool DateTime::valid() const {
    // The month is tested before days_in_month uses it, so this order must stay.
    return year >= 2000 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month) && hour < 24 && minute < 60 && second < 60;
}

std::string DateTime::text() const {
    return format("%04u-%02u-%02u %02u:%02u:%02u %s", year, month, day, hour, minute, second,
                  weekday < 7 ? kWeekdayNames[weekday] : "?");
}

std::ostream& operator<<(std::ostream& out, const DateTime& t) { return out << t.text(); }

std::uint64_t seconds_since_2000(const DateTime& t) {
    std::uint64_t days = 0;
    // For 2000-03-01 no year is added, the months give 31 + 29 = 60 days, and the count is 60 *
    // 86,400 = 5,184,000.
    for (unsigned y = 2000; y < t.year; ++y) days += leap(y) ? 366 : 365;
    for (unsigned m = 1; m < t.month; ++m) days += days_in_month(t.year, m);
    days += t.day - 1;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

DateTime date_time_after(std::uint64_t count) {
    // Keeps days below 36,525, so the year loop stops at 2099 at the latest.
    count %= kDaysPerCentury * kSecondsPerDay;
    DateTime t;
    std::uint64_t days = count / kSecondsPerDay;
    const std::uint64_t in_day = count % kSecondsPerDay;
    // One day after the start gives (6 + 1) % 7 = 0, a Sunday.
    t.weekday = static_cast<unsigned>((kFirstWeekday + days) % 7);
    t.hour = static_cast<unsigned>(in_day / 3600);
    t.minute = static_cast<unsigned>(in_day / 60 % 60);
    t.second = static_cast<unsigned>(in_day % 60);
    t.year = 2000;
    while (days >= (leap(t.year) ? 366u : 365u)) days -= leap(t.year++) ? 366 : 365;
    t.month = 1;
    while (days >= days_in_month(t.year, t.month)) days -= days_in_month(t.year, t.month++);
    t.day = static_cast<unsigned>(days) + 1;
    return t;
}

std::optional<unsigned> from_bcd(std::uint8_t b) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
    return (b >> 4) * 10u + (b & 0x0Fu);
}

// 37 becomes 0x37; 100 would give 0xA0, which is not BCD.
std::uint8_t to_bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

}  // namespace sim
