// Lines from standard input without ever blocking the simulation.
//
// On a terminal, GNU readline edits the line and keeps a history (its callback interface, fed
// one character at a time when one is ready). Otherwise the input is read in whatever pieces
// arrive and cut at newlines, so a partial line waits for the rest without holding up the run,
// and a line of any length up to kMaxLine stays one line. The end of the input ends the last
// partial line too.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <string>
#include <vector>

namespace sim {

class LineInput {
public:
    // Longer lines are refused whole (the line comes back with too_long set).
    static constexpr std::size_t kMaxLine = 4096;

    struct Line {
        std::string text;
        bool too_long = false;
    };

    explicit LineInput(int fd);
    ~LineInput();
    LineInput(const LineInput&) = delete;
    LineInput& operator=(const LineInput&) = delete;

    bool terminal() const { return terminal_; }
    // The words Tab completes at the start of a line on a terminal.
    void set_words(std::vector<std::string> words) { words_ = std::move(words); }
    const std::vector<std::string>& words() const { return words_; }
    // The complete lines that have arrived since the last call.
    std::vector<Line> poll();
    bool ended() const { return ended_; }

    // Around output to the terminal: the line being edited steps aside and comes back.
    void before_output();
    void after_output();

private:
    void take(std::string text);
    static void on_line(char* line);

    int fd_;
    bool terminal_;
    bool ended_ = false;
    std::string partial_;
    bool skipping_ = false;  // inside a line that has grown beyond kMaxLine
    std::vector<Line> ready_;
    std::vector<std::string> words_;
    char* saved_ = nullptr;
    int saved_point_ = 0;
};

}  // namespace sim
