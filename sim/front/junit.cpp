/*
 * Builds a complete test report as one string and writes it to a file. junit_xml() goes over the
 * cases twice: first to add up counts and times, which stand in the opening tags ahead of the
 * cases, then to write one element per case. Names, messages and output from the caller pass
 * through utf8() and escaped(), while tags and numbers are written directly. write_junit()
 * replaces an existing file and throws if opening or writing fails.
 */
#include "sim/front/junit.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

// Text for an attribute or an element: the five XML entities, a line end kept in attributes as
// a character reference, and characters XML 1.0 does not allow (other control bytes) as '?'.
std::string escaped(const std::string& s, bool attribute) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Attribute values are written between double quotes, so a quote inside one would end
            // it; in element text it can stand as it is.
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\'': out += attribute ? "&apos;" : "'"; break;
            // A parser turns a raw line end or tab in an attribute into a space; the character
            // reference keeps it.
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\r': out += attribute ? "&#13;" : "\r"; break;
            default:
                // The cast keeps bytes from 0x80 up, parts of UTF-8 characters, from counting as
                // control bytes where char is signed.
                out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
        }
    }
    return out;
}

std::string number(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

// Bytes that are not UTF-8 (a scenario's type text, say) as '?', so that the document parses.
std::string utf8(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte in lead position gives 0.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked before the next loop reads ahead, so a character cut off at the
        // end of the text is not read past it.
        bool good = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (good) {
            out.append(s, i, n);
            i += n;
        } else {
            out += '?';
            // Steps over one byte only, so that a good character after a broken lead byte
            // survives: C3 41 becomes "?A".
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases) {
    std::size_t failures = 0, errors = 0;
    double total = 0;
    for (const auto& c : cases) {
        // The conditional picks which counter to raise; a passed case raises neither.
        if (c.outcome) (c.outcome->error ? errors : failures) += 1;
        total += c.seconds;
    }
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The time is UTC. If the conversion fails, stamp stays empty and the attribute is still
    // written.
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const auto attr = [](const std::string& s) { return escaped(utf8(s), true); };
    const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                               "\" errors=\"" + std::to_string(errors) + "\"";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"" + attr(suite) + "\"" + counts + " time=\"" + number(total) + "\">\n";
    x += "  <testsuite name=\"" + attr(suite) + "\"" + counts + " skipped=\"0\" time=\"" + number(total) +
         "\" timestamp=\"" + stamp + "\">\n";
    for (const auto& c : cases) {
        x += "    <testcase name=\"" + attr(c.name) + "\" classname=\"" + attr(c.classname) + "\" time=\"" +
             number(c.seconds) + "\"";
        // A case that passed and printed nothing has no content, so its tag closes itself.
        if (!c.outcome && c.output.empty()) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        if (c.outcome) {
            const char* tag = c.outcome->error ? "error" : "failure";
            x += std::string("      <") + tag + " message=\"" + attr(c.outcome->message) + "\" type=\"" +
                 attr(c.outcome->type) + "\">" + escaped(utf8(c.outcome->text), false) + "</" + tag + ">\n";
        }
        if (!c.output.empty()) x += "      <system-out>" + escaped(utf8(c.output), false) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

void write_junit(const std::string& path, const std::string& suite, const std::vector<JunitCase>& cases) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("--junit: \"" + path + "\" cannot be written");
    out << junit_xml(suite, cases);
    // Closing flushes the buffer, and a full disk may show only then, so the stream is tested
    // again afterwards.
    out.close();
    if (!out) throw std::runtime_error("--junit: \"" + path + "\" could not be written whole");
}

}  // namespace sim
