// What a script waits for or expects, in the console's words:
//   frame [display|pc] [from board|display|pc] HEX...   a frame whose bytes begin with HEX on
//                          that line (default: the display link, sent by the board); ** stands
//                          for any byte (the write-enable key is only ever shown as ** ** ** **)
//   picture N              the display shows picture N
//   lamp N on|off          LED N (1..4) lit or off;  relay N on|off;  key N on|off (pressed)
//   pin NAME on|off        the same by name: LED1..LED4, JDQ1..JDQ4, KEY1..KEY3
//   text [at X Y] TEXT     a text drawn on the display (at that position) that reads TEXT,
//                          blanks after it not counted
//   reading volt CH V      the reading shown for AD0.CH (2, 3 or 5) is V
//   reading temp C         the temperature shown is C
//   event KIND [WORDS]     an event of that kind whose text holds WORDS
//   ready                  the firmware is up: a picture is shown and the display link has been
//                          quiet for 10 ms
// Frames and events count from the moment the script's previous action took effect; the others
// are states, checked as the run goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/watchers/event_stream.h"

namespace sim {

class Condition {
public:
    virtual ~Condition() = default;
    // Whether it holds now; `seen` holds the events since the window opened.
    virtual bool met(Board& board, const std::vector<Event>& seen) const = 0;
    // "picture 14"
    virtual std::string expected() const = 0;
    // What there was instead: "picture 0".
    virtual std::string instead(Board& board, const std::vector<Event>& seen) const = 0;
};

// The condition of these words (throws BadInput).
std::unique_ptr<Condition> parse_condition(const std::vector<std::string>& words);

// What a wait (`expect` false) or an expect that did not hold within `limit` tells, at the
// board's time: "expected picture 7 within 0.200000 s; by 0.326003 s there was picture 14".
std::string unmet_message(const Condition& condition, bool expect, Time limit, Board& board,
                          const std::vector<Event>& seen);

}  // namespace sim
