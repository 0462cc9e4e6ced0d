// qelvano-sim: boots a firmware image on the simulated board and shows what it does.
//
//   qelvano-sim [options] build/firmware/qelvano.elf
//
// --save T=FILE writes the whole board to FILE at simulated time T (before the commands due
// then); --load FILE starts from such a file, at its time, with the same image.
//
// Frames on the display link are shown decoded, with their simulated times; LEDs and relays as
// they change. Commands typed on standard input act on the board while it runs (type help).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/front/commands.h"
#include "sim/front/console.h"
#include "sim/outside/board.h"
#include "sim/outside/snapshot_file.h"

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
    std::vector<std::string> saves;
    std::string load_from;
    sim::Console::Options view;
    app.add_option("image", image, "firmware image: .elf, .hex or .bin")->required()->check(CLI::ExistingFile);
    app.add_option("--seconds", run_seconds, "stop after this much simulated time (default: run until quit)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--fast", fast, "run as fast as the host can, not paced to the wall clock");
    app.add_option("--speed", speed, "simulated seconds per wall-clock second when paced")
        ->check(CLI::PositiveNumber);
    app.add_option("--at", scheduled, "run a command at a simulated time, e.g. --at \"0.5=touch 0 4\"");
    app.add_option("--save", saves, "save the whole board at a simulated time, e.g. --save \"1.5=board.snap\"");
    app.add_option("--load", load_from, "start from a snapshot saved with --save (same image)")
        ->check(CLI::ExistingFile);
    app.add_flag("--pc", view.pc_traffic, "also show every byte on the PC's port (UART0)");
    app.add_flag("--quiet", view.quiet, "show only the status at the end");
    CLI11_PARSE(app, argc, argv);

    // TIME=WHAT items, by simulated time.
    const auto timed = [](const std::vector<std::string>& items, const char* option, const char* what,
                          std::multimap<sim::Time, std::string>& out) {
        for (const auto& item : items) {
            const auto eq = item.find('=');
            double t = 0;
            if (eq == std::string::npos || std::sscanf(item.substr(0, eq).c_str(), "%lf", &t) != 1 || t < 0) {
                std::fprintf(stderr, "qelvano-sim: %s wants TIME=%s, got \"%s\"\n", option, what, item.c_str());
                return false;
            }
            out.emplace(static_cast<sim::Time>(t * 1e12), item.substr(eq + 1));
        }
        return true;
    };
    std::multimap<sim::Time, std::string> at_times;
    std::multimap<sim::Time, std::string> save_times;
    if (!timed(scheduled, "--at", "COMMAND", at_times) || !timed(saves, "--save", "FILE", save_times)) return 2;

    sim::Board board;
    try {
        board.load(image);
        if (!load_from.empty()) {
            sim::load_snapshot(board, load_from);
            std::fprintf(stderr, "qelvano-sim: started from %s at %.6f s\n", load_from.c_str(),
                         sim::to_seconds(board.now()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
        return 1;
    }
    sim::Console console(board, view, stdout);
    const bool interactive = isatty(STDIN_FILENO);
    std::printf("qelvano-sim: %s on the simulated board%s\n", image.c_str(),
                interactive ? " (type help for commands)" : "");

    const sim::Time slice = sim::milliseconds(10);
    // --seconds counts from the start: power-on, or the snapshot's time with --load.
    const sim::Time started = board.now();
    for (auto* times : {&at_times, &save_times}) {
        while (!times->empty() && times->begin()->first < started) {
            std::fprintf(stderr, "qelvano-sim: %s at %.6f s is before the snapshot's time: not done\n",
                         times->begin()->second.c_str(), sim::to_seconds(times->begin()->first));
            times->erase(times->begin());
        }
    }
    const sim::Time limit = run_seconds > 0 ? started + static_cast<sim::Time>(run_seconds * 1e12) : sim::kNever;
    const auto wall_start = std::chrono::steady_clock::now();
    bool stdin_open = true;
    int status = 0;

    while (board.now() < limit) {
        sim::Time step = std::min(slice, limit - board.now());
        if (!save_times.empty() && save_times.begin()->first > board.now()) {
            step = std::min(step, save_times.begin()->first - board.now());
        }
        board.run_for(step);
        console.update();
        if (const auto& fault = board.machine().fault()) {
            std::printf("qelvano-sim: the run stopped: %s\n", fault->describe().c_str());
            status = 1;
            break;
        }
        // A save at T comes before the commands at T, so a run loaded from it does those too.
        while (!save_times.empty() && save_times.begin()->first <= board.now()) {
            const std::string& file = save_times.begin()->second;
            try {
                sim::save_snapshot(board, file);
                std::fprintf(stderr, "qelvano-sim: saved the board at %.6f s to %s\n", sim::to_seconds(board.now()),
                             file.c_str());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
                status = 1;
            }
            save_times.erase(save_times.begin());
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
                                              std::chrono::duration<double>(sim::to_seconds(board.now() - started) / speed));
            std::this_thread::sleep_until(due);
        }
    }
    console.update();
    console.status();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("simulated %.3f s in %.3f s of wall time\n", sim::to_seconds(board.now()), wall);
    return status;
}
