// A GDB client served from a program that runs the board in slices: before a slice it reads
// what the client sent and waits as long as the client keeps the board halted; after a slice
// it tells the client what stopped the board. All of it on the simulation's own thread.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <cstdint>

#include "sim/debug/board_target.h"
#include "sim/debug/gdb_server.h"

namespace sim::gdb {

class GdbRunner {
public:
    struct Options {
        std::uint16_t port = 3333;     // 0: any free port
        bool halt_at_reset = false;    // the board waits at the reset vector for a client
        bool end_with_client = false;  // the run ends when the client detaches or goes away
        // Set by a stop signal (SIGINT, SIGTERM): the wait for the client ends with the run.
        const volatile std::sig_atomic_t* interrupted = nullptr;
    };

    GdbRunner(Board& board, const Options& options, BoardTarget::Commands commands);

    std::uint16_t port() const { return server_.port(); }
    // Where the server's own lines go (a client dropped); standard error unless set.
    void on_notice(std::function<void(const std::string&)> notice) { server_.on_notice(std::move(notice)); }
    bool connected() const { return server_.connected(); }

    // Serves the client, and waits while it keeps the board halted. False when the run is to
    // end: the client killed it, or left with end_with_client set, or a stop signal came.
    bool before_slice();
    // The slice's result: a breakpoint, watchpoint or fault that ended it goes to the client.
    void after_slice(const RunResult& result);
    // The run's time is over: a client that had the board run is told the program exited.
    void finish();

    // Called about every 50 ms of wall time while the client keeps the board halted (the live
    // view goes on showing the board, halted).
    void while_halted(std::function<void()> hook) { while_halted_ = std::move(hook); }

    // Wall-clock time spent waiting for the client, which pacing to the wall clock leaves out.
    std::chrono::steady_clock::duration waited() const { return waited_; }

private:
    Board& board_;
    Options options_;
    BoardTarget target_;
    GdbServer server_;
    bool had_client_ = false;
    std::function<void()> while_halted_;
    std::chrono::steady_clock::duration waited_{};
};

}  // namespace sim::gdb
