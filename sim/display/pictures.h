// The display module's stored pictures 0 to 15, each drawn by the simulator once per process,
// when it is first shown or copied from.
//
// Their contents are this simulator's own; what matters is that everything the firmware puts
// on them lands where it belongs:
//   0       the menu: its four buttons (text pad, clock, slides, I/O)
//   1       the text pad: line keys 1 to 3 with their text fields at x 397 (y 213, 273, 333),
//           the counter's field at (506, 105), the back button
//   2       picture 1 with a keypad over the lower area (0, 173)-(799, 479)
//   3       the clock page: the dial around (402, 237) inside (233, 71)-(573, 409), the
//           set-time and back buttons, the upper left area (0, 0)-(206, 270), the field of the
//           module's clock text at (214, 445)
//   4       picture 3 with the time input area over (0, 0)-(206, 270)
//   5..12   the slides, each with its back button
//   13      unused: a plain page with its number
//   14, 15  the I/O page with the eight channel indicators off and on over the toggles'
//           regions (y 151 to 232), and the value fields of the readings of AD0.2 at
//           (234, 299), AD0.5 at (234, 380), AD0.3 at (572, 380) and of the temperature at
//           (572, 299)
#pragma once

#include "sim/display/canvas.h"

namespace sim {

inline constexpr unsigned kScreenWidth = 800;
inline constexpr unsigned kScreenHeight = 480;
inline constexpr unsigned kPictureCount = 16;

// The dial's centre on picture 3 and its radius.
inline constexpr double kDialX = 402, kDialY = 237, kDialRadius = 160;

// Picture n (0 to 15); nullptr for a number the module holds no picture for.
const Canvas* picture(unsigned n);

}  // namespace sim
