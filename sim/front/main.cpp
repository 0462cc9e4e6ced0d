// qelvano-sim: boots a firmware image on the simulated board and shows what it does.
//
//   qelvano-sim [options] build/firmware/qelvano.elf
//
// Frames on the display link are shown decoded, with their simulated times; LEDs and relays as
// they change. Commands typed on standard input act on the board while it runs (type help).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/outside/board.h"
#include "sim/trace/board_vcd.h"
#include "sim/trace/text_trace.h"

namespace {

// A line of standard input if one is ready, without waiting.
bool poll_line(std::string& line) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return false;
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, stdin)) return false;
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a firmware image on the simulated evaluation board."};
    std::string image;
    double run_seconds = 0;
    bool fast = false;
    double speed = 1.0;
    std::vector<std::string> scheduled;
    sim::Console::Options view;
    app.add_option("image", image, "firmware image: .elf, .hex or .bin")->required()->check(CLI::ExistingFile);
    app.add_option("--seconds", run_seconds, "stop after this much simulated time (default: run until quit)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--fast", fast, "run as fast as the host can, not paced to the wall clock");
    app.add_option("--speed", speed, "simulated seconds per wall-clock second when paced")
        ->check(CLI::PositiveNumber);
    app.add_option("--at", scheduled, "run a command at a simulated time, e.g. --at \"0.5=touch 0 4\"");
    app.add_flag("--pc", view.pc_traffic, "also show every byte on the PC's port (UART0)");
    app.add_flag("--quiet", view.quiet, "show only the status at the end");
    std::string vcd_path;
    double vcd_from = 0, vcd_to = 0;
    std::vector<std::string> trace_what;
    app.add_option("--vcd", vcd_path, "write a value change dump (GTKWave) of pins, serial lines, interrupts, page");
    app.add_option("--vcd-from", vcd_from, "start the dump at this simulated time in seconds")->check(CLI::NonNegativeNumber);
    app.add_option("--vcd-to", vcd_to, "end the dump at this simulated time in seconds")->check(CLI::PositiveNumber);
    app.add_option("--trace", trace_what,
                   "print a line per event: interrupts, access, a peripheral (UART0, UART1, GPIO, PINCON, TIMER0, "
                   "ADC, SC, NVIC), frames; comma-separated")
        ->delimiter(',');
    CLI11_PARSE(app, argc, argv);

    std::multimap<sim::Time, std::string> at_times;
    for (const auto& item : scheduled) {
        const auto eq = item.find('=');
        double t = 0;
        if (eq == std::string::npos || std::sscanf(item.substr(0, eq).c_str(), "%lf", &t) != 1 || t < 0) {
            std::fprintf(stderr, "qelvano-sim: --at wants TIME=COMMAND, got \"%s\"\n", item.c_str());
            return 2;
        }
        at_times.emplace(static_cast<sim::Time>(t * 1e12), item.substr(eq + 1));
    }

    sim::Board board;
    try {
        board.load(image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return 1;
    }
    sim::Console console(board, view, stdout);
    std::unique_ptr<sim::BoardVcd> vcd;
    std::unique_ptr<sim::TextTrace> trace;
    try {
        if (!vcd_path.empty()) {
            const sim::Time to = vcd_to > 0 ? static_cast<sim::Time>(vcd_to * 1e12) : sim::kNever;
            vcd = std::make_unique<sim::BoardVcd>(board, vcd_path, static_cast<sim::Time>(vcd_from * 1e12), to);
        }
        std::string what;
        for (const auto& w : trace_what) what += (what.empty() ? "" : ",") + w;
        if (!what.empty()) trace = std::make_unique<sim::TextTrace>(board, sim::TextTrace::parse(what), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return 2;
    }
    const bool interactive = isatty(STDIN_FILENO);
    std::printf("qelvano-sim: %s on the simulated board%s\n", image.c_str(),
                interactive ? " (type help for commands)" : "");

    const sim::Time slice = sim::milliseconds(10);
    const sim::Time limit = run_seconds > 0 ? static_cast<sim::Time>(run_seconds * 1e12) : sim::kNever;
    const auto wall_start = std::chrono::steady_clock::now();
    bool stdin_open = true;
    int status = 0;

    while (board.now() < limit) {
        const sim::Time step = std::min(slice, limit - board.now());
        board.run_for(step);
        if (trace) trace->update();
        if (vcd) vcd->update();
        console.update();
        if (const auto& fault = board.machine().fault()) {
            std::printf("qelvano-sim: the run stopped: %s\n", fault->describe().c_str());
            status = 1;
            break;
        }
        while (!at_times.empty() && at_times.begin()->first <= board.now()) {
            std::printf("%12.6f s  > %s\n", sim::to_seconds(board.now()), at_times.begin()->second.c_str());
            sim::run_command(board, at_times.begin()->second, stdout);
            if (at_times.begin()->second.rfind("status", 0) == 0) console.status();
            at_times.erase(at_times.begin());
        }
        std::string line;
        bool quit = false;
        while (stdin_open && poll_line(line)) {
            const auto result = sim::run_command(board, line, stdout);
            if (result == sim::CommandResult::quit) quit = true;
            if (line.rfind("status", 0) == 0) console.status();
        }
        if (stdin_open && std::feof(stdin)) stdin_open = false;
        if (quit) break;
        if (!fast) {
            const auto due = wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(sim::to_seconds(board.now()) / speed));
            std::this_thread::sleep_until(due);
        }
    }
    if (trace) trace->update();
    if (vcd) vcd->finish();
    console.update();
    console.status();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("simulated %.3f s in %.3f s of wall time\n", sim::to_seconds(board.now()), wall);
    return status;
}
