/*
 * Turns the words of a wait or expect command into a Condition object and words the message for
 * when it does not hold in time. parse_condition picks the parser by the first word, and bad words
 * are refused there with BadInput, so a Condition that exists already has checked values. Frame
 * and event conditions search the list of seen events they are handed, while the others read the
 * board afresh at each call. The objects keep only what was asked for and are not changed by
 * checking, so met can be called again and again while the board runs. unmet_message then joins
 * expected and instead into one sentence.
 */
#include "sim/front/conditions.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "sim/front/input_words.h"
#include "sim/watchers/frames.h"

namespace sim {

namespace {

constexpr std::size_t kShownInstead = 3;  // events listed under "instead"

// Puts the words from index `from` on back together with one blank between them. If `from` is at
// or past the end, the result is empty, which parse_text refuses and an event condition takes as
// no words asked for.
std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

// `what` is the command word that opens the error message, so the user sees which command was
// refused. The match is exact: "On" or "1" is refused.
bool on_off(const std::string& word, const char* what) {
    if (word == "on") return true;
    if (word == "off") return false;
    throw BadInput(std::string(what) + ": \"" + word + "\" is not a state; allowed: on, off");
}

// Six decimals show simulated time down to the microsecond, e.g. 0.326003 s.
std::string at_time(Time t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f s", to_seconds(t));
    return buffer;
}

// ---- frames ----

class FrameCondition final : public Condition {
public:
    FrameCondition(std::string port, std::string from, std::vector<int> pattern)
        : port_(std::move(port)), from_(std::move(from)), pattern_(std::move(pattern)) {}

    // One matching frame anywhere in the window is enough; other frames before or after it do not
    // matter.
    bool met(Board&, const std::vector<Event>& seen) const override {
        for (const Event& e : seen) {
            if (ours(e) && matches(e.fields.value("bytes", ""))) return true;
        }
        return false;
    }
    std::string expected() const override {
        std::string hex;
        for (const int b : pattern_) {
            char buffer[4];
            // b is either -1 or a byte from 0 to 255, so the text is two characters and fits the
            // buffer with its end mark. The -1 has to be caught here, as %02X would print it as a
            // long run of F digits.
            std::snprintf(buffer, sizeof buffer, b < 0 ? "**" : "%02X", b);
            hex += (hex.empty() ? "" : " ") + std::string(buffer);
        }
        // One end of the line is the board in either direction. With port pc, a frame from the
        // board reads "board -> pc" and one from the PC reads "pc -> board".
        return "a frame " + from_ + " -> " + (from_ == "board" ? port_ : std::string("board")) +
               " starting " + hex;
    }
    // Lists frames of the same line and direction whatever their bytes, so the user can compare
    // them with the pattern. The pointers refer into `seen` and are used only within this call.
    std::string instead(Board&, const std::vector<Event>& seen) const override {
        std::vector<const Event*> ours_seen;
        for (const Event& e : seen) {
            if (ours(e)) ours_seen.push_back(&e);
        }
        if (ours_seen.empty()) return "no frame on that line";
        std::string out;
        // The size is compared first because the subtraction is unsigned and would wrap with fewer
        // than three frames. With five frames, first is 2 and the third to fifth are listed,
        // oldest first; with two, first is 0 and both are listed.
        const std::size_t first = ours_seen.size() > kShownInstead ? ours_seen.size() - kShownInstead : 0;
        for (std::size_t i = first; i < ours_seen.size(); ++i) {
            out += (i > first ? "; " : "") + ours_seen[i]->fields.value("bytes", "") + " at " +
                   at_time(ours_seen[i]->time);
        }
        return (first > 0 ? "the last frames: " : "frames: ") + out;
    }

private:
    // Both the line and the sender must agree, so a frame the display sends does not satisfy a
    // condition on what the board sends to it.
    bool ours(const Event& e) const {
        return e.kind == "frame" && e.fields.value("port", "") == port_ &&
               e.fields.value("from", "") == from_;
    }
    // Compares the start of the frame only: pattern AA 70 ** accepts AA 70 0E 01 but not AA 70,
    // since a wildcard still needs a byte in its place. Bytes are compared as numbers, so the case
    // of the hex digits does not matter.
    bool matches(const std::string& hex) const {
        const auto bytes = split_words(hex);
        if (bytes.size() < pattern_.size()) return false;
        for (std::size_t i = 0; i < pattern_.size(); ++i) {
            if (pattern_[i] < 0) continue;
            unsigned v = 0;
            const auto [end, ec] = std::from_chars(bytes[i].data(), bytes[i].data() + bytes[i].size(), v, 16);
            // The end check makes sure the whole word was read as hex; without it a word such as
            // 7G would pass as 7.
            if (ec != std::errc() || end != bytes[i].data() + bytes[i].size() ||
                static_cast<int>(v) != pattern_[i])
                return false;
        }
        return true;
    }

    std::string port_, from_;
    std::vector<int> pattern_;  // -1: any byte
};

// Reads the optional parts in a fixed order: line, then "from" and the sender, then the bytes. i
// moves past each part that is present, so whatever is left must be the pattern.
std::unique_ptr<Condition> parse_frame(const std::vector<std::string>& w) {
    std::size_t i = 1;
    std::string port = "display";
    if (i < w.size() && (w[i] == "display" || w[i] == "pc")) port = w[i++];
    std::string from = "board";
    if (i < w.size() && w[i] == "from") {
        if (i + 1 >= w.size()) throw BadInput("frame: \"from\" wants board, display or pc");
        from = w[i + 1];
        // Each line joins the board to one far end, which has the same name as the port. So "frame
        // pc from pc AA" is accepted, while "frame from pc AA" is refused because the line is then
        // the display's.
        const bool far = from == port;
        if (from != "board" && !far) {
            throw BadInput("frame: \"from " + from + "\" is not an end of the " + port +
                           " line; allowed: from board, from " + port);
        }
        i += 2;
    }
    std::vector<int> pattern;
    for (; i < w.size(); ++i) {
        if (w[i] == "**") {
            pattern.push_back(-1);
            continue;
        }
        std::vector<std::uint8_t> bytes;
        try {
            // Whatever parse_hex throws is replaced by a BadInput that names the word and also
            // mentions **, which only this command knows.
            bytes = parse_hex(w[i]);
        } catch (const std::exception&) {
            throw BadInput("frame: \"" + w[i] +
                           "\" is not hex; allowed: hex bytes such as AA 70 0E, or ** for any byte");
        }
        for (const auto b : bytes) pattern.push_back(b);
    }
    // An empty pattern would match every frame on the line, so at least one byte or ** is
    // required.
    if (pattern.empty())
        throw BadInput("frame: no bytes given; allowed: frame [display|pc] [from WHO] HEX...");
    return std::make_unique<FrameCondition>(port, from, std::move(pattern));
}

// ---- states ----

class PictureCondition final : public Condition {
public:
    explicit PictureCondition(unsigned n) : n_(n) {}
    // picture() may hold no value, and an empty optional never equals a number, so "picture 0" is
    // not met before a picture is shown.
    bool met(Board& b, const std::vector<Event>&) const override { return b.display().picture() == n_; }
    std::string expected() const override { return "picture " + std::to_string(n_); }
    std::string instead(Board& b, const std::vector<Event>&) const override {
        const auto p = b.display().picture();
        return p ? "picture " + std::to_string(*p) : "no picture";
    }

private:
    unsigned n_;
};

// Covers LEDs, relays and keys, which differ only in the board call that reads them and in the
// name printed. The state is read at the moment of each call, so a change that comes and goes
// between two checks is not noticed.
class PinCondition final : public Condition {
public:
    enum class What { led, relay, key };
    PinCondition(What what, unsigned n, bool on) : what_(what), n_(n), on_(on) {}
    bool met(Board& b, const std::vector<Event>&) const override { return state(b) == on_; }
    std::string expected() const override { return name() + (on_ ? " on" : " off"); }
    std::string instead(Board& b, const std::vector<Event>&) const override {
        return name() + (state(b) ? " on" : " off");
    }

private:
    bool state(Board& b) const {
        switch (what_) {
            case What::led:
                return b.io().led(n_);
            case What::relay:
                return b.io().relay(n_);
            case What::key:
                return b.io().pressed(n_);
        }
        return false;
    }
    std::string name() const {
        return (what_ == What::led ? "LED" : what_ == What::relay ? "JDQ" : "KEY") + std::to_string(n_);
    }
    What what_;
    unsigned n_;
    bool on_;
};

// Serves four verbs. With pin the name decides the kind and the number, as in "pin JDQ2 on"; with
// lamp, relay or key the verb decides the kind and the word gives the number. A verb other than
// pin, lamp or relay is taken as key, so parse_condition must pass only these four.
std::unique_ptr<Condition> parse_pin(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    if (w.size() != 3)
        throw BadInput(verb + ": wants a name or number and on or off, e.g. " + verb +
                       (verb == "pin" ? " LED1 on" : " 1 on"));
    const bool on = on_off(w[2], verb.c_str());
    if (verb == "pin") {
        const std::string& name = w[1];
        for (const auto& [prefix, what, count] : {std::tuple{"LED", PinCondition::What::led, 4u},
                                                  std::tuple{"JDQ", PinCondition::What::relay, 4u},
                                                  std::tuple{"KEY", PinCondition::What::key, 3u}}) {
            const std::string p = prefix;
            if (name.rfind(p, 0) == 0) {
                // What follows the prefix is the number, with the upper limit of that kind: LED4
                // is in range, KEY4 is not.
                const auto n =
                    whole(std::string_view(name).substr(p.size()), 1, count, "pin " + p + " number");
                return std::make_unique<PinCondition>(what, static_cast<unsigned>(n), on);
            }
        }
        throw BadInput("pin: \"" + name + "\" is no pin; allowed: LED1..LED4, JDQ1..JDQ4, KEY1..KEY3");
    }
    const auto what = verb == "lamp"    ? PinCondition::What::led
                      : verb == "relay" ? PinCondition::What::relay
                                        : PinCondition::What::key;
    const std::string& n = w[1];
    const std::string prefix = what == PinCondition::What::led     ? "LED"
                               : what == PinCondition::What::relay ? "JDQ"
                                                                   : "KEY";
    // The pin's full name is accepted as well as the bare number, so "lamp LED2 on" and "lamp 2
    // on" mean the same. Only the verb's own prefix is removed; "lamp JDQ2 on" leaves the word
    // whole for the number check.
    const std::string_view digits =
        n.rfind(prefix, 0) == 0 ? std::string_view(n).substr(prefix.size()) : std::string_view(n);
    const auto number = whole(digits, 1, what == PinCondition::What::key ? 3 : 4, verb + " number");
    return std::make_unique<PinCondition>(what, static_cast<unsigned>(number), on);
}

// A text field is padded with blanks to its width; what it shows ends at the last non-blank.
std::string trimmed(const std::string& s) {
    // For a text of blanks only, find_last_not_of gives npos, and adding 1 wraps it to 0, so the
    // result is empty. For "1.62  " the last non-blank is at 3 and four characters are kept.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

class TextCondition final : public Condition {
public:
    TextCondition(std::string text, std::optional<std::pair<unsigned, unsigned>> at)
        : text_(std::move(text)), at_(at) {}
    bool met(Board& b, const std::vector<Event>&) const override {
        for (const auto& t : b.display().texts()) {
            // The whole text must be equal, not just contain the words, and blanks at its front
            // count. A position, if given, must be the exact X and Y the text was drawn at.
            if (trimmed(t.chars) == text_ && (!at_ || (t.x == at_->first && t.y == at_->second))) return true;
        }
        return false;
    }
    std::string expected() const override {
        return "text \"" + text_ + "\"" +
               (at_ ? " at (" + std::to_string(at_->first) + "," + std::to_string(at_->second) + ")" : "");
    }
    std::string instead(Board& b, const std::vector<Event>&) const override {
        std::string out;
        for (const auto& t : b.display().texts()) {
            // With a position asked for, only texts drawn there are listed; otherwise every text
            // on the screen is.
            if (at_ && (t.x != at_->first || t.y != at_->second)) continue;
            out += (out.empty() ? "" : ", ") + ("\"" + trimmed(t.chars) + "\" at (" + std::to_string(t.x) +
                                                "," + std::to_string(t.y) + ")");
        }
        return out.empty() ? "no such text on the screen" : "texts " + out;
    }

private:
    std::string text_;
    std::optional<std::pair<unsigned, unsigned>> at_;
};

std::unique_ptr<Condition> parse_text(const std::vector<std::string>& w) {
    std::size_t i = 1;
    std::optional<std::pair<unsigned, unsigned>> at;
    // The word "at" in first place always introduces a position. "text at 234 299" passes the
    // count check but leaves no words, and is then refused for having no text.
    if (w.size() > 1 && w[1] == "at") {
        if (w.size() < 4) throw BadInput("text: \"at\" wants X and Y, e.g. text at 234 299 1.62");
        at = std::pair{static_cast<unsigned>(whole(w[2], 0, 799, "text x")),
                       static_cast<unsigned>(whole(w[3], 0, 479, "text y"))};
        i = 4;
    }
    const std::string text = join(w, i);
    if (text.empty()) throw BadInput("text: no text given; allowed: text [at X Y] TEXT");
    return std::make_unique<TextCondition>(text, at);
}

// Where the I/O page shows its readings.
struct ReadingPlace {
    const char* name;
    unsigned x, y;
};
// The names must equal what parse_reading builds ("volt " and the channel), as it finds the place
// by name. The temperature is taken by index 3, so it has to stay the fourth entry.
constexpr ReadingPlace kReadings[] = {
    {"volt 2", 234, 299}, {"volt 5", 234, 380}, {"volt 3", 572, 380}, {"temp", 572, 299}};

class ReadingCondition final : public Condition {
public:
    ReadingCondition(ReadingPlace place, double value) : place_(place), value_(value) {}
    // Compares the number as displayed, not the input voltage or temperature itself, so the value
    // given must be rounded as the screen shows it. The whole text must be a number. The small
    // tolerance makes 1.62 and 1.620 equal but keeps 1.62 and 1.63 apart.
    bool met(Board& b, const std::vector<Event>&) const override {
        const auto shown = b.display().text_at(place_.x, place_.y);
        if (!shown) return false;
        double v = 0;
        const auto [end, ec] = std::from_chars(shown->data(), shown->data() + shown->size(), v);
        return ec == std::errc() && end == shown->data() + shown->size() && std::fabs(v - value_) < 1e-9;
    }
    std::string expected() const override {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "reading %s %g", place_.name, value_);
        return buffer;
    }
    std::string instead(Board& b, const std::vector<Event>&) const override {
        const auto shown = b.display().text_at(place_.x, place_.y);
        return shown ? std::string("reading ") + place_.name + " shows \"" + *shown + "\""
                     : std::string("no reading shown for ") + place_.name;
    }

private:
    ReadingPlace place_;
    double value_;
};

std::unique_ptr<Condition> parse_reading(const std::vector<std::string>& w) {
    if (w.size() == 4 && w[1] == "volt") {
        const auto ch = whole(w[2], 2, 5, "reading channel");
        // Channel 4 lies inside the range 2 to 5 checked above, so it is turned away here with a
        // message that points to temp.
        if (ch == 4)
            throw BadInput("reading: channel 4 carries the PT1000; allowed: volt 2, 3 or 5, or temp");
        const std::string name = "volt " + std::to_string(ch);
        for (const auto& p : kReadings) {
            if (name == p.name)
                return std::make_unique<ReadingCondition>(p, real(w[3], 0, 99.99, "reading value"));
        }
    }
    if (w.size() == 3 && w[1] == "temp") {
        return std::make_unique<ReadingCondition>(kReadings[3], real(w[2], -200, 850, "reading temperature"));
    }
    throw BadInput("reading: allowed: reading volt CH V (CH 2, 3 or 5), reading temp C");
}

class EventCondition final : public Condition {
public:
    EventCondition(std::string kind, std::string words) : kind_(std::move(kind)), words_(std::move(words)) {}
    bool met(Board&, const std::vector<Event>& seen) const override {
        for (const Event& e : seen) {
            // Finding an empty string always succeeds, so with no words given any event of the
            // kind is enough.
            if (e.kind == kind_ && e.text.find(words_) != std::string::npos) return true;
        }
        return false;
    }
    std::string expected() const override {
        return "a " + kind_ + " event" + (words_.empty() ? "" : " saying \"" + words_ + "\"");
    }
    // Walks backwards, so the newest event comes first, and stops after three. Events of the kind
    // are listed whatever their text, which shows how the words differed.
    std::string instead(Board&, const std::vector<Event>& seen) const override {
        std::string out;
        std::size_t shown = 0;
        for (auto e = seen.rbegin(); e != seen.rend() && shown < kShownInstead; ++e) {
            if (e->kind != kind_) continue;
            out += (shown++ ? "; " : "") + e->text + " at " + at_time(e->time);
        }
        return out.empty() ? "no " + kind_ + " event" : "the last " + kind_ + " events: " + out;
    }

private:
    std::string kind_, words_;
};

class ReadyCondition final : public Condition {
public:
    // A picture alone is not enough, as the board may still be sending. If the last transfer on
    // the link ended at 0.250 s, this holds from 0.260 s on; a link that has carried nothing yet
    // counts as quiet.
    bool met(Board& b, const std::vector<Event>&) const override {
        if (!b.display().picture()) return false;
        const auto last = b.uart1().last_end();
        return !last || b.now() >= *last + kQuiet;
    }
    std::string expected() const override {
        return "the firmware up (a picture shown, the display link quiet for 10 ms)";
    }
    // Meant for a condition that is not met: once a picture is shown, the link is the only reason
    // left.
    std::string instead(Board& b, const std::vector<Event>&) const override {
        return b.display().picture() ? "the display link still busy" : "no picture shown";
    }

private:
    static constexpr Time kQuiet = milliseconds(10);
};

}  // namespace

// An empty list means ready, the default of a plain wait. The helpers get the list with the
// command word still in front, so they read their own words from index 1.
std::unique_ptr<Condition> parse_condition(const std::vector<std::string>& w) {
    if (w.empty() || w[0] == "ready") {
        if (w.size() > 1) throw BadInput("ready: takes no words");
        return std::make_unique<ReadyCondition>();
    }
    const std::string& what = w[0];
    if (what == "frame") return parse_frame(w);
    if (what == "picture") {
        if (w.size() != 2) throw BadInput("picture: wants one number, e.g. picture 14");
        return std::make_unique<PictureCondition>(static_cast<unsigned>(whole(w[1], 0, 255, "picture")));
    }
    if (what == "lamp" || what == "relay" || what == "key" || what == "pin") return parse_pin(w);
    if (what == "text") return parse_text(w);
    if (what == "reading") return parse_reading(w);
    if (what == "event") {
        if (w.size() < 2) throw BadInput("event: wants a kind, e.g. event refused");
        return std::make_unique<EventCondition>(w[1], join(w, 2));
    }
    throw BadInput("\"" + what +
                   "\" is nothing to wait for; allowed: frame, picture, lamp, relay, key, pin, text, "
                   "reading, event, ready");
}

// The instead part is read from the board during this call, so call it before the board runs on;
// otherwise the message describes a later state than the one that failed.
std::string unmet_message(const Condition& condition, bool expect, Time limit, Board& board,
                          const std::vector<Event>& seen) {
    return (expect ? "expected " : "waited for ") + condition.expected() + " within " + at_time(limit) + "; by " +
           at_time(board.now()) + " there was " + condition.instead(board, seen);
}

}  // namespace sim
