#include "sim/watchers/line_watch.h"

#include <cstdio>
#include <variant>

namespace sim {

namespace {

bool carries_key(const Frame& f) { return (f.command == 0xE0 || f.command == 0xE7) && f.params.size() >= 4; }

// The frame's bytes as hex, the write-enable key shown as ** ** ** **.
std::string wire_hex(const Frame& f) {
    const auto bytes = f.bytes();
    std::string hex = to_hex(bytes);
    if (carries_key(f)) hex.replace(6, 11, "** ** ** **");
    return hex;
}

nlohmann::json params_of(const Frame& f) {
    nlohmann::json p = nlohmann::json::array();
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        if (carries_key(f) && i < 4) p.push_back(nullptr);
        else p.push_back(f.params[i]);
    }
    return p;
}

}  // namespace

LineWatch::LineWatch(Uart& uart, Names names, EventStream& events)
    : uart_(uart), names_(names), events_(events), from_board_(names.board_origin), from_far_(names.far_origin) {
    uart_.add_listener(*this);
}

LineWatch::~LineWatch() { uart_.remove_listener(*this); }

void LineWatch::on_rate(Time at, double baud) {
    if (baud == baud_) return;
    baud_ = baud;
    char text[96];
    if (baud > 0) std::snprintf(text, sizeof text, "%s link runs at %.0f baud", names_.port, baud);
    else std::snprintf(text, sizeof text, "%s link has no rate", names_.port);
    events_.publish(at, "rate", text, {{"port", names_.port}, {"baud", baud}});
}

void LineWatch::on_character(const Uart::LineByte& b) {
    FrameSplitter& splitter = b.from_board ? from_board_ : from_far_;
    if (auto item = splitter.push(b.start, b.end, b.byte)) publish(*item, b.from_board);
}

void publish_line_item(EventStream& events, const FrameSplitter::Item& item, const char* port, const char* from,
                       const char* to) {
    const std::string arrow = std::string(from) + " -> " + to + ": ";
    if (const auto* stray = std::get_if<StrayByte>(&item)) {
        events.publish(stray->end, "stray", arrow + describe(*stray),
                       {{"port", port}, {"from", from}, {"byte", stray->byte}});
        return;
    }
    const Frame& f = std::get<Frame>(item);
    events.publish(f.end, "frame", arrow + describe(f),
                   {{"port", port},
                    {"from", from},
                    {"command", f.command},
                    {"params", params_of(f)},
                    {"bytes", wire_hex(f)},
                    {"meaning", meaning(f)},
                    {"complete", f.complete},
                    {"start", to_seconds(f.start)}});
}

void LineWatch::publish(const FrameSplitter::Item& item, bool from_board) {
    publish_line_item(events_, item, names_.port, from_board ? "board" : names_.from_far,
                      from_board ? names_.board_to : "board");
}

void LineWatch::restart() {
    from_board_.reset();
    from_far_.reset();
    baud_ = 0;
}

}  // namespace sim
