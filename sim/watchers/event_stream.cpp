#include "sim/watchers/event_stream.h"

#include <algorithm>
#include <iterator>

namespace sim {

nlohmann::json Event::to_json() const {
    nlohmann::json j = fields.is_object() ? fields : nlohmann::json::object();
    j["time"] = to_seconds(time);
    j["kind"] = kind;
    j["text"] = text;
    return j;
}

std::string Event::json_line() const {
    // Bytes that are not UTF-8 (a text frame's characters) are replaced, not thrown about.
    return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventStream::Id EventStream::subscribe(Subscriber subscriber) {
    subscribers_.push_back({next_id_, std::move(subscriber)});
    return next_id_++;
}

void EventStream::unsubscribe(Id id) {
    std::erase_if(subscribers_, [id](const Entry& e) { return e.id == id; });
}

EventStream::Id EventStream::add_source(std::function<void()> source) {
    sources_.emplace_back(next_id_, std::move(source));
    return next_id_++;
}

void EventStream::remove_source(Id id) {
    std::erase_if(sources_, [id](const auto& s) { return s.first == id; });
}

void EventStream::publish(Event event) {
    if (event.time < delivered_to_) ++late_;
    queue_.push_back(std::move(event));
}

void EventStream::publish(Time time, std::string kind, std::string text, nlohmann::json fields) {
    publish(Event{time, std::move(kind), std::move(text), std::move(fields)});
}

namespace {

// At one instant what a line carried comes first: a model's answer to a frame (the display's
// refusal) is published while the CPU runs, the frame itself only when the slice is over.
int rank(const Event& e) { return e.kind == "frame" || e.kind == "stray" ? 0 : 1; }

bool earlier(const Event& a, const Event& b) { return a.time < b.time || (a.time == b.time && rank(a) < rank(b)); }

}  // namespace

void EventStream::deliver(Time up_to) {
    if (delivering_) return;  // a subscriber's publish waits for the loop below
    delivering_ = true;
    for (const auto& [id, source] : sources_) source();
    while (true) {
        std::stable_sort(queue_.begin(), queue_.end(), earlier);
        const auto due = std::find_if(queue_.begin(), queue_.end(),
                                      [up_to](const Event& e) { return e.time > up_to; });
        if (due == queue_.begin()) break;
        std::vector<Event> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(due));
        queue_.erase(queue_.begin(), due);
        for (const Event& e : batch) {
            delivered_to_ = std::max(delivered_to_, e.time);
            for (const Entry& s : subscribers_) s.call(e);
        }
    }
    delivering_ = false;
}

void EventStream::restart() {
    queue_.clear();
    delivered_to_ = 0;
}

}  // namespace sim
