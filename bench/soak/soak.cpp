/*
 * Runs a firmware image on one simulated board while a Person acts at random on its display, keys,
 * analog inputs and PC line, and a Watch looks for broken rules. run() starts the board, then lets
 * the Watch move time on by 1 ms and the Person act on what is due, until the duration, the wall
 * limit or a fault ends the loop. The Person counts its actions straight into the Report; the
 * Watch's findings are copied in at the end. The actions follow from the seed and the board's
 * state, and the wall clock only decides when to stop.
 */
#include "bench/soak/soak.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/watchers/frames.h"

namespace soak {

namespace {

using sim::Time;

// xorshift64*: the same sequence for a seed on every host and library.
class Random {
public:
    // The + 1 gives seed 0 a state of 1; from a state of 0 xorshift would return 0 for ever.
    explicit Random(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1DULL;
    }
    // 0 .. n-1
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    // lo .. hi
    double between(double lo, double hi) {
        // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so
        // the factor runs from 0 to just below 1.
        return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }
    // Both ends can come up: 20 to 400 takes the remainder by 381. lo must not be above hi.
    Time time_between(Time lo, Time hi) { return lo + next() % (hi - lo + 1); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t s_;
};

constexpr std::uint8_t kIoPage = 4, kClockPage = 2;

// The person at the bench: one random action at a time, and what they undo later.
class Person {
public:
    // visit_max is raised to visit_min if it is lower, because time_between() needs its bounds in
    // order.
    Person(sim::Board& board, const Options& options, Report& report)
        : board_(board),
          random_(options.seed),
          report_(report),
          visit_min_(options.visit_min),
          visit_max_(std::max(options.visit_min, options.visit_max)) {}

    // Whatever is due now: releases, the end of a sensor fault, the typing, the next action.
    void tick() {
        const Time now = board_.now();
        for (std::size_t n = 0; n < later_.size();) {
            if (later_[n].at <= now) {
                // Copied out first, since erase destroys the stored function. The index stays
                // where it is because the next entry moves into this place.
                const auto what = later_[n].what;
                later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(n));
                what();
            } else {
                ++n;
            }
        }
        if (now < next_action_) return;
        act();
        // Counts turns, including those in which act() finds nothing to do.
        ++report_.actions;
        next_action_ = now + random_.time_between(sim::milliseconds(20), sim::milliseconds(400));
    }

private:
    struct Later {
        Time at;
        std::function<void()> what;
    };

    // The action runs in the first tick at or after its time, so it can be up to one step of
    // run()'s loop late.
    void after(Time delay, std::function<void()> what) {
        later_.push_back({board_.now() + delay, std::move(what)});
    }

    const sim::Display::Button* button(std::uint8_t group, std::uint8_t code) const {
        const auto picture = board_.display().picture();
        if (!picture) return nullptr;
        for (const auto& b : sim::Display::buttons(*picture)) {
            if (b.group == group && b.code == code) return &b;
        }
        return nullptr;
    }
    // False without a button, so callers can try one after another and fall back to press(). The
    // touch goes to the middle: edges at 10 and 50 give 30.
    bool tap(const sim::Display::Button* b) {
        if (b == nullptr) return false;
        ++report_.touches;
        return board_.display().touch((b->x0 + b->x1) / 2, (b->y0 + b->y1) / 2);
    }

    void act() {
        const auto picture = board_.display().picture().value_or(0);
        const std::uint32_t page = board_.machine().global("WINFLG");
        if (picture == sim::Display::kMenuPicture || page == 0) {
            // Steer to the page of this visit.
            if (board_.now() >= visit_end_) {
                // The pages take turns. As target_ starts at the clock page and visit_end_ at 0,
                // the first visit goes to the I/O page. If a stray touch leads back to the menu
                // early, the same page is opened again without counting a new visit.
                target_ = target_ == kIoPage ? kClockPage : kIoPage;
                visit_end_ = board_.now() + random_.time_between(visit_min_, visit_max_);
                ++(target_ == kIoPage ? report_.io_visits : report_.clock_visits);
            }
            if (!tap(button(0x00, target_))) board_.display().press(0x00, target_);
            return;
        }
        if (board_.now() >= visit_end_) {
            // Back to the menu: the I/O page's back button, or the clock page's.
            if (!tap(button(0x22, 10)) && !tap(button(0x11, 4))) board_.display().press(0x11, 4);
            return;
        }
        // Out of 100 on the clock page: 35 stray touches, 15 key presses, 30 analog changes, 3
        // sensor faults, 5 time settings, 5 PC frames and 7 idle turns. On other pages 83 to 87
        // fall through to the PC frame, which then gets 10.
        const unsigned pick = random_.below(100);
        if (pick < 35) {
            ++report_.touches;
            board_.display().touch(random_.below(800), random_.below(480));
        } else if (pick < 50) {
            press_keys();
        } else if (pick < 80) {
            change_analog();
        } else if (pick < 83) {
            fault_sensor();
        } else if (pick < 88 && page == kClockPage) {
            set_time();
        } else if (pick < 93) {
            ++report_.pc_frames;
            board_.pc().send(sim::make_frame(0xD0, {}));
        }
    }

    void press_keys() {
        // One hold at a time, so that a key is not pressed again before its release.
        if (keys_down_) return;
        const unsigned first = 1 + random_.below(3);
        std::vector<unsigned> keys = {first};
        // The second key is always another one: 1 goes with 2, 2 with 3 and 3 with 1.
        if (random_.chance(15)) keys.push_back(1 + (first % 3));
        const sim::BoardIo::Bounce bounce =
            random_.chance(40)
                ? sim::BoardIo::Bounce{1 + random_.below(5),
                                       random_.time_between(sim::microseconds(20), sim::microseconds(400))}
                : sim::BoardIo::Bounce{};
        for (unsigned k : keys) board_.io().press(k, bounce);
        report_.key_presses += keys.size();
        keys_down_ = true;
        const Time hold = random_.chance(5)
                              ? sim::seconds(2)
                              : random_.time_between(sim::milliseconds(5), sim::milliseconds(500));
        // keys and bounce are captured by value because this function has long returned when the
        // release runs.
        after(hold, [this, keys, bounce] {
            for (unsigned k : keys) board_.io().release(k, bounce);
            keys_down_ = false;
        });
    }

    void change_analog() {
        ++report_.analog_changes;
        static constexpr unsigned kChannels[] = {2, 3, 5};
        if (random_.chance(25)) {
            board_.io().pt1000().set_temperature(random_.between(-80, 250));
        } else {
            // Up to beyond full scale: the converter reads full scale there.
            board_.io().set_voltage(kChannels[random_.below(3)], random_.between(0, 3.6));
        }
    }

    void fault_sensor() {
        // A second fault waits until the first has been cleared, or the earlier timer would end it
        // too soon.
        if (sensor_fault_) return;
        ++report_.sensor_faults;
        sensor_fault_ = true;
        board_.io().pt1000().set_fault(random_.chance(50) ? sim::Pt1000::Fault::open
                                                          : sim::Pt1000::Fault::shorted);
        after(random_.time_between(sim::seconds(1), sim::seconds(10)), [this] {
            board_.io().pt1000().set_fault(sim::Pt1000::Fault::none);
            sensor_fault_ = false;
        });
    }

    void set_time() {
        if (!tap(button(0x00, 5))) return;
        // The page may have changed by the time the typing starts, so an entry counts only if the
        // display takes it.
        after(random_.time_between(sim::milliseconds(500), sim::seconds(5)), [this] {
            std::string typed;
            if (random_.chance(70)) {
                // Six fields of two digits, such as 7 as "07", make twelve characters. Days stop
                // at 28, which exists in every month.
                const unsigned fields[6] = {random_.below(100), 1 + random_.below(12), 1 + random_.below(28),
                                            random_.below(24),  random_.below(60),     random_.below(60)};
                for (unsigned f : fields) typed += std::string{char('0' + f / 10), char('0' + f % 10)};
            } else {
                // The other 30 percent type 0 to 14 random digits, so empty, short and overlong
                // entries occur too.
                const unsigned n = random_.below(15);
                for (unsigned k = 0; k < n; ++k) typed += char('0' + random_.below(10));
            }
            if (board_.display().type(typed)) ++report_.times_typed;
        });
    }

    sim::Board& board_;
    Random random_;
    Report& report_;
    Time visit_min_, visit_max_;
    std::vector<Later> later_;
    Time next_action_ = 0;
    Time visit_end_ = 0;
    std::uint8_t target_ = kClockPage;
    bool keys_down_ = false;
    bool sensor_fault_ = false;
};

// The resident set of this process in KB (0 where /proc does not tell).
std::uint64_t resident_kb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    // The second field of statm counts pages: 1000 pages of 4096 bytes are 4000 KB. Both numbers
    // must have been read, else the answer is 0.
    return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024 : 0;
}

std::string seconds_text(double s) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << s << " s";
    return out.str();
}

}  // namespace

Report run(const Options& options) {
    using Clock = std::chrono::steady_clock;
    Report report;
    sim::Board board;
    board.load(options.image);
    // Painted before the first instruction runs, so the high-water mark includes the start-up.
    board.machine().paint_stack(sim::Machine::kRamFill);
    board.display().set_clock({2026, 12, 21, 1, 12, 0, 0});
    // The start-up pause and frames, before the watch starts.
    board.run_for(sim::milliseconds(200));

    Watch watch(board);
    Person person(board, options, report);
    const Clock::time_point started = Clock::now();
    const auto wall = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    const Time start = board.now();
    Time next_progress = start + options.progress_every;
    Time next_clear = start + sim::seconds(10);
    report.resident_start = resident_kb();
    while (board.now() - start < options.duration) {
        // 0 stands for not yet read. A run shorter than a minute leaves it so, and to_text() then
        // omits the figure.
        if (report.resident_minute == 0 && board.now() - start >= sim::seconds(60)) report.resident_minute = resident_kb();
        watch.run(sim::milliseconds(1));
        // Tested before the Person's turn, so nothing more is done to a board that has stopped.
        if (board.machine().fault()) break;
        person.tick();
        if (board.now() >= next_clear) {
            // Keep memory flat: the display's log is not needed afterwards.
            board.display().clear_log();
            board.pc().clear();
            watch.restart_bridge();
            next_clear += sim::seconds(10);
            // The wall limit is looked at only here, every 10 simulated seconds, so a run can go
            // past it by the time those take.
            if (options.wall_limit > 0 && wall() >= options.wall_limit) break;
        }
        if (options.progress && board.now() >= next_progress) {
            // Moves on from the planned time and not from now, so the reports do not drift.
            next_progress += options.progress_every;
            std::ostringstream line;
            line << "soak: " << seconds_text(sim::to_seconds(board.now() - start)) << " simulated, "
                 << seconds_text(wall()) << " wall, " << watch.findings().size() << " findings";
            options.progress(line.str());
        }
    }
    report.simulated = board.now() - start;
    report.resident_end = resident_kb();
    report.wall = wall();
    report.findings = watch.findings();
    report.longest_stand = watch.longest_stand();
    // After a fault the mark is not read and the report keeps its initial value.
    if (!board.machine().fault()) report.stack_high_water = board.machine().stack_high_water();
    return report;
}

// Lays out the figures as aligned lines and lists the findings last. Memory is kept in KB and
// shown in MB; the figure after a minute is a whole number, so 51300 KB reads as 50 MB there,
// while the other two have two decimals.
std::string to_text(const Report& r) {
    std::ostringstream out;
    out.precision(2);
    out << std::fixed;
    out << "simulated:   " << sim::to_seconds(r.simulated) / 3600.0 << " h (" << sim::to_seconds(r.simulated)
        << " s)\n"
        << "wall:        " << r.wall << " s\n"
        << "speed:       " << r.speed() << "x the board's real time\n"
        << "actions:     " << r.actions << " (" << r.touches << " touches, " << r.key_presses
        << " key presses, " << r.analog_changes << " analog changes, " << r.sensor_faults
        << " sensor faults, " << r.times_typed << " times typed, " << r.pc_frames << " PC frames; "
        << r.io_visits << " I/O and " << r.clock_visits << " clock page visits)\n"
        << "stack:       " << r.stack_high_water << " B high-water of 512\n"
        << "loop stood:  " << sim::to_seconds(r.longest_stand) * 1e3
        << " ms at most with no key held (seen in steps of 1 ms)\n"
        << "memory:      " << r.resident_start / 1024.0 << " MB resident at the start, "
        << (r.resident_minute ? std::to_string(r.resident_minute / 1024) + " MB after a simulated minute, " : "")
        << r.resident_end / 1024.0 << " MB at the end\n"
        << "findings:    " << r.findings.size() << "\n";
    for (const Finding& f : r.findings) out << "  " << f.what << "\n";
    return out.str();
}

}  // namespace soak
