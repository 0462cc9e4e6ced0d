// qelvano-sim: boots a firmware image on the simulated board and shows what it does.
//
//   qelvano-sim [options] build/firmware/qelvano.elf
//
// Everything that happens on the board is printed in simulated-time order (or as JSON lines
// with --events json). Commands typed or piped on standard input act on the board while it
// runs (type help); --at schedules them, --scenario runs a file of them with its expectations
// (given more than once, each file in a run of its own from power-on, one after the other;
// --junit FILE writes their results as JUnit XML).
// Exit status: 0 done, 1 the board stopped on a fault, 2 a bad option, file or command,
// 3 an expectation or wait failed.
//
// --save T=FILE writes the whole board to FILE at simulated time T (before the commands due
// then); --load FILE starts from such a file, at its time, with the same image. After --load,
// --seconds counts from the snapshot's time and --at times are still times of the board's
// life, so the commands of the saved run can be given again as they were.

#include <csignal>

#include "sim/front/sim_assembly.h"
#include "sim/front/sim_options.h"
#include "sim/front/sim_run.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

// Reads the options, assembles the board and runs it.
int main(int argc, char** argv) {
    sim::SimOptions options;
    if (auto status = sim::read_options(argc, argv, options)) return *status;
    options.run.interrupted = &g_interrupted;
    sim::SimAssembly assembly;
    if (auto status = sim::assemble(options, assembly)) return *status;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    return sim::run_board(options, assembly);
}
