#include "sim/chip/uart_line.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

void add(DrivenLine& line, bool high, Time duration) {
    if (duration == 0) return;
    if (!line.empty() && line.back().high == high) {
        line.back().duration += duration;
    } else {
        line.push_back({high, duration});
    }
}

// The level at any time of a line, found from the pieces' start times; idle (high) after it.
class Levels {
public:
    explicit Levels(const DrivenLine& line) {
        Time t = 0;
        for (const LinePiece& p : line) {
            starts_.push_back(t);
            highs_.push_back(p.high);
            t += p.duration;
        }
        end_ = t;
    }
    Time end() const { return end_; }
    bool high(Time t) const {
        if (t >= end_ || starts_.empty()) return true;
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), t);
        return highs_[static_cast<std::size_t>(it - starts_.begin()) - 1];
    }
    // The first time at or after `t` at which the line is low; kNever if it stays high.
    Time next_low(Time t) const {
        if (!high(t)) return t;
        for (std::size_t n = 0; n < starts_.size(); ++n) {
            if (!highs_[n] && starts_[n] >= t) return starts_[n];
        }
        return kNever;
    }
    // The first time at or after `t` at which the line is high.
    Time next_high(Time t) const {
        if (high(t)) return t;
        for (std::size_t n = 0; n < starts_.size(); ++n) {
            if (highs_[n] && starts_[n] >= t) return starts_[n];
        }
        return end_;
    }

private:
    std::vector<Time> starts_;
    std::vector<bool> highs_;
    Time end_ = 0;
};

}  // namespace

DrivenLine line_at_baud(const std::vector<std::uint8_t>& bytes, double baud) {
    if (!(baud > 0)) throw std::invalid_argument("line_at_baud: the rate must be positive");
    DrivenLine line;
    // Bit edges from the start of the run, rounded to the picosecond, so that a long run keeps
    // its rate without a rounding drift.
    const double bit = static_cast<double>(kPicosecondsPerSecond) / baud;
    std::uint64_t bits = 0;
    Time last_edge = 0;
    const auto level = [&](bool high) {
        ++bits;
        const auto edge = static_cast<Time>(static_cast<double>(bits) * bit + 0.5);
        add(line, high, edge - last_edge);
        last_edge = edge;
    };
    for (const std::uint8_t b : bytes) {
        level(false);
        for (unsigned n = 0; n < 8; ++n) level(((b >> n) & 1u) != 0);
        level(true);
    }
    return line;
}

DrivenLine line_break(Time duration) {
    DrivenLine line;
    add(line, false, duration);
    return line;
}

Time line_duration(const DrivenLine& line) {
    Time t = 0;
    for (const LinePiece& p : line) t += p.duration;
    return t;
}

std::vector<DecodedCharacter> decode_line(const DrivenLine& line, const ReceiverFormat& format) {
    if (format.bit == 0) throw std::invalid_argument("decode_line: the bit time must be positive");
    if (format.data_bits < 5 || format.data_bits > 8) {
        throw std::invalid_argument("decode_line: 5 to 8 data bits");
    }
    const Levels levels(line);
    const Time bit = format.bit;
    std::vector<DecodedCharacter> out;
    Time edge = levels.next_low(0);
    while (edge != kNever && edge < levels.end()) {
        if (levels.high(edge + bit / 2)) {
            // A glitch, not a start bit: look again from where it was found to be one.
            edge = levels.next_low(edge + bit / 2);
            continue;
        }
        std::uint8_t byte = 0;
        bool all_low = true;
        unsigned ones = 0;
        Time sample = edge + bit / 2 + bit;
        for (unsigned n = 0; n < format.data_bits; ++n, sample += bit) {
            if (levels.high(sample)) {
                byte = static_cast<std::uint8_t>(byte | (1u << n));
                all_low = false;
                ++ones;
            }
        }
        std::uint8_t errors = 0;
        if (format.parity) {
            const bool p = levels.high(sample);
            all_low = all_low && !p;
            bool expected = format.even ? (ones % 2 != 0) : (ones % 2 == 0);
            if (format.stick) expected = !format.even;
            if (p != expected) errors |= kLineParityError;
            sample += bit;
        }
        const bool stop_low = !levels.high(sample);
        if (stop_low) errors |= kLineFramingError;
        if (stop_low && all_low) errors |= kLineBreak;
        out.push_back({edge, sample, byte, errors});
        if (errors & kLineBreak) {
            edge = levels.next_low(levels.next_high(sample));
        } else if (stop_low) {
            edge = sample - bit / 2;  // the low stop bit as the next start bit
        } else {
            edge = levels.next_low(sample);
        }
    }
    return out;
}

}  // namespace sim
