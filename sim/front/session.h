// One run of the simulated board as the command line drives it: scheduled commands at their
// exact simulated times, a script of steps (a scenario file, or lines piped or typed on
// standard input) with its waits and expectations, the PC port's device, pacing against the
// wall clock, and the end of the run with its exit status.
//
// Time. The board runs in slices of at most 10 ms (1 ms while an expectation is pending), and
// every slice ends early at the next thing due: a scheduled command, a key release, the end of
// a wait, an expectation's limit, the run's limit. So a command scheduled for 0.2053 s acts at
// 0.2053 s (at the first CPU cycle from then on: the CPU stops between instructions), and its
// "command" event carries that time.
//
// The script. Steps run one after the other: an action takes effect at once (a key press holds
// the script for the press and the release), `wait T` lets the board run T, `wait WHAT` and
// `expect WHAT` hold the script until WHAT holds. Frames and events that an expectation looks
// for count from the moment the previous action took effect. A piped or scenario script starts
// once the firmware is up (the condition `ready`), so `echo "key 1" | qelvano-sim ...` presses
// the key when the firmware can see it.
//
// The end. quit, Ctrl-C (interrupt flag), the run's limit, a fault, a failed expectation or
// wait of a scenario or piped input (typed ones are told and the run goes on), a bad line on
// piped input, the end of a scenario, or (for an unbounded run) the end of
// standard input once nothing scheduled or scripted is left. Every end prints the final status.
#pragma once

#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/front/line_input.h"
#include "sim/front/pc_device.h"

namespace sim {

class LiveView;
class DisplayDevice;

namespace gdb {
class GdbRunner;
}

class Session {
public:
    // Exit status of the run.
    enum Exit : int {
        kOk = 0,
        kFault = 1,      // the simulated board stopped on a fault
        kBadInput = 2,   // a bad option, file or command (piped input stops at the first)
        kFailed = 3,     // an expectation or wait failed, or a scenario did not finish in time
    };

    struct Options {
        std::optional<Time> limit;     // stop at this simulated time
        bool paced = true;             // keep to the wall clock
        double speed = 1.0;            // simulated seconds per wall-clock second when paced
        bool end_with_input = true;    // an unbounded run ends when standard input has ended
        const volatile std::sig_atomic_t* interrupted = nullptr;  // set by Ctrl-C
    };

    struct ScriptLine {
        Step step;
        std::string source;  // "scenario", "piped", "typed"
        std::string where;   // "examples/io.txt:4" for messages; may be empty
        bool echo = true;    // publish a "command" event for it
        std::string error;   // a piped line that could not be parsed: the run stops there
    };

    Session(Board& board, Console& console, Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A command to run at simulated time `at` (an action or quit).
    void schedule(Time at, Step step);
    // A scenario: its steps, run once the firmware is up; the run ends with them.
    void set_scenario(std::vector<ScriptLine> lines);
    // Standard input (typed on a terminal, or piped).
    void set_input(LineInput* input);
    void set_pc_device(PcDevice* device) { pc_ = device; }
    // UART1's far end on a serial device; one that goes away ends the run with kFault.
    void set_display_device(DisplayDevice* device) { display_device_ = device; }
    // The live view: its commands act between slices (source "live"); while it is paused the
    // board does not run.
    void set_live_view(LiveView* view) { live_ = view; }
    // Called after every slice the board ran and once at the end (traces written as the run
    // goes).
    void after_slices(std::function<void()> hook) { after_slice_.push_back(std::move(hook)); }
    // A GDB client may halt and run the board: the run waits while it is halted (virtual time
    // stands still), a fault goes to the client instead of ending the run.
    void set_debugger(gdb::GdbRunner* debugger) { debugger_ = debugger; }
    // Runs one command line now, as if typed (GDB's monitor command); what it prints goes to
    // `out`. False for a line that is not an action (a wait, expect or quit) or does not parse.
    bool act(const std::string& line, std::string& out);

    // Runs to the end; the exit status.
    int run();

private:
    void run_due();
    void run_script();
    void execute(const ScriptLine& line);
    void check_pending();
    void read_input();
    bool finished() const;
    Time next_stop() const;
    void fail(const std::string& where, const std::string& message, int status);
    void publish_command(const std::string& line, const std::string& source);
    void serve_live_view();
    // Runs an action now with what it prints captured, not printed.
    std::string captured(const Step& step);
    void control(CommandContext::Control what);
    // Moves the far ends' bytes; false (the run failed) if a serial device went away.
    bool poll_devices();

    Board& board_;
    Console& console_;
    Options options_;
    CommandContext context_;
    EventStream::Id subscription_;

    std::vector<std::function<void()>> after_slice_;
    std::multimap<Time, Step> scheduled_;
    std::multimap<Time, std::function<void()>> later_;
    std::deque<ScriptLine> script_;
    bool scenario_ = false;
    LineInput* input_ = nullptr;
    PcDevice* pc_ = nullptr;
    DisplayDevice* display_device_ = nullptr;
    LiveView* live_ = nullptr;
    gdb::GdbRunner* debugger_ = nullptr;
    unsigned input_lines_ = 0;

    Time hold_until_ = 0;
    Time last_action_ = 0;  // when the last command, step or release took effect
    std::optional<ScriptLine> pending_;  // an until or expect step waiting for its condition
    Time deadline_ = 0;
    std::vector<Event> seen_;  // events since the script's last action

    bool stop_ = false;
    bool required_ = false;  // the step running now is an option's: its failure ends the run
    bool paused_ = false;    // held by pause (typed, scripted or from the page) until resume
    bool repace_ = false;    // paused, resumed or reset: the pacing starts again
    int status_ = kOk;
};

}  // namespace sim
