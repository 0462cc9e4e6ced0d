#include "sim/display/display.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "sim/core/state_io.h"
#include "sim/display/keypads.h"
#include "sim/display/pictures.h"

namespace sim {

namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;
// 2000-01-01 up to 2099-12-31: 100 years of which 25 are leap years.
constexpr std::uint64_t kDaysPerCentury = 36'525;
// 2000-01-01 was a Saturday.
constexpr unsigned kFirstWeekday = 6;

constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool leap(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(unsigned year, unsigned month) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

bool valid(const DateTime& t) {
    return t.year >= 2000 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// Seconds since 2000-01-01 00:00:00 of a valid reading.
std::uint64_t to_count(const DateTime& t) {
    std::uint64_t days = 0;
    for (unsigned y = 2000; y < t.year; ++y) days += leap(y) ? 366 : 365;
    for (unsigned m = 1; m < t.month; ++m) days += days_in_month(t.year, m);
    days += t.day - 1;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

// The reading `count` seconds after 2000-01-01 00:00:00, taken over the century 2000..2099.
DateTime from_count(std::uint64_t count) {
    count %= kDaysPerCentury * kSecondsPerDay;
    DateTime t;
    std::uint64_t days = count / kSecondsPerDay;
    const std::uint64_t in_day = count % kSecondsPerDay;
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

std::uint8_t to_bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

std::string format(const char* pattern, auto... values) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

bool contains_tail(std::span<const std::uint8_t> bytes) {
    return std::search(bytes.begin(), bytes.end(), kFrameTail.begin(), kFrameTail.end()) != bytes.end();
}

using Button = Display::Button;

constexpr Button kMenuButtons[] = {
    {40, 300, 199, 419, 0x00, 1, "text pad", Display::kTextPadPicture},
    {230, 300, 389, 419, 0x00, 2, "clock", -1},
    {420, 300, 579, 419, 0x00, 3, "slideshow", Display::kFirstSlide},
    {610, 300, 769, 419, 0x00, 4, "I/O", -1},
};
constexpr Button kTextPadButtons[] = {
    {230, 203, 379, 252, 0x11, 1, "line 1", -1},
    {230, 263, 379, 312, 0x11, 2, "line 2", -1},
    {230, 323, 379, 372, 0x11, 3, "line 3", -1},
    {620, 410, 779, 469, 0x11, 4, "back", -1},
};
constexpr Button kClockButtons[] = {
    {620, 100, 779, 179, 0x00, 5, "set time", -1},
    {620, 320, 779, 399, 0x11, 4, "back", -1},
};
constexpr Button kSlideButtons[] = {
    {680, 410, 789, 469, 0x11, 4, "back", -1},
};
constexpr Button kIoButtons[] = {
    {72, 151, 150, 232, 0x22, 2, "LED1", -1},
    {150, 151, 223, 232, 0x22, 3, "LED2", -1},
    {223, 151, 295, 232, 0x22, 4, "LED3", -1},
    {295, 151, 368, 232, 0x22, 5, "LED4", -1},
    {428, 151, 506, 232, 0x22, 6, "relay 1", -1},
    {506, 151, 578, 232, 0x22, 7, "relay 2", -1},
    {578, 151, 650, 232, 0x22, 8, "relay 3", -1},
    {650, 151, 724, 232, 0x22, 9, "relay 4", -1},
    {640, 400, 779, 459, 0x22, 10, "back", -1},
};

bool inside(unsigned x, unsigned y, unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}

// Parameters a frame of each command needs at least (or exactly, for the fixed layouts).
constexpr std::size_t kRegionParams = 13;
constexpr std::size_t kTextParams = 4;
constexpr std::size_t kAttributeParams = 4 + 7;
constexpr std::size_t kHandParams = 3 + 12 + 2 + 4;
constexpr std::size_t kSetClockParams = 4 + 6;
// A text report repeats the first three parameters of the request it answers.
constexpr std::size_t kRequestEcho = 3;

}  // namespace

std::string DateTime::text() const {
    return format("%04u-%02u-%02u %02u:%02u:%02u %s", year, month, day, hour, minute, second,
                  weekday < 7 ? kWeekdayNames[weekday] : "?");
}

bool DateTime::valid() const { return sim::valid(*this); }

std::ostream& operator<<(std::ostream& out, const DateTime& t) { return out << t.text(); }

Display::Display(const Scheduler& clock, Key write_key) : clock_(clock), key_(write_key) { reset(); }

void Display::set_sender(Sender sender) { sender_ = std::move(sender); }

void Display::reset() {
    state_.splitter.reset();
    state_.picture.reset();
    draw().clear();
    state_.texts.clear();
    state_.regions.clear();
    state_.hands.clear();
    state_.colours.reset();
    state_.clock_display = {};
    state_.d0_frames = 0;
    state_.write_settings.clear();
    state_.request.reset();
    state_.keyed.clear();
    state_.clock_seconds = to_count(kDefaultClock);
    state_.clock_since = clock_.now();
    log_.clear();
    received_.clear();
    state_.rejected = 0;
    state_.clock_queries = 0;
}

void Display::on_byte(Time end, std::uint8_t byte) {
    auto item = state_.splitter.push(end, byte);
    if (!item) return;
    if (const auto* stray = std::get_if<StrayByte>(&*item)) {
        note(end, LogEntry::Kind::Stray, describe(*stray));
        return;
    }
    const Frame& frame = std::get<Frame>(*item);
    if (keep_log_) {
        received_.push_back(frame);
        note(end, LogEntry::Kind::Received, describe(frame));
    }
    if (frame.complete) take(frame);
}

void Display::take(const Frame& f) {
    const std::span<const std::uint8_t> p(f.params);
    const Time at = f.end;
    switch (f.command) {
        case 0x70:
            if (p.size() != 1) return reject(at, f, "malformed");
            return show(p[0]);
        case 0x71: {
            if (p.size() != kRegionParams) return reject(at, f, "malformed");
            Region r{p[0], get16(p, 1), get16(p, 3), get16(p, 5), get16(p, 7), get16(p, 9), get16(p, 11), at};
            if (r.x1 < r.x0 || r.y1 < r.y0) return reject(at, f, "empty rectangle");
            const unsigned x1 = r.to_x + (r.x1 - r.x0);
            const unsigned y1 = r.to_y + (r.y1 - r.y0);
            erase_covered(r.to_x, r.to_y, x1, y1);
            state_.regions.push_back(r);
            if (!draw().copy(r.picture, r.x0, r.y0, r.x1, r.y1, r.to_x, r.to_y)) {
                not_drawn(at, format("region copy from picture %u: no such picture, nothing drawn", r.picture));
            }
            return;
        }
        case 0x55:
        case 0x98: {
            const std::size_t head = f.command == 0x55 ? kTextParams : kAttributeParams;
            if (p.size() < head) return reject(at, f, "malformed");
            Text t;
            t.x = get16(p, 0);
            t.y = get16(p, 2);
            t.attributes.assign(p.begin() + kTextParams, p.begin() + static_cast<std::ptrdiff_t>(head));
            t.chars.assign(p.begin() + static_cast<std::ptrdiff_t>(head), p.end());
            t.time = at;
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
            if (p.size() != kHandParams) return reject(at, f, "malformed");
            Hand h;
            h.kind = hand_kind(p);
            h.prefix.assign(p.begin(), p.begin() + 15);
            h.value = get16(p, 15);
            h.pivot_x = get16(p, 17);
            h.pivot_y = get16(p, 19);
            h.time = at;
            draw().hand(h.kind, h.value, h.pivot_x, h.pivot_y, h.prefix);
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
            if (p.size() < key_.size() || !std::equal(key_.begin(), key_.end(), p.begin())) {
                return reject(at, f, "wrong write-enable key");
            }
            if (f.command == 0xE0) {
                state_.write_settings.assign(p.begin() + 4, p.end());
                return;
            }
            if (p.size() != kSetClockParams) return reject(at, f, "malformed");
            std::array<unsigned, 6> v{};
            for (std::size_t n = 0; n < v.size(); ++n) {
                const auto digits = from_bcd(p[4 + n]);
                if (!digits) return reject(at, f, "not BCD");
                v[n] = *digits;
            }
            const DateTime when{2000 + v[0], v[1], v[2], 0, v[3], v[4], v[5]};
            if (!valid(when)) return reject(at, f, "no such date or time");
            state_.clock_seconds = to_count(when);
            state_.clock_since = at;
            return;
        }
        case 0x7C:
            if (p.size() < kRequestEcho) return reject(at, f, "malformed");
            state_.request = f.params;
            state_.keyed.clear();
            return;
        default:
            return;  // not a command of the module: logged on receipt, nothing else
    }
}

// A whole picture covers everything drawn over the one before.
void Display::show(std::uint8_t picture) {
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
    note(at, LogEntry::Kind::Rejected, "rejected (" + std::string(why) + "): " + meaning(frame));
    if (events_) {
        // meaning() shows the write-enable key as ** ** ** **: a wrong key is told, not shown.
        events_->publish(at, "refused", "display refused " + meaning(frame) + ": " + std::string(why),
                         {{"reason", why}, {"command", frame.command}, {"meaning", meaning(frame)}});
    }
}

// A frame the module takes but cannot draw: a picture it does not hold.
void Display::not_drawn(Time at, const std::string& why) {
    note(at, LogEntry::Kind::Rejected, why);
    if (events_) events_->publish(at, "refused", "display: " + why, {{"reason", why}});
}

void Display::erase_covered(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    std::erase_if(state_.texts, [&](const Text& t) { return inside(t.x, t.y, x0, y0, x1, y1); });
    std::erase_if(state_.hands, [&](const Hand& h) { return inside(h.pivot_x, h.pivot_y, x0, y0, x1, y1); });
    std::erase_if(state_.regions, [&](const Region& r) {
        return inside(r.to_x, r.to_y, x0, y0, x1, y1) &&
               inside(r.to_x + (r.x1 - r.x0), r.to_y + (r.y1 - r.y0), x0, y0, x1, y1);
    });
}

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

void Display::send(Time at, std::vector<std::uint8_t> bytes) {
    Frame f;
    f.start = f.end = at;
    f.command = bytes[1];
    f.params.assign(bytes.begin() + 2, bytes.end() - static_cast<std::ptrdiff_t>(kFrameTail.size()));
    f.origin = Origin::Display;
    note(at, LogEntry::Kind::Sent, describe(f) + (sender_ ? "" : "  (no line attached: dropped)"));
    if (sender_) sender_(bytes);
}

void Display::note(Time at, LogEntry::Kind kind, std::string text) {
    if (events_ && kind == LogEntry::Kind::Refused) {
        events_->publish(at, "refused", "display: " + text, {{"reason", text}});
    }
    if (keep_log_) log_.push_back({at, kind, std::move(text)});
}

void Display::clear_log() {
    log_.clear();
    received_.clear();
}

std::span<const Display::Button> Display::buttons(std::uint8_t picture) {
    switch (picture) {
        case kMenuPicture: return kMenuButtons;
        case kTextPadPicture: return kTextPadButtons;
        case kClockPicture: return kClockButtons;
        case kIoPicture:
        case kIoOnPicture: return kIoButtons;
        default:
            if (picture >= kFirstSlide && picture <= kLastSlide) return kSlideButtons;
            return {};
    }
}

bool Display::touch(unsigned x, unsigned y) {
    const Time now = clock_.now();
    if (key(now, x, y)) return true;
    if (!state_.picture) {
        note(now, LogEntry::Kind::Refused, format("touch at (%u,%u): no picture shown", x, y));
        return false;
    }
    for (const Button& b : buttons(*state_.picture)) {
        if (!inside(x, y, b.x0, b.y0, b.x1, b.y1)) continue;
        note(now, LogEntry::Kind::Touch, format("touch at (%u,%u): %s", x, y, b.label));
        act(now, b);
        return true;
    }
    note(now, LogEntry::Kind::Touch, format("touch at (%u,%u) on picture %u: no button", x, y, *state_.picture));
    return false;
}

void Display::press(std::uint8_t group, std::uint8_t code) {
    const Time now = clock_.now();
    if (state_.picture) {
        for (const Button& b : buttons(*state_.picture)) {
            if (b.group != group || b.code != code) continue;
            note(now, LogEntry::Kind::Touch, format("press group 0x%02X code %u: %s", group, code, b.label));
            return act(now, b);
        }
    }
    note(now, LogEntry::Kind::Touch, format("press group 0x%02X code %u", group, code));
    send(now, make_frame(0x78, {group, code}));
}

// A touch on the keypad of the pending text input request: true if it landed on a key.
bool Display::key(Time at, unsigned x, unsigned y) {
    if (!state_.request) return false;
    const Keypad* pad = keypad_for(*state_.request);
    const KeypadKey* k = pad ? key_at(*pad, static_cast<int>(x), static_cast<int>(y)) : nullptr;
    if (!k) return false;
    switch (k->role) {
        case KeypadKey::Role::enter: {
            note(at, LogEntry::Kind::Touch, format("keypad at (%u,%u): %s", x, y, k->label));
            const std::string text = state_.keyed;
            type(text);
            return true;
        }
        case KeypadKey::Role::character:
            if (state_.keyed.size() < 255) state_.keyed += k->character;
            break;
        case KeypadKey::Role::erase:
            if (!state_.keyed.empty()) state_.keyed.pop_back();
            break;
        case KeypadKey::Role::clear:
            state_.keyed.clear();
            break;
    }
    note(at, LogEntry::Kind::Touch, format("keypad at (%u,%u): \"%s\"", x, y, state_.keyed.c_str()));
    // The field shows what is typed so far, black on white.
    const auto u = [](int v) { return static_cast<unsigned>(v); };
    Screen& screen = draw();
    screen.copy(pad->picture, u(pad->field_x0), u(pad->field_y0), u(pad->field_x1), u(pad->field_y1), u(pad->field_x0),
                u(pad->field_y0));
    TextStyle style;
    style.size = pad->text_size;
    style.fill_background = false;
    // As much of its end as fits.
    std::string_view shown = state_.keyed;
    const int room = pad->field_x1 - pad->field_x0 - 16;
    while (!shown.empty() && Font::get(style.face).width(shown, style.size) > room) shown.remove_prefix(1);
    const int height = pad->field_y1 - pad->field_y0 + 1;
    screen.text(static_cast<unsigned>(pad->field_x0 + 8),
                 static_cast<unsigned>(pad->field_y0 + (height - static_cast<int>(pad->text_size)) / 2), shown, style);
    return true;
}

// What a finger on the button does: the module's own change of picture, then the key report.
void Display::act(Time at, const Button& b) {
    if (b.goes_to >= 0) show(static_cast<std::uint8_t>(b.goes_to));
    send(at, make_frame(0x78, {b.group, b.code}));
}

TextStyle Display::text_style(const Text& t) const {
    TextStyle style;
    if (state_.colours) {
        style.foreground = from_rgb565(state_.colours->foreground);
        style.background = from_rgb565(state_.colours->background);
    }
    if (t.attributes.size() == kAttributeParams - kTextParams) {
        const auto& a = t.attributes;
        style.face = Font::Face::SansBold;
        style.size = std::clamp<unsigned>(a[0], 8, 120);
        style.fill_background = (a[1] & 0x80) != 0;
        style.foreground = from_rgb565(get16(a, 2));
        style.background = from_rgb565(get16(a, 5));
    }
    return style;
}

Canvas Display::render() const {
    if (!state_.clock_display.on) return state_.screen.get().canvas();
    Screen overlay = state_.screen.get();
    const auto& s = state_.clock_display.settings;
    TextStyle style;
    style.size = 26;
    if (state_.colours) style.foreground = from_rgb565(state_.colours->foreground);
    if (s.size() >= 4) style.background = from_rgb565(get16(s, 2));
    const unsigned x = s.size() >= 8 ? get16(s, 4) : 214, y = s.size() >= 8 ? get16(s, 6) : 445;
    const DateTime t = clock();
    overlay.text(x, y, format("%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second), style);
    return overlay.canvas();
}

bool Display::type(std::string_view text) {
    const Time now = clock_.now();
    const auto refuse = [&](const char* why) {
        note(now, LogEntry::Kind::Refused, "type refused (" + std::string(why) + ")");
        return false;
    };
    if (!state_.request) return refuse("no text input request pending");
    if (text.size() > 255) return refuse("more than 255 characters");
    std::vector<std::uint8_t> params(state_.request->begin(), state_.request->begin() + kRequestEcho);
    params.push_back(static_cast<std::uint8_t>(text.size()));
    params.insert(params.end(), text.begin(), text.end());
    if (contains_tail(params)) return refuse("the report would hold the frame tail");
    state_.request.reset();
    state_.keyed.clear();
    send(now, make_frame(0x7C, params));
    return true;
}

void Display::send_frame(std::uint8_t command, std::span<const std::uint8_t> params) {
    send(clock_.now(), make_frame(command, params));
}

bool Display::set_clock(const DateTime& when) {
    if (!valid(when)) return false;
    state_.clock_seconds = to_count(when);
    state_.clock_since = clock_.now();
    return true;
}

DateTime Display::clock() const { return clock_at(clock_.now()); }

DateTime Display::clock_at(Time t) const {
    const std::uint64_t elapsed = t > state_.clock_since ? (t - state_.clock_since) / seconds(1) : 0;
    return from_count(state_.clock_seconds + elapsed);
}

std::optional<std::string> Display::text_at(unsigned x, unsigned y) const {
    for (const Text& t : state_.texts) {
        if (t.x == x && t.y == y) return t.chars;
    }
    return std::nullopt;
}

std::optional<unsigned> Display::hand_value(HandKind kind) const {
    for (const Hand& h : state_.hands) {
        if (h.kind == kind) return h.value;
    }
    return std::nullopt;
}

std::string Display::screen_summary() const {
    std::string out = state_.picture ? format("picture %u\n", *state_.picture) : std::string("picture none\n");
    for (const Text& t : state_.texts) {
        Frame f;
        f.command = 0x55;
        put16(f.params, t.x);
        put16(f.params, t.y);
        f.params.insert(f.params.end(), t.chars.begin(), t.chars.end());
        out += meaning(f) + "\n";
    }
    if (!state_.regions.empty()) out += format("%zu copied regions\n", state_.regions.size());
    if (!state_.hands.empty()) {
        out += "hands";
        for (const Hand& h : state_.hands) out += format(" %s %u", hand_name(h.kind), h.value);
        out += "\n";
    }
    out += "clock " + clock().text() + (state_.clock_display.on ? ", shown\n" : "\n");
    return out;
}

Display::State Display::save() const { return state_; }

void Display::check(const State& s, Time now) const {
    const auto need = [](bool ok, const char* what) { require(ok, std::string("display: ") + what); };
    need(state_.splitter.could_hold(s.splitter), "a frame being taken that cannot be");
    const Canvas& c = s.screen.get().canvas();
    need(c.width() == kScreenWidth && c.height() == kScreenHeight &&
             c.pixels().size() == std::size_t{kScreenWidth} * kScreenHeight,
         "a screen that is not 800 x 480");
    need(!s.request || s.request->size() >= kRequestEcho, "a text input request it would not have taken");
    need(s.keyed.size() <= 255 && (s.keyed.empty() || s.request), "text typed with no request, or more than 255 characters");
    need(s.clock_seconds <= to_count({2099, 12, 31, 4, 23, 59, 59}) && s.clock_since <= now, "a clock outside its century");
    need(static_cast<unsigned>(s.clock_answers) <= 2, "clock answers of no kind it knows");
    for (const Text& t : s.texts) {
        need(t.attributes.empty() || t.attributes.size() == kAttributeParams - kTextParams, "a text with attributes no frame gives");
    }
    for (const Hand& h : s.hands) need(h.prefix.size() == kHandParams - 6, "a hand no frame gives");
    for (const Region& r : s.regions) need(r.x0 <= r.x1 && r.y0 <= r.y1, "a region no frame gives");
}

void Display::restore(const State& s) {
    check(s, clock_.now());
    // The screen is shared with `s` until one of them is drawn on (the fuzzer restores one
    // state over and over).
    state_ = s;
    log_.clear();
    received_.clear();
    ++drawings_;
}

Screen& Display::draw() {
    ++drawings_;
    return state_.screen.edit();
}

Display::Look Display::look() const {
    Look look{drawings_, state_.clock_display.on, {}};
    if (look.clock_shown) look.clock = clock();
    return look;
}

}  // namespace sim
