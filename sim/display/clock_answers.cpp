// How the module answers clock queries: as it should, not at all, or with garbage (a fault of
// the module, for tests of what the board does when it misbehaves).
#include "sim/display/display.h"

#include <iterator>

#include "sim/display/calendar.h"

namespace sim {

void Display::set_clock_answers(ClockAnswers mode, std::uint32_t seed) {
    state_.clock_answers = mode;
    state_.random = seed == 0 ? 1 : seed;
}

std::uint32_t Display::next_random() {
    // xorshift32: a fixed sequence for a seed, the same on every host.
    state_.random ^= state_.random << 13;
    state_.random ^= state_.random >> 17;
    state_.random ^= state_.random << 5;
    return state_.random;
}

void Display::send_garbage(Time at) {
    std::vector<std::uint8_t> bytes;
    if (next_random() % 2 == 0) {
        // Loose bytes, with frame heads and the tail's bytes more often than chance gives them.
        static constexpr std::uint8_t kLikely[] = {0xAA, 0xCC, 0x33, 0xC3, 0x3C, 0x9B, 0x5A};
        const unsigned n = 1 + next_random() % 40;
        for (unsigned k = 0; k < n; ++k) {
            const std::uint32_t r = next_random();
            bytes.push_back(r % 4 == 0 ? kLikely[(r >> 8) % std::size(kLikely)] : static_cast<std::uint8_t>(r >> 16));
        }
    } else {
        // A clock report whose seven parameters are arbitrary (no tail byte, so it stays whole).
        std::vector<std::uint8_t> params = {0x5A};
        while (params.size() < 8) {
            const auto b = static_cast<std::uint8_t>(next_random() >> 16);
            if (b != kFrameTail[0]) params.push_back(b);
        }
        bytes = make_frame(0x9B, params);
    }
    note(at, LogEntry::Kind::Sent, "garbage answer: " + std::to_string(bytes.size()) + " bytes");
    if (sender_) sender_(bytes);
}

void Display::answer_clock_query(Time at) {
    ++state_.clock_queries;
    if (state_.clock_answers == ClockAnswers::none) {
        note(at, LogEntry::Kind::Refused, "clock query not answered (the module is not answering)");
        return;
    }
    if (state_.clock_answers == ClockAnswers::garbage) return send_garbage(at);
    const DateTime t = clock_at(at);
    send(at, make_frame(0x9B, {0x5A, to_bcd(t.year - 2000), to_bcd(t.month), to_bcd(t.day),
                               to_bcd(t.weekday), to_bcd(t.hour), to_bcd(t.minute), to_bcd(t.second)}));
}

}  // namespace sim
