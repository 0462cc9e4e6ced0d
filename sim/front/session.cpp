#include "sim/front/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/debug/gdb_runner.h"
#include "sim/front/input_words.h"
#include "sim/front/live_view.h"

namespace sim {

namespace {

constexpr Time kSlice = milliseconds(10);
constexpr Time kCheckSlice = milliseconds(1);  // while an expectation waits
constexpr std::size_t kSeenLimit = 4'000;       // events kept for an expectation's window
// After the last command of an input that has ended, the board runs on until the display link
// has been quiet this long (the answer to the command is seen), at most kSettleLimit.
constexpr Time kSettle = milliseconds(20);
constexpr Time kSettleLimit = seconds(1);

std::string seconds_text(Time t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f s", to_seconds(t));
    return buffer;
}

Step ready_step() {
    Step s;
    s.kind = Step::Kind::until;
    s.line = "wait ready";
    s.time = kDefaultWaitLimit;
    s.condition = parse_condition({"ready"});
    return s;
}

}  // namespace

Session::Session(Board& board, Console& console, Options options)
    : board_(board),
      console_(console),
      options_(options),
      context_{board, console, [this](Time delay, std::function<void()> action) {
                   later_.emplace(board_.now() + delay, std::move(action));
               }} {
    subscription_ = board_.events().subscribe([this](const Event& e) {
        if (seen_.size() >= kSeenLimit) seen_.erase(seen_.begin(), seen_.begin() + kSeenLimit / 2);
        seen_.push_back(e);
    });
}

Session::~Session() { board_.events().unsubscribe(subscription_); }

void Session::schedule(Time at, Step step) { scheduled_.emplace(at, std::move(step)); }

void Session::set_scenario(std::vector<ScriptLine> lines) {
    scenario_ = true;
    script_.push_back({ready_step(), "scenario", "", false, {}});
    for (auto& line : lines) script_.push_back(std::move(line));
}

void Session::set_input(LineInput* input) {
    input_ = input;
    if (input_ && !input_->terminal() && !scenario_) script_.push_back({ready_step(), "piped", "", false, {}});
}

void Session::publish_command(const std::string& line, const std::string& source) {
    board_.events().publish(board_.now(), "command", "> " + line, {{"line", line}, {"source", source}});
    board_.deliver_events();
}

void Session::fail(const std::string& where, const std::string& message, int status) {
    const std::string text = (where.empty() ? "" : where + ": ") + message;
    console_.complain(text);
    board_.events().publish(board_.now(), "failed", text, {{"where", where}, {"message", message}});
    board_.deliver_events();
    status_ = status;
    stop_ = true;
}

void Session::run_due() {
    while (!stop_) {
        const Time now = board_.now();
        const bool release = !later_.empty() && later_.begin()->first <= now;
        const bool command = !scheduled_.empty() && scheduled_.begin()->first <= now;
        if (release) {
            auto action = std::move(later_.begin()->second);
            later_.erase(later_.begin());
            action();
            last_action_ = now;
            board_.deliver_events();
        } else if (command) {
            const Step step = std::move(scheduled_.begin()->second);
            scheduled_.erase(scheduled_.begin());
            publish_command(step.line, "scheduled");
            last_action_ = now;
            if (step.kind == Step::Kind::quit) {
                stop_ = true;
            } else {
                step.run(context_);
                board_.deliver_events();
            }
        } else {
            break;
        }
    }
    run_script();
}

void Session::run_script() {
    while (!stop_ && !pending_ && board_.now() >= hold_until_ && !script_.empty()) {
        const ScriptLine line = std::move(script_.front());
        script_.pop_front();
        execute(line);
    }
}

void Session::execute(const ScriptLine& line) {
    if (!line.error.empty()) return fail(line.where, line.error, kBadInput);
    const Step& step = line.step;
    if (line.echo) publish_command(step.line, line.source);
    last_action_ = board_.now();
    switch (step.kind) {
        case Step::Kind::action:
            seen_.clear();
            step.run(context_);
            hold_until_ = board_.now() + step.busy;
            board_.deliver_events();
            return;
        case Step::Kind::wait:
            hold_until_ = board_.now() + step.time;
            return;
        case Step::Kind::until:
        case Step::Kind::expect:
            pending_ = line;
            deadline_ = board_.now() + step.time;
            check_pending();
            return;
        case Step::Kind::quit:
            stop_ = true;
            return;
    }
}

void Session::check_pending() {
    if (!pending_) return;
    const Step& step = pending_->step;
    if (step.condition->met(board_, seen_)) {
        pending_.reset();
        return;
    }
    if (board_.now() < deadline_) return;
    const std::string what = step.kind == Step::Kind::expect ? "expected " : "waited for ";
    const std::string message = what + step.condition->expected() + " within " + seconds_text(step.time) + "; by " +
                                seconds_text(board_.now()) + " there was " + step.condition->instead(board_, seen_);
    if (pending_->source == "typed") {
        // A person at the console reads it and goes on.
        console_.complain(message);
        board_.events().publish(board_.now(), "failed", message, {{"where", ""}, {"message", message}});
        board_.deliver_events();
    } else {
        fail(pending_->where, message, kFailed);
    }
    pending_.reset();
}

void Session::read_input() {
    if (!input_ || input_->ended()) return;
    const bool typed = input_->terminal();
    for (const auto& line : input_->poll()) {
        const std::string where = typed ? "" : "standard input line " + std::to_string(++input_lines_);
        try {
            if (line.too_long) {
                throw BadInput("a line of more than " + std::to_string(LineInput::kMaxLine) +
                               " characters; allowed: one command per line");
            }
            if (auto step = parse_step(line.text)) script_.push_back({std::move(*step), typed ? "typed" : "piped", where, true, {}});
        } catch (const BadInput& e) {
            if (typed) {
                // A person sees the refusal at once and types again.
                console_.complain(e.what());
            } else {
                ScriptLine bad;
                bad.source = "piped";
                bad.where = where;
                bad.echo = false;
                bad.error = e.what();
                script_.push_back(std::move(bad));
            }
        }
    }
}

bool Session::finished() const {
    const bool script_done = script_.empty() && !pending_ && board_.now() >= hold_until_;
    if (scenario_) return script_done;
    if (options_.limit || !options_.end_with_input) return false;
    const bool input_done = !input_ || input_->ended();
    if (!(input_done && script_done && scheduled_.empty() && later_.empty())) return false;
    const Time now = board_.now();
    const auto last = board_.uart1().last_end();
    const bool quiet = !last || now >= *last + kSettle;
    return (now >= last_action_ + kSettle && quiet) || now >= last_action_ + kSettleLimit;
}

Time Session::next_stop() const {
    const Time now = board_.now();
    Time next = now + (pending_ ? kCheckSlice : kSlice);
    if (!scheduled_.empty()) next = std::min(next, scheduled_.begin()->first);
    if (!later_.empty()) next = std::min(next, later_.begin()->first);
    if (hold_until_ > now) next = std::min(next, hold_until_);
    if (pending_) next = std::min(next, deadline_);
    if (options_.limit) next = std::min(next, *options_.limit);
    return std::max(next, now);
}

// A command from the page takes effect at once, as a typed one would; wait and expect belong
// in a script. True if the run was paused, resumed or reset.
bool Session::serve_live_view() {
    return live_->step([this](const std::string& text) {
        try {
            auto step = parse_step(text);
            if (!step) return;
            if (step->kind == Step::Kind::wait || step->kind == Step::Kind::until || step->kind == Step::Kind::expect) {
                throw BadInput(step->line + ": wait and expect belong in a scenario; allowed: a command");
            }
            publish_command(step->line, "live");
            last_action_ = board_.now();
            if (step->kind == Step::Kind::quit) {
                stop_ = true;
                return;
            }
            step->run(context_);
            board_.deliver_events();
        } catch (const BadInput& e) {
            board_.events().publish(board_.now(), "note", std::string("live view: ") + e.what(),
                                    {{"refused", text}, {"reason", e.what()}});
            board_.deliver_events();
        }
    });
}

int Session::run() {
    auto wall_start = std::chrono::steady_clock::now();
    Time sim_start = board_.now();
    // Wall time that the debugger kept the board halted since the pacing started.
    const auto halted = [this] { return debugger_ ? debugger_->waited() : std::chrono::steady_clock::duration{}; };
    auto halted_before = halted();
    while (true) {
        read_input();
        run_due();
        if (stop_) break;
        if (options_.interrupted && *options_.interrupted) {
            if (scenario_ && !finished()) fail("", "interrupted before the scenario finished", kFailed);
            break;
        }
        if (finished()) break;
        if (options_.limit && board_.now() >= *options_.limit) {
            if (scenario_) fail("", "the scenario did not finish by the end of the run (--seconds)", kFailed);
            break;
        }
        if (live_ && serve_live_view()) {
            // Paused, resumed or reset: the pacing starts again from here.
            wall_start = std::chrono::steady_clock::now();
            sim_start = board_.now();
            halted_before = halted();
        }
        if (stop_) break;
        if (live_ && live_->paused()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const Time next = next_stop();
        if (debugger_ && !debugger_->before_slice()) break;
        if (next > board_.now()) {
            const RunResult ran = board_.run_for(next - board_.now());
            if (debugger_) debugger_->after_slice(ran);
        }
        for (const auto& hook : after_slice_) hook();
        if (const auto& fault = board_.machine().fault(); fault && !(debugger_ && debugger_->connected())) {
            fail("", "the run stopped: " + fault->describe(), kFault);
            break;
        }
        check_pending();
        if (pc_) pc_->poll();
        if (options_.paced) {
            const double wall = to_seconds(board_.now() - sim_start) / options_.speed;
            std::this_thread::sleep_until(wall_start + (halted() - halted_before) +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(wall)));
        }
    }
    for (const auto& hook : after_slice_) hook();
    if (debugger_ && options_.limit && board_.now() >= *options_.limit) debugger_->finish();
    board_.deliver_events();
    console_.status();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    char line[96];
    std::snprintf(line, sizeof line, "simulated %.3f s in %.3f s of wall time\n", to_seconds(board_.now()), wall);
    console_.say(line);
    return status_;
}

bool Session::act(const std::string& line, std::string& out) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&text, &size);
    bool ok = false;
    {
        Console here(board_, {}, memory);
        CommandContext context{board_, here, context_.later};
        try {
            const auto step = parse_step(line);
            if (step && step->kind == Step::Kind::action) {
                publish_command(step->line, "debugger");
                last_action_ = board_.now();
                step->run(context);
                ok = true;
            } else if (step) {
                here.say("only a command that acts at once can be given here, not \"" + step->line + "\"\n");
            }
        } catch (const BadInput& e) {
            here.say(std::string(e.what()) + "\n");
        }
    }
    std::fclose(memory);
    out.assign(text, size);
    std::free(text);
    board_.deliver_events();
    return ok;
}

}  // namespace sim
