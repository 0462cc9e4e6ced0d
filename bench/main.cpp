// qelvano-bench: footprint, stack, cycles, latency, line use, timing and simulator speed of the
// firmware image on the simulated board, printed as Markdown tables with the goals, and
// written to a file.
//
//   qelvano-bench [--out FILE] [--suite-dir DIR | --no-suite] [--jobs N] [IMAGE.elf]
//
// The test suite (for the stack high-water over every scenario and the suite's wall time) is
// run with ctest in --suite-dir, by default the directory this program lies in, if it holds a
// CTest file.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/lib/footprint.h"
#include "bench/lib/system_names.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "sim/board/board.h"
#include "sim/core/state_io.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// The goals hold at equality: each comparison below is <= or >=, so 6144 bytes of flash still meet
// this one.
constexpr std::uint32_t kFlashGoal = 6 * 1024;
constexpr std::uint32_t kRamGoal = 1024;
constexpr std::uint32_t kStackGoal = 256;
constexpr double kUart1Goal = 100;
constexpr std::uint64_t kIdleGoal = 100;
// sim::Time counts picoseconds, which is why us() divides by 1e6 and ms() by 1e9; 100 µs is a
// count of 100,000,000.
constexpr sim::Time kLatencyGoal = sim::microseconds(100);
constexpr double kLineUseGoal = 0.99;
constexpr double kSpeedGoal = 2.0;
// Every iteration run: twice what the runner gave before its flags, handlers and block
// boundaries were reworked. Its figures (simulated / wall, every iteration run) as measured on
// the host these were measured on, by turns with the reworked one: the bench of each build run
// three times in alternation, the median of each.
struct RunnerBefore {
    // Compared letter for letter with the scenario name in the speed results; a scenario renamed
    // on one side loses its comparison.
    const char* scenario;
    double ratio;
};
constexpr RunnerBefore kRunnerBefore[] = {{"idle menu", 5.14}, {"clock page", 4.88}, {"I/O page", 4.77}};
// A factor on the stored ratios, not a ratio of its own: the idle menu has to reach 2 x 5.14 =
// 10.28 simulated seconds per wall second.
constexpr double kRunnerGain = 2.0;

// Empty for a scenario without a stored figure; speed_table then prints a dash and leaves that
// scenario out of the gain goal.
std::optional<double> runner_before(const std::string& scenario) {
    for (const RunnerBefore& b : kRunnerBefore) {
        if (scenario == b.scenario) return b.ratio;
    }
    return std::nullopt;
}
constexpr double kSummarisedGoal = 25.0;
// Wall seconds, the three minutes named in the goal's text.
constexpr double kSuiteGoal = 180;
constexpr double kCclkHz = 100e6;

struct Options {
    std::string elf = QELVANO_ELF;
    std::string out;
    // Empty after the arguments are read means the program's own directory, filled in at the end
    // of parse(). It stays empty if that directory cannot be found, and run_suite() then skips the
    // suite.
    std::string suite_dir;
    bool suite = true;
    unsigned jobs = 2;
};

// Exits with status 2, for --help as well. That it does not return matters to value() in parse():
// the next statement there would otherwise build a string from argv[argc], a null pointer.
[[noreturn]] void usage(const char* why) {
    std::cerr << "qelvano-bench: " << why << "\n"
              << "usage: qelvano-bench [--out FILE] [--suite-dir DIR | --no-suite] [--jobs N] [IMAGE.elf]\n";
    std::exit(2);
}

// Arguments are taken from left to right and a later one replaces an earlier one, so of two image
// paths the last counts.
Options parse(int argc, char** argv) {
    Options o;
    for (int n = 1; n < argc; ++n) {
        const std::string a = argv[n];
        // Takes the argument after the option and moves n past it, so that the loop does not read
        // the value as an option or an image path. It captures n by reference for this.
        auto value = [&]() -> std::string {
            if (n + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++n];
        };
        if (a == "--out") {
            o.out = value();
        } else if (a == "--suite-dir") {
            o.suite_dir = value();
        } else if (a == "--no-suite") {
            o.suite = false;
        } else if (a == "--jobs") {
            // atoi gives 0 for text that is no number, and max lifts 0 and negative values to 1,
            // so ctest is started with at least one job.
            o.jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
        } else if (a == "--help" || a == "-h") {
            usage("help");
        } else if (!a.empty() && a[0] == '-') {
            // Has to come after the known options, since they begin with a dash too. What is left
            // without a dash is the image path.
            usage(("unknown option " + a).c_str());
        } else {
            o.elf = a;
        }
    }
    if (o.suite_dir.empty()) {
        std::error_code ec;
        // On Linux this link names the running executable, wherever it was started from. The
        // error_code overload reports a failure in ec where the other overload would throw.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) o.suite_dir = self.parent_path().string();
    }
    return o;
}

// Counts the processors this process may run on, so a run restricted to two cores of a larger host
// reports 2. The number of processors online is the fallback for when the mask cannot be read, as
// on a host with more processors than cpu_set_t has bits.
unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string bytes_of(std::uint32_t n, std::uint32_t of) {
    return std::to_string(n) + " B (" + fixed(100.0 * n / of, 1) + " % of " + std::to_string(of / 1024) + " KB)";
}
std::string us(sim::Time t) { return fixed(static_cast<double>(t) / 1e6, 2) + " µs"; }
std::string ms(sim::Time t) { return fixed(static_cast<double>(t) / 1e9, 3) + " ms"; }
// At 100 MHz a cycle is 0.01 µs: 536 cycles are 5.36 µs, shown with one decimal.
std::string cycles_us(std::uint64_t c) { return std::to_string(c) + " (" + fixed(c / kCclkHz * 1e6, 1) + " µs)"; }

// --- 1. footprint ----------------------------------------------------------------------------

void footprint(const Options& o, Report& rep) {
    // The braces hold the title, the column heads, the rows and the notes, in that order. Rows and
    // notes start empty, so if the image cannot be read the table still appears, with just the
    // reason as its note.
    Table t{"1. Footprint", {"part", "bytes"}, {}, {}};
    try {
        const Footprint fp = read_footprint(o.elf);
        // The two totals are the sums of the rows above them, formed by flash() and ram(); their
        // percentages are taken of 32 KB of flash and 8 KB of RAM.
        t.rows = {{"flash: code", std::to_string(fp.code)},
                  {"flash: constant data (tables, stored frames, vector table)", std::to_string(fp.constant_data)},
                  {"flash: other (alignment, literals, helpers without a name of the system)", std::to_string(fp.flash_other)},
                  {"flash: initial values of RAM data", std::to_string(fp.initial_values)},
                  {"**flash total**", bytes_of(fp.flash(), 32 * 1024)},
                  {"RAM: initialised", std::to_string(fp.ram_initialised)},
                  {"RAM: zeroed", std::to_string(fp.ram_zeroed)},
                  {"RAM: stack", std::to_string(fp.stack)},
                  {"**RAM total**", bytes_of(fp.ram(), 8 * 1024)}};
        std::string largest;
        for (const auto& s : fp.largest) {
            if (!largest.empty()) largest += ", ";
            largest += "`" + s.name + "` " + std::to_string(s.size) + (s.function ? "" : " (data)");
        }
        // "Ten" rests on the default of read_footprint's `top` argument; a call with another count
        // needs another text here.
        t.notes.push_back("Ten largest symbols: " + largest + ".");
        std::string top3;
        unsigned listed = 0;
        for (const auto& sym : fp.largest) {
            // Symbols at or above kRamStart lie in RAM and cannot explain a flash figure. The list
            // is sorted by size, so the first three that pass are the largest in flash among those
            // kept.
            if (sym.address >= kRamStart || listed == 3) continue;
            top3 += (listed++ ? ", " : "") + sym.name + " " + std::to_string(sym.size);
        }
        // Reads the image a second time and can throw after the rows above are set; they then stay
        // in the table beside the "not measured" note. No goal has been added up to here, so the
        // catch block adds each of the two goals once.
        const NameCheck names = check_names(o.elf);
        const std::size_t all = system_names().size();
        std::string missing;
        for (const auto& m : names.missing) missing += (missing.empty() ? "" : ", ") + m;
        std::string unlisted;
        for (const auto& u : names.unlisted) unlisted += (unlisted.empty() ? "" : ", ") + u;
        const std::string present = std::to_string(names.present) + " of " + std::to_string(all);
        t.rows.push_back({"**names of the system present as global symbols of their kind**",
                          present + (names.all_present() ? " (all)" : "; missing: " + missing)});
        if (!names.unlisted.empty()) t.notes.push_back("Symbols outside the list of the system's names: " + unlisted + ".");
        // Both halves are needed: an image of 5 KB that lacks one name misses the goal.
        const bool flash_met = fp.flash() <= kFlashGoal && names.all_present();
        std::string where;
        if (fp.flash() > kFlashGoal) where = "largest: " + top3 + " (section 1)";
        // Either cause can stand alone; the semicolon appears just when the size text is already
        // there.
        if (!names.all_present()) where += (where.empty() ? "" : "; ") + std::string("missing names: ") + missing;
        rep.goals.push_back({"flash ≤ 6 KB with every name of the system present",
                             std::to_string(fp.flash()) + " B, " + present + " names", flash_met, where});
        // The stack section counts in full, used or not. With 512 bytes of stack, 512 bytes are
        // left for initialised and zeroed data.
        rep.goals.push_back({"RAM incl. the 512-byte stack ≤ 1 KB", std::to_string(fp.ram()) + " B", fp.ram() <= kRamGoal, ""});
    } catch (const std::exception& e) {
        t.notes.push_back(std::string("not measured: ") + e.what());
        // The empty optional is a third state beside met and missed: the goal stays in the list,
        // with the exception's text as the reason it has no verdict.
        rep.goals.push_back({"flash ≤ 6 KB with every name of the system present", "—", std::nullopt, e.what()});
        rep.goals.push_back({"RAM incl. the 512-byte stack ≤ 1 KB", "—", std::nullopt, e.what()});
    }
    rep.tables.push_back(t);
}

// --- 7b. the test suite ----------------------------------------------------------------------

struct Suite {
    // With ran false, `why` tells why the suite was skipped. With ran true, an empty `why` means
    // that ctest ended with status 0.
    bool ran = false;
    std::string why;        // why not, or what went wrong
    double wall = 0;
    std::string summary;    // ctest's "n% tests passed" line
    std::vector<std::string> failed;
    std::map<std::string, std::uint32_t> stacks;  // scenario -> high-water
};

// Runs ctest through the shell and gathers three things: the wall time, the summary and failed
// tests from its log, and the stack figures the tests leave in a report file. A skipped suite
// returns early with a reason, so the tables can still be written.
Suite run_suite(const Options& o) {
    Suite s;
    if (!o.suite) {
        s.why = "skipped (--no-suite)";
        return s;
    }
    // CMake writes this file into a build directory that has tests; without it there is nothing
    // for ctest to run there.
    if (o.suite_dir.empty() || !fs::exists(fs::path(o.suite_dir) / "CTestTestfile.cmake")) {
        s.why = "skipped: no built test suite in " + (o.suite_dir.empty() ? std::string("?") : o.suite_dir);
        return s;
    }
    // The process id keeps the files of two benches running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("qelvano-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path stack_file = dir / "stack.txt";
    const fs::path log = dir / "ctest.log";
    // The assignment in front of the command puts the variable into the environment of ctest,
    // which the tests it starts inherit. The single quotes keep paths with spaces in one piece,
    // and 2>&1 comes after the file redirection so that error output lands in the log too.
    const std::string cmd = "QELVANO_STACK_REPORT='" + stack_file.string() + "' ctest --test-dir '" + o.suite_dir +
                            "' -j" + std::to_string(o.jobs) + " > '" + log.string() + "' 2>&1";
    std::cerr << "qelvano-bench: running the test suite (" << o.suite_dir << ", -j" << o.jobs << ") ...\n";
    // The steady clock does not jump when the system time is set during the run, which can last
    // minutes.
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.ran = true;
    std::ifstream in(log);
    bool failures = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("tests passed") != std::string::npos) s.summary = line;
        // ctest prints the failed tests as a block below this heading. The flag limits the search
        // for " - " to that block, and the first line without it ends the block. A line "12 - menu
        // (Failed)" is stored as "menu (Failed)".
        if (line.find("The following tests FAILED") != std::string::npos) {
            failures = true;
        } else if (failures && line.find(" - ") != std::string::npos) {
            s.failed.push_back(line.substr(line.find(" - ") + 3));
        } else {
            failures = false;
        }
    }
    if (status != 0) {
        s.why = "ctest reported failures";
        // Joins the names after a colon: two failed tests a and b give "ctest reported failures:
        // a, b", followed by the place of the log.
        for (const auto& f : s.failed) s.why += (f == s.failed.front() ? ": " : ", ") + f;
        s.why += " (log: " + log.string() + ")";
    }
    std::ifstream st(stack_file);
    // Each line is a scenario name without spaces, its figure and an optional rest. A figure that
    // begins with "?" counts as not measured and is skipped. If a name occurs again, its later
    // figure replaces the earlier one.
    for (std::string name; st >> name;) {
        std::string value;
        st >> value;
        if (!value.empty() && value[0] != '?') s.stacks[name] = static_cast<std::uint32_t>(std::stoul(value));
        // Drops the rest of the line, so that the next turn starts at a name; `value` just serves
        // as the bin here.
        std::getline(st, value);
    }
    // After a failure the directory stays, because the text in `why` sends the reader to the log
    // inside it.
    if (status == 0) fs::remove_all(dir);
    return s;
}

// --- the report from the results -------------------------------------------------------------

void stack_table(const Results& r, const Suite& suite, Report& rep) {
    Table t{"2. Stack (512-byte block, painted in the simulator, interrupts included)", {"scenarios", "count", "highest", "where"}, {}, {}};
    std::uint32_t worst = 0;
    std::string worst_at;
    // Keeps the highest figure over the bench's scenarios and the suite's together, which is what
    // the goal is judged by. The strict comparison leaves the first name in place on a tie.
    auto take = [&](const std::string& name, std::uint32_t hw) {
        if (hw > worst) {
            worst = hw;
            worst_at = name;
        }
    };
    std::uint32_t own = 0;
    std::string own_at;
    for (const auto& s : r.stacks) {
        take("bench: " + s.scenario, s.high_water);
        // The second condition lets the first scenario in even with a figure of 0, so that the row
        // names a scenario whenever there is one.
        if (s.high_water > own || own_at.empty()) {
            own = s.high_water;
            own_at = s.scenario;
        }
    }
    t.rows.push_back({"the bench's own", std::to_string(r.stacks.size()), std::to_string(own) + " B", own_at});
    if (suite.ran) {
        std::uint32_t most = 0;
        std::string at;
        std::vector<std::string> whole;
        for (const auto& [name, hw] : suite.stacks) {
            // The whole block "used" means its bottom word was written: a test that keeps its
            // own data there (an overflow would have stopped the run with a fault).
            if (hw >= 512) {
                // Left out before take() sees it: a single 512 here would become the worst figure
                // and decide the goal.
                whole.push_back(name);
                continue;
            }
            if (hw > most || at.empty()) {
                most = hw;
                at = name;
            }
            take("test: " + name, hw);
        }
        // The count covers the scenarios whose figure was used, so those in `whole` are
        // subtracted.
        t.rows.push_back({"the test suite's (booted-board fixtures)", std::to_string(suite.stacks.size() - whole.size()),
                          std::to_string(most) + " B", at});
        if (!whole.empty()) {
            std::string list;
            for (const auto& w : whole) list += (list.empty() ? "" : ", ") + w;
            t.notes.push_back("Left out, their figure is the whole block because the test writes its own data into it: " + list + ".");
        }
        t.notes.push_back("Tests on their own machines or images (the simulator's model tests) are not counted.");
    } else {
        t.notes.push_back("Test suite: " + suite.why + "; only the bench's own scenarios were measured.");
    }
    rep.tables.push_back(t);
    // No verdict is given when the bench measured no stack of its own, even if the suite delivered
    // figures.
    rep.goals.push_back({"stack high-water ≤ 256 of 512 bytes", std::to_string(worst) + " B (" + worst_at + ")",
                         r.stacks.empty() ? std::optional<bool>{} : std::optional<bool>{worst <= kStackGoal},
                         worst <= kStackGoal ? "" : "the deepest path of " + worst_at});
}

void cycles_table(const Results& r, Report& rep) {
    Table t{"3. Cycles (virtual, at 100 MHz on the simulator's cycle model)", {"what", "figure"}, {}, {}};
    // Divides by bytes and not by entries, since one entry may take several bytes from the UART.
    // For example, 9000 cycles in 50 entries for 100 bytes are 90 per byte but 180 per entry, and
    // the goal looks at the 90. Without bytes the figure is 0 and the goal gets no verdict.
    const double per_byte = r.uart1_bytes_in ? static_cast<double>(r.uart1.cycles) / static_cast<double>(r.uart1_bytes_in) : 0;
    t.rows.push_back({"UART1 handler per received byte (entry and exit included)",
                      fixed(per_byte, 1) + " (" + std::to_string(r.uart1.cycles) + " cycles, " + std::to_string(r.uart1.taken) +
                          " entries, " + std::to_string(r.uart1_bytes_in) + " bytes)"});
    t.rows.push_back({"UART1 handler per entry", fixed(r.uart1.per_entry(), 1)});
    t.rows.push_back({"TIMER0 handler per entry", fixed(r.timer0.per_entry(), 1) + " (" + std::to_string(r.timer0.taken) + " entries)"});
    t.rows.push_back({"UART0 handler per entry", fixed(r.uart0.per_entry(), 1) + " (" + std::to_string(r.uart0.taken) + " entries, " +
                                                     std::to_string(r.uart0_bytes_in) + " bytes from the PC)"});
    t.rows.push_back({"ADC handler per entry", fixed(r.adc.per_entry(), 1) + " (" + std::to_string(r.adc.taken) + " entries)"});
    // The pass is measured between two arrivals at delay, so `inside` is the share of delay(1) and
    // own() what the rest of the loop takes. A whole pass of 620 cycles with 540 inside would
    // leave 80.
    if (r.idle_pass) {
        t.rows.push_back({"idle main-loop pass on the menu, without delay(1)", std::to_string(r.idle_pass->own()) + " (whole pass " +
                                                                                    std::to_string(r.idle_pass->pass) + ", delay(1) " +
                                                                                    std::to_string(r.idle_pass->inside) + ")"});
    }
    for (const auto& x : r.reports) {
        // Reports whose Dispatch call was not timed have no cycle figure and are left out of the
        // table.
        if (!x.dispatch) continue;
        t.rows.push_back({"Dispatch: " + x.what, cycles_us(x.dispatch->cycles) + ", " + std::to_string(x.answer_bytes) + " bytes sent"});
    }
    t.notes.push_back("Dispatch figures leave out the handlers that ran meanwhile; they include the busy wait for the UART "
                      "(one character is " + us(r.character_time) + ").");
    rep.tables.push_back(t);
    rep.goals.push_back({"UART1 handler ≤ 100 cycles per received byte", fixed(per_byte, 1),
                         r.uart1_bytes_in ? std::optional<bool>{per_byte <= kUart1Goal} : std::nullopt,
                         per_byte <= kUart1Goal ? "" : "UART1_IRQHandler (the echo to UART0 and the frame collection) and the 24 cycles of entry and return"});
    if (r.idle_pass) {
        rep.goals.push_back({"idle main-loop pass ≤ 100 cycles (delay(1) apart)", std::to_string(r.idle_pass->own()),
                             r.idle_pass->own() <= kIdleGoal, r.idle_pass->own() <= kIdleGoal ? "" : "main and Key (the key scan)"});
    } else {
        // The goal is listed without a verdict if no pass was measured, so that it does not vanish
        // from the list.
        rep.goals.push_back({"idle main-loop pass ≤ 100 cycles (delay(1) apart)", "—", std::nullopt, "no pass seen"});
    }
}

// Goes through the reports once and fills two tables: the latency of the key reports and the line
// use of every answer that has one. The worst of each is kept with its name for the two goals.
void latency_and_line(const Results& r, Report& rep) {
    Table lat{"4. Latency (end of the report's last byte to the start of the answer's first byte)", {"report", "latency"}, {}, {}};
    Table line{"5. Line use of the answers and periodic frames", {"what", "bytes", "line use"}, {}, {}};
    std::optional<sim::Time> worst;
    std::string worst_at;
    std::optional<double> worst_use;
    std::string worst_use_at;
    for (const auto& x : r.reports) {
        // A key report is recognised by its description: it is whatever contains neither of these
        // two phrases. New wording for the scenarios' reports can therefore move a row into or out
        // of the latency table and the goal.
        const bool key = x.what.find("clock report") == std::string::npos && x.what.find("text report") == std::string::npos;
        if (key) {
            lat.rows.push_back({x.what + (x.on_menu ? " (on the menu)" : ""), x.latency ? us(*x.latency) : "no answer"});
            // The goal is about the menu, so answers on other pages are listed but not judged. An
            // empty `worst` takes the first latency that comes.
            if (x.on_menu && x.latency && (!worst || *x.latency > *worst)) {
                worst = x.latency;
                worst_at = x.what;
            }
        }
        if (x.line_use) {
            line.rows.push_back({"answer: " + x.what, std::to_string(x.answer_bytes), percent(*x.line_use)});
            // For line use the lowest value is the worst, the reverse of the latency above.
            if (!worst_use || *x.line_use < *worst_use) {
                worst_use = x.line_use;
                worst_use_at = x.what;
            }
        }
    }
    for (const auto& p : r.periods) {
        // Periodic frames are shown for comparison and do not touch worst_use: the goal speaks of
        // answers alone.
        if (p.worst_line_use) line.rows.push_back({"periodic: " + p.what + " (lowest)", std::to_string(p.frame_bytes), percent(*p.worst_line_use)});
    }
    lat.notes.push_back("A key without an answer of its own (the slideshow starts from the quarter-second work) has no latency.");
    line.notes.push_back("Line use = characters × character time / (end of the last − start of the first); 100 % is back to back.");
    rep.tables.push_back(lat);
    rep.tables.push_back(line);
    // The last two fields go together: without a measurement the verdict is empty and so is the
    // explanation, and the explanation is filled in just when the goal is missed.
    rep.goals.push_back({"latency of each key report's answer on the menu ≤ 100 µs", worst ? us(*worst) + " (" + worst_at + ")" : "—",
                         worst ? std::optional<bool>{*worst <= kLatencyGoal} : std::nullopt,
                         !worst || *worst <= kLatencyGoal ? "" : "the main loop's pass before the report is taken, and Dispatch up to its first send"});
    rep.goals.push_back({"line use of every answer ≥ 99 %", worst_use ? percent(*worst_use) + " (" + worst_use_at + ")" : "—",
                         worst_use ? std::optional<bool>{*worst_use >= kLineUseGoal} : std::nullopt,
                         !worst_use || *worst_use >= kLineUseGoal ? "" : "the sender of " + worst_use_at + " (work between characters)"});
}

void timing_table(const Results& r, Report& rep) {
    Table t{"6. Timing (simulated time)", {"what", "nominal", "periods seen", "shortest", "longest"}, {}, {}};
    for (const auto& p : r.periods) {
        // minmax_element returns the end iterator for an empty range, which must not be
        // dereferenced, so a period that was never seen gets its row here.
        if (p.gaps.empty()) {
            t.rows.push_back({p.what, ms(p.nominal), "0", "—", "—"});
            continue;
        }
        // lo and hi are iterators into the gaps, found in one walk through them.
        const auto [lo, hi] = std::minmax_element(p.gaps.begin(), p.gaps.end());
        t.rows.push_back({p.what, ms(p.nominal), std::to_string(p.gaps.size()), ms(*lo), ms(*hi)});
    }
    // A quarter second is 500 ticks, nominally 250 ms, and a slide 20 of those, 5 s. TICK_work
    // clears the flag and adds one to RTC250 however many ticks have passed since its last run, so
    // every tick lost adds 0.5 ms to the period.
    t.notes.push_back("Nominal: the firmware's counts of 0.5 ms ticks; a tick that comes while the loop is still busy "
                      "(a blocking send longer than a tick) is lost, so periods with sends stretch.");
    t.notes.push_back("Times between the starts of consecutive frames on the display line; temperature results are arrivals at CHECK.");
    rep.tables.push_back(t);
}

// Compares two runs of each scenario with real time and, where a stored figure exists, the slower
// one with the runner before. Three minima are kept apart, since each can fall on a different
// scenario.
void speed_table(const Results& r, const Suite& suite, Report& rep) {
    Table t{"7. Simulator speed (one core; each scenario's windows by turns with the steady loops summarised and with every iteration run, the fastest of three of each)",
            {"scenario", "simulated", "wall, summarised", "simulated / wall", "wall, every iteration", "simulated / wall", "M instructions / wall s (every iteration)", "every iteration, against the runner before"}, {}, {}};
    std::optional<double> slowest, slowest_summarised, least_gain;
    std::string slowest_at, slowest_summarised_at, least_gain_at;
    for (const auto& s : r.speeds) {
        // Picoseconds to seconds.
        const double simulated = static_cast<double>(s.simulated) / 1e12;
        // wall_every belongs to the run with every iteration, wall_seconds to the summarised one.
        // With 2 s simulated, 0.2 s and 0.05 s of wall time give 10× and 40×; on the I/O page the
        // 10× would be 10 / 4.77 = 2.10 times the runner before.
        const double ratio = simulated / s.wall_every;
        const double summarised = simulated / s.wall_seconds;
        const std::optional<double> before = runner_before(s.what);
        t.rows.push_back({s.what, fixed(simulated, 2) + " s", fixed(s.wall_seconds, 2) + " s", fixed(summarised, 2) + "×",
                          fixed(s.wall_every, 2) + " s", fixed(ratio, 2) + "×",
                          fixed(static_cast<double>(s.instructions) / 1e6 / s.wall_every, 1),
                          before ? fixed(ratio / *before, 2) + "× (" + fixed(*before, 2) + "×)" : "—"});
        // Scenarios without a stored figure are passed over, so the goal's "every scenario" means
        // those in kRunnerBefore.
        if (before && (!least_gain || ratio / *before < *least_gain)) {
            least_gain = ratio / *before;
            least_gain_at = s.what;
        }
        if (!slowest || ratio < *slowest) {
            slowest = ratio;
            slowest_at = s.what;
        }
        // Held against the 25× goal, while `slowest` above is held against the 2× goal.
        if (!slowest_summarised || summarised < *slowest_summarised) {
            slowest_summarised = summarised;
            slowest_summarised_at = s.what;
        }
    }
    t.notes.push_back("The simulated run is the same either way (make test compares them byte for byte); qelvano-sim "
                      "--no-summarise runs every iteration.");
    t.notes.push_back("Against the runner before: this run's every-iteration figure over that runner's on the same "
                      "scenario (in brackets), measured by turns with this one on the host of the committed figures; "
                      "on another host the ratio holds only if both are measured there.");
    rep.goals.push_back({"simulator ≥ 25× faster than the board on every scenario, steady loops summarised",
                         slowest_summarised ? fixed(*slowest_summarised, 2) + "× (" + slowest_summarised_at + ")" : "—",
                         slowest_summarised ? std::optional<bool>{*slowest_summarised >= kSummarisedGoal} : std::nullopt,
                         !slowest_summarised || *slowest_summarised >= kSummarisedGoal
                             ? ""
                             : "delay()'s counting loops and the LSR polls are summarised; the rest of each main-loop "
                               "pass (its pulse edges change the port) runs instruction by instruction"});
    if (suite.ran) {
        // suite.why is filled here when tests failed, so the failures and the place of the log
        // appear in this note.
        t.notes.push_back("Whole test suite (ctest -j2, with the stack report on): " + fixed(suite.wall, 1) + " s wall" +
                          (suite.summary.empty() ? "" : "; " + suite.summary) + (suite.why.empty() ? "" : "; " + suite.why) + ".");
    } else {
        t.notes.push_back("Whole test suite: " + suite.why + ".");
    }
    rep.tables.push_back(t);
    rep.goals.push_back({"simulator ≥ 2× faster than the board on every scenario, every iteration run", slowest ? fixed(*slowest, 2) + "× (" + slowest_at + ")" : "—",
                         slowest ? std::optional<bool>{*slowest >= kSpeedGoal} : std::nullopt,
                         !slowest || *slowest >= kSpeedGoal ? "" : "the engine's throughput on this firmware (last column) against about 100 M cycles/s on the board; most instructions are "
                          "delay()'s GPIO stores and Uart_transmit's LSR polls, each a trip through Machine's MMIO callback"});
    rep.goals.push_back({"simulator, every iteration run, ≥ 2× the runner before on every scenario (its figures in table 7)",
                         least_gain ? fixed(*least_gain, 2) + "× (" + least_gain_at + ")" : "—",
                         least_gain ? std::optional<bool>{*least_gain >= kRunnerGain} : std::nullopt,
                         !least_gain || *least_gain >= kRunnerGain ? "" : "a slower host than the one the runner before was measured on, or the runner's block boundaries"});
    // The verdict rests on the wall time alone; whether the tests passed is told by the note
    // above. For a skipped suite the last field carries the reason.
    rep.goals.push_back({"whole test suite ≤ 3 minutes on 2 cores", suite.ran ? fixed(suite.wall, 1) + " s" : "—",
                         suite.ran ? std::optional<bool>{suite.wall <= kSuiteGoal} : std::nullopt,
                         !suite.ran ? suite.why : (suite.wall <= kSuiteGoal ? "" : "the simulated time of the slowest tests at the speed above")});
}

// The firmware's delay loop on the simulator (every iteration run, and summarised) against the
// same loop on QEMU's TCG and with -icount shift=0 (bench/peer/delay_peer.S on mps2-an385): the
// wall time per pass of delay. QEMU's start-up is taken out by timing two numbers of passes.
struct PeerFigures {
    // Above 1 the simulator is the faster one. Both stay empty if any QEMU run failed.
    std::optional<double> tcg, icount;  // how much faster the simulator is (median of the rounds' ratios)
    std::string why;                    // why there is no figure
};

// Returns the wall time of one whole QEMU process, start-up included, or nothing if the command
// fails. std::system waits until QEMU ends, so the image has to exit by itself, which semihosting
// makes possible.
std::optional<double> qemu_wall(const std::string& qemu, const std::string& image, unsigned passes, bool icount) {
    // The loader device writes the number of passes as a 4-byte word to 0x20000000 in the guest's
    // memory, so one image serves for every length. With -icount shift=0 QEMU advances its virtual
    // clock by 1 ns per instruction.
    const std::string cmd = "'" + qemu + "' -M mps2-an385 -nographic -semihosting -monitor none -serial none" +
                            (icount ? " -icount shift=0" : "") + " -kernel '" + image +
                            "' -device loader,addr=0x20000000,data=" + std::to_string(passes) +
                            ",data-len=4 >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0) return std::nullopt;
    return wall;
}

// Searches the directories of PATH in order and returns the first executable match, or an empty
// string. An unset PATH is searched as an empty one, because a stream cannot be built from a null
// pointer.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// Wall seconds per pass of the firmware's delay on a board booted once, call by call.
class DelayPasses {
public:
    // The mode is set before the image is loaded, so the boot runs in it too. The start-up's
    // delay(20000) lasts about 107 ms at 5.36 µs a pass, so 200 ms take the board past it before
    // the first measurement.
    DelayPasses(const std::string& elf, bool summarise) {
        board_.machine().set_summarise(summarise);
        board_.load(elf);
        board_.run_for(sim::milliseconds(200));
    }
    // Calls delay on the booted board, so no boot time enters the figure. 100000 passes are about
    // 0.54 s on the chip, far below the limit of 60 simulated seconds.
    double time(unsigned passes) {
        const auto t0 = std::chrono::steady_clock::now();
        board_.machine().call("delay", {passes}, sim::seconds(60));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / passes;
    }

private:
    sim::Board board_;
};

// Takes a copy because it sorts. The list must not be empty. An even count gives the mean of the
// middle two: 3, 1, 2, 10 becomes 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Needs at least one value, as minmax_element would otherwise return iterators that cannot be
// read.
std::string spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fixed(*lo, 2) + "× to " + fixed(*hi, 2) + "×";
}

void peer_table(const Options& o, Report& rep) {
    constexpr unsigned kPasses = 100000;
    constexpr int kRounds = 7;
    Table t{"8. The delay loop against QEMU (wall time per pass of delay; the loop copied instruction for instruction, its port on a device)",
            {"runs it", "µs per pass", "the simulator (every iteration run) is faster by"}, {}, {}};
    // Each round times the simulator and QEMU one right after the other, so that the ratio of a
    // round is taken at one load of the host; the figures are the medians of the rounds.
    DelayPasses every_run(o.elf, false), summarised_run(o.elf, true);
    std::vector<double> every, summarised, summarising_gain;
    // Indexed with the bool icount of the loop below: false is 0, true is 1. The names and the
    // result loop further down use the same order.
    std::vector<double> peer[2], ratio[2];  // TCG, -icount shift=0
    PeerFigures figures;
    const std::string qemu = find_program("qemu-system-arm");
    // A reason in figures.why also switches QEMU off: the rounds then time the simulator alone.
    if (qemu.empty()) figures.why = "qemu-system-arm is not installed (tools/install-deps bench installs it): no QEMU figure";
    for (int round = 0; round < kRounds; ++round) {
        const double e = every_run.time(kPasses);
        const double s = summarised_run.time(kPasses);
        every.push_back(e);
        summarised.push_back(s);
        // Taken within the round, like the QEMU ratios; its median need not equal the quotient of
        // the two medians in the table.
        summarising_gain.push_back(e / s);
        if (!figures.why.empty()) continue;
        for (const bool icount : {false, true}) {
            // The difference of two lengths is the passes' own time, QEMU's start-up taken out.
            const auto a = qemu_wall(qemu, QELVANO_PEER_IMAGE, kPasses / 5, icount);
            // The lengths are 20000 and 120000 passes, so their difference is exactly kPasses. If
            // they take 0.3 s and 1.3 s, a pass costs 1.0 s / 100000 = 10 µs, whatever the
            // start-up took.
            const auto b = qemu_wall(qemu, QELVANO_PEER_IMAGE, kPasses + kPasses / 5, icount);
            if (!a || !b) {
                figures.why = "qemu-system-arm did not run the peer image (" + std::string(QELVANO_PEER_IMAGE) + ")";
                // Leaves the loop over the two modes; the reason just set keeps the later rounds
                // from starting QEMU again.
                break;
            }
            // On a busy host the longer run can come out no slower than the shorter one; the lower
            // bound keeps the time per pass above zero.
            const double per_pass = std::max(*b - *a, 1e-9) / kPasses;
            peer[icount].push_back(per_pass);
            // QEMU's time over the simulator's: 10 µs against 4 µs is 2.5, the simulator being 2.5
            // times faster.
            ratio[icount].push_back(per_pass / e);
        }
    }
    if (!figures.why.empty()) {
        // Drops the rounds already measured, in both modes, so that no median of fewer rounds than
        // the note states is printed.
        for (auto& v : peer) v.clear();
        for (auto& v : ratio) v.clear();
    }
    const double every_median = median(every);
    t.rows.push_back({"simulator, every iteration run", fixed(every_median * 1e6, 3), "—"});
    t.rows.push_back({"simulator, steady loops summarised", fixed(median(summarised) * 1e6, 3),
                      "summarising is " + fixed(median(summarising_gain), 2) + "× faster"});
    const char* names[2] = {"QEMU TCG", "QEMU -icount shift=0"};
    for (const int k : {0, 1}) {
        // Also guards median() and spread(), which need at least one value.
        if (peer[k].empty()) continue;
        (k == 1 ? figures.icount : figures.tcg) = median(ratio[k]);
        t.rows.push_back({names[k], fixed(median(peer[k]) * 1e6, 3),
                          fixed(median(ratio[k]), 2) + "× (rounds: " + spread(ratio[k]) + ")"});
    }
    const double cpu_pass = 536.0 / 100e6;  // one pass of delay on the chip at 100 MHz
    t.notes.push_back("The chip takes " + fixed(cpu_pass * 1e6, 2) + " µs a pass (536 cycles at 100 MHz).");
    t.notes.push_back("Medians of " + std::to_string(kRounds) + " rounds of " + std::to_string(kPasses) +
                      " passes; in each round the simulator and QEMU run one after the other, and the ratio is the round's own.");
    if (!figures.why.empty()) t.notes.push_back(figures.why + ".");
    rep.tables.push_back(t);
    // Judged against TCG without -icount; the other mode is shown in the table for comparison.
    rep.goals.push_back({"the delay loop ≥ 2× QEMU TCG, every iteration run",
                         figures.tcg ? fixed(*figures.tcg, 2) + "×" : "—",
                         figures.tcg ? std::optional<bool>{*figures.tcg >= 2.0} : std::nullopt,
                         figures.tcg ? (*figures.tcg >= 2.0 ? "" : "the runner's per-block and per-access work on the loop's port stores") : figures.why});
}

// What a snapshot costs on a board at work on the I/O page: the digest, a save in memory, the
// state as bytes (a file's body) and a restore, each the mean of many on one core.
void snapshot_table(const Options& o, Report& rep) {
    sim::Board board;
    board.load(o.elf);
    board.run_for(sim::milliseconds(200));
    // Group 0x00, code 0x04 is the menu key that Dispatch turns into the I/O page: it starts the
    // tick timer and sets WINFLG to WIN_IO. The 800 ms after it hold three quarter-second events
    // at their nominal 250 ms.
    board.display().press(0x00, 0x04);  // the I/O page: readings, a relay, frames under way
    board.run_for(sim::milliseconds(800));
    // Times n calls in one go and divides, so that reading the clock weighs little on operations
    // well below a millisecond.
    const auto mean_ms = [](unsigned n, const auto& what) {
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned k = 0; k < n; ++k) what();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
    };
    constexpr unsigned kTimes = 100;
    // Gathers a value from the results so that the compiler has to produce them. The board does
    // not run between the calls, and equal values cancel in pairs over an even kTimes, which
    // leaves 0 here and no extra note below.
    std::uint64_t sink = 0;
    const double digest = mean_ms(kTimes, [&] { sink ^= board.digest(); });
    const double save = mean_ms(kTimes, [&] { sink ^= board.save().machine.ram[0]; });
    // Taken once outside the timing and used by both measurements that follow. Restoring it puts
    // the board back to where it already is, so each repetition starts from the same state.
    const sim::Board::State state = board.save();
    std::size_t size = 0;
    const double bytes = mean_ms(kTimes, [&] {
        // A new writer for every repetition, so the growth of its buffer is part of the time and
        // `size` is the length of one state, not of a hundred.
        sim::StateWriter w;
        w(state);
        size = w.bytes().size();
    });
    const double restore = mean_ms(kTimes, [&] { board.restore(state); });
    Table t{"9. Snapshots (a board on the I/O page, the mean of " + std::to_string(kTimes) + " of each, one core)",
            {"what", "ms each"}, {}, {}};
    t.rows.push_back({"the board's digest (Board::digest: every model's state, RAM, the registers)", fixed(digest, 3)});
    t.rows.push_back({"save in memory (Board::save)", fixed(save, 3)});
    t.rows.push_back({"the state as bytes (" + std::to_string(size) + " bytes, a snapshot file's body)", fixed(bytes, 3)});
    t.rows.push_back({"restore from memory (Board::restore, with its checks)", fixed(restore, 3)});
    // 800 × 480 are 384000 pixels, multiplied by the bytes of one sim::Rgb.
    t.notes.push_back("Most of the bytes are the screen's 800 × 480 pixels (" +
                      std::to_string(std::size_t{800} * 480 * sizeof(sim::Rgb)) + " bytes).");
    if (sink == 1) t.notes.push_back("");  // keeps the loops from being optimised away
    rep.tables.push_back(t);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Report rep;
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime and not localtime, to agree with the UTC in the format.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    rep.preamble = {"# Benchmarks of qelvano", "",
                    "Run " + std::string(date) + " on a machine with " + std::to_string(cores()) + " cores (nproc); image " + o.elf + "."};

    // Each of these functions appends its tables and goals to rep, so the order of the calls is
    // the order in the report. The titles carry fixed numbers, and some goals refer to them, so a
    // call that moves needs new numbers.
    footprint(o, rep);
    // Progress goes to the error stream; standard output carries nothing but the Markdown and can
    // be redirected to a file.
    std::cerr << "qelvano-bench: running the scenarios ...\n";
    const Results r = run_scenarios(o.elf);
    // Runs after the scenarios and not beside them: their speed figures are wall time and would
    // suffer from the load of the tests.
    const Suite suite = run_suite(o);

    stack_table(r, suite, rep);
    cycles_table(r, rep);
    latency_and_line(r, rep);
    timing_table(r, rep);
    speed_table(r, suite, rep);
    std::cerr << "qelvano-bench: the delay loop against QEMU ...\n";
    peer_table(o, rep);
    snapshot_table(o, rep);
    if (!r.notes.empty()) {
        Table n{"Not measured", {}, {}, r.notes};
        rep.tables.push_back(n);
    }

    const std::string text = rep.markdown();
    // Printed before the file is tried, so the results of a long run are not lost if the file
    // cannot be opened.
    std::cout << text;
    if (!o.out.empty()) {
        std::error_code ec;
        const fs::path parent = fs::path(o.out).parent_path();
        // A plain file name has an empty parent and needs no directory. An error in ec is not
        // looked at here, since a directory that is still missing makes the open below fail.
        if (!parent.empty()) fs::create_directories(parent, ec);
        std::ofstream out(o.out);
        out << text;
        // A failed open leaves the stream in a failed state through the write, so this one test
        // covers it.
        if (!out) {
            std::cerr << "qelvano-bench: cannot write " << o.out << "\n";
            return 1;
        }
    }
    // Missed goals do not change the status: 0 says that the report was made, 1 that its file
    // could not be written, 2 that the arguments were wrong.
    return 0;
}
