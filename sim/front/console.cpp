/*
 * Turns a simulated board's events and state into output in one of two forms, text for people or
 * one JSON object per line. The constructor's callback hands each event to show(), which filters
 * it by the options and passes what remains to print(); status() collects the board's state itself
 * and ends in the same print(). The callback captures this, so the subscription must end before
 * the object does, which the destructor sees to. print() and complain() both run the guard pair
 * around their output.
 */
#include "sim/front/console.h"

#include <cstdio>
#include <optional>
#include <string>

namespace sim {

namespace {

// fmt must take exactly one double. With "%12.6f s  ", 1.5 is padded to twelve columns and gives a
// 16-character head, so event texts line up.
std::string format_line(const char* fmt, double t, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, fmt, t);
    return head + text + "\n";
}

}  // namespace

Console::Console(Board& board, Options options, std::FILE* out)
    : board_(board), options_(options), out_(out) {
    subscription_ = board_.events().subscribe([this](const Event& e) { show(e); });
}

Console::~Console() { board_.events().unsubscribe(subscription_); }

void Console::set_print_guard(std::function<void()> before, std::function<void()> after) {
    before_print_ = std::move(before);
    after_print_ = std::move(after);
}

void Console::print(const char* text) {
    if (before_print_) before_print_();
    std::fputs(text, out_);
    // Flushed before the second guard call, so that the text is out by the time an edited line is
    // drawn again.
    std::fflush(out_);
    if (after_print_) after_print_();
}

void Console::show(const Event& e) {
    // Tested first: in JSON form neither quiet nor pc_traffic holds an event back.
    if (options_.json) return print((e.json_line() + "\n").c_str());
    if (options_.quiet) return;
    if (e.kind == "failed") return;  // the session says it on standard error
    // value() throws on anything but an object, hence the type test; an object without a port
    // yields "" and is not taken for the PC's.
    const bool pc_port = e.fields.is_object() && e.fields.value("port", "") == "pc";
    if (pc_port && !options_.pc_traffic && (e.kind == "frame" || e.kind == "stray")) return;
    print(format_line("%12.6f s  ", to_seconds(e.time), e.text).c_str());
}

void Console::say(const std::string& text) {
    if (!options_.json) return print(text.c_str());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void Console::complain(const std::string& text) {
    // Standard error may share the terminal with the edited line, so the guard is needed here too.
    if (before_print_) before_print_();
    std::fprintf(stderr, "%s: %s\n", options_.program, text.c_str());
    std::fflush(stderr);
    if (after_print_) after_print_();
}

void Console::status() {
    auto& io = board_.io();
    nlohmann::json leds = nlohmann::json::array(), relays = nlohmann::json::array();
    std::string led_text, relay_text;
    for (unsigned n = 1; n <= 4; ++n) {
        leds.push_back(io.led(n));
        relays.push_back(io.relay(n));
        // Each state takes four characters; with only LED 1 on the text is " on  --  --  -- ".
        led_text += io.led(n) ? " on " : " -- ";
        relay_text += io.relay(n) ? " on " : " -- ";
    }
    const auto picture = board_.display().picture();
    if (!options_.board_status) {
        // The display alone: its screen and clock.
        if (options_.json) {
            Event e{board_.now(), "status", "status", {}};
            e.fields = {{"picture", picture ? nlohmann::json(*picture) : nlohmann::json(nullptr)},
                        {"clock", board_.display().clock().text()}};
            return print((e.json_line() + "\n").c_str());
        }
        char head[64];
        std::snprintf(head, sizeof head, "time %.6f s\n", to_seconds(board_.now()));
        return print((std::string(head) + board_.display().screen_summary()).c_str());
    }
    // The whole board's digest (Board::digest); a faulted board has none.
    std::optional<std::uint64_t> digest;
    if (!board_.machine().fault()) digest = board_.digest();
    char digest_text[24] = "none";
    // Padded to 16 digits, so 0x1F reads 000000000000001F. As text it keeps all 64 bits in JSON
    // readers that hold numbers as doubles.
    if (digest) std::snprintf(digest_text, sizeof digest_text, "%016llX", static_cast<unsigned long long>(*digest));
    if (options_.json) {
        Event e{board_.now(), "status", "status", {}};
        e.fields = {{"leds", leds},
                    {"relays", relays},
                    {"pulses", io.pulses()},
                    {"picture", picture ? nlohmann::json(*picture) : nlohmann::json(nullptr)},
                    {"cclk_hz", board_.machine().clocks().cclk_hz()},
                    {"display_baud", board_.uart1().baud()},
                    {"clock", board_.display().clock().text()},
                    {"digest", digest_text},
                    {"cycles", board_.machine().cycles()},
                    {"instructions", board_.machine().instructions()}};
        return print((e.json_line() + "\n").c_str());
    }
    char head[160];
    std::snprintf(head, sizeof head, "time %.6f s, CCLK %.1f MHz, display link %.0f baud\n",
                  to_seconds(board_.now()), static_cast<double>(board_.machine().clocks().cclk_hz()) / 1e6,
                  board_.uart1().baud());
    char lines[160];
    std::snprintf(lines, sizeof lines, "LED1..4 [%s]  JDQ1..4 [%s]  pulses %llu\n", led_text.c_str(),
                  relay_text.c_str(), static_cast<unsigned long long>(io.pulses()));
    print((std::string(head) + lines + board_.display().screen_summary() + "digest " + digest_text + "\n").c_str());
}

}  // namespace sim
