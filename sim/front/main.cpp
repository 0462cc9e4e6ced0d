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
#include "sim/front/live_view.h"
#include "sim/outside/board.h"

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
    unsigned live_port = 0;
    const auto* live_option =
        app.add_option("--live", live_port, "serve the live view on http://127.0.0.1:PORT/ (0: a free port)")
            ->check(CLI::Range(0, 65535));
    std::vector<std::string> pngs;
    app.add_option("--png", pngs, "write the display's screen at a simulated time, e.g. --png io.png@2.5");
    app.add_flag("--pc", view.pc_traffic, "also show every byte on the PC's port (UART0)");
    app.add_flag("--quiet", view.quiet, "show only the status at the end");
    CLI11_PARSE(app, argc, argv);

    for (const auto& item : pngs) {
        const auto at = item.rfind('@');
        if (at == std::string::npos || at == 0) {
            std::fprintf(stderr, "qelvano-sim: --png wants FILE@TIME, got \"%s\"\n", item.c_str());
            return 2;
        }
        scheduled.push_back(item.substr(at + 1) + "=png " + item.substr(0, at));
    }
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
    std::unique_ptr<sim::LiveView> live;
    if (*live_option) {
        try {
            live = std::make_unique<sim::LiveView>(board, live_port);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelvano-sim: %s\n", e.what());
            return 1;
        }
        std::printf("%s\n", live->url().c_str());
    }
    sim::Console console(board, view, stdout);
    const bool interactive = isatty(STDIN_FILENO);
    std::printf("qelvano-sim: %s on the simulated board%s\n", image.c_str(),
                interactive ? " (type help for commands)" : "");

    const sim::Time slice = sim::milliseconds(10);
    const sim::Time limit = run_seconds > 0 ? static_cast<sim::Time>(run_seconds * 1e12) : sim::kNever;
    auto wall_start = std::chrono::steady_clock::now();
    bool stdin_open = true;
    int status = 0;

    while (board.now() < limit) {
        const bool held = live && live->paused();
        const sim::Time step = held ? 0 : std::min(slice, limit - board.now());
        if (step > 0) board.run_for(step);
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
        if (live && live->step([&](const std::string& command) {
                std::printf("%12.6f s  > %s\n", sim::to_seconds(board.now()), command.c_str());
                sim::run_command(board, command, stdout);
                if (command.rfind("status", 0) == 0) console.status();
            })) {
            // Paused, resumed or reset: the pacing starts again from the board's time.
            wall_start = std::chrono::steady_clock::now() -
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(sim::to_seconds(board.now()) / speed));
        }
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!fast) {
            const auto due = wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(sim::to_seconds(board.now()) / speed));
            std::this_thread::sleep_until(due);
        }
    }
    board.deliver_events();
    console.status();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("simulated %.3f s in %.3f s of wall time\n", sim::to_seconds(board.now()), wall);
    return status;
}
