// qelvano-sim's board assembled from its options: the image (or a snapshot) loaded, and the
// board's watchers and far ends attached — the live view, the console, the serial devices,
// standard input, the value change dumps and the text trace.
#pragma once

#include <memory>
#include <optional>

#include "sim/board/board.h"
#include "sim/front/console.h"
#include "sim/front/display_device.h"
#include "sim/front/line_input.h"
#include "sim/front/live_view.h"
#include "sim/front/pc_device.h"
#include "sim/front/sim_options.h"
#include "sim/trace/board_vcd.h"
#include "sim/trace/text_trace.h"

namespace sim {

// Everything the run drives, in the order it is built (and gone in the reverse order).
struct SimAssembly {
    Board board;
    std::unique_ptr<LiveView> live;
    std::optional<Console> console;
    std::unique_ptr<DisplayDevice> display_device;
    std::unique_ptr<PcDevice> pc;
    std::unique_ptr<LineInput> input;  // standard input, unless a scenario drives the run
    std::unique_ptr<BoardVcd> vcd;
    std::unique_ptr<TextTrace> trace;
};

// Loads the image (and --load's snapshot) into `a.board` and attaches what `options` asks for;
// may shorten `options.run` (a snapshot's time moves the end, a device keeps the run going
// without standard input). The live view's address is the first line printed. Returns
// Session::kBadInput, told on standard error, if any part cannot be had, else nothing.
std::optional<int> assemble(SimOptions& options, SimAssembly& a);

}  // namespace sim
