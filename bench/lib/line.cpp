/*
 * Derives timing figures from recorded serial traffic by scanning it in order and filtering on
 * direction. The functions keep no state, and indexes they take or return refer to the full
 * traffic, both directions included.
 */
#include "bench/lib/line.h"

namespace bench {

std::vector<Burst> bursts(const std::vector<LineByte>& traffic, bool from_board, Time gap, std::size_t from) {
    std::vector<Burst> out;
    for (std::size_t n = from; n < traffic.size(); ++n) {
        const LineByte& b = traffic[n];
        if (b.from_board != from_board) continue;
        // Silence is measured from end to start. With a gap of 10 after an end at 100, a start at
        // 110 joins the burst and one at 111 opens a new one.
        if (out.empty() || b.start > out.back().end + gap) {
            out.push_back({n, 1, b.start, b.end});
        } else {
            ++out.back().count;
            out.back().end = b.end;
        }
    }
    return out;
}

// Four characters of 10 units over a span of 50 give 0.8.
double line_use(const Burst& burst, Time character_time) {
    if (burst.count == 0 || character_time == 0 || burst.end <= burst.start) return 0.0;
    return static_cast<double>(burst.count) * static_cast<double>(character_time) /
           static_cast<double>(burst.end - burst.start);
}

std::optional<std::size_t> first_starting_after(const std::vector<LineByte>& traffic, bool from_board,
                                                Time after, std::size_t from) {
    for (std::size_t n = from; n < traffic.size(); ++n) {
        if (traffic[n].from_board == from_board && traffic[n].start >= after) return n;
    }
    return std::nullopt;
}

std::optional<Time> last_end_before(const std::vector<LineByte>& traffic, bool from_board, std::size_t index) {
    std::optional<Time> end;
    for (std::size_t n = 0; n < index && n < traffic.size(); ++n) {
        // Each match overwrites the one before, so the latest remains.
        if (traffic[n].from_board != from_board) end = traffic[n].end;
    }
    return end;
}

}  // namespace bench
