// qelvano-sim: boots a firmware image on the simulated board and shows what it does.
//
//   qelvano-sim [options] build/firmware/qelvano.elf
//
// Everything that happens on the board is printed in simulated-time order (or as JSON lines
// with --events json). Commands typed or piped on standard input act on the board while it
// runs (type help); --at schedules them, --scenario runs a file of them with its expectations.
// Exit status: 0 done, 1 the board stopped on a fault, 2 a bad option, file or command,
// 3 an expectation or wait failed.
//
// --save T=FILE writes the whole board to FILE at simulated time T (before the commands due
// then); --load FILE starts from such a file, at its time, with the same image. After --load,
// --seconds counts from the snapshot's time and --at times are still times of the board's
// life, so the commands of the saved run can be given again as they were.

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
#include "sim/front/input_words.h"
#include "sim/front/line_input.h"
#include "sim/front/live_view.h"
#include "sim/front/pc_device.h"
#include "sim/front/session.h"
#include "sim/outside/board.h"
#include "sim/outside/snapshot_file.h"
#include "sim/trace/board_vcd.h"
#include "sim/trace/text_trace.h"

namespace {

constexpr std::uintmax_t kMaxImageBytes = 64u << 20;    // far more than any image with its symbols
constexpr std::uintmax_t kMaxScenarioBytes = 1u << 20;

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
    return {sim::seconds_word(item.substr(at + 1), "--png time"), std::move(*step)};
}

// --save TIME=FILE: a step that writes the board to FILE, scheduled at TIME.
Scheduled parse_save(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) {
        throw sim::BadInput("--save: \"" + item + "\" is not TIME=FILE; allowed: e.g. --save \"1.5=board.snap\"");
    }
    const std::string file = item.substr(eq + 1);
    sim::Step step;
    step.line = "save " + file;
    step.run = [file](sim::CommandContext& c) {
        std::string text = "snapshot of the board saved to " + file;
        try {
            sim::save_snapshot(c.board, file);
        } catch (const std::exception& e) {
            text = std::string("snapshot not saved: ") + e.what();
        }
        c.board.events().publish(c.board.now(), "note", text, {{"snapshot", file}});
    };
    return {sim::seconds_word(item.substr(0, eq), "--save time"), std::move(step)};
}

// The steps of a scenario file; every bad line is reported, then BadInput thrown.
std::vector<sim::Session::ScriptLine> read_scenario(const std::string& path) {
    sim::check_input_file(path, kMaxScenarioBytes, "--scenario");
    std::ifstream in(path);
    if (!in) throw sim::BadInput("--scenario: \"" + path + "\" cannot be read");
    std::vector<sim::Session::ScriptLine> lines;
    unsigned bad = 0;
    std::string text;
    for (unsigned number = 1; std::getline(in, text); ++number) {
        const std::string where = path + ":" + std::to_string(number);
        try {
            if (auto step = sim::parse_step(text)) lines.push_back({std::move(*step), "scenario", where, true, {}});
        } catch (const sim::BadInput& e) {
            std::fprintf(stderr, "qelvano-sim: %s: %s\n", where.c_str(), e.what());
            ++bad;
        }
    }
    if (bad > 0) throw sim::BadInput(path + ": " + std::to_string(bad) + " bad line" + (bad > 1 ? "s" : "") + ", nothing run");
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a firmware image on the simulated evaluation board."};
    std::string image, seconds_text, speed_text, events = "text", pc_spec, scenario_path;
    bool fast = false;
    std::vector<std::string> at_items, png_items, save_items;
    std::string live_text, load_path;
    sim::Console::Options view;
    app.add_option("image", image, "firmware image: .elf, .hex or .bin")->required();
    app.add_option("--seconds", seconds_text, "stop after this much simulated time (default: run until quit)");
    app.add_flag("--fast", fast, "run as fast as the host can, not paced to the wall clock");
    bool no_summarise = false;
    app.add_flag("--no-summarise", no_summarise,
                 "run every iteration of the firmware's steady loops (the results are the same either way)");
    app.add_option("--speed", speed_text, "simulated seconds per wall-clock second when paced (0.001 to 1000)");
    app.add_option("--at", at_items, "run a command at a simulated time, e.g. --at \"0.5=touch 0 4\"");
    app.add_option("--scenario", scenario_path, "run a scenario file of commands, waits and expectations");
    app.add_option("--events", events, "how events are printed: text (default) or json (one object per line)");
    app.add_option("--pc", pc_spec, "the PC port (UART0) as a device: pty, or tcp:PORT on 127.0.0.1");
    app.add_flag("--show-pc", view.pc_traffic, "also print the frames on the PC port");
    app.add_option("--live", live_text, "serve the live view on http://127.0.0.1:PORT/ (0: a free port)");
    app.add_option("--png", png_items, "write the display's screen at a simulated time, e.g. --png io.png@2.5");
    app.add_flag("--quiet", view.quiet, "print only the status at the end");
    std::string vcd_path, vcd_from_text, vcd_to_text;
    std::vector<std::string> trace_what;
    app.add_option("--vcd", vcd_path, "write a value change dump (GTKWave) of pins, serial lines, interrupts, page");
    app.add_option("--vcd-from", vcd_from_text, "start the dump at this simulated time (seconds)");
    app.add_option("--vcd-to", vcd_to_text, "end the dump at this simulated time (seconds)");
    app.add_option("--trace", trace_what,
                   "print a line per event: interrupts, access, a peripheral (UART0, UART1, GPIO, PINCON, TIMER0, "
                   "ADC, SC, NVIC), frames; comma-separated")
        ->delimiter(',');
    int gdb_port = -1;
    sim::gdb::GdbRunner::Options gdb_options;
    app.add_option("--gdb", gdb_port, "serve GDB on 127.0.0.1:PORT (0: a free port); the board runs until it connects")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-halt", gdb_options.halt_at_reset, "with --gdb: wait at the reset vector for GDB");
    app.add_flag("--gdb-exit", gdb_options.end_with_client, "with --gdb: end the run when GDB detaches or goes away");
    app.add_option("--save", save_items, "save the whole board at a simulated time, e.g. --save \"1.5=board.snap\"");
    app.add_option("--load", load_path, "start from a snapshot written by --save (with the same image)");

    sim::Session::Options run;
    sim::Time vcd_from = 0, vcd_to = sim::kNever;
    std::string trace_words;
    sim::TextTrace::Options trace_options;
    std::vector<Scheduled> scheduled;
    std::vector<sim::Session::ScriptLine> scenario;
    try {
        app.parse(argc, argv);
        sim::check_input_file(image, kMaxImageBytes, "image");
        if (!seconds_text.empty()) run.limit = sim::seconds_word(seconds_text, "--seconds");
        if (!speed_text.empty()) run.speed = sim::real(speed_text, 0.001, 1000, "--speed");
        if (events != "text" && events != "json") {
            throw sim::BadInput("--events: \"" + events + "\" is no form; allowed: text, json");
        }
        view.json = events == "json";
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
        if (!scenario_path.empty()) scenario = read_scenario(scenario_path);
        if (!vcd_from_text.empty()) vcd_from = sim::seconds_word(vcd_from_text, "--vcd-from");
        if (!vcd_to_text.empty()) vcd_to = sim::seconds_word(vcd_to_text, "--vcd-to");
        if (vcd_from >= vcd_to) throw sim::BadInput("--vcd-from must come before --vcd-to");
        for (const auto& w : trace_what) trace_words += (trace_words.empty() ? "" : ",") + w;
        if (!trace_words.empty()) trace_options = sim::TextTrace::parse(trace_words);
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
    board.machine().set_summarise(!no_summarise);
    try {
        board.load(image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: image: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    if (!load_path.empty()) {
        try {
            sim::load_snapshot(board, load_path);
            for (const auto& s : scheduled) {
                if (s.at < board.now()) {
                    throw sim::BadInput("\"" + s.step.line + "\" is scheduled before the snapshot's time (" +
                                        std::to_string(sim::to_seconds(board.now())) + " s)");
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --load: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        if (run.limit) *run.limit += board.now();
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
    std::unique_ptr<sim::PcDevice> pc;
    if (!pc_spec.empty()) {
        try {
            pc = std::make_unique<sim::PcDevice>(pc_spec, board);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return sim::Session::kBadInput;
        }
    }
    // Standard input is read unless a scenario drives the run.
    std::unique_ptr<sim::LineInput> input;
    if (scenario_path.empty()) input = std::make_unique<sim::LineInput>(0);
    if (input && input->terminal()) {
        console.set_print_guard([&] { input->before_output(); }, [&] { input->after_output(); });
    }

    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    run.interrupted = &g_interrupted;

    std::unique_ptr<sim::BoardVcd> vcd;
    std::unique_ptr<sim::TextTrace> trace;
    try {
        if (!vcd_path.empty()) vcd = std::make_unique<sim::BoardVcd>(board, vcd_path, vcd_from, vcd_to);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: --vcd: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    if (!trace_words.empty()) {
        trace = std::make_unique<sim::TextTrace>(board, trace_options, [&console](const std::string& lines) { console.say(lines); });
    }

    sim::Session session(board, console, run);
    session.after_slices([&] {
        if (trace) trace->update();
        if (vcd) vcd->update();
    });
    for (auto& s : scheduled) session.schedule(s.at, std::move(s.step));
    if (!scenario_path.empty()) session.set_scenario(std::move(scenario));
    session.set_input(input.get());
    session.set_pc_device(pc.get());
    session.set_live_view(live.get());
    std::unique_ptr<sim::gdb::GdbRunner> gdb;
    if (gdb_port >= 0) {
        gdb_options.port = static_cast<std::uint16_t>(gdb_port);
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
    if (pc) {
        const std::string where = "PC port (UART0) at " + pc->where();
        board.events().publish(board.now(), "note", where, {{"pc_port", pc->where()}});
        board.deliver_events();
        if (view.quiet && !view.json) console.say(where + "\n");  // needed even when nothing else is shown
    }
    return session.run();
}
