/*
 * Drives one simulated board for a caller that works in single calls: command lines, runs of time,
 * variables and snapshots. Whatever lets time pass goes through run_to(), which carries out
 * delayed actions when they fall due, checks the caller's condition and turns a fault into an
 * exception. A subscriber copies each delivered event into a long record for the caller and into
 * the window that wait and expect search. Going back to another state, by reset or restore,
 * empties both together with the delayed actions.
 */
#include "sim/python/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/board/snapshot_file.h"
#include "sim/front/commands.h"
#include "sim/front/conditions.h"
#include "sim/front/console.h"
#include "sim/front/input_words.h"

namespace sim::python {

namespace {

// The longest stretch without a poll when no condition is being checked: a 25 ms run goes as 10,
// 10 and 5 ms.
constexpr Time kSlice = milliseconds(10);
constexpr std::size_t kSeenLimit = 100'000;  // events kept for an expectation's window
constexpr std::uintmax_t kMaxImageBytes = 64u << 20;

}  // namespace

Driver::Driver(const std::string& image) : image_(image) {
    try {
        check_input_file(image, kMaxImageBytes, "image");
        board_.load(image);
    } catch (const std::exception& e) {
        // The prefix is added only where the message does not have it yet.
        const std::string what = e.what();
        throw ImageError(what.rfind("image: ", 0) == 0 ? what : "image: " + what);
    }
    subscription_ = board_.events().subscribe([this](const Event& e) {
        if (log_.size() >= kEventsKept) log_.pop_front();
        log_.push_back(e);
        // A vector is costly to trim at the front, so half goes at once: at 100,000 events the
        // oldest 50,000 are dropped, and the next trim is 50,000 events away.
        if (seen_.size() >= kSeenLimit) seen_.erase(seen_.begin(), seen_.begin() + kSeenLimit / 2);
        seen_.push_back(e);
    });
}

Driver::~Driver() { board_.events().unsubscribe(subscription_); }

void Driver::run_to(Time end, const std::function<bool()>& holds, Time every, const Poll& poll) {
    // A board that has already stopped throws at once, even for a run of no length.
    if (board_.machine().fault()) throw BoardFault("the board stopped: " + board_.machine().fault()->describe());
    while (true) {
        // Due actions come before the condition, and their events are delivered, so the condition
        // sees their effect at the same simulated time.
        while (!later_.empty() && later_.begin()->first <= board_.now()) {
            auto action = std::move(later_.begin()->second);
            // Taken out before it is called, so an action that throws is not run again, and one
            // that adds another leaves the map in order.
            later_.erase(later_.begin());
            action();
            board_.deliver_events();
        }
        // Asked before the end is tested: a condition that comes true exactly at the limit still
        // counts, and a limit of 0 gets one check.
        if (holds && holds()) return;
        const Time now = board_.now();
        if (now >= end) return;
        // A slice stops early for the next delayed action. Without a condition, a run to 25 ms
        // with an action at 12 ms stops at 10, 12, 22 and 25 ms.
        Time next = std::min(end, now + (holds ? every : kSlice));
        if (!later_.empty()) next = std::min(next, later_.begin()->first);
        board_.run_for(next - now);
        if (const auto& fault = board_.machine().fault()) throw BoardFault("the run stopped: " + fault->describe());
        if (poll) poll();
    }
}

void Driver::run(Time duration, const Poll& poll) {
    const Time end = time_after(board_.now(), duration);
    run_to(end, nullptr, 0, poll);
}

bool Driver::run_until(const std::function<bool()>& holds, Time limit, Time every, const Poll& poll) {
    const Time end = time_after(board_.now(), limit);
    bool held = false;
    // A step of 0 would leave the next stop at the present time and the loop would never advance.
    // The answer is kept in `held` because run_to() returns alike for a condition met and a limit
    // reached.
    run_to(end, [&] { return held = holds(); }, std::max<Time>(every, 1), poll);
    return held;
}

std::string Driver::command(const std::string& line, const Poll& poll) {
    const auto step = parse_step(line);
    if (!step) return "";
    // Refused before the command event is published, so a quit leaves no trace in the record.
    if (step->kind == Step::Kind::quit) {
        throw BadInput("quit: ends a run of the console; a board in Python ends when it is no longer used");
    }
    board_.events().publish(board_.now(), "command", "> " + step->line, {{"line", step->line}, {"source", "python"}});
    board_.deliver_events();
    switch (step->kind) {
        case Step::Kind::action: {
            // The command's own event has been delivered by now and goes too: the window starts
            // with what this action causes. The waiting cases below do not clear it, so one expect
            // after another can look back to the same action.
            seen_.clear();
            char* text = nullptr;
            std::size_t size = 0;
            std::FILE* memory = open_memstream(&text, &size);
            if (!memory) throw std::runtime_error("no memory for the console's output");
            try {
                Console here(board_, {.quiet = true}, memory);
                std::optional<std::string> cannot;
                bool reset = false;
                CommandContext context{
                    board_, here,
                    [this](Time delay, std::function<void()> action) {
                        // The action outlives this call: it stays in the map until a later run
                        // reaches its time.
                        later_.emplace(board_.now() + delay, std::move(action));
                    },
                    [&cannot](const std::string& message) { cannot = message; },
                    [&reset, &step](CommandContext::Control what) {
                        if (what != CommandContext::Control::reset) {
                            throw BadInput(step->line + ": time passes here only while a call runs the board; "
                                                        "there is no run to pause or resume");
                        }
                        // Only noted here and carried out once the step has returned; the reset
                        // then also drops what the step had scheduled.
                        reset = true;
                    }};
                step->run(context);
                if (reset) this->reset();
                if (cannot) throw CommandFailed(*cannot);
            } catch (...) {
                std::fclose(memory);
                std::free(text);
                throw;
            }
            // Closing the stream brings `text` and `size` up to date, so the string is made after
            // it; the buffer is ours to free.
            std::fclose(memory);
            std::string out(text, size);
            std::free(text);
            board_.deliver_events();
            // Lets a key's delayed release fall due: for key N the release comes at 30 ms and the
            // call returns at 60 ms.
            if (step->busy > 0) run(step->busy, poll);
            return out;
        }
        case Step::Kind::wait:
            run(step->time, poll);
            return "";
        case Step::Kind::until:
        case Step::Kind::expect: {
            const Condition& condition = *step->condition;
            // The condition is looked at every 1 ms of simulated time, with the step's time as the
            // limit.
            if (!run_until([&] { return condition.met(board_, seen_); }, step->time, milliseconds(1), poll)) {
                throw ExpectationFailed(
                    unmet_message(condition, step->kind == Step::Kind::expect, step->time, board_, seen_));
            }
            return "";
        }
        case Step::Kind::quit:
            break;
    }
    return "";
}

std::pair<std::uint32_t, std::uint32_t> Driver::place(const std::string& symbol) const {
    try {
        return {board_.machine().address_of(symbol), board_.machine().size_of(symbol)};
    } catch (const std::exception& e) {
        throw SymbolError(e.what());
    }
}

std::uint32_t Driver::read(const std::string& symbol) {
    const auto [address, size] = place(symbol);
    if (size != 1 && size != 2 && size != 4) {
        throw SymbolError("symbol " + symbol + " holds " + std::to_string(size) +
                          " bytes; read() takes one of 1, 2 or 4 bytes, read_bytes() any");
    }
    return board_.machine().global(symbol);
}

std::vector<std::uint8_t> Driver::read_bytes(const std::string& symbol, std::optional<std::size_t> count) {
    const auto [address, size] = place(symbol);
    // Without a count the whole symbol is read; a smaller count gives its first bytes.
    const std::size_t n = count.value_or(size);
    if (n > size) {
        throw SymbolError("symbol " + symbol + " holds " + std::to_string(size) + " bytes; asked for " +
                          std::to_string(n));
    }
    return board_.machine().read_bytes(address, n);
}

void Driver::write(const std::string& symbol, std::uint32_t value) {
    const auto [address, size] = place(symbol);
    // The first test keeps the unsigned subtraction from wrapping for addresses below RAM.
    if (address < kRamBase || address - kRamBase + size > kRamSize) {
        throw SymbolError("symbol " + symbol + " is not a variable in RAM; only those can be written");
    }
    if (size != 1 && size != 2 && size != 4) {
        throw SymbolError("symbol " + symbol + " holds " + std::to_string(size) + " bytes; write() takes one of 1, 2 or 4");
    }
    // Size 4 is left out because shifting a 32-bit value by 32 is undefined. For one byte, 255 >>
    // 8 is 0 and fits; 256 >> 8 is 1 and is refused.
    if (size < 4 && value >> (8 * size) != 0) {
        throw SymbolError("symbol " + symbol + " holds " + std::to_string(size) + " byte" + (size > 1 ? "s" : "") +
                          "; " + std::to_string(value) + " does not fit");
    }
    board_.machine().set_global(symbol, value);
}

std::vector<std::uint8_t> Driver::save() const { return snapshot_bytes(board_); }

void Driver::restore(const std::vector<std::uint8_t>& bytes) {
    // Parsed in full before the board is touched, so bytes that are refused leave the board and
    // its records as they were.
    const Board::State state = parse_snapshot(board_, bytes, "the snapshot");
    board_.restore(state);
    forget();
}

void Driver::restore_state(const Board::State& state) {
    board_.restore(state);
    forget();
}

std::vector<std::uint8_t> Driver::bytes_of(const Board::State& state, Time at) const {
    return snapshot_bytes(board_, state, at);
}

void Driver::reset() {
    board_.reset();
    forget();
}

void Driver::forget() {
    // Pending actions carry times of the run that was left and would act on the wrong state.
    later_.clear();
    seen_.clear();
    log_.clear();
}

}  // namespace sim::python
