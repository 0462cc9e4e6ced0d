/*
 * Feeds each character of the UART to the splitter of its direction and publishes an event once
 * that completes a frame or stray byte. The board's items then go on to the taker and after it to
 * the watchers, while the far end's stop at the event stream. Rate changes are compared with the
 * last rate told, which is held beside the splitters.
 */
#include "sim/watchers/line_watch.h"

#include <cstdio>
#include <variant>

namespace sim {

namespace {

// Nulls stand in for the first four parameters of a frame that carries the key, so the rest keep
// their positions: six parameters give four nulls and the last two values.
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
    : uart_(uart),
      names_(names),
      events_(events),
      state_{FrameSplitter(names.board_origin), FrameSplitter(names.far_origin), 0} {
    uart_.add_listener(*this);
}

LineWatch::~LineWatch() { uart_.remove_listener(*this); }

void LineWatch::on_rate(Time at, double baud) {
    // The rate starts at 0 and goes back to 0 on restart, so a first 0 is not told, but an
    // unchanged rate is told again after a reset.
    if (baud == state_.baud) return;
    state_.baud = baud;
    char text[96];
    if (baud > 0) std::snprintf(text, sizeof text, "%s link runs at %.0f baud", names_.port, baud);
    else std::snprintf(text, sizeof text, "%s link has no rate", names_.port);
    events_.publish(at, "rate", text, {{"port", names_.port}, {"baud", baud}});
}

void LineWatch::on_character(const Uart::LineByte& b) {
    FrameSplitter& splitter = b.from_board ? state_.from_board : state_.from_far;
    auto item = splitter.push(b.start, b.end, b.byte);
    if (!item) return;
    const std::string text = publish_line_item(events_, *item, names_.port, b.from_board ? "board" : names_.from_far,
                                               b.from_board ? names_.board_to : "board");
    if (!b.from_board) return;
    if (board_taker_) board_taker_(*item, text);
    // A watcher must not add or remove watchers from inside its call, since that changes the
    // vector being walked.
    for (const auto& [id, watcher] : board_watchers_) watcher(*item);
}

int LineWatch::add_board_watcher(Watcher watcher) {
    board_watchers_.emplace_back(next_watcher_, std::move(watcher));
    return next_watcher_++;
}

void LineWatch::remove_board_watcher(int id) {
    std::erase_if(board_watchers_, [id](const auto& w) { return w.first == id; });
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
    // The text is a member of d, so without the move it would be copied.
    return std::move(d.text);
}

void LineWatch::restart() {
    state_.from_board.reset();
    state_.from_far.reset();
    state_.baud = 0;
}

}  // namespace sim
