/*
 * Turns the command line into a checked SimOptions, or into an exit status when the run should not
 * start. The parser first fills plain texts and lists. The code then converts these in a fixed
 * order: the simulated time limit, the scheduled saves, commands and screenshots, the scenario
 * files, and last the options that depend on one another. Bad values travel as exceptions to one
 * set of handlers at the end, which print a message and give the status. Everything scheduled
 * becomes a Step paired with a time, whichever option it came from.
 */
#include "sim/front/sim_options.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "sim/board/snapshot_file.h"
#include "sim/front/input_words.h"
#include "sim/front/pc_device.h"
#include "sim/front/scenario.h"

namespace sim {

namespace {

// 64 times 1,048,576, so 67,108,864 bytes.
constexpr std::uintmax_t kMaxImageBytes = 64u << 20;  // far more than any image with its symbols

using Scheduled = SimOptions::Scheduled;

// Splits at the first '=', so the command itself may contain more of them: "0.5=touch 0 4" gives
// the time 0.5 and the command "touch 0 4".
Scheduled parse_at(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
        throw BadInput("--at: \"" + item + "\" has no '='; allowed: TIME=COMMAND, e.g. --at \"0.5=touch 0 4\"");
    }
    const Time at = seconds_word(item.substr(0, eq), "--at time");
    auto step = parse_step(item.substr(eq + 1));
    if (!step) throw BadInput("--at: \"" + item + "\" has no command after '='");
    // Waits and expectations hold the script until something happens, but a scheduled step acts at
    // its own time outside the script, so only actions and quit are accepted.
    if (step->kind != Step::Kind::action && step->kind != Step::Kind::quit) {
        throw BadInput("--at: \"" + step->line + "\": wait and expect belong in a scenario; allowed: a command");
    }
    return {at, std::move(*step)};
}

// --png FILE@TIME: the png command scheduled at TIME.
Scheduled parse_png(const std::string& item) {
    const auto at = item.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == item.size()) {
        throw BadInput("--png: \"" + item + "\" is not FILE@TIME; allowed: e.g. --png io.png@2.5");
    }
    auto step = parse_step("png " + item.substr(0, at));
    if (!step) throw BadInput("--png: \"" + item + "\" names no file");
    check_output_file(item.substr(0, at), "--png");
    // Marks the step as asked for by an option of its own, so that failing to write the file ends
    // the run. Commands from --at are not marked.
    step->required = true;
    return {seconds_word(item.substr(at + 1), "--png time"), std::move(*step)};
}

// --save TIME=FILE: a step that writes the board to FILE, scheduled at TIME.
Scheduled parse_save(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) {
        throw BadInput("--save: \"" + item + "\" is not TIME=FILE; allowed: e.g. --save \"1.5=board.snap\"");
    }
    const std::string file = item.substr(eq + 1);
    // Checked while the options are read, so a bad path is reported before the board has run at
    // all.
    check_output_file(file, "--save");
    const Time at = seconds_word(item.substr(0, eq), "--save time");
    // Built by hand instead of through parse_step: `line` is only the text that messages show, and
    // the work is in `run`.
    Step step;
    step.line = "save " + file;
    step.required = true;
    // Captures the file and the time by value, because the step runs long after this function has
    // returned.
    step.run = [file, at](CommandContext& c) {
        try {
            // The CPU stops between instructions, so the board's clock may be slightly past `at`
            // by now. Taking the smaller time keeps the snapshot from being stamped later than
            // requested: with --save at 1.5, a command scheduled for exactly 1.5 is still accepted
            // after --load, which refuses anything earlier than the snapshot.
            save_snapshot(c.board, file, std::min(at, c.board.now()));
        } catch (const std::exception& e) {
            return c.cannot(std::string("snapshot not saved: ") + e.what());
        }
        // Reached only when the save succeeded, since the failure path has already returned.
        c.board.events().publish(c.board.now(), "note", "snapshot of the board saved to " + file, {{"snapshot", file}});
    };
    return {at, std::move(step)};
}

// The steps of a scenario file; every bad line is reported, then BadInput thrown.
std::vector<Session::ScriptLine> read_scenario_lines(const std::string& path) {
    std::vector<Session::ScriptLine> lines;
    for (auto& s : sim::read_scenario(path, [](const std::string& bad) { std::fprintf(stderr, "qelvano-sim: %s\n", bad.c_str()); })) {
        // The steps are moved out of the temporary result. `echo` is true, so each step publishes
        // a "command" event, and `error` stays empty because a bad line makes the read throw
        // instead.
        lines.push_back({std::move(s.step), "scenario", std::move(s.where), true, {}});
    }
    return lines;
}

}  // namespace

// An empty result means go on with the run; a value is the exit status to end with, which is 0
// after --help. Expects a fresh `o`: the scheduled steps, scenarios and trace words are appended,
// so a second call on the same object would add them twice. After a failure `o` may be partly
// filled.
std::optional<int> read_options(int argc, char** argv, SimOptions& o) {
    CLI::App app{"Runs a firmware image on the simulated evaluation board."};
    // Kept as text so that the checks below word their own messages, and so that an empty string
    // can mean the option was not given.
    std::string speed_text, events = "text", live_text;
    bool fast = false;
    std::vector<std::string> at_items, png_items, save_items;
    Console::Options& view = o.view;
    Session::Options& run = o.run;
    app.add_option("image", o.image, "firmware image: .elf, .hex or .bin")->required();
    app.add_option("--seconds", o.seconds_text, "stop after this much simulated time, counted from the start of this run (after --load: from the snapshot's time; default: run until quit)");
    app.add_flag("--fast", fast, "run as fast as the host can, not paced to the wall clock");
    app.add_flag("--no-summarise", o.no_summarise,
                 "run every iteration of the firmware's steady loops (the results are the same either way)");
    std::string faults_text = "take";
    app.add_option("--faults", faults_text,
                   "take: the core takes faults as the chip does, into their handlers (default); "
                   "stop: a fault stops the run at the faulting instruction");
    app.add_option("--speed", speed_text, "simulated seconds per wall-clock second when paced (0.001 to 1000)");
    app.add_option("--at", at_items, "run a command at a time of the board's life (absolute, also after --load), e.g. --at \"0.5=touch 0 4\"");
    // Each --scenario takes exactly one value, which leaves a following word free to be the image,
    // and repeated options add to the list instead of replacing it.
    app.add_option("--scenario", o.scenario_paths,
                   "run a scenario file of commands, waits and expectations (more than once: each from power-on)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--junit", o.junit_path, "write the scenarios' results to this file as JUnit XML");
    app.add_option("--events", events, "how events are printed: text (default) or json (one object per line)");
    app.add_option("--pc", o.pc_spec, "the PC port (UART0) as a device: pty, tcp:PORT on 127.0.0.1, or a serial device");
    app.add_option("--display", o.display_path,
                   "UART1's far end on a serial device (a real display module); the stand-in steps aside");
    app.add_flag("--show-pc", view.pc_traffic, "also print the frames on the PC port");
    app.add_option("--live", live_text, "serve the live view on http://127.0.0.1:PORT/ (0: a free port)");
    app.add_flag("--isp", o.isp,
                 "hold P2.10 low at power-on: the chip starts in its boot loader (in-system programming on UART0)");
    app.add_option("--save-flash", o.save_flash, "write the flash as it is at the end of the run to FILE (32 KB)");
    app.add_option("--png", png_items, "write the display's screen at a time of the board's life (absolute), e.g. --png io.png@2.5");
    app.add_flag("--quiet", view.quiet, "print only the status at the end");
    std::string vcd_from_text, vcd_to_text;
    std::vector<std::string> trace_what;
    app.add_option("--vcd", o.vcd_path, "write a value change dump (GTKWave) of pins, serial lines, interrupts, page");
    app.add_option("--vcd-logic", o.vcd_logic_path, "write a logic-only value change dump (sigrok, PulseView): pins, serial lines, interrupts");
    app.add_option("--vcd-from", vcd_from_text, "start the dump at this simulated time (seconds)");
    app.add_option("--vcd-to", vcd_to_text, "end the dump at this simulated time (seconds)");
    app.add_option("--trace", trace_what,
                   "add trace events: interrupts, access, a peripheral (UART0, UART1, GPIO, PINCON, TIMER0, "
                   "ADC, SC, NVIC, SCB), frames (the PC port's too, as --show-pc); comma-separated")
        ->delimiter(',');
    app.add_option("--gdb", o.gdb_port, "serve GDB on 127.0.0.1:PORT (0: a free port); the board runs until it connects")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-halt", o.gdb_options.halt_at_reset, "with --gdb: wait at the reset vector for GDB");
    app.add_flag("--gdb-exit", o.gdb_options.end_with_client, "with --gdb: end the run when GDB detaches or goes away");
    app.add_option("--save", save_items, "save the whole board at a time of the board's life (absolute), e.g. --save \"1.5=board.snap\"");
    app.add_option("--load", o.load_path, "start from a snapshot written by --save (with the same image)");

    try {
        // The bound variables hold their defaults until this call, so every check has to come
        // after it.
        app.parse(argc, argv);
        check_input_file(o.image, kMaxImageBytes, "image");
        // Must be set before the loops over the scheduled items, which compare their times with
        // it.
        if (!o.seconds_text.empty()) run.limit = seconds_word(o.seconds_text, "--seconds");
        if (!speed_text.empty()) run.speed = real(speed_text, 0.001, 1000, "--speed");
        if (events != "text" && events != "json") {
            throw BadInput("--events: \"" + events + "\" is no form; allowed: text, json");
        }
        if (faults_text != "take" && faults_text != "stop") {
            throw BadInput("--faults: \"" + faults_text + "\" is no choice; allowed: take, stop");
        }
        o.take_faults = faults_text == "take";
        view.json = events == "json";
        // Only checks the text; the device itself is opened later, in assemble.
        if (!o.pc_spec.empty()) PcDevice::check(o.pc_spec);
        // The saves first: at one time, a save comes before the commands.
        for (const auto& item : save_items) o.scheduled.push_back(parse_save(item));
        for (const auto& item : at_items) {
            o.scheduled.push_back(parse_at(item));
            // A time equal to the limit is accepted. With --load the limit counts from the
            // snapshot's time, not yet known here, so the check is left to assemble: --seconds 2
            // on a snapshot saved at 1.5 ends at 3.5, and a command at 3 is fine.
            if (run.limit && o.load_path.empty() && o.scheduled.back().at > *run.limit) {
                throw BadInput("--at: \"" + item + "\" comes after the end of the run (--seconds " +
                               o.seconds_text + "); allowed: a time up to the end");
            }
        }
        for (const auto& item : png_items) {
            o.scheduled.push_back(parse_png(item));
            if (run.limit && o.load_path.empty() && o.scheduled.back().at > *run.limit) {
                throw BadInput("--png: \"" + item + "\" comes after the end of the run (--seconds " +
                               o.seconds_text + "); allowed: a time up to the end");
            }
        }
        // Tests the text and not the number, because port 0 is a valid request for a free port.
        if (!live_text.empty()) o.live_port = static_cast<unsigned>(whole(live_text, 0, 65535, "--live port"));
        if (!o.save_flash.empty()) check_output_file(o.save_flash, "--save-flash");
        // Every file is read and checked before anything runs.
        unsigned bad_files = 0;
        for (const auto& path : o.scenario_paths) {
            // Caught per file, so one bad scenario does not hide the errors in the next; the run
            // is refused once all have been read.
            try {
                o.scenarios.push_back(read_scenario_lines(path));
            } catch (const BadInput& e) {
                std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
                ++bad_files;
            }
        }
        if (bad_files > 0) return Session::kBadInput;
        if (!o.junit_path.empty() && o.scenario_paths.empty()) {
            throw BadInput("--junit: there are no results without --scenario; allowed: --junit FILE with --scenario FILE");
        }
        if (!o.junit_path.empty()) check_output_file(o.junit_path, "--junit");
        if (o.scenario_paths.size() > 1) {
            // Deduction turns each name into a const char*, so the pairs share one type although
            // the literals differ in length. The first option given, in this order, is the one
            // reported.
            for (const auto& [given, name] : {std::pair{!live_text.empty(), "--live"}, std::pair{o.gdb_port >= 0, "--gdb"},
                                              std::pair{!o.pc_spec.empty(), "--pc"}, std::pair{!o.vcd_path.empty(), "--vcd"},
                                              std::pair{!o.vcd_logic_path.empty(), "--vcd-logic"},
                                              std::pair{!trace_what.empty(), "--trace"}}) {
                if (given) {
                    throw BadInput(std::string(name) + " follows one run; allowed: one --scenario with " + name);
                }
            }
        }
        if (!vcd_from_text.empty()) o.vcd_from = seconds_word(vcd_from_text, "--vcd-from");
        if (!vcd_to_text.empty()) o.vcd_to = seconds_word(vcd_to_text, "--vcd-to");
        // Equal times are refused too, as the dump would cover nothing. If only one was given, it
        // is compared with the other's default.
        if (o.vcd_from >= o.vcd_to) throw BadInput("--vcd-from must come before --vcd-to");
        // Joins words from repeated options into one list: --trace UART0,ADC --trace frames
        // becomes "UART0,ADC,frames".
        for (const auto& w : trace_what) o.trace_words += (o.trace_words.empty() ? "" : ",") + w;
        if (!o.trace_words.empty()) o.trace_options = TextTrace::parse(o.trace_words);
        // Only ever switches the setting on, so --show-pc keeps its effect without a frames trace.
        if (o.trace_options.frames) view.pc_traffic = true;  // the display link's frames are shown anyway
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return Session::kBadInput;
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so its handler must come first or --help would be
        // reported as an error. The call prints the help and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Printed here instead of through app.exit, so that the status is kBadInput and not one of
        // the parser library's own codes.
        std::fprintf(stderr, "qelvano-sim: %s (see --help)\n", e.what());
        return Session::kBadInput;
    } catch (const BadInput& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return Session::kBadInput;
    }
    // --fast wins over --speed, which counts only while the run is paced.
    run.paced = !fast;
    if (o.gdb_port >= 0) run.end_with_input = false;  // GDB ends the run (kill, or --gdb-exit)
    return std::nullopt;
}

}  // namespace sim
