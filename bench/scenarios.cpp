// The scenarios: each boots a fresh board, drives it like a person at the bench and records
// cycles, line figures, periods and simulator speed. Firmware names that are missing make the
// figure that needs them "not measured" with a note; the rest goes on.
#include "bench/scenarios.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "bench/lib/line.h"
#include "sim/board/board.h"
#include "sim/chip/line_record.h"
#include "sim/watchers/frames.h"

namespace bench {

namespace {

using sim::milliseconds;
using sim::microseconds;
using sim::seconds;

// Exception numbers, 16 plus the interrupt number: UART0 is 21, UART1 22, timer 0 17 and the ADC
// 38. finish() looks the handlers up by them.
constexpr unsigned kUart0 = 16 + 5;
constexpr unsigned kUart1 = 16 + 6;
constexpr unsigned kTimer0 = 16 + 1;
constexpr unsigned kAdc = 16 + 22;

void add(HandlerCost& sum, const HandlerCost& c) {
    sum.taken += c.taken;
    sum.cycles += c.cycles;
}

// One fresh board with both serial lines recorded, and the measuring steps that write into the
// shared Results. A scenario constructs it, calls boot(), measures, and calls finish() last; a
// step that throws skips the rest, finish() included.
class Scenario {
public:
    Scenario(const std::string& elf, std::string name, Results& results) : name_(std::move(name)), results_(results) {
        // Without a fixed choice the machine keeps its own setting until timed() switches it.
        if (options_.summarise) board.machine().set_summarise(*options_.summarise);
        board.load(elf);
        // RAM holds the reset fill up to here; painting with it marks the whole stack block.
        board.machine().paint_stack(Machine::kRamFill);
    }

    Machine& m() { return board.machine(); }
    const std::vector<LineByte>& line() const { return display_line.traffic(); }

    void check() {
        // Turns a simulator fault into an exception, which ends this scenario in run_scenarios.
        // Code that drives the machine without run() has to call check() itself, as report() and
        // timed() do.
        if (const auto& f = m().fault()) throw std::runtime_error(name_ + ": " + f->describe());
    }
    void run(Time d) {
        board.run_for(d);
        check();
    }
    std::size_t board_bytes(std::size_t from = 0) const {
        std::size_t n = 0;
        // The record holds both directions of the line, so the bytes coming from the display are
        // left out.
        for (std::size_t i = from; i < line().size(); ++i) n += line()[i].from_board ? 1 : 0;
        return n;
    }
    // Runs until the board has sent nothing to the display for `quiet` (at most `limit`).
    void settle(Time quiet, Time limit) {
        const Time end = board.now() + limit;
        std::size_t count = board_bytes();
        Time last = board.now();
        while (board.now() < end && board.now() - last < quiet) {
            // The step sets the resolution: a quiet of 2 ms takes ten steps of 200 us without a
            // new byte, and one new byte starts the wait again. Reaching the limit is not
            // reported; the caller just goes on.
            run(microseconds(200));
            if (const std::size_t c = board_bytes(); c != count) {
                count = c;
                last = board.now();
            }
        }
    }
    void boot() {
        // Waits for the first byte in steps of 1 ms, then for 5 ms of quiet, so that the start-up
        // frames are out before anything is measured. A silent board ends the scenario here, as no
        // later figure would mean anything.
        const Time end = board.now() + seconds(1);
        while (board_bytes() == 0 && board.now() < end) run(milliseconds(1));
        if (board_bytes() == 0) throw std::runtime_error(name_ + ": the board sent nothing to the display in 1 s");
        settle(milliseconds(5), milliseconds(500));
    }
    // False means the global is missing and nothing was written; the note tells the reader that
    // the figure was taken without the preparation.
    bool set(const std::string& name, std::uint32_t value) {
        if (!m().has_symbol(name)) {
            note("global " + name + " not found; left as it is");
            return false;
        }
        m().set_global(name, value);
        return true;
    }
    void note(const std::string& text) { results_.notes.push_back(name_ + ": " + text); }

    // Sends a report (or waits for one the display sends by itself) and measures its handling.
    ReportResult report(const std::string& what, const std::function<void()>& send, Time wait = milliseconds(50)) {
        ReportResult r;
        r.what = what;
        // Read before send(), because handling the report may change the page.
        r.on_menu = m().has_symbol("WINFLG") && m().global("WINFLG") == 0;
        // The search for the answer starts at this index, so bytes recorded before the report
        // cannot be taken for it.
        const std::size_t mark = line().size();
        send();
        r.dispatch = next_call(m(), "Dispatch", wait);
        check();
        if (!r.dispatch) {
            note(what + ": Dispatch was not reached" + std::string(m().has_symbol("Dispatch") ? "" : " (no such symbol)"));
            // A report that missed Dispatch is still recorded, with its other figures empty. Both
            // ways out add exactly one entry, which clock_page() relies on when it removes its
            // own.
            results_.reports.push_back(r);
            return r;
        }
        // Lets the answer finish on the line before its bytes are counted.
        settle(milliseconds(2), milliseconds(200));
        const Time ct = board.uart1().character_time();
        const auto first = first_starting_after(line(), true, r.dispatch->entry, mark);
        // The answer must start no later than one character time after Dispatch returns. With the
        // exit at 1000 us and a character time of 100 us, a first byte at 1080 us counts and one
        // at 1150 us does not; answer_bytes then stays 0.
        if (first && line()[*first].start <= r.dispatch->exit + ct) {
            Burst b{*first, 0, line()[*first].start, 0};
            for (std::size_t n = *first; n < line().size(); ++n) {
                if (!line()[n].from_board) continue;
                // The same bound ends the burst, so what the main loop sends later is not counted
                // as part of the answer.
                if (line()[n].start > r.dispatch->exit + ct) break;
                ++b.count;
                b.end = line()[n].end;
            }
            r.answer_bytes = b.count;
            if (const auto report_end = last_end_before(line(), true, *first)) {
                r.latency = line()[*first].start - *report_end;
            }
            // A single byte has no following byte to leave a gap to, so its line use stays empty.
            if (b.count >= 2) r.line_use = line_use(b, ct);
        }
        results_.reports.push_back(r);
        return r;
    }
    ReportResult key(const std::string& what, std::uint8_t group, std::uint8_t code) {
        return report(what, [&] { board.display().press(group, code); });
    }

    // The frames the board sent since `from`.
    std::vector<sim::Frame> frames(std::size_t from) const {
        std::vector<sim::Frame> out;
        // The splitter starts with no bytes held, so `from` should lie between two frames; the
        // scenarios take their marks after the line has settled. Items that are not whole frames
        // are dropped.
        sim::FrameSplitter splitter(sim::Origin::Board);
        for (std::size_t n = from; n < line().size(); ++n) {
            if (!line()[n].from_board) continue;
            if (auto item = splitter.push(line()[n].start, line()[n].end, line()[n].byte)) {
                if (auto* f = std::get_if<sim::Frame>(&*item)) out.push_back(*f);
            }
        }
        return out;
    }
    // The periods between the frames since `from` that `match`, and their line use.
    void period(const std::string& what, Time nominal, std::size_t from,
                const std::function<bool(const sim::Frame&)>& match) {
        Period p;
        p.what = what;
        p.nominal = nominal;
        std::optional<Time> last;
        const Time ct = board.uart1().character_time();
        // Frames that do not match are passed over without touching `last`, so a gap runs from one
        // matching frame to the next whatever was sent between them. Matching starts at 0, 250 and
        // 505 ms give gaps of 250 and 255 ms.
        for (const sim::Frame& f : frames(from)) {
            if (!match(f)) continue;
            if (last) p.gaps.push_back(f.start - *last);
            last = f.start;
            p.frame_bytes = f.bytes().size();
            const Burst b{0, p.frame_bytes, f.start, f.end};
            const double use = line_use(b, ct);
            // The lowest use is kept, as that is the frame with the most idle time on the line.
            p.worst_line_use = p.worst_line_use ? std::min(*p.worst_line_use, use) : use;
        }
        // A period without gaps is still stored, so the page appears in the results with the note
        // beside it.
        if (p.gaps.empty()) note(what + ": fewer than two frames seen");
        results_.periods.push_back(p);
    }

    // Runs `duration` six times in a row and times each window on the wall clock, by turns with
    // the steady loops summarised and with every iteration run (paired: the host's speed drifts
    // alike for both); `step` runs part of it (default: all). The fastest window of each counts:
    // the host's other load only ever slows a window down, so the fastest is the nearest to
    // what the simulator itself costs.
    void timed(const std::string& what, Time full, const std::function<void(Time)>& step = {}) {
        constexpr int kWindows = 6;
        const auto duration = static_cast<Time>(static_cast<double>(full) * options_.window_scale);
        Speed best{what, duration, 0, 0, 0};
        for (int window = 0; window < kWindows; ++window) {
            // With no fixed choice windows 0, 2 and 4 are summarised and 1, 3 and 5 run every
            // iteration. A fixed choice runs all six the same way and leaves the other time at 0.
            const bool summarised = options_.summarise.value_or(window % 2 == 0);
            m().set_summarise(summarised);
            // The board is not reset between windows, so six windows of 2 s move it on by 12 s at
            // a scale of 1.
            const Time end = board.now() + duration;
            const std::uint64_t i0 = m().instructions();
            const auto t0 = std::chrono::steady_clock::now();
            while (board.now() < end) {
                if (step) {
                    // A step may return before `end`, for instance at a symbol, and is then called
                    // again. It has to move the board on, or this loop would not finish.
                    step(end);
                } else {
                    board.run_for(end - board.now());
                }
                check();
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double& fastest = summarised ? best.wall_seconds : best.wall_every;
            // Both times start at 0, which no measured time could beat, so the first pair of
            // windows is taken as it comes and the later ones have to be faster.
            if (window < 2 || wall < fastest) {
                fastest = wall;
                // The count belongs to the same window as wall_every, so the two can be divided.
                // It stays 0 when the loops are summarised throughout.
                if (!summarised) best.instructions = m().instructions() - i0;
            }
        }
        m().set_summarise(options_.summarise.value_or(true));
        results_.speeds.push_back(best);
    }

    // Adds this board's totals to the sums over the scenarios. The board is fresh, so the
    // difference from an all-zero snapshot is its whole run, start-up included. Call it once,
    // since a second call would add everything again.
    void finish() {
        results_.stacks.push_back({name_, m().stack_high_water()});
        const HandlerSnapshot zero{};
        const HandlerSnapshot now = snapshot(m());
        add(results_.uart1, handler_cost(zero, now, kUart1));
        add(results_.uart0, handler_cost(zero, now, kUart0));
        add(results_.timer0, handler_cost(zero, now, kTimer0));
        add(results_.adc, handler_cost(zero, now, kAdc));
        // Bytes that the board received, which are those it did not send.
        for (const auto& b : display_line.traffic()) results_.uart1_bytes_in += b.from_board ? 0 : 1;
        for (const auto& b : pc_line.traffic()) results_.uart0_bytes_in += b.from_board ? 0 : 1;
        results_.character_time = board.uart1().character_time();
    }

    // The board is declared before the two records because members are built in this order and the
    // records take its UARTs. They are also destroyed before it.
    sim::Board board;
    sim::LineRecord display_line{board.uart1()};
    sim::LineRecord pc_line{board.uart0()};
    // run_scenarios() fills this before the first board is built; the constructor and timed() read
    // it.
    static inline ScenarioOptions options_;

private:
    std::string name_;
    Results& results_;
};

// Compares the command and only the leading parameters, so the changing text behind them does not
// matter. The size test keeps std::equal from reading past a short frame.
bool text_at(const sim::Frame& f, std::uint8_t command, std::initializer_list<std::uint8_t> xy) {
    if (f.command != command || f.params.size() < xy.size()) return false;
    return std::equal(xy.begin(), xy.end(), f.params.begin());
}

void idle_menu(const std::string& elf, Results& r) {
    Scenario s(elf, "start-up and idle menu", r);
    s.boot();
    // Taken before the PC frame is sent, so that the pass shows the loop with nothing to do.
    r.idle_pass = loop_pass(s.m(), "delay", milliseconds(10));
    s.check();
    if (!r.idle_pass) s.note("no pass of the main loop through delay() seen");
    // The PC bridge: a frame from the PC goes through UART0's handler to the display.
    s.board.pc().send(sim::make_frame(0x70, {0x00}));
    s.settle(milliseconds(2), milliseconds(50));
    s.timed("idle menu", seconds(2));
    s.finish();
}

void text_pad(const std::string& elf, Results& r) {
    Scenario s(elf, "text pad", r);
    s.boot();
    s.key("menu key 1 (text pad)", 0x00, 1);
    s.key("text pad line key 1", 0x11, 1);
    s.report("text report (5 characters)", [&] {
        if (!s.board.display().type("BENCH")) s.note("the display had no text request to answer");
    });
    // Marked after the answers to the keys and the typed text, so that only what comes later is
    // searched for counter frames.
    const std::size_t mark = s.line().size();
    // At 250 ms a window of 1050 ms holds at least four frames, which gives three gaps or more.
    s.run(milliseconds(1050));
    s.period("text pad: counter frames", milliseconds(250), mark, [](const sim::Frame& f) { return text_at(f, 0x55, {0x01, 0xFA, 0x00, 0x69}); });
    s.key("text pad back", 0x11, 4);
    s.finish();
}

void clock_page(const std::string& elf, Results& r) {
    Scenario s(elf, "clock page", r);
    s.boot();
    s.key("menu key 2 (clock)", 0x00, 2);
    // The mark precedes the timed windows, so the polls of all six serve for the period as well:
    // about 48 in 12 s at full scale.
    const std::size_t mark = s.line().size();
    s.timed("clock page", seconds(2));
    s.period("clock page: clock polls", milliseconds(250), mark, [](const sim::Frame& f) { return text_at(f, 0x9B, {0x5A}); });
    // Clock reports: the display answers every poll; a new second redraws the hands.
    std::vector<ReportResult> reports;
    // Nothing is sent, as the board's own polls bring the reports. The wait of 300 ms is longer
    // than the 250 ms between polls, and six reports span more than a second, so a change of
    // second should be among them.
    for (int n = 0; n < 6; ++n) reports.push_back(s.report("clock report", [] {}, milliseconds(300)));
    // report() has already added these six to the results; they are taken out so that only the two
    // extremes go back in.
    r.reports.resize(r.reports.size() - reports.size());
    auto cycles = [](const ReportResult& x) { return x.dispatch ? x.dispatch->cycles : 0; };
    std::sort(reports.begin(), reports.end(), [&](const auto& a, const auto& b) { return cycles(a) < cycles(b); });
    if (!reports.empty()) {
        // The cases are told apart by cost alone: the fewest cycles count as the same second, the
        // most as the new one. A report that missed Dispatch counts as 0 cycles and sorts to the
        // front.
        reports.front().what = "clock report, same second";
        reports.back().what = "clock report, new second";
        r.reports.push_back(reports.front());
        r.reports.push_back(reports.back());
    }
    s.key("clock set-time key", 0x00, 5);
    s.key("clock back", 0x11, 4);
    s.finish();
}

void slides(const std::string& elf, Results& r) {
    Scenario s(elf, "slideshow", r);
    s.boot();
    s.key("menu key 3 (slideshow)", 0x00, 3);
    // Bring the first slide close, then time the next one over a whole period.
    s.set("TNUM", 19);
    s.set("RTC250", 490);
    const std::size_t mark = s.line().size();
    s.run(milliseconds(10));
    // With the 10 ms before it this covers 5.11 s, enough for the slide brought close and the next
    // one 5 s later. One gap needs both.
    s.run(milliseconds(5100));
    s.period("slideshow: slides", seconds(5), mark, [](const sim::Frame& f) { return f.command == 0x70; });
    s.key("slideshow back", 0x11, 4);
    s.finish();
}

void io_page(const std::string& elf, Results& r) {
    Scenario s(elf, "I/O page", r);
    s.boot();
    s.key("menu key 4 (I/O)", 0x00, 4);
    const std::pair<const char*, std::uint8_t> toggles[] = {
        {"I/O toggle LED1 on", 2}, {"I/O toggle LED1 off", 2}, {"I/O toggle relay 1 on", 6}};
    // Code 2 comes twice because the same key turns LED1 on and then off.
    for (const auto& [what, code] : toggles) {
        s.set("RTC250", 0);  // no quarter-second work while the answer goes out
        s.key(what, 0x22, code);
    }
    s.board.io().pt1000().set_temperature(25.0);
    // Bring the first voltage reading and the first temperature close; the periods come after.
    // The sums are scaled with the counts, so the first results are plausible readings too.
    auto bring_close = [&](const char* count, const char* sum, std::uint32_t to) {
        if (!s.m().has_symbol(count) || !s.m().has_symbol(sum)) {
            s.note(std::string(count) + " or " + std::string(sum) + " not found; the first result comes late");
            return;
        }
        // At least 1, so that a count still at 0 does not divide by zero.
        const std::uint32_t n = std::max<std::uint32_t>(s.m().global(count), 1);
        // The average is multiplied by the new count: a sum of 8000 after 4 samples becomes 2000 *
        // 100 = 200000 for a count of 100. The old count must be read before it is overwritten
        // below.
        s.m().set_global(sum, s.m().global(sum) / n * to);
        s.m().set_global(count, to);
    };
    bring_close("ADTIME0", "AD0", 100);
    bring_close("ADTIME2", "AD2", 480);
    const std::size_t mark = s.line().size();
    std::vector<Time> results;
    const bool check = s.m().has_symbol("CHECK");
    if (!check) s.note("no CHECK symbol: the time between temperature results is not measured");
    s.timed("I/O page", milliseconds(2400), [&](Time end) {
        if (!check) {
            s.board.run_for(end - s.board.now());
            return;
        }
        // Stops at each arrival at CHECK and notes the time; timed() calls again until the window
        // ends. The times run on across windows, so a gap may span two of them.
        if (s.m().run_until("CHECK", end - s.board.now()).reason == sim::StopReason::Reached) {
            results.push_back(s.board.now());
        }
    });
    s.period("I/O page: temperature texts", milliseconds(250), mark, [](const sim::Frame& f) { return text_at(f, 0x98, {0x02, 0x3C, 0x01, 0x2B}); });
    s.period("I/O page: voltage frames (AD0.2)", milliseconds(512), mark, [](const sim::Frame& f) { return text_at(f, 0x55, {0x00, 0xEA, 0x01, 0x2B}); });
    Period temps;
    temps.what = "I/O page: temperature results";
    temps.nominal = milliseconds(2048);
    // Results at 100, 2148 and 4196 ms give two gaps of 2048 ms; fewer than two results give none.
    for (std::size_t n = 1; n < results.size(); ++n) temps.gaps.push_back(results[n] - results[n - 1]);
    if (check && temps.gaps.empty()) {
        s.note("fewer than two temperature results seen (" + std::to_string(results.size()) + "; ADTIME2 " +
               std::to_string(s.m().global("ADTIME2")) + ", TMPNOW " + std::to_string(s.m().global("TMPNOW")) + ")");
    }
    r.periods.push_back(temps);
    s.key("I/O back", 0x22, 10);
    s.finish();
}

}  // namespace

// Runs the scenarios in a fixed order, each on its own board, all adding to one Results. What a
// scenario recorded before it threw stays in, but its handler, stack and byte totals are missing
// because finish() was not reached.
Results run_scenarios(const std::string& elf, const ScenarioOptions& options) {
    Scenario::options_ = options;
    Results r;
    using Step = void (*)(const std::string&, Results&);
    const std::pair<const char*, Step> steps[] = {
        {"start-up and idle menu", idle_menu}, {"text pad", text_pad}, {"clock page", clock_page},
        {"slideshow", slides}, {"I/O page", io_page}};
    for (const auto& [name, step] : steps) {
        try {
            step(elf, r);
        } catch (const std::exception& e) {
            r.notes.push_back(std::string(name) + ": stopped: " + e.what());
        }
    }
    return r;
}

}  // namespace bench
