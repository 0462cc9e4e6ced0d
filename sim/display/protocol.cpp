// The display stand-in's side of the protocol: the frames the board sends, as the line's watch
// cut them, taken one by one (what each command does is in display.h), and the module's own frames
// put on the line.
#include "sim/display/display.h"

#include <algorithm>

#include "sim/display/calendar.h"
#include "sim/display/format.h"
#include "sim/display/protocol.h"

namespace sim {

namespace {

// Both edges count as inside, matching the inclusive rectangles of the region copy.
bool inside(unsigned x, unsigned y, unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}

}  // namespace

void Display::receive(const FrameSplitter::Item& item, const std::string& description) {
    if (const auto* stray = std::get_if<StrayByte>(&item)) {
        note(stray->end, LogEntry::Kind::Stray, description);
        return;
    }
    const Frame& frame = std::get<Frame>(item);
    // The list of received frames grows only while the log is kept; taking a frame does not depend
    // on it.
    if (keep_log_) {
        received_.push_back(frame);
        note(frame.end, LogEntry::Kind::Received, description);
    }
    // A frame that is not complete is logged at most: it changes neither the state nor the screen.
    if (frame.complete) take(frame);
}

// Each command checks its parameter count before it reads by offset, since get16 and the iterator
// arithmetic below rely on it. A rejected frame leaves the page, texts, hands and clock as they
// were; only the count, the log and the events tell of it.
void Display::take(const Frame& f) {
    const std::span<const std::uint8_t> p(f.params);
    const Time at = f.end;
    switch (f.command) {
        case 0x70:
            if (p.size() != 1) return reject(at, f, "malformed");
            return show(p[0]);
        case 0x71: {
            if (p.size() != protocol::kRegionParams) return reject(at, f, "malformed");
            Region r{p[0], get16(p, 1), get16(p, 3), get16(p, 5), get16(p, 7), get16(p, 9), get16(p, 11), at};
            if (r.x1 < r.x0 || r.y1 < r.y0) return reject(at, f, "empty rectangle");
            // The edges are inclusive, so the far corner is the target plus the difference: (10,
            // 20)-(59, 39) put at (100, 200) ends at (149, 219).
            const unsigned x1 = r.to_x + (r.x1 - r.x0);
            const unsigned y1 = r.to_y + (r.y1 - r.y0);
            // Must run before push_back: the new region lies wholly inside its own rectangle and
            // would be erased with the old ones. It is recorded even if the picture turns out not
            // to exist.
            erase_covered(r.to_x, r.to_y, x1, y1);
            state_.regions.push_back(r);
            if (!draw().copy(r.picture, r.x0, r.y0, r.x1, r.y1, r.to_x, r.to_y)) {
                not_drawn(at, format("region copy from picture %u: no such picture, nothing drawn", r.picture));
            }
            return;
        }
        case 0x55:
        case 0x98: {
            // The two text commands differ only in the bytes before the characters: 4 for 0x55,
            // which leaves the attributes empty, and 11 for 0x98, which leaves seven. text_style
            // tells them apart by that length.
            const std::size_t head = f.command == 0x55 ? protocol::kTextParams : protocol::kAttributeParams;
            if (p.size() < head) return reject(at, f, "malformed");
            Text t;
            t.x = get16(p, 0);
            t.y = get16(p, 2);
            t.attributes.assign(p.begin() + protocol::kTextParams, p.begin() + static_cast<std::ptrdiff_t>(head));
            t.chars.assign(p.begin() + static_cast<std::ptrdiff_t>(head), p.end());
            t.time = at;
            // One record per position: a new text at exactly the same x and y replaces the old
            // one, even when it has no characters.
            std::erase_if(state_.texts, [&](const Text& old) { return old.x == t.x && old.y == t.y; });
            draw().text(t.x, t.y, t.chars, text_style(t));
            state_.texts.push_back(std::move(t));
            return;
        }
        case 0x40:
            if (p.size() != 4) return reject(at, f, "malformed");
            state_.colours = Colours{get16(p, 0), get16(p, 2)};
            return;
        case 0x9B:
            // The first byte selects the action: 0x5A alone asks for the time, 0x00 alone turns
            // the display off, and 0xFF turns it on with whatever follows as settings, possibly
            // nothing.
            if (p.size() == 1 && p[0] == 0x5A) return answer_clock_query(at);
            if (p.size() == 1 && p[0] == 0x00) {
                state_.clock_display.on = false;
                return;
            }
            if (!p.empty() && p[0] == 0xFF) {
                state_.clock_display.on = true;
                state_.clock_display.settings.assign(p.begin() + 1, p.end());
                return;
            }
            return reject(at, f, "malformed");
        case 0x9E: {
            if (p.size() != protocol::kHandParams) return reject(at, f, "malformed");
            Hand h;
            h.kind = hand_kind(p);
            h.prefix.assign(p.begin(), p.begin() + 15);
            h.value = get16(p, 15);
            h.pivot_x = get16(p, 17);
            h.pivot_y = get16(p, 19);
            h.time = at;
            draw().hand(h.kind, h.value, h.pivot_x, h.pivot_y, h.prefix);
            // The 15-byte prefix identifies a hand. A frame with a known prefix overwrites that
            // hand in its place in the list, so a moving hand does not pile up records; another
            // prefix adds a hand.
            auto same = std::find_if(state_.hands.begin(), state_.hands.end(),
                                     [&](const Hand& old) { return old.prefix == h.prefix; });
            if (same != state_.hands.end()) {
                *same = std::move(h);
            } else {
                state_.hands.push_back(std::move(h));
            }
            return;
        }
        case 0xD0:
            if (!p.empty()) return reject(at, f, "malformed");
            ++state_.d0_frames;
            return;
        case 0xE0:
        case 0xE7: {
            // The size test comes first, as std::equal would otherwise read past a frame shorter
            // than the key.
            if (p.size() < key_.size() || !std::equal(key_.begin(), key_.end(), p.begin())) {
                return reject(at, f, "wrong write-enable key");
            }
            if (f.command == 0xE0) {
                state_.write_settings.assign(p.begin() + 4, p.end());
                return;
            }
            if (p.size() != protocol::kSetClockParams) return reject(at, f, "malformed");
            std::array<unsigned, 6> v{};
            // Each byte holds two decimal digits, so 25 03 09 14 05 30 in hex gives 2025-03-09
            // 14:05:30. The clock is set only after all six bytes and the whole date have passed,
            // so a refused frame leaves it running as before.
            for (std::size_t n = 0; n < v.size(); ++n) {
                const auto digits = from_bcd(p[4 + n]);
                if (!digits) return reject(at, f, "not BCD");
                v[n] = *digits;
            }
            const DateTime when{2000 + v[0], v[1], v[2], 0, v[3], v[4], v[5]};
            if (!when.valid()) return reject(at, f, "no such date or time");
            // These two belong together: the time set, and the simulation time at which it held.
            state_.clock_seconds = seconds_since_2000(when);
            state_.clock_since = at;
            return;
        }
        case 0x7C:
            // type() copies the first three bytes into its report without checking again, so a
            // shorter request must not become pending. A new request replaces a pending one and
            // drops what was typed for it.
            if (p.size() < protocol::kRequestEcho) return reject(at, f, "malformed");
            state_.request = f.params;
            state_.keyed.clear();
            return;
        default:
            return;  // not a command of the module: logged on receipt, nothing else
    }
}

// A whole picture covers everything drawn over the one before.
void Display::show(std::uint8_t picture) {
    // The number is stored and the lists are cleared even when no such picture exists, to match
    // the black screen that Screen::show leaves.
    state_.picture = picture;
    if (!draw().show(picture)) {
        not_drawn(clock_.now(), format("picture %u: no such picture, the screen is black", picture));
    }
    state_.texts.clear();
    state_.regions.clear();
    state_.hands.clear();
}

void Display::reject(Time at, const Frame& frame, std::string_view why) {
    ++state_.rejected;
    // meaning() shows the write-enable key as ** ** ** **: a wrong key is told, not shown.
    const std::string what = meaning(frame);
    note(at, LogEntry::Kind::Rejected, "rejected (" + std::string(why) + "): " + what);
    if (events_) {
        events_->publish(at, "refused", "display refused " + what + ": " + std::string(why),
                         {{"reason", why}, {"command", frame.command}, {"meaning", what}});
    }
}

// A frame the module takes but cannot draw: a picture it does not hold.
void Display::not_drawn(Time at, const std::string& why) {
    // Logged like a rejection, but the rejected count stays as it is, because the frame itself was
    // well formed.
    note(at, LogEntry::Kind::Rejected, why);
    if (events_) events_->publish(at, "refused", "display: " + why, {{"reason", why}});
}

// Texts are judged by their top left and hands by their pivot alone, so either goes even if it
// reaches outside the rectangle. A region goes only if both its corners are inside; one partly
// covered stays.
void Display::erase_covered(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    std::erase_if(state_.texts, [&](const Text& t) { return inside(t.x, t.y, x0, y0, x1, y1); });
    std::erase_if(state_.hands, [&](const Hand& h) { return inside(h.pivot_x, h.pivot_y, x0, y0, x1, y1); });
    std::erase_if(state_.regions, [&](const Region& r) {
        return inside(r.to_x, r.to_y, x0, y0, x1, y1) &&
               inside(r.to_x + (r.x1 - r.x0), r.to_y + (r.y1 - r.y0), x0, y0, x1, y1);
    });
}

// Starts from the TextStyle defaults, then the colours set by 0x40 if there are any, then the
// text's own attributes, which override both. The size is clamped, so 0 becomes 8 and 200 becomes
// 120, and bit 7 of the second byte decides whether the box is filled.
TextStyle Display::text_style(const Text& t) const {
    TextStyle style;
    if (state_.colours) {
        style.foreground = from_rgb565(state_.colours->foreground);
        style.background = from_rgb565(state_.colours->background);
    }
    if (t.attributes.size() == protocol::kAttributeParams - protocol::kTextParams) {
        const auto& a = t.attributes;
        style.face = Font::Face::SansBold;
        style.size = std::clamp<unsigned>(a[0], 8, 120);
        style.fill_background = (a[1] & 0x80) != 0;
        style.foreground = from_rgb565(get16(a, 2));
        style.background = from_rgb565(get16(a, 5));
    }
    return style;
}

void Display::send(Time at, std::vector<std::uint8_t> bytes) {
    // The line tells the frame as it goes; the log, kept for those who look back, tells it too.
    if (keep_log_) {
        Frame f;
        f.start = f.end = at;
        // Takes the frame apart again for the log: byte 0 is skipped, byte 1 is the command, and
        // the tail is cut off the end. The bytes must therefore be a whole frame, as make_frame
        // builds it.
        f.command = bytes[1];
        f.params.assign(bytes.begin() + 2, bytes.end() - static_cast<std::ptrdiff_t>(kFrameTail.size()));
        f.origin = Origin::Display;
        note(at, LogEntry::Kind::Sent, describe(f) + (sender_ ? "" : "  (no line attached: dropped)"));
    }
    if (sender_) sender_(bytes);
}

void Display::send_frame(std::uint8_t command, std::span<const std::uint8_t> params) {
    send(clock_.now(), make_frame(command, params));
}

}  // namespace sim
