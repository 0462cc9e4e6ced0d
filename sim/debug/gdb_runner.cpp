/*
 * Ties the client to the program's slice loop: before_slice serves it and decides whether the
 * board may run, after_slice reports why it stopped, and finish reports the end of the run.
 */
#include "sim/debug/gdb_runner.h"

namespace sim::gdb {

// server_ takes a reference to target_, so target_ has to stay declared before it.
GdbRunner::GdbRunner(Board& board, const Options& options, BoardTarget::Commands commands)
    : board_(board), options_(options), target_(board, std::move(commands)), server_(target_, options.port) {}

bool GdbRunner::before_slice() {
    constexpr int kWaitMs = 50;
    server_.poll(0);
    // The vector catch holds while a client is connected.
    board_.machine().set_vector_catch(server_.connected() ? target_.vector_catch() : 0);
    for (;;) {
        if (options_.interrupted && *options_.interrupted) return false;
        // Once set this stays set. The ending is tested too, so a client that came and left within
        // one poll still counts.
        if (server_.connected() || server_.ending() != GdbServer::Ending::None) had_client_ = true;
        if (server_.ending() == GdbServer::Ending::Killed) return false;
        if (options_.end_with_client && had_client_ && !server_.connected()) return false;
        const bool wait = server_.halted() || (options_.halt_at_reset && !had_client_);
        if (!wait) {
            // Set again because a poll in the loop may have changed the connection or the catch
            // mask.
            board_.machine().set_vector_catch(server_.connected() ? target_.vector_catch() : 0);
            return true;
        }
        if (while_halted_) while_halted_();
        const auto start = std::chrono::steady_clock::now();
        server_.poll(kWaitMs);
        waited_ += std::chrono::steady_clock::now() - start;
    }
}

void GdbRunner::after_slice(const RunResult& result) {
    if (!server_.connected()) return;
    switch (result.reason) {
        case StopReason::Breakpoint:
        case StopReason::Watchpoint:
        case StopReason::Step:
        case StopReason::Caught:
        case StopReason::Fault: server_.stopped(stop_of(result, board_.machine())); break;
        // Other reasons just end the slice, and the client still sees the board running.
        default: break;
    }
}

void GdbRunner::finish() {
    if (!server_.connected()) return;
    Stop s;
    s.kind = Stop::Kind::Exited;
    server_.stopped(s);
}

}  // namespace sim::gdb
