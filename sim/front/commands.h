// The commands a person types while the board runs (one per line).
#pragma once

#include <cstdio>
#include <string>

#include "sim/outside/board.h"

namespace sim {

inline constexpr const char* kCommandHelp = R"(commands (one per line):
  key N            press and release key N (1..3)      hold N / release N
  touch G C        the display reports key group G, code C (hex or decimal, e.g. touch 0x00 4)
  tap X Y          touch the display at (X, Y)
  type TEXT        finish the display's pending text input with TEXT
  volt CH V        set analog input AD0.CH (2, 3 or 5) to V volts
  temp C           set the PT1000 to C degrees Celsius   sensor open|short|ok
  clock YYYY-MM-DD HH:MM:SS   set the display's clock
  pc HEX...        the PC sends these bytes on UART0 (e.g. pc AA 70 01 CC 33 C3 3C)
  status           LEDs, relays, pulses and the display's screen
  buttons          the buttons of the picture shown: where they are and what they report
  png FILE         write the display's screen, as it looks now, to a PNG file
  menu             the menu's buttons: touch 0 1 text pad, 0 2 clock, 0 3 slides, 0 4 I/O
  help             this list           quit             stop
)";

enum class CommandResult { ok, quit, error };

// Runs one command line on the board; messages go to `out`.
CommandResult run_command(Board& board, const std::string& line, std::FILE* out);

}  // namespace sim
