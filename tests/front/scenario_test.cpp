// Scenario files: every one under examples/ runs to its end, and a failed expectation or wait
// stops the run with what was expected, what came instead and when, and exit status 3.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"

namespace {

using namespace front_test;

// Full paths of the files ending in .scenario, in name order. A folder that cannot be opened gives
// an empty list, which the caller has to catch.
std::vector<std::string> example_scenarios() {
    std::vector<std::string> files;
    if (DIR* dir = opendir(QELVANO_EXAMPLES)) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // The ending has 9 characters. The length is tested first because size() - 9 would
            // wrap round for a shorter name and make substr throw.
            if (name.size() > 9 && name.substr(name.size() - 9) == ".scenario") {
                files.push_back(std::string(QELVANO_EXAMPLES) + "/" + name);
            }
        }
        closedir(dir);
    }
    // readdir promises no order; sorting keeps the runs and their traces the same from one machine
    // to the next.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Scenarios, EveryExampleRunsToItsEnd) {
    const auto files = example_scenarios();
    // The menu, text pad, clock, slides and I/O pages, and the keys.
    ASSERT_GE(files.size(), 6u);
    // All at once: each is a program of its own, and the slideshow's alone takes seconds.
    std::vector<std::unique_ptr<Program>> runs;
    // The first loop only starts the programs and the second collects them, so the whole takes
    // about as long as the slowest. runs[i] stays the run of files[i].
    for (const auto& file : files) {
        runs.push_back(std::make_unique<Program>(
            QELVANO_SIM, std::vector<std::string>{"--fast", "--scenario", file, QELVANO_ELF}));
        runs.back()->close_input();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // The others keep running during this wait. A status without a value does not equal 0 and
        // fails as well.
        const auto status = runs[i]->wait(60s);
        EXPECT_EQ(status, 0) << runs[i]->err();
        EXPECT_EQ(runs[i]->err(), "");
        EXPECT_NE(runs[i]->out().find("simulated "), std::string::npos) << "the final status";
    }
}

// The failure time is not known beforehand, so the message is checked as a fixed head and tail,
// and the number between them is read and compared with the time the expectation began.
TEST(Scenarios, TheOneThatFailsOnPurposeSaysWhatWhenAndWhatInstead) {
    const std::string file = std::string(QELVANO_FRONT_TESTS) + "/scenarios/fails_on_purpose.scenario";
    const Outcome r = run_sim({"--fast", "--scenario", file});
    EXPECT_EQ(r.status, 3);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string head = "qelvano-sim: " + file + ":4: expected picture 7 within 0.200000 s; by ";
    const std::string tail = " s there was picture 14";
    ASSERT_EQ(lines[0].substr(0, head.size()), head);
    // Makes sure that something stands between head and tail before it is read as a number; stod
    // stops at the blank after it.
    ASSERT_GT(lines[0].size(), head.size() + tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    // "by" is when the limit ran out: 0.2 s after the expectation began.
    const double by = std::stod(lines[0].substr(head.size()));
    const auto began = r.out.find(" s  > expect picture 7");
    ASSERT_NE(began, std::string::npos) << r.out;
    // Goes back from the echoed command to the start of its line, where its time stands. On the
    // very first line rfind finds nothing, and npos + 1 wraps to 0, which is the start of the
    // output.
    const double start = std::stod(r.out.substr(r.out.rfind('\n', began) + 1));
    // The tolerance matches the six decimals of the printed times.
    EXPECT_NEAR(by - start, 0.2, 1e-6);
    EXPECT_EQ(r.out.find("> key 1"), std::string::npos) << "the scenario stopped at the failure";
    EXPECT_NE(r.out.find("picture 14"), std::string::npos) << "with the final status";
}

// One scenario that must fail, with the message in two parts because the time between them is not
// fixed. An empty instead means that the second part is not looked for.
struct FailureCase {
    const char* what;
    const char* scenario;
    const char* expected;  // the message up to "; by TIME s there was"
    const char* instead;   // what follows it
};

TEST(Scenarios, FailuresTellWhatCameInstead) {
    const std::string file = ::testing::TempDir() + "qelvano-failing.scenario";
    // Limits come back with six decimals, so 0.1 is told as 0.100000, and a wait says "waited for"
    // where an expect says "expected". The number after the colon is the failing line: 2 where a
    // tap comes first, otherwise 1.
    const std::vector<FailureCase> cases = {
        {"a frame that never came", "tap 690 360\nexpect frame AA 70 0F within 0.1\n",
         ":2: expected a frame board -> display starting AA 70 0F within 0.100000 s",
         "frames: AA 70 0E CC 33 C3 3C at 0."},
        {"a lamp that stayed off", "expect lamp 1 on within 0.05\n", ":1: expected LED1 on within 0.050000 s",
         "LED1 off"},
        {"a wait for a picture", "wait picture 9 within 0.3\n", ":1: waited for picture 9 within 0.300000 s",
         "picture 0"},
        {"a text that is not there", "tap 120 360\nexpect text HELLO within 0.2\n",
         ":2: expected text \"HELLO\" within 0.200000 s", "texts \"\" at (397,213), \"\" at (397,273)"},
        {"a reading", "tap 690 360\nexpect reading volt 2 1.00 within 1\n",
         ":2: expected reading volt 2 1 within 1.000000 s", "reading volt 2 shows \"0.00\""},
        {"a scenario longer than the run", "wait 1\n", "the scenario did not finish by the end of the run",
         ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is a temporary: it empties the file left by the case before, and closes at
        // the end of this statement, so the text is on disk before the simulator reads it.
        std::ofstream(file) << c.scenario;
        std::vector<std::string> args = {"--fast", "--scenario", file};
        // The run ends at 0.5 s, halfway through the scenario's wait of 1 s.
        if (std::string(c.what) == "a scenario longer than the run")
            args.insert(args.end(), {"--seconds", "0.5"});
        const Outcome r = run_sim(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        if (*c.instead) {
            EXPECT_NE(r.err.find(std::string(" s there was ") + c.instead), std::string::npos) << r.err;
        }
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
    unlink(file.c_str());
}

TEST(Scenarios, AFailureIsAnEventInTheJsonForm) {
    const std::string file = std::string(QELVANO_FRONT_TESTS) + "/scenarios/fails_on_purpose.scenario";
    const Outcome r = run_sim({"--fast", "--events", "json", "--scenario", file});
    EXPECT_EQ(r.status, 3);
    // Without this flag, a run that printed no failed event would pass, as the checks in the loop
    // would never be reached.
    bool failed = false;
    for (const auto& line : lines_of(r.out)) {
        // Every output line has to be JSON: parse throws on anything else, and the test fails.
        const auto j = nlohmann::json::parse(line);
        if (j["kind"] == "failed") {
            failed = true;
            EXPECT_EQ(j["where"], file + ":4");
            EXPECT_NE(j["message"].get<std::string>().find("expected picture 7"), std::string::npos);
        }
    }
    EXPECT_TRUE(failed) << r.out;
}

}  // namespace

namespace {

TEST(Scenarios, CtrlCBeforeTheEndIsAFailureWithTheFinalStatus) {
    // Paced: the slideshow's five seconds are still to come when Ctrl-C arrives.
    Program p(QELVANO_SIM, {"--scenario", std::string(QELVANO_EXAMPLES) + "/slides.scenario", QELVANO_ELF});
    // The echo of this tap shows that the scenario is under way, so the signal neither comes
    // before the start nor depends on a fixed delay.
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("> tap 500 360") != std::string::npos; }));
    p.signal(SIGINT);
    const auto status = p.wait(10s);
    ASSERT_TRUE(status);
    // The simulator handles the signal and exits by itself, with the same status as a failed
    // expectation.
    EXPECT_EQ(*status, 3);
    EXPECT_EQ(p.err(), "qelvano-sim: interrupted before the scenario finished\n");
    EXPECT_NE(p.out().find("simulated "), std::string::npos) << "the final status";
}

}  // namespace
