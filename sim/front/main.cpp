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

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/debug/gdb_runner.h"
#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/front/display_device.h"
#include "sim/front/input_words.h"
#include "sim/front/junit.h"
#include "sim/front/line_input.h"
#include "sim/front/live_view.h"
#include "sim/front/pc_device.h"
#include "sim/front/scenario.h"
#include "sim/front/session.h"
#include "sim/outside/board.h"
#include "sim/outside/snapshot_file.h"
#include "sim/trace/board_vcd.h"
#include "sim/trace/text_trace.h"

namespace {

constexpr std::uintmax_t kMaxImageBytes = 64u << 20;    // far more than any image with its symbols

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

struct Scheduled {
    sim::Time at;
    sim::Step step;
};

Scheduled parse_at(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
        throw sim::BadInput("--at: \"" + item + "\" has no '='; allowed: TIME=COMMAND, e.g. --at \"0.5=touch 0 4\"");
    }
    const sim::Time at = sim::seconds_word(item.substr(0, eq), "--at time");
    auto step = sim::parse_step(item.substr(eq + 1));
    if (!step) throw sim::BadInput("--at: \"" + item + "\" has no command after '='");
    if (step->kind != sim::Step::Kind::action && step->kind != sim::Step::Kind::quit) {
        throw sim::BadInput("--at: \"" + step->line + "\": wait and expect belong in a scenario; allowed: a command");
    }
    return {at, std::move(*step)};
}

// --png FILE@TIME: the png command scheduled at TIME.
Scheduled parse_png(const std::string& item) {
    const auto at = item.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == item.size()) {
        throw sim::BadInput("--png: \"" + item + "\" is not FILE@TIME; allowed: e.g. --png io.png@2.5");
    }
    auto step = sim::parse_step("png " + item.substr(0, at));
    if (!step) throw sim::BadInput("--png: \"" + item + "\" names no file");
    sim::check_output_file(item.substr(0, at), "--png");
    step->required = true;
    return {sim::seconds_word(item.substr(at + 1), "--png time"), std::move(*step)};
}

// --save TIME=FILE: a step that writes the board to FILE, scheduled at TIME.
Scheduled parse_save(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) {
        throw sim::BadInput("--save: \"" + item + "\" is not TIME=FILE; allowed: e.g. --save \"1.5=board.snap\"");
    }
    const std::string file = item.substr(eq + 1);
    sim::check_output_file(file, "--save");
    const sim::Time at = sim::seconds_word(item.substr(0, eq), "--save time");
    sim::Step step;
    step.line = "save " + file;
    step.required = true;
    step.run = [file, at](sim::CommandContext& c) {
        try {
            sim::save_snapshot(c.board, file, std::min(at, c.board.now()));
        } catch (const std::exception& e) {
            return c.cannot(std::string("snapshot not saved: ") + e.what());
        }
        c.board.events().publish(c.board.now(), "note", "snapshot of the board saved to " + file, {{"snapshot", file}});
    };
    return {at, std::move(step)};
}

// The steps of a scenario file; every bad line is reported, then BadInput thrown.
std::vector<sim::Session::ScriptLine> read_scenario(const std::string& path) {
    std::vector<sim::Session::ScriptLine> lines;
    for (auto& s : sim::read_scenario(path, [](const std::string& bad) { std::fprintf(stderr, "qelvano-sim: %s\n", bad.c_str()); })) {
        lines.push_back({std::move(s.step), "scenario", std::move(s.where), true, {}});
    }
    return lines;
}

// A scenario's result for JUnit, from its exit status and the failure the session published.
sim::JunitCase junit_case(const std::string& path, int status, const std::optional<sim::Event>& failed, double wall,
                          double simulated) {
    sim::JunitCase c;
    c.name = path;
    c.classname = "scenario";
    c.seconds = wall;
    char line[64];
    std::snprintf(line, sizeof line, "simulated %.6f s\n", simulated);
    c.output = line;
    if (status == sim::Session::kOk) return c;
    sim::JunitCase::Outcome o;
    const std::string message = failed ? failed->fields.value("message", "") : "the run ended with status " + std::to_string(status);
    o.message = failed ? failed->text : message;
    o.text = o.message;
    if (status == sim::Session::kFault) {
        o.error = true;
        o.type = "fault";
    } else if (message.rfind("expected ", 0) == 0) {
        o.type = "expect";
    } else if (message.rfind("waited for ", 0) == 0) {
        o.type = "wait";
    } else {
        o.error = true;
        o.type = status == sim::Session::kBadInput ? "bad input" : "unfinished";
    }
    c.outcome = std::move(o);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a firmware image on the simulated evaluation board."};
    std::string image, seconds_text, speed_text, events = "text", pc_spec, junit_path;
    std::vector<std::string> scenario_paths;
    bool fast = false;
    std::vector<std::string> at_items, png_items, save_items;
    std::string live_text, load_path;
    sim::Console::Options view;
    app.add_option("image", image, "firmware image: .elf, .hex or .bin")->required();
    app.add_option("--seconds", seconds_text, "stop after this much simulated time, counted from the start of this run (after --load: from the snapshot's time; default: run until quit)");
    app.add_flag("--fast", fast, "run as fast as the host can, not paced to the wall clock");
    bool no_summarise = false;
    app.add_flag("--no-summarise", no_summarise,
                 "run every iteration of the firmware's steady loops (the results are the same either way)");
    std::string faults_text = "take";
    app.add_option("--faults", faults_text,
                   "take: the core takes faults as the chip does, into their handlers (default); "
                   "stop: a fault stops the run at the faulting instruction");
    app.add_option("--speed", speed_text, "simulated seconds per wall-clock second when paced (0.001 to 1000)");
    app.add_option("--at", at_items, "run a command at a time of the board's life (absolute, also after --load), e.g. --at \"0.5=touch 0 4\"");
    app.add_option("--scenario", scenario_paths,
                   "run a scenario file of commands, waits and expectations (more than once: each from power-on)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--junit", junit_path, "write the scenarios' results to this file as JUnit XML");
    app.add_option("--events", events, "how events are printed: text (default) or json (one object per line)");
    app.add_option("--pc", pc_spec, "the PC port (UART0) as a device: pty, tcp:PORT on 127.0.0.1, or a serial device");
    std::string display_path;
    app.add_option("--display", display_path,
                   "UART1's far end on a serial device (a real display module); the stand-in steps aside");
    app.add_flag("--show-pc", view.pc_traffic, "also print the frames on the PC port");
    app.add_option("--live", live_text, "serve the live view on http://127.0.0.1:PORT/ (0: a free port)");
    bool isp = false;
    std::string save_flash;
    app.add_flag("--isp", isp,
                 "hold P2.10 low at power-on: the chip starts in its boot loader (in-system programming on UART0)");
    app.add_option("--save-flash", save_flash, "write the flash as it is at the end of the run to FILE (32 KB)");
    app.add_option("--png", png_items, "write the display's screen at a time of the board's life (absolute), e.g. --png io.png@2.5");
    app.add_flag("--quiet", view.quiet, "print only the status at the end");
    std::string vcd_path, vcd_logic_path, vcd_from_text, vcd_to_text;
    std::vector<std::string> trace_what;
    app.add_option("--vcd", vcd_path, "write a value change dump (GTKWave) of pins, serial lines, interrupts, page");
    app.add_option("--vcd-logic", vcd_logic_path, "write a logic-only value change dump (sigrok, PulseView): pins, serial lines, interrupts");
    app.add_option("--vcd-from", vcd_from_text, "start the dump at this simulated time (seconds)");
    app.add_option("--vcd-to", vcd_to_text, "end the dump at this simulated time (seconds)");
    app.add_option("--trace", trace_what,
                   "add trace events: interrupts, access, a peripheral (UART0, UART1, GPIO, PINCON, TIMER0, "
                   "ADC, SC, NVIC), frames (the PC port's too, as --show-pc); comma-separated")
        ->delimiter(',');
    int gdb_port = -1;
    sim::gdb::GdbRunner::Options gdb_options;
    app.add_option("--gdb", gdb_port, "serve GDB on 127.0.0.1:PORT (0: a free port); the board runs until it connects")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-halt", gdb_options.halt_at_reset, "with --gdb: wait at the reset vector for GDB");
    app.add_flag("--gdb-exit", gdb_options.end_with_client, "with --gdb: end the run when GDB detaches or goes away");
    app.add_option("--save", save_items, "save the whole board at a time of the board's life (absolute), e.g. --save \"1.5=board.snap\"");
    app.add_option("--load", load_path, "start from a snapshot written by --save (with the same image)");

    sim::Session::Options run;
    sim::Time vcd_from = 0, vcd_to = sim::kNever;
    std::string trace_words;
    sim::TextTrace::Options trace_options;
    std::vector<Scheduled> scheduled;
    std::vector<std::vector<sim::Session::ScriptLine>> scenarios;
    try {
        app.parse(argc, argv);
        sim::check_input_file(image, kMaxImageBytes, "image");
        if (!seconds_text.empty()) run.limit = sim::seconds_word(seconds_text, "--seconds");
        if (!speed_text.empty()) run.speed = sim::real(speed_text, 0.001, 1000, "--speed");
        if (events != "text" && events != "json") {
            throw sim::BadInput("--events: \"" + events + "\" is no form; allowed: text, json");
        }
        view.json = events == "json";
        if (faults_text != "take" && faults_text != "stop") {
            throw sim::BadInput("--faults: \"" + faults_text + "\" is no choice; allowed: take, stop");
        }
        if (!pc_spec.empty()) sim::PcDevice::check(pc_spec);
        // The saves first: at one time, a save comes before the commands.
        for (const auto& item : save_items) scheduled.push_back(parse_save(item));
        for (const auto& item : at_items) {
            scheduled.push_back(parse_at(item));
            if (run.limit && load_path.empty() && scheduled.back().at > *run.limit) {
                throw sim::BadInput("--at: \"" + item + "\" comes after the end of the run (--seconds " +
                                    seconds_text + "); allowed: a time up to the end");
            }
        }
        for (const auto& item : png_items) {
            scheduled.push_back(parse_png(item));
            if (run.limit && load_path.empty() && scheduled.back().at > *run.limit) {
                throw sim::BadInput("--png: \"" + item + "\" comes after the end of the run (--seconds " +
                                    seconds_text + "); allowed: a time up to the end");
            }
        }
        if (!live_text.empty()) sim::whole(live_text, 0, 65535, "--live port");
        if (!save_flash.empty()) sim::check_output_file(save_flash, "--save-flash");
        // Every file is read and checked before anything runs.
        unsigned bad_files = 0;
        for (const auto& path : scenario_paths) {
            try {
                scenarios.push_back(read_scenario(path));
            } catch (const sim::BadInput& e) {
                std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
                ++bad_files;
            }
        }
        if (bad_files > 0) return sim::Session::kBadInput;
        if (!junit_path.empty() && scenario_paths.empty()) {
            throw sim::BadInput("--junit: there are no results without --scenario; allowed: --junit FILE with --scenario FILE");
        }
        if (!junit_path.empty()) sim::check_output_file(junit_path, "--junit");
        if (scenario_paths.size() > 1) {
            for (const auto& [given, name] : {std::pair{!live_text.empty(), "--live"}, std::pair{gdb_port >= 0, "--gdb"},
                                              std::pair{!pc_spec.empty(), "--pc"}, std::pair{!vcd_path.empty(), "--vcd"},
                                              std::pair{!vcd_logic_path.empty(), "--vcd-logic"},
                                              std::pair{!trace_what.empty(), "--trace"}}) {
                if (given) {
                    throw sim::BadInput(std::string(name) + " follows one run; allowed: one --scenario with " + name);
                }
            }
        }
        if (!vcd_from_text.empty()) vcd_from = sim::seconds_word(vcd_from_text, "--vcd-from");
        if (!vcd_to_text.empty()) vcd_to = sim::seconds_word(vcd_to_text, "--vcd-to");
        if (vcd_from >= vcd_to) throw sim::BadInput("--vcd-from must come before --vcd-to");
        for (const auto& w : trace_what) trace_words += (trace_words.empty() ? "" : ",") + w;
        if (!trace_words.empty()) trace_options = sim::TextTrace::parse(trace_words);
        if (trace_options.frames) view.pc_traffic = true;  // the display link's frames are shown anyway
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return sim::Session::kBadInput;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qelvano-sim: %s (see --help)\n", e.what());
        return sim::Session::kBadInput;
    } catch (const sim::BadInput& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    run.paced = !fast;
    if (gdb_port >= 0) run.end_with_input = false;  // GDB ends the run (kill, or --gdb-exit)

    sim::Board board;
    // The event stream tells what the display did; its own log would only grow.
    board.display().keep_log(false);
    board.machine().set_summarise(!no_summarise);
    board.machine().set_take_faults(faults_text == "take");
    try {
        board.isp().set_entry_pin_low(isp);  // at power-on only: a later reset runs the program
        board.load(image);
        board.isp().set_entry_pin_low(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: image: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    if (!load_path.empty()) {
        sim::Time saved_at = 0;
        try {
            // A command at the time the save was asked for came after the save: it belongs here.
            saved_at = sim::load_snapshot(board, load_path);
            for (const auto& s : scheduled) {
                if (s.at < saved_at) {
                    throw sim::BadInput("\"" + s.step.line + "\" is scheduled before the snapshot's time (" +
                                        std::to_string(sim::to_seconds(saved_at)) + " s)");
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --load: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        if (run.limit) *run.limit += saved_at;
        for (const auto& s : scheduled) {
            if (run.limit && s.at > *run.limit) {
                std::fprintf(stderr, "qelvano-sim: \"%s\" comes after the end of the run (--seconds %s from the snapshot)\n",
                             s.step.line.c_str(), seconds_text.c_str());
                return sim::Session::kBadInput;
            }
        }
    }

    // The live view's address is the first line printed.
    std::unique_ptr<sim::LiveView> live;
    if (!live_text.empty()) {
        try {
            live = std::make_unique<sim::LiveView>(board, static_cast<unsigned>(sim::whole(live_text, 0, 65535, "--live port")));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        std::printf("%s\n", live->url().c_str());
        std::fflush(stdout);
        run.end_with_input = false;  // the page drives the board too: the run goes on without standard input
    }
    sim::Console console(board, view, stdout);
    std::unique_ptr<sim::DisplayDevice> display_device;
    if (!display_path.empty()) {
        try {
            display_device = std::make_unique<sim::DisplayDevice>(display_path, board);
            run.end_with_input = false;  // a real display module drives the board too
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --display %s\n", e.what());
            return sim::Session::kBadInput;
        }
    }
    std::unique_ptr<sim::PcDevice> pc;
    if (!pc_spec.empty()) {
        try {
            pc = std::make_unique<sim::PcDevice>(pc_spec, board);
            run.end_with_input = false;  // a program on the PC port drives the board too
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return sim::Session::kBadInput;
        }
    }
    // Standard input is read unless a scenario drives the run.
    std::unique_ptr<sim::LineInput> input;
    if (scenario_paths.empty()) input = std::make_unique<sim::LineInput>(0);
    if (input && input->terminal()) {
        input->set_words(sim::command_words());
        console.set_print_guard([&] { input->before_output(); }, [&] { input->after_output(); });
    }

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    run.interrupted = &g_interrupted;

    std::unique_ptr<sim::BoardVcd> vcd;
    std::unique_ptr<sim::TextTrace> trace;
    try {
        if (!vcd_path.empty() || !vcd_logic_path.empty()) {
            vcd = std::make_unique<sim::BoardVcd>(board, vcd_path, vcd_from, vcd_to, vcd_logic_path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: --vcd: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    if (!trace_words.empty()) {
        trace = std::make_unique<sim::TextTrace>(board, trace_options);
    }

    sim::Session session(board, console, run);
    session.after_slices([&] {
        if (vcd) vcd->update();
    });
    for (const auto& s : scheduled) session.schedule(s.at, s.step);
    if (!scenarios.empty()) session.set_scenario(std::move(scenarios[0]));
    session.set_input(input.get());
    session.set_pc_device(pc.get());
    session.set_display_device(display_device.get());
    session.set_live_view(live.get());
    std::unique_ptr<sim::gdb::GdbRunner> gdb;
    if (gdb_port >= 0) {
        gdb_options.port = static_cast<std::uint16_t>(gdb_port);
        gdb_options.interrupted = &g_interrupted;
        try {
            gdb = std::make_unique<sim::gdb::GdbRunner>(
                board, gdb_options,
                [&session](const std::string& line, std::string& out) { return session.act(line, out); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        session.set_debugger(gdb.get());
        console.say("qelvano-sim: GDB server on 127.0.0.1:" + std::to_string(gdb->port()) +
                    (gdb_options.halt_at_reset ? ", the board halted at the reset vector" : "") +
                    "; connect with\n    gdb-multiarch " + image + " -ex \"target remote 127.0.0.1:" +
                    std::to_string(gdb->port()) + "\"\n");
        std::fflush(stdout);
    }

    console.say("qelvano-sim: " + image + " on the simulated board" +
                (input && input->terminal() ? " (type help for commands)\n" : "\n"));
    if (display_device) {
        board.events().publish(board.now(), "note", "display link (UART1) on " + display_path,
                               {{"display_device", display_path}});
        board.deliver_events();
    }
    if (pc) {
        const std::string where = "PC port (UART0) at " + pc->where();
        board.events().publish(board.now(), "note", where, {{"pc_port", pc->where()}});
        board.deliver_events();
        if (view.quiet && !view.json) console.say(where + "\n");  // needed even when nothing else is shown
    }
    // --save-flash: the flash as the run left it; a file that cannot be written ends with status 2.
    const auto with_flash_saved = [&](int status) {
        if (save_flash.empty()) return status;
        const auto& flash = board.machine().image().flash;
        std::ofstream out(save_flash, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "qelvano-sim: --save-flash: %s cannot be written\n", save_flash.c_str());
            return static_cast<int>(sim::Session::kBadInput);
        }
        return status;
    };
    if (scenario_paths.empty()) return with_flash_saved(session.run());

    // The scenarios, one after the other, each from power-on (or the snapshot): the exit status
    // is the first that is not 0, and --junit gets a test case for each that ran.
    std::optional<sim::Event> failed;
    const auto watch = board.events().subscribe([&failed](const sim::Event& e) {
        if (e.kind == "failed" && !failed) failed = e;
    });
    std::vector<sim::JunitCase> cases;
    const auto timed = [&](sim::Session& s, std::size_t i) {
        if (scenario_paths.size() > 1) console.say("qelvano-sim: scenario " + scenario_paths[i] + "\n");
        failed.reset();
        const sim::Time start = board.now();
        const auto wall = std::chrono::steady_clock::now();
        const int status = s.run();
        cases.push_back(junit_case(scenario_paths[i], status, failed,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                                   sim::to_seconds(board.now() - start)));
        return status;
    };
    int status = timed(session, 0);
    for (std::size_t i = 1; i < scenario_paths.size() && !g_interrupted; ++i) {
        try {
            if (load_path.empty()) board.reset();
            else sim::load_snapshot(board, load_path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --load: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        sim::Session next(board, console, run);
        for (const auto& s : scheduled) next.schedule(s.at, s.step);
        next.set_scenario(std::move(scenarios[i]));
        const int result = timed(next, i);
        if (status == sim::Session::kOk) status = result;
    }
    board.events().unsubscribe(watch);
    if (!junit_path.empty()) {
        try {
            sim::write_junit(junit_path, "qelvano-sim scenarios", cases);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return sim::Session::kBadInput;
        }
    }
    return with_flash_saved(status);
}
