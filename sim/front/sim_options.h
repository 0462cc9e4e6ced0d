// qelvano-sim's command line: its options read, checked and turned into what the run needs,
// before anything is built (a bad option, time or file ends the program with status 2 before
// the board exists).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/debug/gdb_runner.h"
#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/front/session.h"
#include "sim/trace/text_trace.h"

namespace sim {

struct SimOptions {
    // A command due at a time of the board's life (--at, --png, --save).
    struct Scheduled {
        Time at;
        Step step;
    };

    std::string image;
    std::string seconds_text;  // as given, for messages
    Session::Options run;
    Console::Options view;
    bool no_summarise = false;
    bool take_faults = true;  // --faults take (the default) or stop
    // The saves first: at one time, a save comes before the commands.
    std::vector<Scheduled> scheduled;
    std::vector<std::string> scenario_paths;
    std::vector<std::vector<Session::ScriptLine>> scenarios;  // read and checked, one per path
    std::string junit_path;
    std::string pc_spec;
    std::string display_path;
    std::optional<unsigned> live_port;
    bool isp = false;
    std::string save_flash;
    std::string vcd_path, vcd_logic_path;
    Time vcd_from = 0, vcd_to = kNever;
    std::string trace_words;  // empty: no --trace
    TextTrace::Options trace_options;
    int gdb_port = -1;  // -1: no --gdb
    gdb::GdbRunner::Options gdb_options;
    std::string load_path;
};

// Reads the command line into `options`. Returns the program's exit status if it is to end
// here (--help: 0; a bad option, file or scenario line, told on standard error: 2), nothing if
// the run is to go on.
std::optional<int> read_options(int argc, char** argv, SimOptions& options);

}  // namespace sim
