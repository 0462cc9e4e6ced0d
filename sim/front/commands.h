// The console's command words: one command per line, typed, piped, scheduled with --at or
// written in a scenario file. A line is parsed whole before anything runs (parse_step), so a
// bad word, number or value is refused with one line naming what was wrong and what is
// allowed, and a scheduled command or a scenario is checked before the run starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/front/conditions.h"
#include "sim/front/console.h"

namespace sim {

inline constexpr const char* kCommandHelp = R"(commands (one per line):
  key N            press key N (1..3) for 30 ms and release it     hold N / release N
  touch G C        the display reports key group G, code C (0..255, hex or decimal, e.g. touch 0 4)
  tap X Y          touch the display at (X, Y), X 0..799, Y 0..479
  buttons          the buttons of the picture shown, with their places and key codes
  png FILE         write the display's screen, as it looks now, to a PNG file
  type TEXT        finish the display's pending text input with TEXT
  volt CH V        set analog input AD0.CH (2, 3 or 5) to V volts (0 to 3.3)
  temp C           set the PT1000 to C degrees Celsius (-200 to 850)   sensor open|short|ok
  clock YYYY-MM-DD HH:MM:SS   set the display's clock (2000 to 2099)
  pc HEX...        the PC sends these bytes on UART0 (e.g. pc AA 70 01 CC 33 C3 3C)
  status           LEDs, relays, pulses and the display's screen
  pause            hold the board (its time stands)   resume   let it run again
  reset            reset the board: the firmware boots again, the display starts blank
  menu             the menu's buttons: touch 0 1 text pad, 0 2 clock, 0 3 slides, 0 4 I/O
  wait SECONDS     let the board run that long before the next command, or
      wait [WHAT] [within SECONDS]     until WHAT holds (default: ready, the firmware is up)
  expect WHAT [within SECONDS]     stop the run with a failure unless WHAT holds in time (default 1 s)
      WHAT: frame [display|pc] [from board|display|pc] HEX... | picture N | lamp N on|off |
            relay N on|off | key N on|off | pin NAME on|off | text [at X Y] TEXT |
            reading volt CH V | reading temp C | event KIND [WORDS] | ready
  help             this list           quit             stop (with the final status)
)";

// What a command works on while it runs.
struct CommandContext {
    Board& board;
    Console& console;
    // Runs `action` after `delay` of simulated time (the release of a key press).
    std::function<void(Time delay, std::function<void()> action)> later;
    // Told when a command could not do what was asked (a file that cannot be written): a note
    // and the run goes on, or, for a step given as an option (--png, --save), an error line and
    // the end of the run with exit status 2.
    std::function<void(const std::string& message)> cannot;
    // Holds the board, lets it run again, or resets it (pause, resume, reset).
    enum class Control { pause, resume, reset };
    std::function<void(Control)> control;
};

struct Step {
    enum class Kind { action, wait, until, expect, quit };
    Kind kind = Kind::action;
    std::string line;  // as given, blanks at both ends removed
    // action: what it does; it takes effect at once.
    std::function<void(CommandContext&)> run;
    // action: how long a script lets it work before its next step (a key press, its release
    // and as long again released, as a hand on a key would).
    Time busy = 0;
    // wait: how long; until, expect: the limit.
    Time time = 0;
    std::shared_ptr<const Condition> condition;  // until, expect
    // The command names a file on this machine (png FILE): taken from the console, the command
    // line and scenarios, never from the live view's page.
    bool names_file = false;
    // A failure to do what the step asks ends the run with exit status 2 (an option's step).
    bool required = false;
};

inline constexpr Time kDefaultExpectLimit = seconds(1);
inline constexpr Time kDefaultWaitLimit = seconds(10);
// How long `key N` holds the key: enough for the firmware's debounce.
inline constexpr Time kKeyPress = milliseconds(30);

// The step of one line; nothing for an empty line or a comment (# ...). Throws BadInput.
std::optional<Step> parse_step(std::string_view line);

// Every command word, in order (what Tab completes on a terminal).
std::vector<std::string> command_words();

}  // namespace sim
