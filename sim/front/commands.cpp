/*
 * Turns one line of text into a Step for the caller to carry out later. parse_step splits the
 * line, looks its first word up in a table of parsers and lets the parser check the arguments at
 * once, so bad input throws BadInput before anything has happened. For most commands the Step
 * holds a function that acts on the board or console through the CommandContext; wait, expect and
 * quit hold a kind with a time or condition instead.
 */
#include "sim/front/commands.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "sim/display/png.h"
#include "sim/front/input_words.h"
#include "sim/watchers/frames.h"

namespace sim {

namespace {

using Words = std::vector<std::string>;
using Parser = std::function<Step(const Words&, const std::string& line)>;

// The count includes the command word itself, so 1 means no arguments.
void want(const Words& w, std::size_t count, const char* usage) {
    if (w.size() != count) throw BadInput(w[0] + ": wants " + usage);
}

// The function must capture by value whatever it takes from the words, as they are gone by the
// time it runs.
Step action(std::function<void(CommandContext&)> run, Time busy = 0) {
    Step s;
    s.run = std::move(run);
    s.busy = busy;
    return s;
}

// Stamped with the board's time when the step runs, not when its line was parsed.
void note(CommandContext& c, const std::string& text) { c.board.events().publish(c.board.now(), "note", text); }

// pause, resume and reset: the run's own controls, as the live view's buttons.
Parser control_word(CommandContext::Control what) {
    // The control is captured by value twice, because the parser outlives this call and the action
    // outlives the parser's.
    return [what](const Words& w, const std::string&) {
        want(w, 1, "no words after it");
        return action([what](CommandContext& c) { c.control(what); });
    };
}

// A word meant as a number (also a bad one, such as -1 or nan), not as a condition.
bool looks_like_number(const std::string& word) {
    // The cast matters: std::isdigit is undefined for a negative char, which a non-ASCII byte can
    // be.
    const unsigned char c = static_cast<unsigned char>(word[0]);
    return std::isdigit(c) || c == '.' || c == '-' || c == '+' || word == "nan" || word == "inf";
}

unsigned key_number(const std::string& word) { return static_cast<unsigned>(whole(word, 1, 3, "key number")); }

// "within SECONDS" at the end of a wait or expect, taken off the words.
Time take_limit(Words& w, Time fallback) {
    // For "wait picture 14 within 5" this returns 5 seconds and leaves "wait picture 14". Without
    // the suffix the words stay whole and the fallback applies. It must run before
    // parse_condition, which would otherwise be handed the suffix as part of the condition.
    if (w.size() >= 2 && w[w.size() - 2] == "within") {
        const Time t = seconds_word(w.back(), "within");
        w.resize(w.size() - 2);
        return t;
    }
    return fallback;
}

DateTime parse_clock(const Words& w) {
    const char* usage = "clock YYYY-MM-DD HH:MM:SS from 2000-01-01 00:00:00 to 2099-12-31 23:59:59";
    if (w.size() != 3) throw BadInput(std::string("clock: wants ") + usage);
    // Splits at each separator and wants exactly three parts. Empty parts count, so "12:30" fails
    // with two and "12:30:00:" fails with four.
    const auto fields = [&](const std::string& word, char sep, const char* what) {
        std::vector<std::string> parts;
        std::string part;
        for (const char c : word) {
            if (c == sep) {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        if (parts.size() != 3) throw BadInput("clock: \"" + word + "\" is not a " + what + "; allowed: " + usage);
        return parts;
    };
    const auto d = fields(w[1], '-', "date");
    const auto t = fields(w[2], ':', "time");
    DateTime when;
    when.year = static_cast<unsigned>(whole(d[0], 2000, 2099, "clock year"));
    when.month = static_cast<unsigned>(whole(d[1], 1, 12, "clock month"));
    // Only the range of each field is checked here; a day that its month lacks, such as 31 April,
    // is left to the valid() call in the clock command.
    when.day = static_cast<unsigned>(whole(d[2], 1, 31, "clock day"));
    when.hour = static_cast<unsigned>(whole(t[0], 0, 23, "clock hour"));
    when.minute = static_cast<unsigned>(whole(t[1], 0, 59, "clock minute"));
    when.second = static_cast<unsigned>(whole(t[2], 0, 59, "clock second"));
    return when;
}

// Built on the first call and shared from then on. The map's sorted order is also the order of
// command_words and of the list in the unknown command message, so a new entry appears in both by
// itself.
const std::map<std::string, Parser>& parsers() {
    static const std::map<std::string, Parser> table = {
        {"key",
         [](const Words& w, const std::string&) {
             want(w, 2, "one key number from 1 to 3, e.g. key 1");
             const unsigned n = key_number(w[1]);
             return action(
                 [n](CommandContext& c) {
                     c.board.io().press(n);
                     // The release is scheduled for one press time later and holds the board by
                     // reference, so the board must still exist then. The busy time is twice the
                     // press, covering the hold and an equal time after the release.
                     c.later(kKeyPress, [&board = c.board, n] { board.io().release(n); });
                 },
                 2 * kKeyPress);
         }},
        {"hold",
         [](const Words& w, const std::string&) {
             want(w, 2, "one key number from 1 to 3");
             const unsigned n = key_number(w[1]);
             // The key stays down until a release command; no release is scheduled as it is for
             // key.
             return action([n](CommandContext& c) { c.board.io().press(n); });
         }},
        {"release",
         [](const Words& w, const std::string&) {
             want(w, 2, "one key number from 1 to 3");
             const unsigned n = key_number(w[1]);
             return action([n](CommandContext& c) { c.board.io().release(n); });
         }},
        {"touch",
         [](const Words& w, const std::string&) {
             want(w, 3, "a key group and a code, each 0 to 255, e.g. touch 0 4");
             const auto group = static_cast<std::uint8_t>(whole(w[1], 0, 255, "touch group"));
             const auto code = static_cast<std::uint8_t>(whole(w[2], 0, 255, "touch code"));
             // Works by group and code, not by place: press sends the key report even if the page
             // shown has no such button.
             return action([group, code](CommandContext& c) { c.board.display().press(group, code); });
         }},
        {"tap",
         [](const Words& w, const std::string&) {
             want(w, 3, "a point X Y with X 0 to 799 and Y 0 to 479");
             const auto x = static_cast<unsigned>(whole(w[1], 0, 799, "tap x"));
             const auto y = static_cast<unsigned>(whole(w[2], 0, 479, "tap y"));
             return action([x, y](CommandContext& c) {
                 // The note is for a touch that hit nothing on a page. With no picture shown it is
                 // left out, and the display's own log tells of the refusal.
                 if (!c.board.display().touch(x, y) && c.board.display().picture()) {
                     note(c, "no button at (" + std::to_string(x) + ", " + std::to_string(y) + ") on picture " +
                                 std::to_string(*c.board.display().picture()));
                 }
             });
         }},
        {"type",
         [](const Words&, const std::string& line) {
             // Taken from the line instead of the split words, so a text may contain spaces. No
             // word count is checked, so an empty text passes too.
             std::string text = rest_of_line(line);
             // The report carries the length in one byte, hence 255. Display::type checks it again
             // and can still refuse when the step runs, for example if no request is pending.
             if (text.size() > 255) throw BadInput("type: " + std::to_string(text.size()) + " characters; allowed: at most 255");
             return action([text](CommandContext& c) { c.board.display().type(text); });
         }},
        {"volt",
         [](const Words& w, const std::string&) {
             want(w, 3, "a channel (2, 3 or 5) and volts from 0 to 3.3, e.g. volt 2 1.5");
             const auto ch = static_cast<unsigned>(whole(w[1], 2, 5, "volt channel"));
             // The range 2 to 5 lets 4 through, so it is turned away separately with a hint to the
             // command that does apply.
             if (ch == 4) throw BadInput("volt channel: 4 carries the PT1000 (use temp); allowed: 2, 3 or 5");
             const double v = real(w[2], 0, 3.3, "volt value");
             return action([ch, v](CommandContext& c) { c.board.io().set_voltage(ch, v); });
         }},
        {"temp",
         [](const Words& w, const std::string&) {
             want(w, 2, "degrees Celsius from -200 to 850, e.g. temp 21.4");
             const double t = real(w[1], -200, 850, "temperature");
             return action([t](CommandContext& c) { c.board.io().pt1000().set_temperature(t); });
         }},
        {"sensor",
         [](const Words& w, const std::string&) {
             want(w, 2, "open, short or ok");
             // "ok" matches neither fault and leaves this value, so the step then clears a fault
             // set earlier.
             Pt1000::Fault f = Pt1000::Fault::none;
             if (w[1] == "open") f = Pt1000::Fault::open;
             else if (w[1] == "short") f = Pt1000::Fault::shorted;
             else if (w[1] != "ok") throw BadInput("sensor: \"" + w[1] + "\" is no sensor state; allowed: open, short, ok");
             return action([f](CommandContext& c) { c.board.io().pt1000().set_fault(f); });
         }},
        {"clock",
         [](const Words& w, const std::string&) {
             const DateTime when = parse_clock(w);
             if (!when.valid()) {
                 throw BadInput("clock: " + w[1] + " is no date; allowed: a date of the calendar from 2000 to 2099");
             }
             return action([when](CommandContext& c) { c.board.display().set_clock(when); });
         }},
        {"pc",
         [](const Words&, const std::string& line) {
             std::vector<std::uint8_t> bytes;
             // Whatever parse_hex throws becomes BadInput, the one type this parser reports bad
             // lines with. Input that gives no bytes at all is refused separately below.
             try {
                 bytes = parse_hex(rest_of_line(line));
             } catch (const std::exception&) {
                 throw BadInput("pc: \"" + rest_of_line(line) + "\" is not hex bytes; allowed: e.g. pc AA 70 01 CC 33 C3 3C");
             }
             if (bytes.empty()) throw BadInput("pc: no bytes given; allowed: hex bytes, e.g. pc AA 70 01 CC 33 C3 3C");
             return action([bytes](CommandContext& c) { c.board.pc().send(bytes); });
         }},
        {"status",
         [](const Words& w, const std::string&) {
             want(w, 1, "no words after it");
             return action([](CommandContext& c) { c.console.status(); });
         }},
        {"pause", control_word(CommandContext::Control::pause)},
        {"resume", control_word(CommandContext::Control::resume)},
        {"reset", control_word(CommandContext::Control::reset)},
        {"help",
         [](const Words&, const std::string&) {
             return action([](CommandContext& c) { c.console.say(kCommandHelp); });
         }},
        {"menu",
         [](const Words& w, const std::string&) {
             want(w, 1, "no words after it");
             return action([](CommandContext& c) {
                 std::string out;
                 // Lists the menu's buttons whatever picture is shown, unlike buttons, which
                 // follows the current page.
                 for (const auto& b : Display::buttons(Display::kMenuPicture)) {
                     char line[96];
                     // snprintf cuts a line at 95 characters, so a much longer label would also
                     // lose the line break.
                     std::snprintf(line, sizeof line, "  touch 0x%02X %u   %s\n", b.group, b.code, b.label);
                     out += line;
                 }
                 c.console.say(out);
             });
         }},
        {"buttons",
         [](const Words& w, const std::string&) {
             want(w, 1, "no words after it");
             return action([](CommandContext& c) {
                 // Read when the step runs, so the list fits the page shown then, not the one at
                 // parsing.
                 const auto picture = c.board.display().picture();
                 if (!picture) return c.console.say("no picture shown: no buttons\n");
                 std::string out = "buttons of picture " + std::to_string(*picture) + ":\n";
                 for (const auto& b : Display::buttons(*picture)) {
                     char line[128];
                     // The last column is the middle of the button, ready to use with tap: a
                     // button from (10, 20) to (109, 59) gives "tap 59 39", as the division drops
                     // the half.
                     std::snprintf(line, sizeof line, "  (%u,%u)-(%u,%u)  group 0x%02X code %u  %s   tap %u %u\n", b.x0,
                                   b.y0, b.x1, b.y1, b.group, b.code, b.label, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
                     out += line;
                 }
                 if (Display::buttons(*picture).empty()) out += "  none\n";
                 c.console.say(out);
             });
         }},
        {"png",
         [](const Words& w, const std::string&) {
             want(w, 2, "a file name, e.g. png screen.png");
             const std::string path = w[1];
             Step s = action([path](CommandContext& c) {
                 // A file that cannot be written is known only when the step runs, too late for
                 // BadInput. The exception is caught here and handed to cannot, so it does not
                 // escape from the step.
                 try {
                     write_png(c.board.display().render(), path);
                     note(c, "screen written to " + path);
                 } catch (const std::exception& e) {
                     c.cannot(std::string("png: ") + e.what());
                 }
             });
             s.names_file = true;
             return s;
         }},
        {"wait",
         [](const Words& words, const std::string&) {
             // A copy, because take_limit shortens the words and the parser gets them const.
             Words w = words;
             Step s;
             // A single number is a plain wait, so "wait 2" lets time pass, while "wait picture
             // 14" waits for a condition up to a limit.
             if (w.size() == 2 && looks_like_number(w[1])) {
                 s.kind = Step::Kind::wait;
                 s.time = seconds_word(w[1], "wait");
                 return s;
             }
             s.kind = Step::Kind::until;
             s.time = take_limit(w, kDefaultWaitLimit);
             s.condition = parse_condition(Words(w.begin() + 1, w.end()));
             return s;
         }},
        {"expect",
         [](const Words& words, const std::string&) {
             Words w = words;
             Step s;
             s.kind = Step::Kind::expect;
             s.time = take_limit(w, kDefaultExpectLimit);
             // Checked after take_limit, so "expect within 5", which has nothing left to expect,
             // is caught as well.
             if (w.size() < 2) throw BadInput("expect: wants what to expect, e.g. expect picture 14 (type help)");
             s.condition = parse_condition(Words(w.begin() + 1, w.end()));
             return s;
         }},
        {"quit",
         [](const Words& w, const std::string&) {
             want(w, 1, "no words after it");
             Step s;
             s.kind = Step::Kind::quit;
             return s;
         }},
    };
    return table;
}

}  // namespace

std::vector<std::string> command_words() {
    std::vector<std::string> words;
    for (const auto& [name, parser] : parsers()) words.push_back(name);
    return words;
}

std::optional<Step> parse_step(std::string_view raw) {
    const Words w = split_words(raw);
    // Blank lines and lines starting with # give no step and are no error.
    if (w.empty() || w[0][0] == '#') return std::nullopt;
    // The line is rebuilt from the command word, one space and the rest, which drops any
    // indentation. Parsers that need free text read it from here.
    std::string line = w[0];
    if (const std::string rest = rest_of_line(raw); !rest.empty()) line += " " + rest;
    // The aliases exist only for the lookup and are missing from command_words. The words keep
    // what was typed, so "exit now" is answered with "exit: wants no words after it".
    std::string verb = w[0] == "exit" ? "quit" : w[0] == "?" ? "help" : w[0];
    const auto& table = parsers();
    const auto it = table.find(verb);
    if (it == table.end()) {
        std::string words;
        for (const auto& [name, parser] : table) words += (words.empty() ? "" : ", ") + name;
        throw BadInput("\"" + w[0] + "\" is no command; allowed: " + words + " (type help)");
    }
    Step s = it->second(w, line);
    // Set here for every command, so the parsers need not fill it in.
    s.line = line;
    return s;
}

}  // namespace sim
