/*
 * Reads a VCD wave file into lists of changes by signal name and answers questions about them.
 * read_vcd goes through the file once: the declarations tie each short identifier to a name, and
 * later value lines are filed under that name with the latest time stamp. Input that breaks this
 * order is refused with the file and line. The lookups rely on the ascending times that the reader
 * enforces. A further function sends a file through GTKWave's converters and reads what comes
 * back.
 */
#include "trace/vcd_reader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tracetest {

// The value is that of the last change at or before t. With changes to 1 at 10 and to 0 at 20,
// time 15 gives 1, time 20 gives 0 and time 5 gives nothing. An unknown value (x) also comes back
// as nothing, so the two cases look the same to the caller.
std::optional<std::uint64_t> Vcd::at(const std::string& signal, sim::Time t) const {
    std::optional<std::uint64_t> v;
    for (const Change& c : of(signal)) {
        if (c.time > t) break;
        v = c.value;
    }
    return v;
}

std::vector<sim::Time> Vcd::times_of(const std::string& signal, std::uint64_t value, sim::Time from) const {
    std::vector<sim::Time> out;
    for (const Change& c : of(signal)) {
        // `from` itself is included. An unknown value is an empty optional and so equals no
        // number.
        if (c.time >= from && c.value == value) out.push_back(c.time);
    }
    return out;
}

Vcd read_vcd(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot read");
    Vcd vcd;
    std::map<std::string, std::string> by_code;
    std::vector<std::string> scopes;
    std::string token;
    sim::Time now = 0;
    bool stamped = false;
    bool in_text = false;
    unsigned line_no = 0;
    std::string line;
    // Does not return: the code after a call of it relies on the checked condition, such as `it`
    // being valid in `set`.
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error(path + ":" + std::to_string(line_no) + ": " + why + ": " + line);
    };
    const auto set = [&](const std::string& code, std::optional<std::uint64_t> v) {
        const auto it = by_code.find(code);
        if (it == by_code.end()) fail("unknown identifier");
        if (!stamped) fail("value before the first time stamp");
        vcd.changes[it->second].push_back({now, v});
    };
    while (std::getline(in, line)) {
        ++line_no;
        std::istringstream words(line);
        std::vector<std::string> w;
        while (words >> token) w.push_back(token);
        if (w.empty()) continue;
        // Blocks of text: $date, $version, $comment, up to their $end (on this or a later line).
        const bool closes = std::find(w.begin(), w.end(), "$end") != w.end();
        // While a text block is open nothing in it is interpreted, since its words could look like
        // value changes. The line with the $end is dropped as a whole.
        if (in_text) {
            in_text = !closes;
            continue;
        }
        if (w[0] == "$date" || w[0] == "$version" || w[0] == "$comment") {
            in_text = !closes;
            continue;
        }
        if (w[0] == "$timescale") {
            // "$timescale 1ps $end", or over lines as some writers put it.
            if (w.size() >= 2 && w[1] != "$end") {
                vcd.timescale = w[1];
            } else {
                std::string next;
                // Takes the unit from the following line, straight from the stream. What is left,
                // such as the $end, comes with the next getline and is skipped as a $ word.
                if (!(in >> next)) fail("timescale");
                vcd.timescale = next;
            }
            continue;
        }
        if (w[0] == "$scope") {
            if (w.size() < 4) fail("scope");
            scopes.push_back(w[2]);
        } else if (w[0] == "$upscope") {
            if (scopes.empty()) fail("upscope without scope");
            scopes.pop_back();
        } else if (w[0] == "$var") {
            if (w.size() < 6) fail("var");
            // The signal's name below the top scope: "pins.LED1".
            std::string name;
            // Starts at 1 to leave out the top scope: scopes {top, pins} with LED1 give
            // "pins.LED1", and a signal directly in top keeps its bare name.
            for (std::size_t s = 1; s < scopes.size(); ++s) name += scopes[s] + ".";
            name += w[4];
            by_code[w[3]] = name;
            vcd.widths[name] = static_cast<unsigned>(std::stoul(w[2]));
            // Creates an empty list, so a signal that is declared but never changes still has an
            // entry.
            vcd.changes[name];
        } else if (w[0][0] == '#') {
            const sim::Time t = std::stoull(w[0].substr(1));
            // An equal stamp is accepted, only a smaller one is refused; at() stops at the first
            // later change and would miss values if times went back.
            if (stamped && t < now) fail("time goes back");
            now = t;
            stamped = true;
            vcd.last_time = t;
        } else if (w[0][0] == 'b') {
            if (w.size() != 2) fail("vector value");
            // A vector has a space before its identifier: "b101 !" sets the signal "!" to 5. One x
            // among the digits makes the whole value unknown.
            const std::string bits = w[0].substr(1);
            if (bits.find_first_of("xX") != std::string::npos) set(w[1], std::nullopt);
            else set(w[1], std::stoull(bits, nullptr, 2));
        } else if (w[0][0] == '0' || w[0][0] == '1' || w[0][0] == 'x' || w[0][0] == 'X') {
            // A single bit is written without a space: "1!" sets the signal "!" to 1, so the
            // identifier is all that follows the first character.
            const std::string code = w[0].substr(1);
            if (w[0][0] == 'x' || w[0][0] == 'X') set(code, std::nullopt);
            else set(code, static_cast<std::uint64_t>(w[0][0] - '0'));
        } else if (w[0][0] != '$') {
            // Other words with a $, such as $enddefinitions, $dumpvars or a lone $end, carry no
            // data and pass silently; anything else stops the reading.
            fail("not a VCD line");
        }
    }
    return vcd;
}

// Shows that GTKWave's tools can read the file: it is converted to FST and back, and the result is
// returned for comparison with the original. Both programs must be installed, and the folder of
// `path` must be writable, as the two intermediate files are put beside it.
Vcd through_gtkwave(const std::string& path) {
    const std::string fst = path + ".fst";
    const std::string back = path + ".back.vcd";
    const std::string to_fst = "vcd2fst '" + path + "' '" + fst + "' >/dev/null 2>&1";
    if (std::system(to_fst.c_str()) != 0) throw std::runtime_error("vcd2fst " + path + " failed (Debian gtkwave)");
    const std::string to_vcd = "fst2vcd -f '" + fst + "' -o '" + back + "' >/dev/null 2>&1";
    if (std::system(to_vcd.c_str()) != 0) throw std::runtime_error("fst2vcd " + fst + " failed");
    Vcd v = read_vcd(back);
    std::filesystem::remove(fst);
    std::filesystem::remove(back);
    return v;
}

}  // namespace tracetest
