/*
 * Writes signal changes as VCD text to a file that the constructor opens and finish() closes; a
 * null out_ marks the writer as finished. The header waits for the first real change inside the
 * window, or for finish(), so that earlier changes can still fold into the values dumped at the
 * start. From then on add() throws, and each change that is kept passes from change() through
 * stamp() to write_value().
 */
#include "sim/trace/vcd_writer.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Identifier codes: printable ASCII from '!' to '~', as a number in base 94.
std::string code_for(std::size_t n) {
    // The lowest digit comes first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a
    // double quote.
    std::string code;
    do {
        code += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    return code;
}

// "$timescale" for a tick of `ps` picoseconds, empty if it is not a power of ten up to 100 ms.
std::string timescale_of(Time ps) {
    // A tick of 1000 matches none of 1, 10 and 100 ps, so the unit grows to 1000 and the tick
    // reads "1ns".
    static constexpr const char* kUnits[] = {"ps", "ns", "us", "ms"};
    Time unit = 1;
    for (const char* name : kUnits) {
        for (Time m = 1; m <= 100; m *= 10) {
            if (ps == unit * m) return std::to_string(m) + name;
        }
        unit *= 1000;
    }
    return {};
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, std::string top, Time start, Time end, Time tick)
    : path_(path), top_(std::move(top)), start_(start), end_(end), tick_(tick) {
    // Both checks stand before fopen, so a bad argument does not truncate an existing file.
    if (start >= end) throw std::invalid_argument("VcdWriter: the window's start must come before its end");
    if (timescale_of(tick).empty()) throw std::invalid_argument("VcdWriter: the tick must be a power of ten from 1 ps to 100 ms");
    out_ = std::fopen(path.c_str(), "w");
    if (out_ == nullptr) throw std::runtime_error(path + ": cannot write");
}

VcdWriter::~VcdWriter() { finish(last_change_); }

int VcdWriter::add(const std::string& scope, const std::string& name, unsigned width,
                   std::optional<std::uint64_t> initial) {
    if (header_written_) throw std::logic_error("VcdWriter::add: signals are declared before the first change");
    if (width == 0 || width > 64) throw std::invalid_argument("VcdWriter::add: width 1..64");
    std::uint64_t v = initial.value_or(0);
    // Shifting a 64-bit number by 64 is undefined, so full width skips the mask. At width 4, 0x1F
    // becomes 0xF.
    if (width < 64) v &= (std::uint64_t{1} << width) - 1;
    signals_.push_back({scope, name, code_for(signals_.size()), width, v, initial.has_value()});
    return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::write_value(const Signal& s) {
    if (s.width == 1) {
        std::fprintf(out_, "%c%s\n", !s.known ? 'x' : (s.value & 1u) ? '1' : '0', s.code.c_str());
        return;
    }
    if (!s.known) {
        std::fprintf(out_, "bx %s\n", s.code.c_str());
        return;
    }
    char bits[65];
    unsigned n = 0;
    bool leading = true;
    for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
        const bool one = (s.value >> b) & 1u;
        // Leading zeros are left out, but bit 0 is always written: 5 in 8 bits gives "b101", and 0
        // gives "b0".
        if (leading && !one && b != 0) continue;
        leading = false;
        bits[n++] = one ? '1' : '0';
    }
    bits[n] = '\0';
    std::fprintf(out_, "b%s %s\n", bits, s.code.c_str());
}

void VcdWriter::write_header() {
    header_written_ = true;
    std::fprintf(out_, "$version qelvano-sim $end\n$timescale %s $end\n$scope module %s $end\n",
                 timescale_of(tick_).c_str(), top_.c_str());
    // Scopes in the order of their first signal.
    std::vector<std::string> scopes;
    for (const Signal& s : signals_) {
        if (std::find(scopes.begin(), scopes.end(), s.scope) == scopes.end()) scopes.push_back(s.scope);
    }
    for (const std::string& scope : scopes) {
        std::fprintf(out_, "$scope module %s $end\n", scope.c_str());
        for (const Signal& s : signals_) {
            if (s.scope != scope) continue;
            std::fprintf(out_, "$var wire %u %s %s $end\n", s.width, s.code.c_str(), s.name.c_str());
        }
        std::fprintf(out_, "$upscope $end\n");
    }
    std::fprintf(out_, "$upscope $end\n$enddefinitions $end\n");
    stamp(start_);
    std::fprintf(out_, "$dumpvars\n");
    for (const Signal& s : signals_) write_value(s);
    std::fprintf(out_, "$end\n");
}

void VcdWriter::stamp(Time t) {
    // The division rounds down: with a tick of 1000, changes at 2000 and 2999 share the stamp #2.
    const Time ticks = t / tick_;
    if (ticks == stamped_) return;
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(ticks));
    stamped_ = ticks;
}

void VcdWriter::change(int id, Time t, std::uint64_t value) {
    if (out_ == nullptr) return;
    if (t < last_change_) throw std::invalid_argument("VcdWriter::change: changes must come in time order");
    // Set before the filters below, so dropped changes count for the time order and for finish()
    // too.
    last_change_ = t;
    Signal& s = signals_.at(static_cast<std::size_t>(id));
    if (s.width < 64) value &= (std::uint64_t{1} << s.width) - 1;
    // An unknown signal holds 0 in value, so without the test of known its first change to 0 would
    // be lost.
    if (t >= end_ || (s.known && value == s.value)) return;
    if (t >= start_ && !header_written_) write_header();  // with the values before this change
    s.value = value;
    s.known = true;
    if (t < start_) return;  // folded into the values dumped at the start
    stamp(t);
    write_value(s);
}

void VcdWriter::finish(Time t) {
    if (out_ == nullptr) return;
    t = std::max(t, last_change_);
    if (!header_written_) write_header();
    // For a window of 100 to 200, a finish at 250 stamps 200 and one at 50 stamps 100.
    stamp(std::max(std::min(t, end_), start_));
    std::fclose(out_);
    out_ = nullptr;
}

}  // namespace sim
