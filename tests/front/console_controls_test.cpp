// The console's own controls and help: pause holds the board's time, resume lets it run, reset
// boots the firmware again, the closing line counts the whole run, and help names every
// command word once.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/program.h"

namespace {

using namespace front_test;

// The simulated times of the status blocks printed, in order.
std::vector<std::string> status_times(const std::string& out) {
    std::vector<std::string> times;
    const std::regex status("\ntime ([0-9.]+) s, CCLK");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
        times.push_back((*it)[1]);
    }
    return times;
}

TEST(ConsoleControls, PauseHoldsTheBoardUntilResume) {
    Program p(QELVANO_SIM, {QELVANO_ELF});  // paced to the wall clock
    p.write("wait 0.2\npause\n");
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("> pause") != std::string::npos; }));
    std::this_thread::sleep_for(100ms);  // the board would have run 0.1 s, shown to the microsecond
    p.write("status\nresume\nwait 0.1\nstatus\nquit\n");
    p.close_input();
    ASSERT_EQ(p.wait(20s), 0) << p.err();
    const auto times = status_times(p.out());
    ASSERT_GE(times.size(), 2u) << p.out();
    EXPECT_NE(p.out().find(times[0] + " s  > pause"), std::string::npos) << "the time stood: " << p.out();
    EXPECT_NEAR(std::stod(times[1]) - std::stod(times[0]), 0.1, 1e-6);
}

TEST(ConsoleControls, ResetBootsAgainAndTheClosingLineCountsTheWholeRun) {
    const Outcome r = run_sim({"--fast"}, "wait 0.3\nreset\nwait picture 0\nquit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reset = r.out.find("0.424003 s  > reset");  // 0.3 s after the firmware is up
    ASSERT_NE(reset, std::string::npos) << r.out;
    // The firmware boots from the start and shows the menu again.
    EXPECT_NE(r.out.find("0.109413 s  board -> display: AA 70 00 CC 33 C3 3C  show picture 0", reset), std::string::npos)
        << r.out;
    // 0.424 s before the reset and 0.110 s after it.
    EXPECT_NE(r.out.find("simulated 0.534 s in "), std::string::npos) << r.out;
}

TEST(ConsoleControls, HelpNamesEveryCommandWordOnce) {
    const Outcome r = run_sim({"--fast"}, "help\nquit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto from = r.out.find("commands (one per line):");
    ASSERT_NE(from, std::string::npos) << r.out;
    std::istringstream help(r.out.substr(from));
    std::set<std::string> first_words;
    std::string line;
    while (std::getline(help, line)) {
        if (!line.starts_with("  ") || line.starts_with("      ")) continue;
        std::istringstream words(line);
        std::string word;
        words >> word;
        EXPECT_TRUE(first_words.insert(word).second) << "listed twice: " << word;
    }
    const Outcome unknown = run_sim({"--fast"}, "frobnicate\n");
    const auto allowed = unknown.err.find("allowed: ");
    ASSERT_NE(allowed, std::string::npos) << unknown.err;
    std::istringstream words(unknown.err.substr(allowed + 9));
    std::string word;
    while (words >> word && word != "(type") {
        if (word.back() == ',') word.pop_back();
        const std::regex named("(^|\\s)" + word + "(\\s|$)");
        EXPECT_TRUE(std::regex_search(r.out.substr(from), named)) << "help leaves out " << word;
    }
}

}  // namespace
