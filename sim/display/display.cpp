/*
 * Keeps the module's state and gives it out as pixels, text and snapshots. What a snapshot holds
 * is in state_; the logs, the key, the sender and the drawing count stay outside it. The clock
 * never ticks: it is a count of seconds plus the time it was set, and each reading is worked out
 * from the two. Changes to the pixels go through draw(), which keeps look() and the sharing of
 * screens between snapshots right.
 */
#include "sim/display/display.h"

#include "sim/core/state_io.h"
#include "sim/display/format.h"
#include "sim/display/pictures.h"
#include "sim/display/protocol.h"

namespace sim {

// The scheduler is held by reference and must outlive the display; reset() already reads its time.
Display::Display(const Scheduler& clock, Key write_key) : clock_(clock), key_(write_key) { reset(); }

void Display::set_sender(Sender sender) { sender_ = std::move(sender); }

void Display::reset() {
    state_.picture.reset();
    // Clearing through draw() leaves snapshots that share the screen untouched and moves the
    // drawing count.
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
    state_.clock_seconds = seconds_since_2000(kDefaultClock);
    state_.clock_since = clock_.now();
    log_.clear();
    received_.clear();
    // clock_answers and random are left alone, so a garbage sequence runs on across a reset
    // instead of starting over.
    state_.rejected = 0;
    state_.clock_queries = 0;
}

void Display::note(Time at, LogEntry::Kind kind, std::string text) {
    if (events_ && kind == LogEntry::Kind::Refused) {
        // Must come before the log entry below, which moves the text away.
        events_->publish(at, "refused", "display: " + text, {{"reason", text}});
    }
    if (keep_log_) log_.push_back({at, kind, std::move(text)});
}

void Display::clear_log() {
    log_.clear();
    received_.clear();
}

Canvas Display::render() const {
    if (!state_.clock_display.on) return state_.screen.get().canvas();
    // The clock text is drawn on a copy, so it never becomes part of the stored screen.
    Screen overlay = state_.screen.get();
    const auto& s = state_.clock_display.settings;
    TextStyle style;
    style.size = 26;
    if (state_.colours) style.foreground = from_rgb565(state_.colours->foreground);
    // Each size test covers the last byte read: bytes 2 and 3 need four settings bytes, bytes 4 to
    // 7 need eight.
    if (s.size() >= 4) style.background = from_rgb565(get16(s, 2));
    const unsigned x = s.size() >= 8 ? get16(s, 4) : 214, y = s.size() >= 8 ? get16(s, 6) : 445;
    const DateTime t = clock();
    overlay.text(x, y, format("%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second), style);
    return overlay.canvas();
}

bool Display::set_clock(const DateTime& when) {
    if (!when.valid()) return false;
    state_.clock_seconds = seconds_since_2000(when);
    state_.clock_since = clock_.now();
    return true;
}

DateTime Display::clock() const { return clock_at(clock_.now()); }

DateTime Display::clock_at(Time t) const {
    // A time before the setting counts as no time passed. Part seconds are dropped: 2.9 seconds
    // after setting, the clock has moved on by 2.
    const std::uint64_t elapsed = t > state_.clock_since ? (t - state_.clock_since) / seconds(1) : 0;
    return date_time_after(state_.clock_seconds + elapsed);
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
        // Rebuilds a 0x55 frame so that meaning() can word it; the attributes of a 0x98 text do
        // not show.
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

// Cheap, because the copy shares the pixels until one side draws.
Display::State Display::save() const { return state_; }

void Display::check(const State& s, Time now) const {
    const auto need = [](bool ok, const char* what) { require(ok, std::string("display: ") + what); };
    const Canvas& c = s.screen.get().canvas();
    // The pixel count is checked as well as the sides, because drawing indexes the array by width
    // and height alone.
    need(c.width() == kScreenWidth && c.height() == kScreenHeight &&
             c.pixels().size() == std::size_t{kScreenWidth} * kScreenHeight,
         "a screen that is not 800 x 480");
    need(!s.request || s.request->size() >= protocol::kRequestEcho, "a text input request it would not have taken");
    need(s.keyed.size() <= 255 && (s.keyed.empty() || s.request), "text typed with no request, or more than 255 characters");
    // The weekday in this date plays no part in the count. A clock_since after now would hold the
    // clock still until that time came.
    need(s.clock_seconds <= seconds_since_2000({2099, 12, 31, 4, 23, 59, 59}) && s.clock_since <= now, "a clock outside its century");
    // A state read from outside can hold any number here; the cast turns negative ones into large
    // ones, which fail too.
    need(static_cast<unsigned>(s.clock_answers) <= 2, "clock answers of no kind it knows");
    for (const Text& t : s.texts) {
        need(t.attributes.empty() || t.attributes.size() == protocol::kAttributeParams - protocol::kTextParams, "a text with attributes no frame gives");
    }
    // The 6 are the bytes after the prefix: two each for the value, pivot x and pivot y.
    for (const Hand& h : s.hands) need(h.prefix.size() == protocol::kHandParams - 6, "a hand no frame gives");
    for (const Region& r : s.regions) need(r.x0 <= r.x1 && r.y0 <= r.y1, "a region no frame gives");
}

void Display::restore(const State& s) {
    // Comes first, so a refused state leaves the module as it was.
    check(s, clock_.now());
    // The screen is shared with `s` until one of them is drawn on (the fuzzer restores one
    // state over and over).
    state_ = s;
    log_.clear();
    received_.clear();
    // The pixels changed without draw(), so the count is moved by hand; otherwise a viewer could
    // miss the restore.
    ++drawings_;
}

// Call it afresh for each drawing: a reference kept across save() would draw into the snapshot's
// shared screen as well.
Screen& Display::draw() {
    ++drawings_;
    return state_.screen.edit();
}

Display::Look Display::look() const {
    Look look{drawings_, state_.clock_display.on, {}};
    // While the clock is hidden its reading stays at the default, so passing seconds do not make
    // two looks differ.
    if (look.clock_shown) look.clock = clock();
    return look;
}

}  // namespace sim
