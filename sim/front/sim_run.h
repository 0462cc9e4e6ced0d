// qelvano-sim's run of an assembled board: the session with its scheduled commands, the GDB
// server, the scenarios one after the other (each from power-on or the snapshot) with their
// JUnit results, and the flash written at the end.
#pragma once

#include "sim/front/sim_assembly.h"
#include "sim/front/sim_options.h"

namespace sim {

// Runs the board as `options` say and returns the program's exit status (Session's kOk,
// kFault, kBadInput, kExpectation: with several scenarios, the first that is not kOk).
int run_board(SimOptions& options, SimAssembly& assembly);

}  // namespace sim
