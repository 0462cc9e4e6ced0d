/*
 * Carries bytes between one loopback TCP client and a GdbSession, with non-blocking sends so that
 * unread replies do not stall the caller. poll() passes received bytes to the session; flush()
 * then moves the session's output into backlog_, sends what the socket takes and acts on the
 * session's ending. stopped() goes through the same flush() when a run ends. client_ and session_
 * are set and cleared together, so both must be tested again after a call that can reach
 * close_client().
 */
#include "sim/debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim::gdb {

GdbServer::GdbServer(Target& target, std::uint16_t port) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listener_, 1) < 0) {
        // The text is taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // With port 0 the system picks the number at bind(), so the address is read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
}

void GdbServer::accept_client() {
    // Non-blocking, so send() and recv() on this socket report EAGAIN instead of waiting.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client_ >= 0) {  // one client at a time
        ::close(fd);
        return;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    client_ = fd;
    ending_ = Ending::None;
    backlog_.clear();
    sent_ = 0;
    session_ = std::make_unique<GdbSession>(target_);
}

void GdbServer::close_client(Ending why) {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    session_.reset();
    backlog_.clear();
    sent_ = 0;
    ending_ = why;
    // A session ended by D, k or vKill has already cleared the points itself; a lost connection
    // sent none of these, so they are cleared here.
    if (why == Ending::Dropped) target_.clear_points();
}

// Sends what the socket takes now; a connection that is gone is closed.
void GdbServer::send_backlog() {
    while (client_ >= 0 && sent_ < backlog_.size()) {
        const ssize_t n = ::send(client_, backlog_.data() + sent_, backlog_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            close_client(Ending::Dropped);
            return;
        }
        sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == backlog_.size()) {
        backlog_.clear();
        sent_ = 0;
    } else if (sent_ > backlog_.size() / 2) {
        // Moves the unsent rest to the front only once more than half is gone: 600 of 1000 bytes
        // sent leaves 400 and sent_ at 0, while 400 sent moves nothing.
        backlog_.erase(0, sent_);
        sent_ = 0;
    }
}

void GdbServer::flush() {
    if (!session_ || client_ < 0) return;
    backlog_ += session_->take_output();
    send_backlog();
    // send_backlog() may have closed the client, and session_ is then null.
    if (client_ < 0) return;
    if (backlog() > kMaxBacklog) {
        const std::string line = "GDB client dropped: it left " + std::to_string(backlog()) +
                                 " bytes of replies unread (at most " + std::to_string(kMaxBacklog) + ")";
        if (notice_) notice_(line);
        else std::fprintf(stderr, "qelvano-sim: %s\n", line.c_str());
        close_client(Ending::Dropped);
        return;
    }
    if (session_->ending() != GdbSession::Ending::None) {
        // The last reply (to D) goes if the socket takes it; the client is leaving anyway.
        close_client(session_->ending() == GdbSession::Ending::Detached ? Ending::Detached : Ending::Killed);
    }
}

bool GdbServer::poll(int timeout_ms) {
    // POLLOUT is asked for only while replies wait; an idle socket is nearly always writable and
    // would end each wait at once.
    const short client_events = static_cast<short>(POLLIN | (backlog() != 0 ? POLLOUT : 0));
    pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, client_events, 0}};
    const int n = ::poll(fds, client_ >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return false;
    // The client first: one that has gone makes room for the one that connects after it.
    if (client_ >= 0 && fds[1].fd == client_ && (fds[1].revents & POLLOUT)) send_backlog();
    // client_ is tested again because send_backlog() may just have closed it. Hang-ups and errors
    // also go to recv(), whose result tells them from data still to be read.
    if (client_ >= 0 && fds[1].fd == client_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
        if (got > 0) {
            session_->receive(std::string_view(buffer, static_cast<std::size_t>(got)));
            flush();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close_client(Ending::Dropped);
        }
    }
    if (fds[0].revents & POLLIN) accept_client();
    return true;
}

void GdbServer::stopped(const Stop& stop) {
    if (!session_) return;
    session_->stopped(stop);
    flush();
}

}  // namespace sim::gdb
