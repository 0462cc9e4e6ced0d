// The soak: the real image on the simulated board for a long stretch of simulated time, with a
// person's random actions at random times, and the watch of what must hold after every
// millisecond.
//
// The run moves between the I/O page and the clock page (a visit lasts 20 to 120 simulated
// seconds by default; from the menu it taps the other page's button). On the way it taps random points of
// the screen (some hit buttons: the outputs, set time, back), presses and holds keys (5 ms to
// 2 s, sometimes two at once, sometimes with contact bounce), sets the voltages and the PT1000's
// temperature anywhere in and beyond their ranges, opens or shorts the sensor for a while,
// types the time on the clock page, and lets the PC send a frame for the display. Everything
// follows from the seed: the same seed gives the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/soak/watch.h"
#include "sim/core/time.h"

namespace soak {

struct Options {
    std::string image;                        // the firmware image
    sim::Time duration = sim::seconds(3600);  // simulated time to run
    double wall_limit = 0;                    // seconds of wall time at most; 0: no limit
    std::uint32_t seed = 1;
    // How long a visit of a page lasts, at random between the two.
    sim::Time visit_min = sim::seconds(20), visit_max = sim::seconds(120);
    // Called every `progress_every` of simulated time (nothing if empty).
    std::function<void(const std::string&)> progress;
    sim::Time progress_every = sim::seconds(300);
};

struct Report {
    sim::Time simulated = 0;
    double wall = 0;  // seconds
    std::uint64_t actions = 0;
    std::uint64_t touches = 0, key_presses = 0, analog_changes = 0, sensor_faults = 0;
    std::uint64_t times_typed = 0, pc_frames = 0, io_visits = 0, clock_visits = 0;
    std::vector<Finding> findings;
    std::uint32_t stack_high_water = 0;  // bytes
    sim::Time longest_stand = 0;         // the longest time without a pulse while no key was held
    // The process's resident memory in KB: when the watch starts, after one simulated minute
    // (0 if the run is shorter) and at the end.
    std::uint64_t resident_start = 0, resident_minute = 0, resident_end = 0;
    double speed() const { return wall > 0 ? sim::to_seconds(simulated) / wall : 0; }
};

Report run(const Options& options);
// A few lines for people: time, speed, actions, stack, findings.
std::string to_text(const Report& report);

}  // namespace soak
