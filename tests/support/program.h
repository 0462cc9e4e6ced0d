// The simulator's command line run as a program for the tests: arguments, standard input,
// what it prints on its two outputs, its exit status, and signals; nothing ever waits longer
// than the limit it is given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace front_test {

using namespace std::chrono_literals;

class Program {
public:
    // Starts `path` with `args`; standard input stays open until close_input().
    Program(const std::string& path, const std::vector<std::string>& args);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void write(const std::string& bytes);
    void close_input();
    void signal(int number);

    // Reads until `done(output so far)` holds or `limit` passes; false if it never held.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = 10s);
    // Waits for the end (reading both outputs meanwhile); the exit status, or nothing if it
    // had not ended within `limit` (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds limit = 60s);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

// Runs the simulator to its end with `args` (the image is added last) and `input` on standard
// input.
struct Outcome {
    int status = -1;
    std::string out, err;
};
Outcome run_sim(const std::vector<std::string>& args, const std::string& input = "",
            std::chrono::milliseconds limit = 60s);

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace front_test
