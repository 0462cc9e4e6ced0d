#include "sim/front/console.h"

#include <string>

namespace sim {

Console::Console(Board& board, Options options, std::FILE* out)
    : board_(board), options_(options), out_(out) {
    subscription_ = board_.events().subscribe([this](const Event& e) { show(e); });
}

Console::~Console() { board_.events().unsubscribe(subscription_); }

void Console::show(const Event& e) {
    if (options_.json) {
        std::fprintf(out_, "%s\n", e.json_line().c_str());
        std::fflush(out_);
        return;
    }
    if (options_.quiet) return;
    const bool pc_port = e.fields.is_object() && e.fields.value("port", "") == "pc";
    if (pc_port && !options_.pc_traffic && (e.kind == "frame" || e.kind == "stray")) return;
    std::fprintf(out_, "%12.6f s  %s\n", to_seconds(e.time), e.text.c_str());
    std::fflush(out_);
}

void Console::status() {
    auto& io = board_.io();
    nlohmann::json leds = nlohmann::json::array(), relays = nlohmann::json::array();
    std::string led_text, relay_text;
    for (unsigned n = 1; n <= 4; ++n) {
        leds.push_back(io.led(n));
        relays.push_back(io.relay(n));
        led_text += io.led(n) ? " on " : " -- ";
        relay_text += io.relay(n) ? " on " : " -- ";
    }
    const auto picture = board_.display().picture();
    if (options_.json) {
        Event e{board_.now(), "status", "status", {}};
        e.fields = {{"leds", leds},
                    {"relays", relays},
                    {"pulses", io.pulses()},
                    {"picture", picture ? nlohmann::json(*picture) : nlohmann::json(nullptr)},
                    {"cclk_hz", board_.machine().clocks().cclk_hz()},
                    {"display_baud", board_.uart1().baud()},
                    {"clock", board_.display().clock().text()}};
        std::fprintf(out_, "%s\n", e.json_line().c_str());
        std::fflush(out_);
        return;
    }
    std::fprintf(out_, "time %.6f s, CCLK %.1f MHz, display link %.0f baud\n", to_seconds(board_.now()),
                 static_cast<double>(board_.machine().clocks().cclk_hz()) / 1e6, board_.uart1().baud());
    std::fprintf(out_, "LED1..4 [%s]  JDQ1..4 [%s]  pulses %llu\n", led_text.c_str(), relay_text.c_str(),
                 static_cast<unsigned long long>(io.pulses()));
    std::fprintf(out_, "%s\n", board_.display().screen_summary().c_str());
    std::fflush(out_);
}

}  // namespace sim
