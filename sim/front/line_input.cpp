/*
 * Gathers input lines without blocking, through readline on a terminal and with plain reads on any
 * other descriptor, and hands out the finished ones from poll(). On a terminal, readline calls
 * on_line() from inside rl_callback_read_char(), and that static handler finds its object through
 * g_active, so only one terminal input can be live at a time. Elsewhere partial_ carries an
 * unfinished line from one poll() to the next. before_output() and after_output() work as a pair
 * that takes the edited line off the screen and puts it back.
 */
#include "sim/front/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <readline/history.h>
#include <readline/readline.h>

namespace sim {

namespace {

// readline's callback interface has one handler for the process: the input it feeds.
LineInput* g_active = nullptr;

// Tab on the first word of a line offers the command words that begin with what is typed;
// later words are the user's own (numbers, file names), so nothing is offered there.
char* next_word(const char* typed, int state) {
    // readline calls with state 0 for the first match and nonzero for the following ones until it
    // gets null, so the position must outlive each call.
    static std::size_t next;
    if (state == 0) next = 0;
    const auto& words = g_active->words();
    while (next < words.size()) {
        const std::string& word = words[next++];
        // readline releases the matches with free(), so each must be a malloc'd copy.
        if (word.starts_with(typed)) return strdup(word.c_str());
    }
    return nullptr;
}

char** complete(const char* typed, int start, int) {
    rl_attempted_completion_over = 1;  // never file names
    if (start != 0 || !g_active) return nullptr;
    return rl_completion_matches(typed, next_word);
}

}  // namespace

LineInput::LineInput(int fd) : fd_(fd), terminal_(isatty(fd) != 0) {
    if (!terminal_) return;
    g_active = this;
    rl_catch_signals = 0;  // Ctrl-C is the simulator's: it ends the run with the final status
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = complete;
    rl_callback_handler_install("", &LineInput::on_line);
}

LineInput::~LineInput() {
    if (!terminal_) return;
    // Gives the terminal its former settings back; without this the shell would inherit readline's
    // character-by-character mode.
    rl_callback_handler_remove();
    g_active = nullptr;
}

void LineInput::on_line(char* line) {
    if (!g_active) return;
    // readline passes null at the end of input, such as Ctrl-D on an empty line.
    if (!line) {
        g_active->ended_ = true;
        return;
    }
    if (*line) add_history(line);
    g_active->take(line);
    std::free(line);
}

void LineInput::take(std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const bool too_long = text.size() > kMaxLine;
    if (too_long) text.resize(kMaxLine);
    ready_.push_back({std::move(text), too_long});
}

std::vector<LineInput::Line> LineInput::poll() {
    while (!ended_) {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout returns at once. POLLHUP must pass: a closed pipe may report nothing
        // else, and the read below has to run to find the end.
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        if (terminal_) {
            rl_callback_read_char();
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // Neither error means the end of input; the next poll() tries again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
        if (n <= 0) {
            ended_ = true;
            if (skipping_)
                ready_.push_back({std::exchange(partial_, {}), true});
            else if (!partial_.empty())
                take(std::exchange(partial_, {}));
            break;
        }
        // One read can hold several lines or a piece of one: "ab\ncd" completes "ab" and leaves
        // "cd" in partial_.
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (skipping_) {
                    ready_.push_back({std::exchange(partial_, {}), true});
                    skipping_ = false;
                } else {
                    take(std::exchange(partial_, {}));
                }
                continue;
            }
            // The rest of an overlong line is dropped up to its line end, so partial_ stops
            // growing.
            if (skipping_) continue;
            partial_ += c;
            if (partial_.size() > kMaxLine) skipping_ = true;
        }
    }
    return std::exchange(ready_, {});
}

void LineInput::before_output() {
    // A set saved_ means the line is already aside; saving again would replace it with the emptied
    // one.
    if (!terminal_ || saved_) return;
    saved_ = rl_copy_text(0, rl_end);
    saved_point_ = rl_point;
    rl_replace_line("", 0);
    rl_redisplay();
}

void LineInput::after_output() {
    if (!terminal_ || !saved_) return;
    rl_replace_line(saved_, 0);
    // The cursor follows the text, since emptying the line had moved it to the start.
    rl_point = saved_point_;
    rl_redisplay();
    std::free(saved_);
    saved_ = nullptr;
}

}  // namespace sim
