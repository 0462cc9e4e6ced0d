/*
 * Runs the board in short slices of simulated time and carries out commands between them. Each
 * turn of run() takes in new input, performs what is due by the board's clock and then the script,
 * runs the board up to next_stop(), and looks at the waiting condition, the devices and the
 * pacing. Script lines go in order and are held back by pending_ and hold_until_; scheduled steps
 * and delayed actions go by board time alone. A failure goes through fail(), which sets stop_ and
 * the status that run() returns.
 */
#include "sim/front/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/debug/gdb_runner.h"
#include "sim/front/display_device.h"
#include "sim/front/input_words.h"
#include "sim/front/live_view.h"

namespace sim {

namespace {


// The longest the board runs before input, devices and pacing are looked at again.
constexpr Time kSlice = milliseconds(10);
constexpr Time kCheckSlice = milliseconds(1);  // while an expectation waits
constexpr std::size_t kSeenLimit = 4'000;       // events kept for an expectation's window
// After the last command of an input that has ended, the board runs on until the display link
// has been quiet this long (the answer to the command is seen), at most kSettleLimit.
constexpr Time kSettle = milliseconds(20);
constexpr Time kSettleLimit = seconds(1);
constexpr auto kNap = std::chrono::milliseconds(50);  // longest sleep that does not look at the stop signals

// A wait put in front of scenario and piped commands, so that they do not reach the board before
// its firmware is ready.
Step ready_step() {
    Step s;
    s.kind = Step::Kind::until;
    s.line = "wait ready";
    s.time = kDefaultWaitLimit;
    s.condition = parse_condition({"ready"});
    return s;
}

}  // namespace

// The context's callbacks and the event subscription hold `this`, so the session must stay at its
// address while they are in use.
Session::Session(Board& board, Console& console, Options options)
    : board_(board),
      console_(console),
      options_(options),
      context_{board, console,
               [this](Time delay, std::function<void()> action) { later_.emplace(time_after(board_.now(), delay), std::move(action)); },
               [this](const std::string& message) {
                   // While run_due() performs a scheduled step marked required, a refusal ends the
                   // run; otherwise it is just a note.
                   if (required_) return fail("", message, kBadInput);
                   board_.events().publish(board_.now(), "note", message);
               },
               [this](CommandContext::Control what) { control(what); }} {
    subscription_ = board_.events().subscribe([this](const Event& e) {
        // At 4,000 events the oldest 2,000 go in one move, so the cost of shifting comes once in
        // 2,000 events and not with each one.
        if (seen_.size() >= kSeenLimit) seen_.erase(seen_.begin(), seen_.begin() + kSeenLimit / 2);
        seen_.push_back(e);
    });
}

Session::~Session() { board_.events().unsubscribe(subscription_); }

// Only queues the step. run_due() performs it on its first turn at or after `at`, ahead of script
// lines waiting then.
void Session::schedule(Time at, Step step) { scheduled_.emplace(at, std::move(step)); }

// Has to come before set_input(), which looks at scenario_ to tell whether a wait for the firmware
// is already in the queue.
void Session::set_scenario(std::vector<ScriptLine> lines) {
    scenario_ = true;
    script_.push_back({ready_step(), "scenario", "", false, {}});
    for (auto& line : lines) script_.push_back(std::move(line));
}

void Session::set_input(LineInput* input) {
    input_ = input;
    // Commands typed at a terminal get no such wait: a person can see when the board is ready.
    if (input_ && !input_->terminal() && !scenario_) script_.push_back({ready_step(), "piped", "", false, {}});
}

// Delivered at once, so listeners get the command before anything it causes.
void Session::publish_command(const std::string& line, const std::string& source) {
    board_.events().publish(board_.now(), "command", "> " + line, {{"line", line}, {"source", source}});
    board_.deliver_events();
}

// Does not unwind: callers return or leave their loop themselves, and the loops here look at
// stop_. If it is called twice, the later status stands.
void Session::fail(const std::string& where, const std::string& message, int status) {
    const std::string text = (where.empty() ? "" : where + ": ") + message;
    console_.complain(text);
    board_.events().publish(board_.now(), "failed", text, {{"where", where}, {"message", message}});
    board_.deliver_events();
    status_ = status;
    stop_ = true;
}

// Takes one item at a time and reads the clock anew for each. A delayed action that is due goes
// before a scheduled step that is due, and the script comes after both.
void Session::run_due() {
    while (!stop_) {
        const Time now = board_.now();
        const bool release = !later_.empty() && later_.begin()->first <= now;
        const bool command = !scheduled_.empty() && scheduled_.begin()->first <= now;
        if (release) {
            // Moved out and erased before the call, because the action may itself add to later_.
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
                required_ = step.required;
                step.run(context_);
                // Cleared at once, so that a refusal from a later command is not taken for this
                // step's.
                required_ = false;
                board_.deliver_events();
            }
        } else {
            break;
        }
    }
    run_script();
}

// Goes on through the queue until a line waits for a condition or for time, or the run is stopped.
void Session::run_script() {
    while (!stop_ && !pending_ && board_.now() >= hold_until_ && !script_.empty()) {
        const ScriptLine line = std::move(script_.front());
        script_.pop_front();
        execute(line);
    }
}

void Session::execute(const ScriptLine& line) {
    // A line that could not be parsed fails only when its turn comes, so the good commands before
    // it still run.
    if (!line.error.empty()) return fail(line.where, line.error, kBadInput);
    const Step& step = line.step;
    if (line.echo) publish_command(step.line, line.source);
    last_action_ = board_.now();
    switch (step.kind) {
        case Step::Kind::action:
            // An expectation looks at the events since the last script action. Cleared before the
            // action runs, so that its own events count; several expects after one action share
            // them.
            seen_.clear();
            step.run(context_);
            // The next script line waits until the board has had the time this action takes.
            hold_until_ = time_after(board_.now(), step.busy);
            board_.deliver_events();
            return;
        case Step::Kind::wait:
            hold_until_ = time_after(board_.now(), step.time);
            return;
        case Step::Kind::until:
        case Step::Kind::expect:
            pending_ = line;
            deadline_ = time_after(board_.now(), step.time);
            // The wait for the firmware before piped commands has no limit under a debugger: the
            // user may hold the board anywhere for as long as they like.
            if (debugger_ && !line.echo) deadline_ = kNever;
            // Looked at straight away: a condition that already holds lets the next line go at the
            // same board time.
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
    // The condition comes before the deadline, so one that comes true in the very last slice still
    // counts as met.
    if (step.condition->met(board_, seen_)) {
        pending_.reset();
        return;
    }
    if (board_.now() < deadline_) return;
    const std::string message =
        unmet_message(*step.condition, step.kind == Step::Kind::expect, step.time, board_, seen_);
    if (pending_->source == "typed") {
        // A person at the console reads it and goes on.
        console_.complain(message);
        board_.events().publish(board_.now(), "failed", message, {{"where", ""}, {"message", message}});
        board_.deliver_events();
    } else {
        fail(pending_->where, message, kFailed);
    }
    // `step` and the place refer into pending_, so it is emptied only after the messages have used
    // them.
    pending_.reset();
}

void Session::read_input() {
    if (!input_ || input_->ended()) return;
    const bool typed = input_->terminal();
    for (const auto& line : input_->poll()) {
        // The number goes up before the line is parsed, so a line that gives no step is counted
        // too. Typed lines get no number.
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
                // The error is queued in the line's place instead of failing now, as commands
                // ahead of it may still be waiting.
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
    // A scenario is over with its last line, whatever scheduled steps or delayed actions remain.
    if (scenario_) return script_done;
    // With a time limit, or when the end of input is not to end the run, run() stops for other
    // reasons only.
    if (options_.limit || !options_.end_with_input) return false;
    const bool input_done = !input_ || input_->ended();
    if (!(input_done && script_done && scheduled_.empty() && later_.empty())) return false;
    const Time now = board_.now();
    const auto last = board_.uart1().last_end();
    const bool quiet = !last || now >= *last + kSettle;
    // With the last action at 1.000 s and the display link's last byte ending at 1.015 s, the run
    // ends at 1.035 s. If the link never falls quiet, it ends at 2.000 s.
    return (now >= last_action_ + kSettle && quiet) || now >= last_action_ + kSettleLimit;
}

Time Session::next_stop() const {
    const Time now = board_.now();
    // Starts from a full slice and is cut to the nearest event below: at 100 ms, with a step
    // scheduled for 104 ms, the board stops at 104 ms and the step is not late.
    Time next = now + (pending_ ? kCheckSlice : kSlice);
    if (!scheduled_.empty()) next = std::min(next, scheduled_.begin()->first);
    if (!later_.empty()) next = std::min(next, later_.begin()->first);
    if (hold_until_ > now) next = std::min(next, hold_until_);
    if (pending_) next = std::min(next, deadline_);
    if (options_.limit) next = std::min(next, *options_.limit);
    // A time already past gives now, and run() then skips the board for this turn instead of
    // asking for a negative length.
    return std::max(next, now);
}

// Pausing takes effect at the next turn of run(). Without the new start of the pacing, a pause of
// 5 s would be followed by a rush through 5 s of board time to catch up.
void Session::control(CommandContext::Control what) {
    switch (what) {
        case CommandContext::Control::pause: paused_ = true; break;
        case CommandContext::Control::resume: paused_ = false; break;
        case CommandContext::Control::reset: board_.reset(); break;
    }
    if (live_) live_->set_paused(paused_);
    // The pacing starts again from here.
    repace_ = true;
}

// A command from the page takes effect at once, as a typed one would; wait and expect belong
// in a script.
void Session::serve_live_view() {
    live_->step([this](const std::string& text) {
        try {
            auto step = parse_step(text);
            if (!step) return;
            // These would need pending_ and the script queue, which commands from the page go
            // past.
            if (step->kind == Step::Kind::wait || step->kind == Step::Kind::until || step->kind == Step::Kind::expect) {
                throw BadInput(step->line + ": wait and expect belong in a scenario; allowed: a command");
            }
            if (step->names_file) {
                throw BadInput(step->line + ": the page may not name a file on this machine; the screen is at " +
                               live_->url() + "screen.png, or type the command on the console");
            }
            publish_command(step->line, "live");
            last_action_ = board_.now();
            if (step->kind == Step::Kind::quit) {
                stop_ = true;
                return;
            }
            // What the command prints goes to the console as ever and to the page that sent it.
            const std::string out = captured(*step);
            if (!out.empty()) {
                console_.say(out);
                // The page gets a reply only if the command printed something or was refused.
                live_->reply(step->line, out, false);
            }
            board_.deliver_events();
        } catch (const BadInput& e) {
            board_.events().publish(board_.now(), "note", std::string("live view: ") + e.what(),
                                    {{"refused", text}, {"reason", e.what()}});
            board_.deliver_events();
            live_->reply(text, e.what(), true);
        }
    });
}

int Session::run() {
    const auto run_start = std::chrono::steady_clock::now();
    auto wall_start = run_start;
    Time sim_start = board_.now();
    Time simulated = 0;  // all the time the board ran in this run, across resets
    // Wall time that the debugger kept the board halted since the pacing started.
    const auto halted = [this] { return debugger_ ? debugger_->waited() : std::chrono::steady_clock::duration{}; };
    // Later halts are measured against this value, so that only those since the pacing started
    // move its target.
    auto halted_before = halted();
    if (debugger_ && live_) {
        // While the debugger holds the board the page goes on showing it, halted.
        debugger_->while_halted([this] {
            live_->set_halted(true);
            live_->publish();
        });
    }
    const auto interrupted = [this] {
        if (!options_.interrupted || !*options_.interrupted) return false;
        // A stop signal makes an unfinished scenario a failure; other runs end with the status
        // they have.
        if (scenario_ && !finished()) fail("", "interrupted before the scenario finished", kFailed);
        return true;
    };
    while (true) {
        read_input();
        run_due();
        if (stop_) break;
        if (interrupted()) break;
        if (finished()) break;
        // Comes after finished(), so a scenario whose last line completes right at the limit still
        // counts as done.
        if (options_.limit && board_.now() >= *options_.limit) {
            if (scenario_) fail("", "the scenario did not finish by the end of the run (--seconds)", kFailed);
            break;
        }
        if (live_) serve_live_view();
        // Comes after the input, the script and the page have been served, as any of them may
        // pause, resume or reset the board.
        if (repace_) {
            // Paused, resumed or reset: the pacing starts again from here.
            repace_ = false;
            wall_start = std::chrono::steady_clock::now();
            sim_start = board_.now();
            halted_before = halted();
        }
        if (stop_) break;
        // Input and the page are still served on each turn while paused, so a resume can get
        // through.
        if (paused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const Time next = next_stop();
        const bool go_on = !debugger_ || debugger_->before_slice();
        if (live_) live_->set_halted(false);
        if (!go_on) {
            // Called for its message alone: the loop ends either way, but a scenario cut short by
            // a stop signal must fail.
            interrupted();
            break;
        }
        if (next > board_.now()) {
            const Time before = board_.now();
            const RunResult ran = board_.run_for(next - board_.now());
            // Counts only a clock that moved forward, so that one set back takes nothing from the
            // total.
            if (board_.now() > before) simulated += board_.now() - before;
            if (debugger_) debugger_->after_slice(ran);
        }
        for (const auto& hook : after_slice_) hook();
        // A connected debugger is left to deal with the fault; otherwise it ends the run.
        if (const auto& fault = board_.machine().fault(); fault && !(debugger_ && debugger_->connected())) {
            fail("", "the run stopped: " + fault->describe(), kFault);
            break;
        }
        check_pending();
        if (!poll_devices()) break;
        if (options_.paced) {
            // The target is reckoned from the start of the pacing, not from the last slice, so a
            // slow slice is made up later. For 4 s of board time at speed 2 with 3 s halted, it is
            // 5 s after wall_start.
            const double wall = to_seconds(board_.now() - sim_start) / options_.speed;
            const auto until = wall_start + (halted() - halted_before) +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(wall));
            // In short naps, so that a stop signal is heard at a slow speed too.
            while (std::chrono::steady_clock::now() < until && !(options_.interrupted && *options_.interrupted)) {
                std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + kNap));
            }
        }
    }
    // Once more after the loop, as some ways out of it skip the hooks.
    for (const auto& hook : after_slice_) hook();
    if (pc_) pc_->poll();  // the last bytes the board sent still reach the device
    if (debugger_ && options_.limit && board_.now() >= *options_.limit) debugger_->finish();
    board_.deliver_events();
    console_.status();
    // What this run simulated in all the wall time it took (pauses, resets and a debugger's
    // halts included).
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    char line[96];
    std::snprintf(line, sizeof line, "simulated %.3f s in %.3f s of wall time\n", to_seconds(simulated), wall);
    console_.say(line);
    return status_;
}

// Both devices are polled before either is asked for a loss. If both are gone, the PC port's
// reason is the one told.
bool Session::poll_devices() {
    if (pc_) pc_->poll();
    if (display_device_) display_device_->poll();
    std::string lost = pc_ ? pc_->lost() : std::string();
    if (lost.empty() && display_device_) lost = display_device_->lost();
    if (lost.empty()) return true;
    fail("", lost + "; the run ends", kFault);
    return false;
}

std::string Session::captured(const Step& step) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&text, &size);
    {
        Console here(board_, {}, memory);
        // Differs from the session's own context only in where printed text goes; delays, refusals
        // and control work as usual.
        CommandContext context{board_, here, context_.later, context_.cannot, context_.control};
        step.run(context);
    }
    // The stream sets `text` and `size` for good only when it is closed, so they are read after
    // this. The inner block ends the console first, while its stream is still open. The buffer
    // then belongs to this function, which frees it.
    std::fclose(memory);
    std::string out(text, size);
    std::free(text);
    return out;
}

// Performs one command at once for the debugger, past the script queue. True means it ran and
// `out` holds what it printed; otherwise `out` says why not, and is empty for a line that gives no
// step.
bool Session::act(const std::string& line, std::string& out) {
    bool ok = false;
    out.clear();
    try {
        const auto step = parse_step(line);
        if (step && step->kind == Step::Kind::action) {
            publish_command(step->line, "debugger");
            last_action_ = board_.now();
            out = captured(*step);
            ok = true;
        } else if (step) {
            out = "only a command that acts at once can be given here, not \"" + step->line + "\"\n";
        }
    } catch (const BadInput& e) {
        out = std::string(e.what()) + "\n";
    }
    board_.deliver_events();
    return ok;
}

}  // namespace sim
