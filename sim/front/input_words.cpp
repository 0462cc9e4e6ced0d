/*
 * Converts typed words to values and vets file paths, throwing BadInput with a finished message at
 * the first thing that does not fit. The number readers require std::from_chars to stop exactly at
 * the word's end before they judge the range, and seconds_word() builds on real(). The two line
 * splitters accept any input and know no quoting. The file checks describe the file system only at
 * the moment of the call, so a later open can still fail and needs its own handling.
 */
#include "sim/front/input_words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sim {

namespace {

// Control bytes become '?', which keeps a message on one line. The cast matters where char is
// signed: bytes from 0x80 up would be negative there and UTF-8 text would turn into question
// marks.
std::string quoted(std::string_view word) {
    std::string q = "\"";
    for (const char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            q += '?';
        else
            q += c;
    }
    return q + "\"";
}

std::string number_text(double v) {
    char buffer[32];
    // Ten significant digits print 9000000 in full, where plain %g would give 9e+06.
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
}

}  // namespace

std::uint64_t whole(std::string_view word, std::uint64_t low, std::uint64_t high, std::string_view what) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    const auto bad = [&](const char* why) {
        return BadInput(std::string(what) + ": " + quoted(word) + " " + why +
                        "; allowed: a whole number from " + range);
    };
    std::string_view digits = word;
    int base = 10;
    // from_chars does not take the 0x prefix itself, so it is removed here: "0x1F" is read as 1F
    // in base 16, 31. A bare "0x" is too short, stays decimal and is refused at the x. A leading
    // zero alone changes nothing: "010" is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || end != digits.data() + digits.size()) throw bad("is not a whole number");
    // On overflow from_chars leaves value at 0, which would pass when low is 0; only the error
    // code tells. "99999999999999999999" is such a word.
    if (error == std::errc::result_out_of_range || value > high || value < low) throw bad("is out of range");
    if (error != std::errc()) throw bad("is not a whole number");
    return value;
}

double real(std::string_view word, double low, double high, std::string_view what, std::string_view kind) {
    const std::string range = number_text(low) + " to " + number_text(high);
    const auto bad = [&](const char* why) {
        return BadInput(std::string(what) + ": " + quoted(word) + " " + why +
                        "; allowed: " + std::string(kind) + " from " + range);
    };
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars also reads "nan" and "inf". A nan is neither below low nor above high, so the
    // range test alone would let it through.
    if (word.empty() || end != word.data() + word.size() || !std::isfinite(value)) {
        if (error == std::errc::result_out_of_range) throw bad("is out of range");
        throw bad("is not a number");
    }
    if (error == std::errc::result_out_of_range || value < low || value > high) throw bad("is out of range");
    if (error != std::errc()) throw bad("is not a number");
    return value;
}

// Rounds before the cast, because a decimal fraction held in binary can land just under the whole
// picosecond and a bare cast would drop one. "1.5" becomes 1500000000000.
Time seconds_word(std::string_view word, std::string_view what) {
    const double s = real(word, 0, kMaxSeconds, what, "seconds");
    // kMaxSeconds * 1e12 stays below 2^63, so the conversion cannot wrap.
    return static_cast<Time>(std::round(s * 1e12));
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // Blanks at the end of the line leave start and i both at its end; without this test they
        // would add an empty word.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Passes leading blanks, the first word and the blanks after it, then trims the end; blanks inside
// the rest stay. "type  a  b " gives "a  b", and a line of one word gives "".
std::string rest_of_line(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size() && !blank(line[i])) ++i;
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t end = line.size();
    while (end > i && blank(line[end - 1])) --end;
    return std::string(line.substr(i, end - i));
}

void check_output_file(const std::string& path, std::string_view what) {
    const auto slash = path.rfind('/');
    // "log.txt" gives ".", "/log.txt" gives "/" and "out/log.txt" gives "out". The root needs its
    // own case, since the text before its slash is empty.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw BadInput(std::string(what) + ": " + quoted(path) + " cannot be written: there is no folder " + quoted(folder));
    }
    if (access(folder.c_str(), W_OK) != 0) {
        throw BadInput(std::string(what) + ": " + quoted(path) + " cannot be written: the folder " + quoted(folder) +
                       " is not writable");
    }
    // A failing stat is no error here: the file need not exist yet.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw BadInput(std::string(what) + ": " + quoted(path) + " is a folder; allowed: a file name");
    }
}

void check_input_file(const std::string& path, std::uintmax_t max_bytes, std::string_view what) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by what it points to.
    if (stat(path.c_str(), &st) != 0) {
        throw BadInput(std::string(what) + ": " + quoted(path) + " does not exist or cannot be reached");
    }
    // The kind comes before the size, because st_size tells the length of the content only for a
    // regular file.
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a regular file";
        throw BadInput(std::string(what) + ": " + quoted(path) + " is " + kind + "; allowed: a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        throw BadInput(std::string(what) + ": " + quoted(path) + " holds " + std::to_string(st.st_size) +
                       " bytes; allowed: at most " + std::to_string(max_bytes));
    }
}

}  // namespace sim
