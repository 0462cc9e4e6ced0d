#include "sim/watchers/line_watch.h"

#include <cstdio>
#include <variant>

namespace sim {

namespace {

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
    auto item = splitter.push(b.start, b.end, b.byte);
    if (!item) return;
    const std::string text = publish_line_item(events_, *item, names_.port, b.from_board ? "board" : names_.from_far,
                                               b.from_board ? names_.board_to : "board");
    if (b.from_board && board_taker_) board_taker_(*item, text);
}

std::string publish_line_item(EventStream& events, const FrameSplitter::Item& item, const char* port, const char* from,
                              const char* to) {
    const std::string arrow = std::string(from) + " -> " + to + ": ";
    if (const auto* stray = std::get_if<StrayByte>(&item)) {
        std::string text = describe(*stray);
        events.publish(stray->end, "stray", arrow + text, {{"port", port}, {"from", from}, {"byte", stray->byte}});
        return text;
    }
    const Frame& f = std::get<Frame>(item);
    FrameDescription d = description(f);
    events.publish(f.end, "frame", arrow + d.text,
                   {{"port", port},
                    {"from", from},
                    {"command", f.command},
                    {"params", params_of(f)},
                    {"bytes", std::move(d.wire)},
                    {"meaning", std::move(d.meaning)},
                    {"complete", f.complete},
                    {"start", to_seconds(f.start)}});
    return std::move(d.text);
}

void LineWatch::restart() {
    from_board_.reset();
    from_far_.reset();
    baud_ = 0;
}

}  // namespace sim
