#include "sim/front/pc_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/front/input_words.h"

namespace sim {

namespace {

[[noreturn]] void system_error(const std::string& what) {
    throw std::runtime_error("--pc: " + what + ": " + std::strerror(errno));
}

void non_blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

void PcDevice::check(const std::string& choice) {
    if (choice == "pty") return;
    if (choice.rfind("tcp:", 0) == 0) {
        whole(std::string_view(choice).substr(4), 0, 65535, "--pc tcp port");
        return;
    }
    if (choice.find('/') != std::string::npos) return;
    throw BadInput("--pc: \"" + choice +
                   "\" is no device; allowed: pty, tcp:PORT (PORT 0 to 65535, 0: any free port), "
                   "or a serial device's path such as /dev/ttyUSB0");
}

PcDevice::PcDevice(const std::string& choice, Board& board, std::string label)
    : board_(board), label_(std::move(label)) {
    check(choice);
    if (choice != "pty" && choice.rfind("tcp:", 0) != 0) {
        try {
            serial_ = std::make_unique<SerialDevice>(choice);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("--pc ") + e.what());
        }
        where_ = choice;
        listen_to_board();
        return;
    }
    if (choice == "pty") {
        client_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (client_ < 0 || grantpt(client_) != 0 || unlockpt(client_) != 0)
            system_error("no pseudo-terminal");
        where_ = ptsname(client_);
        slave_ = open(where_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0) system_error("cannot open " + where_);
        // Bytes, not text: no echo, no line editing, no newline translation.
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        non_blocking(client_);
        listen_to_board();
        return;
    }
    tcp_ = true;
    const auto port =
        static_cast<std::uint16_t>(whole(std::string_view(choice).substr(4), 0, 65535, "--pc tcp port"));
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) system_error("no socket");
    const int yes = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        system_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    if (listen(listen_, 1) != 0) system_error("cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    where_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    non_blocking(listen_);
    listen_to_board();
}

void PcDevice::listen_to_board() {
    // What the board sends reaches a client that is there; no one keeps it otherwise.
    board_.pc().set_listener([this](Time, std::uint8_t byte) {
        if (client_ >= 0 || serial_) out_.push_back(byte);
    });
}

PcDevice::~PcDevice() {
    board_.pc().set_listener({});
    for (const int fd : {client_, slave_, listen_}) {
        if (fd >= 0) close(fd);
    }
}

void PcDevice::accept_client() {
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    non_blocking(fd);
    client_ = fd;
    out_.clear();  // what went out while no one was there reached no one
    board_.events().publish(board_.now(), "note", label_ + ": a client connected on " + where_);
}

void PcDevice::close_client() {
    close(client_);
    client_ = -1;
    board_.events().publish(board_.now(), "note", label_ + ": the client on " + where_ + " left");
}

void PcDevice::poll() {
    if (serial_) {
        poll_serial();
        return;
    }
    if (tcp_ && client_ < 0) accept_client();

    // Board to PC: the port hands over each byte as it arrives (see the constructor).
    if (client_ >= 0) {
        if (out_.size() > kOutLimit) {
            dropped_ += out_.size() - kOutLimit;
            out_.erase(out_.begin(), out_.end() - static_cast<std::ptrdiff_t>(kOutLimit));
        }
        flush_out();
    }

    // PC to board, while the line's queue is short.
    while (client_ >= 0 && board_.uart0().waiting_from_peer() < kHeld) {
        std::uint8_t buffer[1024];
        const ssize_t n = read(client_, buffer, sizeof buffer);
        if (n > 0) {
            board_.pc().send(std::vector<std::uint8_t>(buffer, buffer + n));
            continue;
        }
        if (n == 0 && tcp_) close_client();
        break;  // nothing more now (EAGAIN), or the pseudo-terminal has no writer (EIO)
    }
}

void PcDevice::flush_out() {
    std::size_t done = 0;
    bool gone = false;
    while (done < out_.size()) {
        const std::size_t left = out_.size() - done;
        // A client that has left must not end the simulator with SIGPIPE.
        const ssize_t n = tcp_ ? send(client_, out_.data() + done, left, MSG_NOSIGNAL)
                               : write(client_, out_.data() + done, left);
        if (n <= 0) {
            gone = tcp_ && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    if (gone) close_client();
}

}  // namespace sim

namespace sim {

void PcDevice::poll_serial() {
    // What the board sent first, at the rate it went with; then a new rate for what follows.
    if (out_.empty()) {
        serial_->flush();
    } else {
        serial_->write(out_);
        out_.clear();
    }
    const unsigned before = serial_->rate();
    // In the boot loader the line runs at its rate; otherwise at the one UART0 is programmed for.
    const double baud = board_.isp().active() ? board_.isp().baud() : board_.uart0().baud();
    if (serial_->set_rate(baud) != before) {
        board_.events().publish(board_.now(), "note",
                                label_ + " device " + serial_->path() + " at " + std::to_string(serial_->rate()) + " baud",
                                {{"pc_device", serial_->path()}, {"baud", serial_->rate()}});
    }
    while (serial_->lost().empty() && board_.uart0().waiting_from_peer() < kHeld) {
        const auto bytes = serial_->read(1024);
        if (bytes.empty()) break;
        board_.pc().send(bytes);
    }
    serial_->check();
}

}  // namespace sim
