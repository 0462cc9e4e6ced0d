/*
 * Turns scenario text into one flat list of steps, each with the place it came from, or throws
 * once the bad lines have been reported. The text is cut into lines without comments, match_ends()
 * pairs each opening word with its end, and block() then walks the lines, coming back to itself
 * through repeat() and call() for nested bodies. Plain lines have their values filled in and are
 * parsed as the walk reaches them, so a let counts from there on. Errors gather in bad_ while the
 * walk goes on, so one run tells of many lines.
 */
#include "sim/front/scenario.h"

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "sim/front/input_words.h"

namespace sim {

namespace {

constexpr std::size_t kMaxDepth = 16;  // repeats inside repeats

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A digit may follow but not lead: n1 is a name, 1n and the empty word are not.
bool is_name(const std::string& word) {
    if (word.empty() || !name_start(word[0])) return false;
    for (const char c : word) {
        if (!name_char(c)) return false;
    }
    return true;
}

// The line without its comment: from a # at the start or after a blank.
std::string without_comment(std::string_view raw) {
    // A # inside a word stays: "a#b" is kept whole, while "a #b" becomes "a ".
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) return std::string(raw.substr(0, i));
    }
    return std::string(raw);
}

// Good for a single run(), as its tables and output are not cleared. It holds references to the
// name and the report function, so both must outlive it.
class Unroller {
public:
    Unroller(const std::string& name, const std::function<void(const std::string&)>& report)
        : name_(name), report_(report) {}

    std::vector<ScenarioStep> run(std::string_view text) {
        std::string raw;
        std::istringstream in{std::string(text)};
        while (std::getline(in, raw)) lines_.push_back(without_comment(raw));
        // Must come before block(), which looks up in end_of_ where a body stops.
        match_ends();
        block(0, lines_.size(), "");
        for (const auto& [line, message] : bad_) report_(message);
        if (!bad_.empty()) {
            throw BadInput(name_ + ": " + std::to_string(bad_.size()) + " bad line" + (bad_.size() > 1 ? "s" : "") +
                           ", nothing run");
        }
        return std::move(out_);
    }

private:
    // emplace keeps the first message for a line: one that fails on passes 1 and 2 is told with
    // the place and text of pass 1.
    void bad(std::size_t index, const std::string& pass, const std::string& what) {
        bad_.emplace(index, where(index, pass) + ": " + what);
    }
    // Lines count from 0 inside and from 1 in messages: index 3 with pass ", pass 2 of 5" gives
    // "NAME:4, pass 2 of 5".
    std::string where(std::size_t index, const std::string& pass) const {
        return name_ + ":" + std::to_string(index + 1) + pass;
    }

    // Each repeat's end; a repeat without one and an end without a repeat are bad lines.
    void match_ends() {
        end_of_.assign(lines_.size(), kNone);
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            // The opening words are read before any $ is replaced, here and in block(), so a value
            // cannot open or close a block.
            const auto w = split_words(lines_[i]);
            if (w.empty()) continue;
            if (w[0] == "repeat" || w[0] == "steps") {
                // A block that is too deep is still pushed, so that its end pairs with it and not
                // with the block around it.
                if (open.size() == kMaxDepth) {
                    bad(i, "", w[0] + ": more than " + std::to_string(kMaxDepth) + " blocks inside each other");
                }
                open.push_back(i);
            } else if (w[0] == "end") {
                if (w.size() > 1) bad(i, "", "end: wants no words after it");
                if (open.empty()) {
                    bad(i, "", "end without a repeat or steps before it");
                } else {
                    // An end belongs to the block opened last, which is the top of the stack.
                    end_of_[open.back()] = i;
                    open.pop_back();
                }
            }
        }
        // What is left open keeps kNone in end_of_, by which block() knows not to enter it as a
        // block.
        for (const std::size_t i : open) bad(i, "", split_words(lines_[i])[0] + " without its end");
    }

    // Copies the text with its $ words replaced. A value goes in as it stands and is not searched
    // for a $ again. With n = 3, "$n ${n+1} $$" becomes "3 4 $".
    std::string substitute(std::string_view text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '$') {
                out += text[i];
                continue;
            }
            if (i + 1 < text.size() && text[i + 1] == '$') {
                out += '$';
                ++i;
                continue;
            }
            std::string name;
            std::optional<long long> offset;
            if (i + 1 < text.size() && text[i + 1] == '{') {
                const std::size_t close = text.find('}', i + 2);
                if (close == std::string_view::npos) throw BadInput("${ without its }; allowed: ${NAME}, ${NAME+K}, ${NAME-K}");
                const std::string_view inner = text.substr(i + 2, close - i - 2);
                // Splits the inside at the first character that cannot be in a name: "n+12" gives
                // the name n, the sign + and the number 12.
                std::size_t n = 0;
                while (n < inner.size() && name_char(inner[n])) ++n;
                name = std::string(inner.substr(0, n));
                if (n < inner.size()) {
                    const std::string_view number = inner.substr(n + 1);
                    long long k = 0;
                    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), k);
                    // The number must reach up to the brace, so ${n+2x} is refused, and so is
                    // ${n+} with no number at all.
                    if ((inner[n] != '+' && inner[n] != '-') || number.empty() || ec != std::errc() ||
                        end != number.data() + number.size()) {
                        throw BadInput("${" + std::string(inner) + "} is not a value; allowed: ${NAME}, ${NAME+K}, ${NAME-K}");
                    }
                    offset = inner[n] == '+' ? k : -k;
                }
                // The loop's own ++i then steps past the brace.
                i = close;
            } else {
                std::size_t n = i + 1;
                while (n < text.size() && name_char(text[n])) ++n;
                name = std::string(text.substr(i + 1, n - i - 1));
                // Leaves i on the name's last character for the loop's ++i. With no name after the
                // $, n is i + 1, i stays put and the empty name is refused below.
                i = n - 1;
            }
            if (!is_name(name)) throw BadInput("a $ without a name after it; allowed: $NAME, ${NAME}, $$ for a $");
            const auto it = values_.find(name);
            if (it == values_.end()) throw BadInput("no value named " + name + "; allowed: a name set before by let or repeat");
            // Without an offset the value is used as text and need not be a number; only ${NAME+K}
            // and ${NAME-K} ask for one.
            if (!offset) {
                out += it->second;
                continue;
            }
            long long v = 0;
            const std::string& value = it->second;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || end != value.data() + value.size()) {
                throw BadInput(name + " is \"" + value + "\", not a whole number to add to");
            }
            out += std::to_string(v + *offset);
        }
        return out;
    }

    // The = must be a word of its own, so "let a=2" is refused. The name is taken literally; only
    // the value has its $ words replaced.
    void let(const std::string& line) {
        const auto w = split_words(line);
        if (w.size() < 3 || w[2] != "=" || !is_name(w[1])) {
            throw BadInput("let: wants a name, = and a value, e.g. let led = 2");
        }
        // A name cannot hold an =, so the first one in the line is the word checked above.
        const std::size_t at = line.find('=');
        // The value is worked out now: after "let b = $a", a later change to a leaves b as it was.
        std::string value = substitute(rest_of_line(line.substr(at)));
        if (value.empty()) throw BadInput("let: no value after =; allowed: let NAME = VALUE");
        values_[w[1]] = value;
    }

    // Walks the lines from `from` up to but not including `to`. `pass` is the text added to each
    // line's place, and grows with every repeat or do around it.
    void block(std::size_t from, std::size_t to, const std::string& pass) {
        for (std::size_t i = from; i < to && !full_; ++i) {
            const auto w = split_words(lines_[i]);
            // Matched ends are jumped over or lie just past the range, so an end met here is a
            // stray one that match_ends() has told already.
            if (w.empty() || w[0] == "end") continue;
            if (w[0] == "repeat" || w[0] == "steps") {
                if (end_of_[i] == kNone) continue;  // told already; its lines are read as plain lines
                if (w[0] == "repeat") repeat(i, pass);
                else define(i, w, pass);
                // Moves to the matching end; the loop's ++i goes on after it.
                i = end_of_[i];
                continue;
            }
            if (w[0] == "do") {
                call(i, w, pass);
                continue;
            }
            try {
                if (w[0] == "let") {
                    let(lines_[i]);
                    continue;
                }
                if (auto step = parse_step(substitute(lines_[i]))) {
                    // Checked before adding, so exactly kMaxScenarioSteps steps are allowed. full_
                    // makes the loops here and in repeat() stop at every level; otherwise nested
                    // repeats would go on through all their remaining passes.
                    if (out_.size() == kMaxScenarioSteps) {
                        full_ = true;
                        throw BadInput("the scenario unrolls to more than " + std::to_string(kMaxScenarioSteps) +
                                       " steps; allowed: fewer repeats");
                    }
                    out_.push_back({std::move(*step), where(i, pass)});
                }
            } catch (const BadInput& e) {
                bad(i, pass, e.what());
            }
        }
    }

    // steps NAME ... end: the lines kept under a name, run where `do NAME` stands.
    void define(std::size_t i, const std::vector<std::string>& w, const std::string& pass) {
        if (w.size() != 2 || !is_name(w[1])) {
            return bad(i, pass, "steps: wants a name, e.g. steps toggle_all (letters, digits and _)");
        }
        // Keeps just the line of the opening word; call() finds the body from it and end_of_.
        // Inside a repeat the same line comes by again with the same index, which is no second
        // naming.
        const auto [it, added] = steps_.emplace(w[1], i);
        if (!added && it->second != i) {
            bad(i, pass, "steps " + w[1] + ": already named on line " + std::to_string(it->second + 1));
        }
    }

    void call(std::size_t i, const std::vector<std::string>& w, const std::string& pass) {
        if (w.size() != 2) return bad(i, pass, "do: wants the name of steps, e.g. do toggle_all");
        // Names are added as the walk reaches them, so steps further down are not found yet.
        const auto it = steps_.find(w[1]);
        if (it == steps_.end()) {
            return bad(i, pass, "do: no steps named " + w[1] + "; allowed: a name given by steps before this line");
        }
        // Two sets of steps that do each other would unroll without end: a does b, b does a, and
        // the second a is refused here.
        for (const auto& active : doing_) {
            if (active == w[1]) return bad(i, pass, "do " + w[1] + ": inside its own steps");
        }
        doing_.push_back(w[1]);
        block(it->second + 1, end_of_[it->second], pass + ", done on line " + std::to_string(i + 1));
        doing_.pop_back();
    }

    void repeat(std::size_t i, const std::string& pass) {
        unsigned count = 1;
        std::string name;
        bool good = true;
        try {
            // The whole line has its values filled in, so the count may be one: "repeat $n". It is
            // read once, before the first pass.
            const auto w = split_words(substitute(lines_[i]));
            if (w.size() < 2 || w.size() > 3) throw BadInput("repeat: wants a count and maybe a name, e.g. repeat 4 n");
            count = static_cast<unsigned>(whole(w[1], 1, kMaxRepeat, "repeat count"));
            if (w.size() == 3) {
                if (!is_name(w[2])) throw BadInput("repeat: \"" + w[2] + "\" is no name; allowed: letters, digits and _");
                name = w[2];
            }
        } catch (const BadInput& e) {
            bad(i, pass, e.what());
            good = false;
        }
        const auto before = name.empty() ? values_.end() : values_.find(name);
        // A copy of the outer value, since the passes overwrite the entry itself. It lets an inner
        // repeat use the same name as an outer one.
        const std::optional<std::string> kept =
            before == values_.end() ? std::nullopt : std::optional<std::string>(before->second);
        // A bad repeat line still has its body checked, once.
        for (unsigned k = 1; k <= (good ? count : 1) && !full_; ++k) {
            // Set afresh for each pass, so a let of this name in the body lasts until the next
            // pass at most.
            if (!name.empty()) values_[name] = std::to_string(k);
            block(i + 1, end_of_[i], pass + ", pass " + std::to_string(k) + " of " + std::to_string(count));
        }
        // The name ends with the repeat: it gets back the value it had before, or is gone if it
        // had none.
        if (!name.empty()) {
            if (kept) values_[name] = *kept;
            else values_.erase(name);
        }
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    const std::string& name_;
    const std::function<void(const std::string&)>& report_;
    std::vector<std::string> lines_;
    std::vector<std::size_t> end_of_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::size_t> steps_;  // the line of each steps NAME
    std::vector<std::string> doing_;            // the steps being unrolled, for a do inside its own
    std::vector<ScenarioStep> out_;
    std::map<std::size_t, std::string> bad_;  // what is wrong with a line, once per line, in line order
    bool full_ = false;
};

}  // namespace

std::vector<ScenarioStep> parse_scenario(std::string_view text, const std::string& name,
                                         const std::function<void(const std::string&)>& report) {
    // A new Unroller for each call, so no values or steps carry over from one scenario to the
    // next.
    return Unroller(name, report).run(text);
}

std::vector<ScenarioStep> read_scenario(const std::string& path,
                                        const std::function<void(const std::string&)>& report) {
    check_input_file(path, kMaxScenarioBytes, "--scenario");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput("--scenario: \"" + path + "\" cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // The path serves as the name, so messages read PATH:LINE.
    return parse_scenario(text.str(), path, report);
}

}  // namespace sim
