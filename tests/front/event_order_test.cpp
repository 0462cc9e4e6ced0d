// One event stream in simulated-time order: the stream's own delivery rules, a run whose slice
// holds a scheduled command, frames and a pin change printed in time order (as JSON lines and
// as text), and the display's refusals as events that tell a wrong key without its bytes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/core/scheduler.h"
#include "sim/display/display.h"
#include "sim/watchers/event_stream.h"
#include "sim/watchers/frames.h"
#include "support/program.h"

namespace {

using namespace front_test;
using sim::Event;
using sim::EventStream;
using sim::Time;

std::vector<std::string> kinds_of(const std::vector<Event>& events) {
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(e.kind + "@" + std::to_string(e.time));
    return kinds;
}

TEST(EventStream, DeliversASliceSortedByTimeAndHoldsWhatIsLater) {
    EventStream stream;
    std::vector<Event> got;
    stream.subscribe([&](const Event& e) { got.push_back(e); });
    // As a slice publishes them: the line's frames after the run, a pin change during it.
    stream.publish(30, "refused", "answer to a");  // a model's answer, while the CPU ran
    stream.publish(10, "pin", "b");
    stream.publish(30, "frame", "a");
    stream.publish(30, "frame", "c");  // same time as "a": stays after it
    stream.publish(20, "command", "d");
    stream.publish(50, "frame", "later");
    stream.deliver(40);
    EXPECT_EQ(kinds_of(got),
              (std::vector<std::string>{"pin@10", "command@20", "frame@30", "frame@30", "refused@30"}));
    EXPECT_EQ(got[2].text, "a");
    EXPECT_EQ(stream.queued(), 1u);
    EXPECT_EQ(stream.delivered_to(), 30u);

    // A late publisher is still delivered, and counted.
    stream.publish(25, "note", "late");
    stream.deliver(60);
    EXPECT_EQ(kinds_of(got).back(), "frame@50");
    EXPECT_EQ(got[5].text, "late");
    EXPECT_EQ(stream.late(), 1u);
}

TEST(EventStream, ASubscriberMayPublishAndUnsubscribedOnesHearNothing) {
    EventStream stream;
    std::vector<std::string> first, second;
    const auto id = stream.subscribe([&](const Event& e) {
        first.push_back(e.text);
        if (e.text == "touch") stream.publish(e.time, "note", "answer");
    });
    stream.subscribe([&](const Event& e) { second.push_back(e.text); });
    stream.publish(5, "command", "touch");
    stream.deliver(5);
    EXPECT_EQ(first, (std::vector<std::string>{"touch", "answer"}));
    EXPECT_EQ(second, first);
    stream.unsubscribe(id);
    stream.publish(6, "note", "x");
    stream.deliver(6);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.back(), "x");
}

// A source publishes what it gathered at every delivery; its events sort with the rest, so
// nothing it adds is late.
TEST(EventStream, ASourcePublishesAtEachDeliveryIntoTheSort) {
    EventStream stream;
    std::vector<std::string> got;
    stream.subscribe([&](const Event& e) { got.push_back(e.text); });
    std::vector<Event> gathered;
    const auto id = stream.add_source([&] {
        for (auto& e : gathered) stream.publish(std::move(e));
        gathered.clear();
    });
    stream.publish(20, "frame", "frame at 20");
    gathered = {Event{10, "trace", "access at 10"}, Event{30, "trace", "access at 30"}, Event{50, "trace", "later"}};
    stream.deliver(40);
    EXPECT_EQ(got, (std::vector<std::string>{"access at 10", "frame at 20", "access at 30"}));
    EXPECT_EQ(stream.queued(), 1u);
    stream.remove_source(id);
    gathered = {Event{45, "trace", "after removal"}};
    stream.deliver(60);
    EXPECT_EQ(got.back(), "later");
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(stream.late(), 0u);
}

TEST(EventStream, JsonFormHasTimeInSecondsKindTextAndFields) {
    const Event e{sim::milliseconds(1500), "pin", "LED1 lit", {{"name", "LED1"}, {"on", true}}};
    const auto j = nlohmann::json::parse(e.json_line());
    EXPECT_DOUBLE_EQ(j["time"].get<double>(), 1.5);
    EXPECT_EQ(j["kind"], "pin");
    EXPECT_EQ(j["text"], "LED1 lit");
    EXPECT_EQ(j["name"], "LED1");
    EXPECT_EQ(j["on"], true);
}

// The I/O page entered at 0.2053 s and LED1's toggle tapped at 0.3053 s: in that slice come the
// command, the key report, the LED and the indicator's repaint.
const std::vector<std::string> kRunArgs = {"--fast", "--seconds", "0.4", "--at", "0.2053=tap 690 360",
                                           "--at", "0.3053=tap 111 190"};

// Index of the first event from `from` on of `kind` whose text holds `words`, or -1.
int find(const std::vector<nlohmann::json>& events, const std::string& kind, const std::string& words,
         int from = 0) {
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < events.size(); ++i) {
        if (events[i]["kind"] == kind && events[i]["text"].get<std::string>().find(words) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(EventOrder, JsonLinesOfARunAreInTimeOrderAndScheduledCommandsActAtTheirTime) {
    auto args = kRunArgs;
    args.insert(args.end(), {"--events", "json"});
    const Outcome r = run_sim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> events;
    for (const auto& line : lines_of(r.out)) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << "not one JSON object a line: " << line;
        events.push_back(nlohmann::json::parse(line));
        ASSERT_TRUE(events.back().contains("time") && events.back().contains("kind")) << line;
    }
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1]["time"].get<double>(), events[i]["time"].get<double>()) << "line " << i + 1;
    }
    const int rate = find(events, "rate", "display link runs at 112680 baud");
    const int first_frame = find(events, "frame", "");
    ASSERT_GE(rate, 0);
    EXPECT_LT(rate, first_frame);

    const int command = find(events, "command", "tap 111 190");
    const int report = find(events, "frame", "AA 78 22 02", command);
    const int lamp = find(events, "pin", "LED1 lit", command);
    const int repaint = find(events, "frame", "AA 71 0F", command);
    ASSERT_GE(command, 0);
    // At the first CPU cycle (10 ns at 100 MHz) from its time on.
    EXPECT_NEAR(events[command]["time"].get<double>(), 0.3053 + 5e-9, 5e-9);
    EXPECT_EQ(events[command]["source"], "scheduled");
    ASSERT_GE(report, 0);
    EXPECT_LT(command, report);
    EXPECT_LT(report, lamp);
    EXPECT_LT(lamp, repaint);
    EXPECT_LT(events[repaint]["time"].get<double>(), 0.3053 + 0.010) << "all in one slice";
    EXPECT_EQ(events[report]["from"], "display");
    EXPECT_EQ(events[repaint]["port"], "display");
    EXPECT_EQ(events.back()["kind"], "status");
    EXPECT_EQ(events.back()["leds"][0], true);
    EXPECT_EQ(events.back()["picture"], 14);
}

TEST(EventOrder, TheConsolePrintsTheSameRunInTimeOrder) {
    const Outcome r = run_sim(kRunArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    double last = 0;
    std::vector<std::string> slice;
    for (const auto& line : lines_of(r.out)) {
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        if (end == line.c_str() || std::string(end).rfind(" s  ", 0) != 0) continue;  // not an event line
        EXPECT_LE(last, t) << line;
        last = t;
        if (t >= 0.3053 && t < 0.3153) slice.push_back(std::string(end + 4).substr(0, 26));
    }
    ASSERT_GE(slice.size(), 4u) << r.out;
    EXPECT_EQ(slice[0], "> tap 111 190");
    EXPECT_EQ(slice[1], "display -> board: AA 78 22");
    EXPECT_EQ(slice[2], "LED1 lit");
    EXPECT_EQ(slice[3], "board -> display: AA 71 0F");
}

// --trace adds its lines to the one stream: each an event line of the same form, in time order
// among the frames, and a JSON object with --events json; "frames" shows the PC port's frames.
TEST(EventOrder, TraceLinesAreEventLinesInTimeOrder) {
    const std::vector<std::string> args = {"--fast", "--seconds", "0.2", "--at", "0.15=touch 0 4",
                                           "--trace", "interrupts,uart0,frames"};
    const Outcome r = run_sim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    double last = 0;
    std::vector<std::string> after_touch;
    for (const auto& line : lines_of(r.out)) {
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        if (end == line.c_str()) continue;  // the closing status
        // "    0.150089 s  ": the width and the six decimals of every event line.
        ASSERT_EQ(std::string(end).rfind(" s  ", 0), 0u) << line;
        ASSERT_EQ(end - line.c_str(), 12) << line;
        EXPECT_LE(last, t) << line;
        last = t;
        if (t >= 0.15) after_touch.push_back(std::string(end + 4));
    }
    // The report's first byte: the interrupt, then its echo written to UART0; the report as a
    // frame on the display link and, echoed, on the PC port.
    const auto at = [&](const std::string& start, std::size_t from = 0) {
        for (std::size_t k = from; k < after_touch.size(); ++k) {
            if (after_touch[k].rfind(start, 0) == 0) return k;
        }
        return after_touch.size();
    };
    const std::size_t enter = at("irq     enter UART1_IRQHandler");
    const std::size_t echo = at("UART0   W U0THR = 0xAA", enter);
    const std::size_t report = at("display -> board: AA 78 00 04", echo);
    const std::size_t to_pc = at("board -> pc: AA 78 00 04", report);
    EXPECT_LT(enter, echo);
    EXPECT_LT(echo, report);
    EXPECT_LT(report, to_pc);
    EXPECT_LT(to_pc, after_touch.size());

    auto json_args = args;
    json_args.insert(json_args.end(), {"--events", "json"});
    const Outcome j = run_sim(json_args);
    ASSERT_EQ(j.status, 0) << j.err;
    std::size_t traced = 0;
    for (const auto& line : lines_of(j.out)) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        const auto e = nlohmann::json::parse(line);
        if (e["kind"] != "trace") continue;
        ++traced;
        EXPECT_TRUE(e["what"] == "interrupt" || (e["what"] == "access" && e["model"] == "UART0")) << line;
    }
    EXPECT_GT(traced, 20u);
}

struct RefusalCase {
    const char* what;
    std::vector<std::uint8_t> frame;
    const char* reason;
};

TEST(DisplayRefusals, AreEventsThatSayWhyAndNeverShowAKey) {
    const sim::Display::Key key = sim::Display::kDefaultWriteKey;
    const auto with_key = [&](std::uint8_t command, std::vector<std::uint8_t> rest) {
        std::vector<std::uint8_t> params(key.begin(), key.end());
        params.insert(params.end(), rest.begin(), rest.end());
        return sim::make_frame(command, params);
    };
    const std::vector<RefusalCase> cases = {
        {"write enable with a wrong key", sim::make_frame(0xE0, {0x01, 0x02, 0x03, 0x04, 0x00, 0x07}),
         "wrong write-enable key"},
        {"clock set with a wrong key", sim::make_frame(0xE7, {0x01, 0x02, 0x03, 0x04, 0x26, 0x12, 0x21, 0x12, 0, 0}),
         "wrong write-enable key"},
        {"a rectangle whose right edge lies before its left",
         sim::make_frame(0x71, {0x03, 0x01, 0x00, 0, 0, 0x00, 0x10, 0, 0x20, 0, 0, 0, 0}), "empty rectangle"},
        {"a clock setting that is no date", with_key(0xE7, {0x26, 0x02, 0x30, 0x12, 0x00, 0x00}), "no such date or time"},
        {"a clock setting that is not BCD", with_key(0xE7, {0x26, 0x1A, 0x01, 0x12, 0x00, 0x00}), "not BCD"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Scheduler clock;
        sim::Display display(clock);
        EventStream stream;
        display.set_events(&stream);
        std::vector<Event> got;
        stream.subscribe([&](const Event& e) { got.push_back(e); });
        sim::FrameSplitter from_board{sim::Origin::Board};
        for (const auto b : c.frame) {
            if (auto item = from_board.push(sim::microseconds(5), b)) display.receive(*item, sim::describe(*item));
        }
        stream.deliver_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, "refused");
        EXPECT_EQ(got[0].fields["reason"], c.reason);
        EXPECT_NE(got[0].text.find(c.reason), std::string::npos) << got[0].text;
        EXPECT_EQ(got[0].time, sim::microseconds(5));
        for (const std::string& shown : {got[0].text, got[0].json_line()}) {
            EXPECT_EQ(shown.find("01 02 03 04"), std::string::npos) << shown;
            EXPECT_EQ(shown.find(sim::to_hex(key)), std::string::npos) << shown;
        }
    }
}

}  // namespace
