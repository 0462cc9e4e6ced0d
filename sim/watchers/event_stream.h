// Everything that happens on the simulated board, as one stream of events in simulated-time
// order.
//
// Publishers are the board and its models: the frames and stray bytes on both serial lines
// (cut by the line watches from what the UARTs tell them), the LEDs, relays and keys as their pins change
// (BoardIo), the line rate as the firmware programs it (Board), what the display stand-in
// refuses and why (Display), and the commands that the front end carries out (typed, piped,
// scheduled or from a scenario), each at the simulated time it took effect. Every event carries
// its own exact simulated time; publishing does not deliver it.
//
// Delivery. publish() only queues. deliver(up_to) stable-sorts what is queued by time and hands
// every event whose time is not after `up_to` to the subscribers, oldest first; later ones stay
// queued. The board delivers up to its own time at the end of every Board::run_for(), so the
// events of one slice of CPU time reach the subscribers sorted. At equal times the frames and
// stray bytes come first (a model's answer to a frame follows the frame); otherwise events keep
// their publishing order. An event published with a time before the last delivery (a publisher that is late) is delivered at the next delivery with its own time
// and counted in late(); subscribers never see a time go backwards otherwise.
//
// Sources are callbacks that publish what they gathered while the CPU ran (the text trace's
// peripheral accesses): deliver() calls each first, so their events join the sort.
//
// Subscribers are plain callbacks, called in the order they subscribed, on the thread that
// delivers (the simulation's). A subscriber may publish (the event joins the queue and is
// delivered at the next deliver() call, or later in this one if its time allows); it must not
// subscribe or unsubscribe from inside a callback.
//
// Kinds and their fields (all fields are JSON values; times inside fields are seconds):
//   "frame"    a frame on a line. port "display" (UART1) or "pc" (UART0); from "board",
//              "display" or "pc"; command (number), params (array of numbers), bytes (hex text
//              as on the wire, the write-enable key shown as ** ** ** **), meaning (words),
//              complete (false: no tail within the frame limit), start (seconds).
//   "stray"    a byte outside any frame: port, from, byte (number).
//   "pin"      an output or a key changed: name ("LED1".."LED4", "JDQ1".."JDQ4", "KEY1".."KEY3"),
//              on (true: lit, energised, pressed).
//   "rate"     a line's rate changed: port, baud (0: no rate).
//   "refused"  the display stand-in refused a frame or an action: reason (words), and for a
//              frame its command (number) and meaning; a wrong write-enable key is told as such,
//              never with its bytes.
//   "command"  a command took effect: line (as given), source ("typed", "piped", "scheduled",
//              "scenario").
//   "note"     anything else for people (a message of the front end): fields may be empty.
//   "status"   the status block: time, leds, relays (arrays of booleans), pulses, picture.
//   "trace"    a line of --trace (text_trace.h): what ("interrupt" or "access"), and for an
//              interrupt action ("enter", "return"), exception, handler and on entry
//              interrupted (a place); for an access model, register, write (boolean), address,
//              value, size, pc and at (the place of pc).
//   "fault"    the core took a fault (machine.h), or locked up: fault (its kind), message, pc,
//              address, at (the place of pc), exception (the handler taken: "HardFault",
//              "MemManage", "BusFault", "UsageFault"; "" for a lockup), taken (how, with CFSR
//              and the address registers), cfsr, hfsr, callers (each pc, interrupted, at).
// Other publishers may add kinds; subscribers ignore kinds they do not know.
//
// JSON form (for `--events json` and the live view): the event's fields with "time" (seconds),
// "kind" and "text" added, as one line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/time.h"

namespace sim {

struct Event {
    Time time = 0;          // simulated time it happened
    std::string kind;       // "frame", "pin", ... (see above)
    std::string text;       // one line for people, without the time
    nlohmann::json fields = nlohmann::json::object();

    // The event as one JSON object: fields plus "time" (seconds), "kind" and "text".
    nlohmann::json to_json() const;
    // to_json() as one line, no newline.
    std::string json_line() const;
};

class EventStream {
public:
    using Subscriber = std::function<void(const Event&)>;
    using Id = std::size_t;

    // Adds a subscriber; the id removes it again.
    Id subscribe(Subscriber subscriber);
    void unsubscribe(Id id);

    // Adds a source; the id removes it again.
    Id add_source(std::function<void()> source);
    void remove_source(Id id);

    // Queues an event (see the delivery rules above).
    void publish(Event event);
    void publish(Time time, std::string kind, std::string text,
                 nlohmann::json fields = nlohmann::json::object());

    // Hands every queued event up to `up_to` to the subscribers in time order.
    void deliver(Time up_to);
    // Hands everything queued, whatever its time (the end of a run).
    void deliver_all() { deliver(kNever); }

    // The time of the last event delivered (0 before any).
    Time delivered_to() const { return delivered_to_; }
    std::size_t queued() const { return queue_.size(); }
    std::size_t late() const { return late_; }

    // Drops what is queued (a reset of the board: its time starts again from 0).
    void restart();

private:
    struct Entry {
        Id id;
        Subscriber call;
    };
    std::vector<Entry> subscribers_;
    std::vector<std::pair<Id, std::function<void()>>> sources_;
    std::vector<Event> queue_;
    Id next_id_ = 1;
    Time delivered_to_ = 0;
    std::size_t late_ = 0;
    bool delivering_ = false;
};

}  // namespace sim
