/*
 * Builds the starting inputs as named lists of events. Small helpers each fill in one Event and
 * leave the fields its kind does not use at zero or empty; seeds() combines them in a fixed order.
 * Event times count from the start of the input and rise within a seed, because the written form
 * stores the delay between neighbours. The button seeds come from the simulated display's own
 * tables, so changing a picture's buttons changes the corpus too.
 */
#include "fuzz/seeds.h"

#include <cstdio>
#include <set>
#include <utility>

#include "sim/display/display.h"

namespace fuzz {

namespace {

using sim::microseconds;
using sim::milliseconds;

Event key_report(sim::Time at, std::uint8_t group, std::uint8_t code) {
    Event e;
    e.at = at;
    e.kind = Kind::DisplayKey;
    e.a = group;
    e.b = code;
    return e;
}

// Takes the parameters alone; head and tail belong to the event's kind and must not be in params.
Event frame(sim::Time at, std::uint8_t command, std::vector<std::uint8_t> params) {
    Event e;
    e.at = at;
    e.kind = Kind::DisplayFrame;
    e.a = command;
    e.bytes = std::move(params);
    return e;
}

Event bytes(sim::Time at, Kind kind, std::vector<std::uint8_t> b) {
    Event e;
    e.at = at;
    e.kind = kind;
    e.bytes = std::move(b);
    return e;
}

// The braces hold two iterators, which cannot convert to bytes, so they pick the vector's range
// constructor and copy the characters.
Event text(sim::Time at, const std::string& chars) { return bytes(at, Kind::Text, {chars.begin(), chars.end()}); }

Event key(sim::Time at, bool press, unsigned number, unsigned bounces) {
    Event e;
    e.at = at;
    e.kind = press ? Kind::KeyPress : Kind::KeyRelease;
    e.a = static_cast<std::uint8_t>(number);
    e.b = static_cast<std::uint8_t>(bounces);
    return e;
}

// Serves two kinds: a is the channel for Analog and the fault mode for Pt1000.
Event level(sim::Time at, Kind kind, std::uint8_t a, std::uint16_t value) {
    Event e;
    e.at = at;
    e.kind = kind;
    e.a = a;
    e.value = value;
    return e;
}

// Pads to two digits, so group 0 and code 4 give the file name key-00-04.
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    const sim::Time t = milliseconds(1);

    // Every key report of every picture's buttons, once each.
    std::set<std::pair<unsigned, unsigned>> keys;
    for (const std::uint8_t picture : {sim::Display::kMenuPicture, sim::Display::kTextPadPicture,
                                       sim::Display::kClockPicture, sim::Display::kFirstSlide,
                                       sim::Display::kIoPicture}) {
        for (const auto& b : sim::Display::buttons(picture)) {
            // Pictures can share a group and code; the second one is skipped, as it would repeat
            // both the events and the file name.
            if (!keys.insert({b.group, b.code}).second) continue;
            out.push_back({"key-" + hex2(b.group) + "-" + hex2(b.code), {key_report(t, b.group, b.code)}});
        }
    }
    // The reports of the other kinds: a clock report, a text report, both as the display sends
    // them after a request.
    out.push_back({"clock-report", {frame(t, 0x9B, {0x5A, 0x26, 0x12, 0x21, 0x01, 0x12, 0x34, 0x56})}});
    out.push_back({"text-report", {frame(t, 0x7C, {0x00, 0x00, 0x01, 0x05, 'H', 'E', 'L', 'L', 'O'})}});
    // Delays are one byte of 25 us units, so neighbouring events can lie at most 6.375 ms apart.
    // Here the times 1, 4 and 8 ms become delays of 40, 120 and 160.
    out.push_back({"text-pad-line", {key_report(t, 0x00, 0x01), key_report(milliseconds(4), 0x11, 0x02),
                                     text(milliseconds(8), "FUZZ 1234")}});
    out.push_back({"clock-set", {key_report(t, 0x00, 0x02), key_report(milliseconds(4), 0x00, 0x05),
                                 text(milliseconds(8), "261221123456")}});
    // Filled in by hand because no helper sets value2, the touch's y.
    out.push_back({"touch-menu", {[] {
                       Event e;
                       e.at = milliseconds(1);
                       e.kind = Kind::Touch;
                       e.value = 700;
                       e.value2 = 350;
                       return e;
                   }()}});
    // A report in pieces and one with stray bytes before it.
    out.push_back({"report-in-pieces", {bytes(t, Kind::DisplayBytes, {0xAA, 0x78, 0x00, 0x04, 0xCC, 0x33}),
                                        bytes(milliseconds(3), Kind::DisplayBytes, {0xC3, 0x3C})}});
    // An idle receiver takes the first 0xAA as the head, so the second one is stored as data and
    // eleven bytes, tail included, follow the head.
    out.push_back({"report-after-noise", {bytes(t, Kind::DisplayBytes, {0x00, 0xAA, 0xCC, 0x33, 0x55, 0xAA, 0x78,
                                                                        0x22, 0x02, 0xCC, 0x33, 0xC3, 0x3C})}});
    // The PC's frames through the bridge.
    out.push_back({"pc-frame", {bytes(t, Kind::PcBytes, {0xAA, 0x70, 0x03, 0xCC, 0x33, 0xC3, 0x3C})}});
    out.push_back({"pc-and-display", {bytes(t, Kind::PcBytes, {0xAA, 0x55, 0x00, 0x10, 0x00, 0x20, 'P', 'C', 0xCC,
                                                               0x33, 0xC3, 0x3C}),
                                      key_report(microseconds(1200), 0x00, 0x04)}});
    // The board's keys, with and without bounce.
    for (unsigned k = 1; k <= 3; ++k) {
        // The 6 ms between press and release is 240 delay units, just under the 255 a byte can
        // hold.
        out.push_back({"key" + std::to_string(k), {key(t, true, k, 2), key(milliseconds(7), false, k, 1)}});
    }
    // The analog inputs on the I/O page, and the PT1000's faults.
    out.push_back({"analog", {level(t, Kind::Analog, 2, 32768), level(milliseconds(2), Kind::Analog, 3, 65535),
                              level(milliseconds(3), Kind::Analog, 5, 0)}});
    out.push_back({"pt1000-open", {level(t, Kind::Pt1000, 1, 0)}});
    out.push_back({"pt1000-shorted", {level(t, Kind::Pt1000, 2, 0)}});
    // Mode 0 is no fault, so the value counts as a temperature, here near the top of the 16-bit
    // range.
    out.push_back({"pt1000-hot", {level(t, Kind::Pt1000, 0, 60000)}});
    return out;
}

}  // namespace fuzz
