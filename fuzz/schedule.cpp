/*
 * Translates between raw fuzz bytes and timed board events, in both directions. Reading is total:
 * choices are reduced by modulo and missing bytes count as zero, so any input yields a valid
 * schedule, which a mutating fuzzer needs. Writing produces the encoding that the reader takes, so
 * a hand-built schedule can serve as an input. The two switches mirror each other field by field
 * and must be changed together. The text form is for reports only.
 */
#include "fuzz/schedule.h"

#include <cstdio>
#include <stdexcept>

#include "sim/watchers/frames.h"

namespace fuzz {

namespace {

// A cursor over the input that returns zeros once the bytes run out, so a truncated event still
// decodes.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> input) : input_(input) {}
    bool done() const { return at_ >= input_.size(); }
    std::uint8_t u8() { return at_ < input_.size() ? input_[at_++] : 0; }
    std::uint16_t u16() {
        // The low byte is read in a statement of its own, which fixes the order of the two reads:
        // 34 12 gives 0x1234.
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | u8() << 8);
    }
    std::vector<std::uint8_t> run(std::size_t n) {
        std::vector<std::uint8_t> out;
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) out.push_back(u8());
        return out;
    }

private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

// The analog channels an event may drive; write_schedule maps them back to their index by hand.
constexpr std::uint8_t kChannels[3] = {2, 3, 5};

}  // namespace

std::vector<Event> read_schedule(std::span<const std::uint8_t> input) {
    std::vector<Event> events;
    Bytes in(input);
    sim::Time at = 0;
    std::size_t display_bytes = 0, pc_bytes = 0;
    while (!in.done() && events.size() < kMaxEvents) {
        // Delays add up, so event times never decrease. A dropped event's delay still counts for
        // those after it.
        at += in.u8() * kDelayUnit;
        Event e;
        e.at = at;
        // The modulo keeps the kind below Count, so the Count cases exist only to complete the
        // switches.
        e.kind = static_cast<Kind>(in.u8() % static_cast<unsigned>(Kind::Count));
        switch (e.kind) {
            case Kind::DisplayBytes:
            // The length is 1 to kMaxBytes, never 0; frames and text may be empty.
            case Kind::PcBytes: e.bytes = in.run(in.u8() % kMaxBytes + 1); break;
            case Kind::DisplayFrame:
                e.a = in.u8();
                e.bytes = in.run(in.u8() % (kMaxParams + 1));
                break;
            case Kind::DisplayKey:
                e.a = in.u8();
                e.b = in.u8();
                break;
            case Kind::KeyPress:
            case Kind::KeyRelease:
                e.a = static_cast<std::uint8_t>(in.u8() % 3 + 1);
                e.b = static_cast<std::uint8_t>(in.u8() % 4);
                break;
            case Kind::Analog:
                e.a = kChannels[in.u8() % 3];
                e.value = in.u16();
                break;
            case Kind::Pt1000:
                e.a = static_cast<std::uint8_t>(in.u8() % 4);
                e.value = in.u16();
                break;
            case Kind::Touch:
                // Keeps the point within 800 by 480: x is 0 to 799, y is 0 to 479.
                e.value = static_cast<std::uint16_t>(in.u16() % 800);
                e.value2 = static_cast<std::uint16_t>(in.u16() % 480);
                break;
            case Kind::Text: e.bytes = in.run(in.u8() % (kMaxParams + 1)); break;
            case Kind::Count: break;
        }
        // Times only grow, so everything after this event would be late too.
        if (e.at > kWindow) break;
        // Bytes on a line: the display's (raw, frames with their six bytes, key reports, text)
        // and the PC's.
        std::size_t& line = e.kind == Kind::PcBytes ? pc_bytes : display_bytes;
        switch (e.kind) {
            case Kind::DisplayBytes:
            case Kind::PcBytes: line += e.bytes.size(); break;
            // A frame with 4 parameter bytes counts as 10 on the line.
            case Kind::DisplayFrame: line += e.bytes.size() + 6; break;
            case Kind::DisplayKey:
            case Kind::Touch: line += 8; break;
            case Kind::Text: line += e.bytes.size() + 14; break;
            default: break;
        }
        // The total includes the current event, and one that lands exactly on the limit is kept.
        if (line > kMaxLineBytes) continue;
        events.push_back(std::move(e));
    }
    return events;
}

// Expects events within the ranges read_schedule produces; values outside them would be changed by
// its modulo when read back.
std::vector<std::uint8_t> write_schedule(const std::vector<Event>& events) {
    std::vector<std::uint8_t> out;
    sim::Time at = 0;
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    for (const Event& e : events) {
        // Rounds down to whole delay units, and an event earlier than the last one gets a gap of
        // 0.
        const sim::Time gap = e.at > at ? (e.at - at) / kDelayUnit : 0;
        if (gap > 255) throw std::invalid_argument("write_schedule: more than 255 delay units between two events");
        // Advances by the rounded gap, not to e.at, so the remainder carries into the next gap and
        // errors do not build up: events at 1.5 and 3 units give gaps 1 and 2.
        at += gap * kDelayUnit;
        out.push_back(static_cast<std::uint8_t>(gap));
        out.push_back(static_cast<std::uint8_t>(e.kind));
        switch (e.kind) {
            case Kind::DisplayBytes:
            case Kind::PcBytes:
                // Undoes the reader's + 1, so 3 bytes are stored as length 2. The event must hold
                // at least one byte.
                out.push_back(static_cast<std::uint8_t>(e.bytes.size() - 1));
                out.insert(out.end(), e.bytes.begin(), e.bytes.end());
                break;
            case Kind::DisplayFrame:
                out.push_back(e.a);
                out.push_back(static_cast<std::uint8_t>(e.bytes.size()));
                out.insert(out.end(), e.bytes.begin(), e.bytes.end());
                break;
            case Kind::DisplayKey: out.insert(out.end(), {e.a, e.b}); break;
            case Kind::KeyPress:
            // Keys 1 to 3 are stored as 0 to 2, since the reader adds 1 after its modulo.
            case Kind::KeyRelease: out.insert(out.end(), {static_cast<std::uint8_t>(e.a - 1), e.b}); break;
            case Kind::Analog:
                out.push_back(static_cast<std::uint8_t>(e.a == 2 ? 0 : e.a == 3 ? 1 : 2));
                u16(e.value);
                break;
            case Kind::Pt1000:
                out.push_back(e.a);
                u16(e.value);
                break;
            case Kind::Touch:
                u16(e.value);
                u16(e.value2);
                break;
            case Kind::Text:
                out.push_back(static_cast<std::uint8_t>(e.bytes.size()));
                out.insert(out.end(), e.bytes.begin(), e.bytes.end());
                break;
            case Kind::Count: break;
        }
    }
    return out;
}

std::string Event::text() const {
    // Indexed by the kind's value, so the order must follow the Kind enum, and Count has no entry.
    static const char* const names[] = {"display bytes", "display frame", "display key", "PC bytes", "key press",
                                        "key release",   "analog",        "PT1000",      "touch",    "text"};
    char line[96];
    int n = std::snprintf(line, sizeof line, "%10.3f ms  %s", sim::to_microseconds(at) / 1000.0,
                          names[static_cast<unsigned>(kind)]);
    // Appends at offset n, the length so far. Formats with one conversion ignore y, so callers
    // pass 0 or a value that goes unused.
    const auto more = [&](const char* format, unsigned x, unsigned y) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, x, y);
    };
    switch (kind) {
        case Kind::DisplayFrame: more(" %02X", a, 0); break;
        case Kind::DisplayKey: more(" group 0x%02X code %u", a, b); break;
        case Kind::KeyPress:
        case Kind::KeyRelease: more(" %u, %u bounces", a, b); break;
        case Kind::Analog: more(" channel %u level %u", a, value); break;
        case Kind::Pt1000: more(" mode %u value %u", a, value); break;
        case Kind::Touch: more(" (%u,%u)", value, value2); break;
        default: break;
    }
    std::string s = line;
    // The hex dump is added to the string, not to the fixed buffer, because its length depends on
    // the event.
    if (!bytes.empty()) s += " " + sim::to_hex(bytes);
    return s;
}

}  // namespace fuzz
