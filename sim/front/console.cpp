#include "sim/front/console.h"

#include <algorithm>
#include <string>
#include <vector>
#include <variant>

namespace sim {

namespace {

struct Line {
    Time time;
    std::string text;
};

void add_item(std::vector<Line>& lines, const char* arrow, const FrameSplitter::Item& item) {
    const Time t = std::visit([](const auto& x) { return x.end; }, item);
    lines.push_back({t, std::string(arrow) + " " + describe(item)});
}

}  // namespace

Console::Console(Board& board, Options options, std::FILE* out)
    : board_(board), options_(options), out_(out) {}

void Console::update() {
    if (options_.quiet) return;
    show_link();
    show_outputs();
    std::fflush(out_);
}

void Console::show_link() {
    // What both lines carried since the last call, in time order across the two ports.
    std::vector<Line> lines;
    const auto& line1 = board_.uart1().traffic();
    if (uart1_seen_ > line1.size()) uart1_seen_ = 0;  // the board was reset
    if (const double baud = board_.uart1().baud(); baud != announced_baud_ && baud > 0) {
        std::fprintf(out_, "%12.6f s  display link runs at %.0f baud, 8N1\n",
                     to_seconds(board_.now()), baud);
        announced_baud_ = baud;
    }
    for (; uart1_seen_ < line1.size(); ++uart1_seen_) {
        const auto& b = line1[uart1_seen_];
        FrameSplitter& splitter = b.from_board ? to_display_ : from_display_;
        if (auto item = splitter.push(b.start, b.end, b.byte)) {
            add_item(lines, b.from_board ? "board -> display:" : "display -> board:", *item);
        }
    }

    const auto& line0 = board_.uart0().traffic();
    if (uart0_seen_ > line0.size()) uart0_seen_ = 0;
    for (; uart0_seen_ < line0.size(); ++uart0_seen_) {
        const auto& b = line0[uart0_seen_];
        if (!options_.pc_traffic) continue;
        // The board echoes the display's bytes to the PC; the PC's bytes go on to the display.
        FrameSplitter& splitter = b.from_board ? to_pc_ : from_pc_;
        if (auto item = splitter.push(b.start, b.end, b.byte)) {
            add_item(lines, b.from_board ? "board -> PC:     " : "PC -> board:     ", *item);
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
    for (const auto& line : lines) std::fprintf(out_, "%12.6f s  %s\n", to_seconds(line.time), line.text.c_str());
}

void Console::show_outputs() {
    const auto& changes = board_.io().changes();
    if (changes_seen_ > changes.size()) changes_seen_ = 0;
    for (; changes_seen_ < changes.size(); ++changes_seen_) {
        const auto& c = changes[changes_seen_];
        std::fprintf(out_, "%12.6f s  %s %s\n", to_seconds(c.time), c.name().c_str(),
                     c.on ? (c.kind == BoardIo::Output::led ? "lit" : "energised") : "off");
    }
}

void Console::status() {
    auto& io = board_.io();
    std::fprintf(out_, "time %.6f s, CCLK %.1f MHz, display link %.0f baud\n",
                 to_seconds(board_.now()), static_cast<double>(board_.machine().clocks().cclk_hz()) / 1e6,
                 board_.uart1().baud());
    std::string leds, relays;
    for (unsigned n = 1; n <= 4; ++n) {
        leds += io.led(n) ? " on " : " -- ";
        relays += io.relay(n) ? " on " : " -- ";
    }
    std::fprintf(out_, "LED1..4 [%s]  JDQ1..4 [%s]  pulses %llu\n", leds.c_str(), relays.c_str(),
                 static_cast<unsigned long long>(io.pulses()));
    std::fprintf(out_, "%s\n", board_.display().screen_summary().c_str());
    std::fflush(out_);
}

}  // namespace sim
