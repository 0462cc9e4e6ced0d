// Every example scenario run with the firmware's steady loops summarised and with every
// iteration run: byte for byte the same event stream (JSON, with the final status's time,
// cycles and instructions), the same value change dump, the same exit status and the same
// blocks recorded for coverage.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using front_test::Outcome;
using front_test::Program;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The block files a run left in `dir`, by their contents (their names carry the process).
std::vector<std::string> blocks_in(const fs::path& dir) {
    std::vector<std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(read_file(e.path()));
    std::sort(files.begin(), files.end());
    return files;
}

struct SimRun {
    Outcome outcome;
    std::string vcd;
    std::vector<std::string> blocks;
};

// A run of the simulator started now and waited for later, so that several run side by side.
struct Started {
    std::unique_ptr<Program> program;
    Outcome outcome;
};

Started start(std::vector<std::string> args) {
    args.push_back(QELVANO_ELF);
    Started s{std::make_unique<Program>(QELVANO_SIM, args), {}};
    // Closed before the next start, so that no later child holds this one's input open.
    s.program->close_input();
    return s;
}

// Waits for every run at once (each on its own thread, so that none stalls on a full pipe).
void wait_all(std::vector<Started*> runs) {
    std::vector<std::thread> waiting;
    for (Started* r : runs) {
        waiting.emplace_back([r] {
            const auto status = r->program->wait(120s);
            r->outcome = {status.value_or(-1), r->program->out(), r->program->err()};
        });
    }
    for (auto& t : waiting) t.join();
}

// The scenario with its events as JSON and coverage recorded, then again with a dump (which
// watches every port write), with the steady loops summarised and with every iteration run:
// the four runs side by side.
std::pair<SimRun, SimRun> run_both(const std::string& scenario, const fs::path& scratch) {
    std::vector<Started> plain, dumped;
    for (const bool summarise : {true, false}) {
        const std::string tag = summarise ? "on" : "off";
        const fs::path blocks = scratch / ("blocks-" + tag);
        fs::create_directories(blocks);
        std::vector<std::string> args = {"--fast", "--events", "json", "--scenario", scenario};
        if (!summarise) args.push_back("--no-summarise");
        ::setenv("QELVANO_COVERAGE", blocks.c_str(), 1);
        plain.push_back(start(args));
        ::unsetenv("QELVANO_COVERAGE");
        args.insert(args.begin(), {"--vcd", (scratch / ("dump-" + tag + ".vcd")).string()});
        dumped.push_back(start(args));
    }
    wait_all({&plain[0], &plain[1], &dumped[0], &dumped[1]});
    SimRun r[2];
    for (int k = 0; k < 2; ++k) {
        const std::string tag = k == 0 ? "on" : "off";
        r[k].outcome = plain[k].outcome;
        r[k].blocks = blocks_in(scratch / ("blocks-" + tag));
        EXPECT_EQ(dumped[k].outcome.out, r[k].outcome.out) << "the dump changed the events";
        r[k].vcd = read_file(scratch / ("dump-" + tag + ".vcd"));
    }
    return {r[0], r[1]};
}

class SummariseCompare : public ::testing::TestWithParam<const char*> {};

TEST_P(SummariseCompare, ExampleScenarioIsTheSameByteForByte) {
    const fs::path scenario = fs::path(QELVANO_EXAMPLES) / (std::string(GetParam()) + ".scenario");
    ASSERT_TRUE(fs::exists(scenario)) << scenario;
    const fs::path scratch =
        fs::temp_directory_path() / ("summarise-compare-" + std::string(GetParam()) + "-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const auto [on, off] = run_both(scenario.string(), scratch);
    EXPECT_EQ(on.outcome.status, 0) << on.outcome.err;
    EXPECT_EQ(on.outcome.status, off.outcome.status);
    EXPECT_TRUE(on.outcome.out == off.outcome.out) << "the event streams differ";
    EXPECT_NE(on.outcome.out.find("\"kind\":\"status\""), std::string::npos);
    EXPECT_NE(on.outcome.out.find("\"instructions\":"), std::string::npos);
    EXPECT_GT(on.vcd.size(), 1000u);
    EXPECT_TRUE(on.vcd == off.vcd) << "the dumps differ";
    EXPECT_FALSE(on.blocks.empty());
    EXPECT_TRUE(on.blocks == off.blocks) << "the blocks recorded differ";
    fs::remove_all(scratch);
}

TEST(SummariseCompareSet, EveryExampleHasItsCase) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(QELVANO_EXAMPLES)) n += e.path().extension() == ".scenario";
    EXPECT_EQ(n, 7u) << "a scenario was added to examples/: add it to the list below";
}

INSTANTIATE_TEST_SUITE_P(Examples, SummariseCompare,
                         ::testing::Values("clock", "every_output", "io_page", "keys", "menu", "slides", "text_pad"));

}  // namespace
