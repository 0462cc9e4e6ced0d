/*
 * Renders a filled Report as one Markdown string: preamble, then each table with its notes, then
 * the goals as a closing table. fixed and percent turn numbers into text; markdown only lays out
 * strings and computes nothing.
 */
#include "bench/report.h"

#include <cstdio>
#include <sstream>

namespace bench {

std::string fixed(double value, int decimals) {
    char buf[64];
    // snprintf stops at 63 characters plus the terminator, so a longer number is cut short.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string percent(double share) { return fixed(100.0 * share, 2) + " %"; }

namespace {

void row(std::ostringstream& out, const std::vector<std::string>& cells) {
    out << "|";
    for (const auto& c : cells) out << " " << c << " |";
    out << "\n";
}

}  // namespace

std::string Report::markdown() const {
    std::ostringstream out;
    for (const auto& line : preamble) out << line << "\n";
    out << "\n";
    for (const Table& t : tables) {
        out << "## " << t.title << "\n\n";
        if (!t.rows.empty()) {
            row(out, t.header);
            out << "|";
            // One separator cell per header cell: three headers give "|---|---|---|".
            for (std::size_t n = 0; n < t.header.size(); ++n) out << "---|";
            out << "\n";
            for (const auto& r : t.rows) row(out, r);
            out << "\n";
        }
        for (const auto& note : t.notes) out << "- " << note << "\n";
        if (!t.notes.empty()) out << "\n";
    }
    out << "## Goals\n\n";
    row(out, {"goal", "figure", "verdict", "where the cost lies"});
    out << "|---|---|---|---|\n";
    for (const Goal& g : goals) {
        // met is tested before it is read, since an empty one has no value.
        row(out, {g.goal, g.figure, g.met ? (*g.met ? "met" : "MISSED") : "not measured", g.where});
    }
    return out.str();
}

}  // namespace bench
