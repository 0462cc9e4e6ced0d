// The bench's own scenarios on the simulated board, and what each of them measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/lib/probes.h"
#include "sim/core/time.h"

namespace bench {

// The handling of one report: the cycles inside Dispatch and the answer on the display line.
struct ReportResult {
    std::string what;
    std::optional<CallCost> dispatch;     // empty: Dispatch was not reached
    std::size_t answer_bytes = 0;
    std::optional<sim::Time> latency;     // end of the report's last byte to the answer's first
    std::optional<double> line_use;       // only for answers of two or more bytes
    bool on_menu = false;                 // the report came while the menu was shown
};

// A periodic frame kind on one page and the times between its frames.
struct Period {
    std::string what;
    sim::Time nominal = 0;  // what the firmware's counters give with no tick lost
    std::vector<sim::Time> gaps;
    std::optional<double> worst_line_use;  // the frames' line use, lowest
    std::size_t frame_bytes = 0;
};

// A scenario's windows timed in pairs, with the steady loops summarised and with every
// iteration run (the same simulated run either way).
struct Speed {
    std::string what;
    sim::Time simulated = 0;
    double wall_seconds = 0;       // summarised: the fastest window
    double wall_every = 0;         // every iteration run: the fastest window
    std::uint64_t instructions = 0;
};

struct StackFigure {
    std::string scenario;
    std::uint32_t high_water = 0;
};

struct Results {
    std::vector<ReportResult> reports;
    std::vector<Period> periods;
    std::vector<Speed> speeds;
    std::vector<StackFigure> stacks;
    std::optional<PassCost> idle_pass;
    // Handlers over every scenario: exception number -> (entries, cycles); UART bytes received.
    HandlerCost uart1, uart0, timer0, adc;
    std::uint64_t uart1_bytes_in = 0;
    std::uint64_t uart0_bytes_in = 0;
    sim::Time character_time = 0;
    std::vector<std::string> notes;  // what could not be measured, and why
};

// How the scenarios run: the timed windows' share of the bench's own length (1: as measured
// for the report), and the steady loops summarised by turns (nullopt: the timed windows pair
// summarised and not) or throughout one way.
struct ScenarioOptions {
    double window_scale = 1.0;
    std::optional<bool> summarise;
};

// Runs every scenario on fresh boards loaded with `elf`; a scenario that fails is noted and
// the others go on.
Results run_scenarios(const std::string& elf, const ScenarioOptions& options = {});

}  // namespace bench
