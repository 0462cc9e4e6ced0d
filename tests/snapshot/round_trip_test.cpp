// Round trips on random runs: a person's random actions (touches on whatever the screen shows,
// typing on its keypads, the board's keys held and bouncing, analog changes, a sensor fault,
// display faults, PC frames), the board saved at a random moment into a file and loaded on
// another board, which then gets the same actions: from the save on, both print the same events
// and end with the same digest.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "sim/board/snapshot_file.h"
#include "sim/display/keypads.h"

namespace {

using sim::milliseconds;
using sim::Time;

// xorshift64*: the same run for a seed everywhere.
struct Random {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// One action: what it is and the random numbers it takes its choices from. How it acts depends
// on the board (the buttons of the picture shown, a pending text request), so two boards in the
// same state act the same.
struct Action {
    Time at;
    unsigned kind;
    unsigned a, b, c;
};

std::vector<Action> person(std::uint64_t seed, Time from, Time to) {
    Random r{seed * 0x9E3779B97F4A7C15ULL + 1};
    std::vector<Action> out;
    for (Time t = from + milliseconds(5); t < to; t += milliseconds(5 + r.below(60))) {
        out.push_back({t, r.below(10), r.below(1000), r.below(1000), r.below(1000)});
    }
    return out;
}

void act(sim::Board& board, const Action& x) {
    sim::Display& d = board.display();
    switch (x.kind) {
        case 0:
        case 1:
        case 2: {  // a touch: on a key of the keypad shown, else on a button of the picture
            if (d.pending_request()) {
                const sim::Keypad* pad = sim::keypad_for(*d.pending_request());
                if (pad != nullptr && !pad->keys.empty()) {
                    const sim::KeypadKey& k = pad->keys[x.a % pad->keys.size()];
                    d.touch(static_cast<unsigned>((k.x0 + k.x1) / 2), static_cast<unsigned>((k.y0 + k.y1) / 2));
                    break;
                }
            }
            const auto buttons = d.picture() ? sim::Display::buttons(*d.picture()) : std::span<const sim::Display::Button>{};
            if (buttons.empty()) {
                d.touch(x.a % 800, x.b % 480);
            } else {
                const sim::Display::Button& b = buttons[x.a % buttons.size()];
                d.touch((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
            }
            break;
        }
        case 3: {  // a key of the board, held or let go, with bounce
            const unsigned key = 1 + x.a % 3;
            const sim::BoardIo::Bounce bounce{x.b % 4, sim::microseconds(50 + x.c % 200)};
            if (board.io().pressed(key)) board.io().release(key, bounce);
            else board.io().press(key, bounce);
            break;
        }
        case 4: {
            constexpr unsigned kChannels[] = {2, 3, 5};
            board.io().set_voltage(kChannels[x.a % 3], 3.3 * (x.b % 1001) / 1000.0);
            break;
        }
        case 5: {
            auto& pt = board.io().pt1000();
            const unsigned what = x.a % 4;
            if (what == 0) pt.set_fault(sim::Pt1000::Fault::open);
            else if (what == 1) pt.set_fault(sim::Pt1000::Fault::shorted);
            else {
                pt.set_fault(sim::Pt1000::Fault::none);
                pt.set_temperature(-50.0 + (x.b % 200));
            }
            break;
        }
        case 6:  // the display's clock answers
            d.set_clock_answers(static_cast<sim::Display::ClockAnswers>(x.a % 3), x.b);
            break;
        case 7:  // the answer to a pending text request, typed in one go
            if (d.pending_request()) d.type(std::to_string(x.a * 1000 + x.b).substr(0, 1 + x.c % 12));
            break;
        case 8: {  // a frame from the PC through the bridge
            const std::uint8_t picture = static_cast<std::uint8_t>(x.a % 16);
            board.pc().send({0xAA, 0x70, picture, 0xCC, 0x33, 0xC3, 0x3C});
            break;
        }
        default:  // a key report as the display sends it, whatever is shown
            d.press(static_cast<std::uint8_t>(x.a % 3 == 0 ? 0x00 : x.a % 3 == 1 ? 0x11 : 0x22),
                    static_cast<std::uint8_t>(1 + x.b % 10));
            break;
    }
}

// Plays the actions due from `from` to `to` on `board`, then runs it to `to`.
void play(sim::Board& board, const std::vector<Action>& actions, Time from, Time to) {
    for (const Action& x : actions) {
        if (x.at < from || x.at >= to) continue;
        if (x.at > board.now()) board.run_for(x.at - board.now());
        act(board, x);
    }
    if (to > board.now()) board.run_for(to - board.now());
}

struct Watched {
    std::vector<std::string> events;
    sim::EventStream::Id id;
};

void watch(sim::Board& board, Watched& w) {
    w.id = board.events().subscribe([&w](const sim::Event& e) { w.events.push_back(e.json_line()); });
}

TEST(RoundTrip, RandomRunsSavedAtRandomTimesGoOnTheSameWayFromTheFile) {
    constexpr Time kBoot = milliseconds(150), kEnd = milliseconds(1400);
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r{seed};
        const Time save_at = kBoot + milliseconds(50) + r.next() % (kEnd - kBoot - milliseconds(300));
        const std::vector<Action> actions = person(seed, kBoot, kEnd);

        sim::Board first;
        first.load(QELVANO_ELF);
        first.display().set_clock({2026, 12, 21, 1, 12, 0, 0});
        first.run_for(kBoot);
        play(first, actions, kBoot, save_at);
        ASSERT_FALSE(first.machine().fault().has_value()) << first.machine().fault()->describe();
        const std::vector<std::uint8_t> file = sim::snapshot_bytes(first);
        const Time saved = first.now();
        Watched seen_first;
        watch(first, seen_first);
        play(first, actions, save_at, kEnd);

        sim::Board second;
        second.load(QELVANO_ELF);
        sim::restore_snapshot(second, file, "round trip");
        ASSERT_EQ(second.now(), saved);
        Watched seen_second;
        watch(second, seen_second);
        play(second, actions, save_at, kEnd);

        ASSERT_FALSE(first.machine().fault().has_value()) << first.machine().fault()->describe();
        EXPECT_GT(seen_first.events.size(), 5u) << "a run with something happening";
        ASSERT_EQ(seen_second.events.size(), seen_first.events.size());
        for (std::size_t k = 0; k < seen_first.events.size(); ++k) {
            ASSERT_EQ(seen_second.events[k], seen_first.events[k]) << "event " << k;
        }
        EXPECT_EQ(second.digest(), first.digest());
        EXPECT_EQ(second.now(), first.now());
    }
}

}  // namespace
