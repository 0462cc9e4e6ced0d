/*
 * Runs a child process with pipes on its three standard streams and gathers what it prints. The
 * reading is all done in pump(), which read_until() and wait() call in turns of up to 20 ms, so
 * the collected text grows only while one of those two runs. A set status_ or a pid_ of -1 means
 * the child has been reaped, and from then on no signal is sent to it.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace front_test {

Program::Program(const std::string& path, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The originals must go after dup2: a copy of in[1] kept here would stop the child from
        // ever seeing the end of its own input.
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end of out or err, reading that pipe would never reach its
    // end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);  // a program that has ended must not end the test
}

Program::~Program() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_fd_, err_fd_}) {
        if (fd >= 0) close(fd);
    }
}

void Program::write(const std::string& bytes) {
    if (in_ >= 0) (void)!::write(in_, bytes.data(), bytes.size());
}

void Program::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Program::signal(int number) {
    if (pid_ > 0 && !status_) kill(pid_, number);
}

void Program::pump(int timeout_ms) {
    // With both outputs at their end only the exit is left to wait for, which comes at once:
    // a short pause, not the whole timeout, before the caller looks again.
    if (out_fd_ < 0 && err_fd_ < 0) timeout_ms = std::min(timeout_ms, 1);
    // poll skips a negative descriptor, so an output already at its end can stay in the array.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    for (auto& f : fds) {
        // A hang-up can come without POLLIN; the read then returns 0 and the descriptor is
        // retired.
        if (f.fd < 0 || (f.revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[8192];
        const ssize_t n = read(f.fd, buffer, sizeof buffer);
        if (n <= 0) {
            close(f.fd);
            (f.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
            continue;
        }
        (f.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    }
}

bool Program::read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
        if (std::chrono::steady_clock::now() >= end || (out_fd_ < 0 && err_fd_ < 0)) return done(out_);
        pump(20);
    }
    return true;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            // Death by signal maps above 128, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        // Reading while waiting keeps a child with much output from blocking on a full pipe.
        pump(20);
    }
    while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
    return status_;
}

Outcome run_sim(const std::vector<std::string>& args, const std::string& input,
                std::chrono::milliseconds limit) {
    std::vector<std::string> all = args;
    all.push_back(QELVANO_ELF);
    Program p(QELVANO_SIM, all);
    p.write(input);
    p.close_input();
    const auto status = p.wait(limit);
    // A run killed at the limit reports -1, which no exit status can equal.
    return {status.value_or(-1), p.out(), p.err()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace front_test
