// qelvano-display: the display stand-in on its own, serving a real board as its display module.
//
//   qelvano-display [options] DEVICE|pty|tcp:PORT
//
// The board's UART1 is cabled to DEVICE (a serial device: a USB adapter, one side of a pty pair;
// raw 8N1 at 115200 baud, the standard rate nearest to the firmware's 112,680), or reaches a
// pseudo-terminal ("pty", its path printed) or a TCP port on 127.0.0.1 ("tcp:PORT", one client
// at a time). The module is the simulator's own stand-in, the same code: the protocol, its
// pictures and screen, the keypads, the clock in virtual time paced to the wall clock, and the
// fault injection (--clock-answers). Commands work as in qelvano-sim (touch, tap, type, clock,
// png, buttons, status, wait, expect, quit; typed, piped, --at, --scenario), and so do
// --events json, --png and the live view; frames are decoded both ways as "frame" events on
// the port "display". Commands for the board's own inputs (keys, voltages) have no effect
// here: the board is real.
//
// Inside, a board whose CPU never runs (its boot loader holds it) lends the front end its
// display, clock and event stream; the bytes of the device go to the display and the
// display's answers to the device, not through a simulated UART.
//
// Exit status: 0 done, 1 the device went away, 2 a bad option, file or device, 3 an
// expectation or wait failed.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/board/board.h"
#include "sim/core/image.h"
#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/front/input_words.h"
#include "sim/front/line_input.h"
#include "sim/front/live_view.h"
#include "sim/front/pc_device.h"
#include "sim/front/scenario.h"
#include "sim/front/session.h"
#include "sim/watchers/frames.h"
#include "sim/watchers/line_watch.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
    std::signal(SIGINT, SIG_DFL);
}

// A flash that holds no program but a valid vector table, written to a file of its own for the
// board's loader; the boot loader, held in by P2.10, keeps the CPU from running it.
std::string write_blank_image() {
    std::vector<std::uint8_t> flash(sim::kFlashSize, 0xFF);
    const std::uint32_t words[7] = {sim::kRamBase + sim::kRamSize, 0x201, 0, 0, 0, 0, 0};
    std::uint32_t sum = 0;
    for (unsigned i = 0; i < 7; ++i) {
        sum += words[i];
        for (unsigned b = 0; b < 4; ++b) flash[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    const std::uint32_t check = 0u - sum;
    for (unsigned b = 0; b < 4; ++b) flash[28 + b] = static_cast<std::uint8_t>(check >> (8 * b));
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qelvano-display-XXXXXX.bin";
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) throw std::runtime_error("cannot make a file in the temporary folder");
    const bool ok = write(fd, flash.data(), flash.size()) == static_cast<ssize_t>(flash.size());
    close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
    return path;
}

struct Scheduled {
    sim::Time at;
    sim::Step step;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The display module's stand-in on its own, serving a real board on a serial line."};
    std::string where, seconds_text, speed_text, events = "text", scenario_path, live_text, answers = "normal";
    std::vector<std::string> at_items, png_items;
    sim::Console::Options view;
    view.program = "qelvano-display";
    view.board_status = false;  // the board is real: its LEDs and lines are not known here
    app.add_option("line", where, "the board's line: a serial device's path, pty, or tcp:PORT on 127.0.0.1")->required();
    app.add_option("--seconds", seconds_text, "stop after this much time (default: run until quit)");
    app.add_option("--speed", speed_text, "virtual seconds per wall-clock second (0.001 to 1000)");
    app.add_option("--at", at_items, "run a command at a time, e.g. --at \"2=touch 0 4\"");
    app.add_option("--scenario", scenario_path, "run a scenario file of commands, waits and expectations");
    app.add_option("--events", events, "how events are printed: text (default) or json (one object per line)");
    app.add_option("--png", png_items, "write the screen at a time, e.g. --png menu.png@2.5");
    app.add_option("--live", live_text, "serve the live view on http://127.0.0.1:PORT/ (0: a free port)");
    app.add_option("--clock-answers", answers, "how clock queries are answered: normal, none, garbage");
    app.add_flag("--quiet", view.quiet, "print only the status at the end");

    sim::Session::Options run;
    std::vector<Scheduled> scheduled;
    std::vector<sim::Session::ScriptLine> scenario;
    sim::Display::ClockAnswers clock_answers = sim::Display::ClockAnswers::normal;
    try {
        app.parse(argc, argv);
        if (where != "pty" && where.rfind("tcp:", 0) != 0 && where.find('/') == std::string::npos) {
            throw sim::BadInput("\"" + where + "\" is no line; allowed: a serial device's path such as /dev/ttyUSB0, pty, "
                                "or tcp:PORT (PORT 0 to 65535, 0: any free port)");
        }
        sim::PcDevice::check(where);
        if (!seconds_text.empty()) run.limit = sim::seconds_word(seconds_text, "--seconds");
        if (!speed_text.empty()) run.speed = sim::real(speed_text, 0.001, 1000, "--speed");
        if (events != "text" && events != "json") {
            throw sim::BadInput("--events: \"" + events + "\" is no form; allowed: text, json");
        }
        view.json = events == "json";
        if (answers == "none") clock_answers = sim::Display::ClockAnswers::none;
        else if (answers == "garbage") clock_answers = sim::Display::ClockAnswers::garbage;
        else if (answers != "normal") {
            throw sim::BadInput("--clock-answers: \"" + answers + "\" is no choice; allowed: normal, none, garbage");
        }
        for (const auto& item : at_items) {
            const auto eq = item.find('=');
            if (eq == std::string::npos) throw sim::BadInput("--at: \"" + item + "\" has no '='; allowed: TIME=COMMAND");
            auto step = sim::parse_step(item.substr(eq + 1));
            if (!step || step->kind != sim::Step::Kind::action) {
                throw sim::BadInput("--at: \"" + item + "\" has no command after '='");
            }
            scheduled.push_back({sim::seconds_word(item.substr(0, eq), "--at time"), std::move(*step)});
        }
        for (const auto& item : png_items) {
            const auto at = item.rfind('@');
            if (at == std::string::npos || at == 0 || at + 1 == item.size()) {
                throw sim::BadInput("--png: \"" + item + "\" is not FILE@TIME; allowed: e.g. --png menu.png@2.5");
            }
            sim::check_output_file(item.substr(0, at), "--png");
            auto step = sim::parse_step("png " + item.substr(0, at));
            step->required = true;
            scheduled.push_back({sim::seconds_word(item.substr(at + 1), "--png time"), std::move(*step)});
        }
        if (!live_text.empty()) sim::whole(live_text, 0, 65535, "--live port");
        if (!scenario_path.empty()) {
            for (auto& step : sim::read_scenario(scenario_path, [](const std::string& bad) {
                     std::fprintf(stderr, "qelvano-display: %s\n", bad.c_str());
                 })) {
                scenario.push_back({std::move(step.step), "scenario", std::move(step.where), true, {}});
            }
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qelvano-display: %s (see --help)\n", e.what());
        return sim::Session::kBadInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-display: %s\n", e.what());
        return sim::Session::kBadInput;
    }

    sim::Board board;
    try {
        const std::string blank = write_blank_image();
        board.isp().set_entry_pin_low(true);  // held for good: every reset stays in the boot loader
        board.isp().set_note({});
        try {
            board.load(blank);
        } catch (...) {
            std::remove(blank.c_str());
            throw;
        }
        std::remove(blank.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-display: %s\n", e.what());
        return sim::Session::kBadInput;
    }
    sim::Display& display = board.display();
    display.set_clock_answers(clock_answers);
    // The board's line: what the device brings goes to the display, what the display sends
    // goes to the device; both directions are cut into frames for the event stream.
    board.uart1().attach(nullptr);
    sim::FrameSplitter from_board{sim::Origin::Board};
    sim::FrameSplitter from_display{sim::Origin::Display};
    display.set_sender([&](const std::vector<std::uint8_t>& bytes) {
        const sim::Time now = board.now();
        for (const std::uint8_t b : bytes) {
            board.pc().on_byte(now, b);
            if (auto item = from_display.push(now, b)) publish_line_item(board.events(), *item, "display", "display", "board");
        }
    });
    board.pc().set_sender([&](const std::vector<std::uint8_t>& bytes) {
        const sim::Time now = board.now();
        for (const std::uint8_t b : bytes) {
            if (auto item = from_board.push(now, b)) {
                display.receive(*item, publish_line_item(board.events(), *item, "display", "board", "display"));
            }
        }
    });

    std::unique_ptr<sim::LiveView> live;
    if (!live_text.empty()) {
        try {
            live = std::make_unique<sim::LiveView>(board, static_cast<unsigned>(sim::whole(live_text, 0, 65535, "--live port")));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-display: %s\n", e.what());
            return sim::Session::kBadInput;
        }
        std::printf("%s\n", live->url().c_str());
        std::fflush(stdout);
        run.end_with_input = false;
    }
    std::unique_ptr<sim::PcDevice> line;
    try {
        line = std::make_unique<sim::PcDevice>(where, board, "display line");
        run.end_with_input = false;  // the board on the line drives the display too
    } catch (const std::exception& e) {
        std::string text = e.what();
        if (text.rfind("--pc ", 0) == 0) text = text.substr(5);
        if (text.rfind("--pc: ", 0) == 0) text = text.substr(6);
        std::fprintf(stderr, "qelvano-display: %s\n", text.c_str());
        return sim::Session::kBadInput;
    }
    sim::Console console(board, view, stdout);
    std::unique_ptr<sim::LineInput> input;
    if (scenario_path.empty()) input = std::make_unique<sim::LineInput>(0);
    if (input && input->terminal()) {
        console.set_print_guard([&] { input->before_output(); }, [&] { input->after_output(); });
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    run.interrupted = &g_interrupted;

    sim::Session session(board, console, run);
    for (auto& s : scheduled) session.schedule(s.at, std::move(s.step));
    if (!scenario_path.empty()) session.set_scenario(std::move(scenario));
    session.set_input(input.get());
    session.set_pc_device(line.get());
    session.set_live_view(live.get());

    const std::string told = "display module serving the board at " + line->where();
    board.events().publish(board.now(), "note", told, {{"display_line", line->where()}});
    board.deliver_events();
    if (view.quiet && !view.json) console.say(told + "\n");
    return session.run();
}
