/*
 * Runs an assembled board to its end and turns the outcome into an exit status. The first Session
 * gets the scheduled commands, the first scenario, the attached devices and, if a port was given,
 * a debugger; without scenario files its single run is the whole job. Each further scenario gets a
 * Session of its own on the same board and console, after a reset or a snapshot load. The results
 * gather as JUnit cases on the way, and a run that gets to its end finishes by writing the flash
 * if a path for it was given.
 */
#include "sim/front/sim_run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/snapshot_file.h"
#include "sim/front/junit.h"

namespace sim {

namespace {

// A scenario's result for JUnit, from its exit status and the failure the session published.
JunitCase junit_case(const std::string& path, int status, const std::optional<Event>& failed, double wall,
                          double simulated) {
    JunitCase c;
    c.name = path;
    c.classname = "scenario";
    // The case's time is wall-clock time; the simulated time appears only in the output text.
    c.seconds = wall;
    char line[64];
    std::snprintf(line, sizeof line, "simulated %.6f s\n", simulated);
    c.output = line;
    if (status == Session::kOk) return c;
    JunitCase::Outcome o;
    // The bare message picks the type below, while the report shows the event's whole text. With
    // no published failure both are the status sentence, such as "the run ended with status 2",
    // which matches neither prefix and so ends as an error.
    const std::string message = failed ? failed->fields.value("message", "") : "the run ended with status " + std::to_string(status);
    o.message = failed ? failed->text : message;
    o.text = o.message;
    // Tested before the prefixes, so a fault counts as an error whatever its message says.
    if (status == Session::kFault) {
        o.error = true;
        o.type = "fault";
    } else if (message.rfind("expected ", 0) == 0) {
        o.type = "expect";
    } else if (message.rfind("waited for ", 0) == 0) {
        o.type = "wait";
    } else {
        o.error = true;
        o.type = status == Session::kBadInput ? "bad input" : "unfinished";
    }
    c.outcome = std::move(o);
    return c;
}

// --save-flash: the flash as the run left it; a file that cannot be written ends with status 2.
int with_flash_saved(const SimOptions& o, const Board& board, int status) {
    if (o.save_flash.empty()) return status;
    const auto& flash = board.machine().image().flash;
    std::ofstream out(o.save_flash, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    // Closed before the test: buffered bytes go out here, so a full disk may show in the stream's
    // state only now.
    out.close();
    if (!out) {
        std::fprintf(stderr, "qelvano-sim: --save-flash: %s cannot be written\n", o.save_flash.c_str());
        return static_cast<int>(Session::kBadInput);
    }
    return status;
}

}  // namespace

int run_board(SimOptions& o, SimAssembly& a) {
    Board& board = a.board;
    Console& console = *a.console;
    Session session(board, console, o.run);
    BoardVcd* vcd = a.vcd.get();
    // The hook is set in any case and tests the pointer itself; the assembly owns the VCD writer
    // and has to outlive the session.
    session.after_slices([vcd] {
        if (vcd) vcd->update();
    });
    for (const auto& s : o.scheduled) session.schedule(s.at, s.step);
    // Moved out, so a scenario's lines can be used once; the loop below takes the others from
    // index 1.
    if (!o.scenarios.empty()) session.set_scenario(std::move(o.scenarios[0]));
    session.set_input(a.input.get());
    session.set_pc_device(a.pc.get());
    session.set_display_device(a.display_device.get());
    session.set_live_view(a.live.get());
    std::unique_ptr<gdb::GdbRunner> gdb;
    if (o.gdb_port >= 0) {
        o.gdb_options.port = static_cast<std::uint16_t>(o.gdb_port);
        o.gdb_options.interrupted = o.run.interrupted;
        try {
            // The runner keeps a reference to the session; declared after it, the runner is
            // destroyed first.
            gdb = std::make_unique<gdb::GdbRunner>(
                board, o.gdb_options,
                [&session](const std::string& line, std::string& out) { return session.act(line, out); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return Session::kBadInput;
        }
        session.set_debugger(gdb.get());
        console.say("qelvano-sim: GDB server on 127.0.0.1:" + std::to_string(gdb->port()) +
                    (o.gdb_options.halt_at_reset ? ", the board halted at the reset vector" : "") +
                    "; connect with\n    gdb-multiarch " + o.image + " -ex \"target remote 127.0.0.1:" +
                    std::to_string(gdb->port()) + "\"\n");
        // Flushed before the run starts, so that a reader on a pipe learns the port in time to
        // connect.
        std::fflush(stdout);
    }

    console.say("qelvano-sim: " + o.image + " on the simulated board" +
                (a.input && a.input->terminal() ? " (type help for commands)\n" : "\n"));
    if (a.display_device) {
        board.events().publish(board.now(), "note", "display link (UART1) on " + o.display_path,
                               {{"display_device", o.display_path}});
        // Published events wait for a delivery; without this one the note would come out only
        // after the first slice of the run.
        board.deliver_events();
    }
    if (a.pc) {
        const std::string where = "PC port (UART0) at " + a.pc->where();
        board.events().publish(board.now(), "note", where, {{"pc_port", a.pc->where()}});
        board.deliver_events();
        if (o.view.quiet && !o.view.json) console.say(where + "\n");  // needed even when nothing else is shown
    }
    if (o.scenario_paths.empty()) return with_flash_saved(o, board, session.run());

    // The scenarios, one after the other, each from power-on (or the snapshot): the exit status
    // is the first that is not 0, and --junit gets a test case for each that ran.
    std::optional<Event> failed;
    const auto watch = board.events().subscribe([&failed](const Event& e) {
        // Only the first failure of a scenario is kept; later ones do not replace it.
        if (e.kind == "failed" && !failed) failed = e;
    });
    std::vector<JunitCase> cases;
    const auto timed = [&](Session& s, std::size_t i) {
        if (o.scenario_paths.size() > 1) console.say("qelvano-sim: scenario " + o.scenario_paths[i] + "\n");
        // Otherwise a scenario that ends badly without a "failed" event would report the previous
        // one's message.
        failed.reset();
        // The simulated time is a difference, so a board that starts from a snapshot at 2 s and
        // stops at 5 s counts 3 s.
        const Time start = board.now();
        const auto wall = std::chrono::steady_clock::now();
        const int status = s.run();
        cases.push_back(junit_case(o.scenario_paths[i], status, failed,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                                   to_seconds(board.now() - start)));
        return status;
    };
    int status = timed(session, 0);
    // An interrupt is looked at between scenarios: those not yet started are left out and get no
    // test case.
    for (std::size_t i = 1; i < o.scenario_paths.size() && !(o.run.interrupted && *o.run.interrupted); ++i) {
        try {
            if (o.load_path.empty()) board.reset();
            else load_snapshot(board, o.load_path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: --load: %s\n", e.what());
            return Session::kBadInput;
        }
        Session next(board, console, o.run);
        // The scheduled commands are given to every scenario's session, not just to the first.
        for (const auto& s : o.scheduled) next.schedule(s.at, s.step);
        next.set_scenario(std::move(o.scenarios[i]));
        const int result = timed(next, i);
        // Only kOk is replaced: kOk, kExpectation, kFault in this order give kExpectation.
        if (status == Session::kOk) status = result;
    }
    board.events().unsubscribe(watch);
    if (!o.junit_path.empty()) {
        try {
            write_junit(o.junit_path, "qelvano-sim scenarios", cases);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return Session::kBadInput;
        }
    }
    return with_flash_saved(o, board, status);
}

}  // namespace sim
