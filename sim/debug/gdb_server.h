// The GDB server's socket: listens on 127.0.0.1, takes one client at a time, and hands its
// bytes to a GdbSession. It never blocks the simulation for longer than it is asked to: the
// program that runs the board calls poll() between slices (and waits in it while halted), on
// the simulation's own thread, so nothing else touches the machine. Replies go out without
// blocking: what the client has not read yet waits in a backlog, and a client whose backlog
// passes kMaxBacklog (it sends and never reads) is dropped, with a line saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/debug/gdb_session.h"
#include "sim/debug/gdb_target.h"

namespace sim::gdb {

class GdbServer {
public:
    // Listens on 127.0.0.1:port (0: a free port the system picks; port() tells it). Throws
    // std::runtime_error when the port cannot be had.
    GdbServer(Target& target, std::uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Replies not yet taken by the client beyond which it is dropped.
    static constexpr std::size_t kMaxBacklog = 1u << 20;
    // Where the server's own lines go (a client dropped); standard error unless set.
    void on_notice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
    // Bytes of replies the client has not taken yet.
    std::size_t backlog() const { return backlog_.size() - sent_; }

    // Accepts a client, reads what it sent and answers, waiting up to `timeout_ms` for
    // something to happen (0: not at all). Returns true if anything was done.
    bool poll(int timeout_ms);

    bool connected() const { return client_ >= 0; }
    // A client is connected and the target is to stay halted (it has not asked to run).
    bool halted() const { return session_ && !session_->running(); }
    // The target stopped while the client had it run: the stop reply goes out now.
    void stopped(const Stop& stop);

    // What ended the last client's session: it detached, killed the program, or the
    // connection went away (Dropped). Cleared by the next client's connection.
    enum class Ending { None, Detached, Killed, Dropped };
    Ending ending() const { return ending_; }

private:
    void accept_client();
    void close_client(Ending why);
    void flush();
    void send_backlog();

    Target& target_;
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<GdbSession> session_;
    Ending ending_ = Ending::None;
    std::string backlog_;   // replies to send; the first sent_ bytes of it are gone
    std::size_t sent_ = 0;
    std::function<void(const std::string&)> notice_;
};

}  // namespace sim::gdb
