// The display stand-in on its own (qelvano-display) serving the simulated board over a pty
// pair made by Debian's socat, as it would serve a real board over a serial cable: a touch in
// the stand-alone display changes the board's page, and the frames both sides log are the same
// bytes as those of a run of the simulator alone. When the pty pair goes, both ends stop with
// status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program.h"

namespace {

using namespace front_test;

constexpr const char* kSocat = "/usr/bin/socat";
constexpr const char* kShowIo = "AA 70 0E CC 33 C3 3C";

// "from: bytes" of every frame on the display line, in order.
std::vector<std::string> frames(const std::string& out) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(out)) {
        if (!nlohmann::json::accept(line)) continue;
        const auto j = nlohmann::json::parse(line);
        if (j["kind"] == "frame" && j["port"] == "display") {
            found.push_back(j["from"].get<std::string>() + ": " + j["bytes"].get<std::string>());
        }
    }
    return found;
}

// The frames up to the board's show-picture-14 and the `after` that follow it.
std::vector<std::string> through_io_page(const std::vector<std::string>& all, std::size_t after) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == std::string("board: ") + kShowIo) {
            return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 1 + after))};
        }
    }
    return {};
}

// True once the board's show-picture-14 and `after` frames after it are in `out`.
bool io_page_with(const std::string& out, std::size_t after) {
    const auto all = frames(out);
    const auto it = std::find(all.begin(), all.end(), std::string("board: ") + kShowIo);
    return it != all.end() && static_cast<std::size_t>(all.end() - it) > after;
}

TEST(DisplayAlone, ServesTheSimulatedBoardOverAPtyPair) {
    ASSERT_EQ(access(kSocat, X_OK), 0) << "socat is missing: run tools/install-deps";
    const std::string a = ::testing::TempDir() + "display_alone_a", b = ::testing::TempDir() + "display_alone_b";
    Program socat(kSocat, {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
    struct stat st{};
    for (int i = 0; i < 200 && (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(stat(b.c_str(), &st), 0) << "socat made no pty pair: " << socat.err();

    constexpr std::size_t kAfter = 3;  // the I/O page's first frames after its picture
    Program display(QELVANO_DISPLAY, {"--events", "json", "--seconds", "60", b});
    ASSERT_TRUE(display.read_until([](const std::string& out) { return out.find("display_line") != std::string::npos; }))
        << display.err();
    Program board(QELVANO_SIM, {"--events", "json", "--seconds", "60", "--display", a, QELVANO_ELF});
    // The board's menu and the rest of its start-up (the second write-enable frame is the last)
    // reach the stand-alone display; then a finger on its I/O button.
    ASSERT_TRUE(display.read_until([](const std::string& out) {
        const auto menu = out.find("\"AA 70 00 CC 33 C3 3C\"");
        if (menu == std::string::npos) return false;
        const auto first = out.find("\"AA E0 ", menu);
        return first != std::string::npos && out.find("\"AA E0 ", first + 1) != std::string::npos;
    })) << display.err() << board.err();
    display.write("touch 0 4\nstatus\n");
    const auto io_page = [](const std::string& out) { return io_page_with(out, kAfter); };
    ASSERT_TRUE(board.read_until(io_page)) << "the board's page did not change\n" << board.out() << board.err();
    ASSERT_TRUE(display.read_until(io_page)) << display.out();
    // The cable goes: both ends say so in one line and end with status 1.
    socat.signal(SIGTERM);
    EXPECT_EQ(display.wait(20s), std::optional<int>(1)) << display.err();
    EXPECT_EQ(board.wait(20s), std::optional<int>(1)) << board.err();
    EXPECT_NE(display.err().find("qelvano-display: " + b + ": the device went away"), std::string::npos) << display.err();
    EXPECT_NE(board.err().find("qelvano-sim: " + a + ": the device went away"), std::string::npos) << board.err();
    EXPECT_NE(display.out().find("\"picture\":14"), std::string::npos) << "the stand-alone screen shows the I/O page";

    // The simulator alone, with its own stand-in and the same touch.
    const Outcome alone = run_sim({"--fast", "--events", "json", "--seconds", "2", "--at", "0.5=touch 0 4"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const auto expected = through_io_page(frames(alone.out), kAfter);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(through_io_page(frames(board.out()), kAfter), expected) << "the board's log";
    EXPECT_EQ(through_io_page(frames(display.out()), kAfter), expected) << "the stand-alone display's log";
}

// A scenario in the stand-alone display: it starts once the board has shown its menu, a tap on
// the I/O button brings the board's picture 14, and --png writes the screen.
TEST(DisplayAlone, RunsAScenarioAgainstTheBoard) {
    ASSERT_EQ(access(kSocat, X_OK), 0) << "socat is missing: run tools/install-deps";
    const std::string dir = ::testing::TempDir();
    const std::string a = dir + "display_scenario_a", b = dir + "display_scenario_b";
    const std::string scenario = dir + "display_alone.scenario", png = dir + "display_alone_io.png";
    std::ofstream(scenario) << "# the I/O button, and the board shows the I/O page\n"
                               "tap 690 360\n"
                               "expect frame from board AA 70 0E\n"
                               "expect picture 14\n"
                               "expect frame display from board AA 55 within 2\n"
                               "png " << png << "\n";
    std::remove(png.c_str());
    Program socat(kSocat, {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
    struct stat st{};
    for (int i = 0; i < 200 && (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(stat(b.c_str(), &st), 0) << "socat made no pty pair: " << socat.err();
    Program display(QELVANO_DISPLAY, {"--events", "json", "--seconds", "60", "--scenario", scenario, b});
    ASSERT_TRUE(display.read_until([](const std::string& out) { return out.find("display_line") != std::string::npos; }))
        << display.err();
    Program board(QELVANO_SIM, {"--events", "json", "--seconds", "60", "--display", a, QELVANO_ELF});
    EXPECT_EQ(display.wait(30s), std::optional<int>(0)) << display.out() << display.err();
    EXPECT_EQ(stat(png.c_str(), &st), 0) << "the screen as PNG";
    EXPECT_TRUE(board.read_until([](const std::string& out) { return io_page_with(out, 0); }));
    board.write("quit\n");
    EXPECT_EQ(board.wait(20s), std::optional<int>(0)) << board.err();
    std::remove(scenario.c_str());
    std::remove(png.c_str());
}

// Fault injection in the stand-alone display: on the clock page the board polls the clock; the
// display answers every query, or none of them with --clock-answers none.
TEST(DisplayAlone, ClockAnswersCanBeWithheld) {
    ASSERT_EQ(access(kSocat, X_OK), 0) << "socat is missing: run tools/install-deps";
    const std::string dir = ::testing::TempDir();
    const std::string scenario = dir + "display_clock.scenario";
    std::ofstream(scenario) << "tap 300 360\n"
                               "expect frame from board AA 9B 5A\n"
                               "wait 1\n";
    struct Case {
        const char* answers;
        bool answered;
    };
    // The two cases side by side: each is paced to the wall clock and mostly waits.
    struct Run {
        Case c;
        std::unique_ptr<Program> socat, display, board;
    };
    std::vector<Run> runs;
    for (const Case c : {Case{"normal", true}, Case{"none", false}}) {
        const std::string a = dir + "display_clock_" + c.answers + "_a", b = dir + "display_clock_" + c.answers + "_b";
        Run& run = runs.emplace_back();
        run.c = c;
        run.socat = std::make_unique<Program>(kSocat, std::vector<std::string>{"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        struct stat st{};
        for (int i = 0; i < 200 && (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(stat(b.c_str(), &st), 0) << "socat made no pty pair: " << run.socat->err();
        run.display = std::make_unique<Program>(QELVANO_DISPLAY, std::vector<std::string>{"--events", "json", "--seconds", "60",
                                                                                       "--clock-answers", c.answers,
                                                                                       "--scenario", scenario, b});
        ASSERT_TRUE(run.display->read_until([](const std::string& out) { return out.find("display_line") != std::string::npos; }))
            << run.display->err();
        run.board = std::make_unique<Program>(
            QELVANO_SIM, std::vector<std::string>{"--events", "json", "--seconds", "60", "--display", a, QELVANO_ELF});
    }
    // Each board ends as soon as its display has been seen to end (the answered case, whose
    // counts would miss the queries to a display that is gone, first).
    for (Run& run : runs) {
        SCOPED_TRACE(run.c.answers);
        EXPECT_EQ(run.display->wait(30s), std::optional<int>(0)) << run.display->out() << run.display->err();
        run.board->write("quit\n");
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.c.answers);
        Program& board = *run.board;
        EXPECT_EQ(board.wait(20s), std::optional<int>(0)) << board.err();
        unsigned queries = 0, reports = 0;
        for (const auto& f : frames(board.out())) {
            queries += f == "board: AA 9B 5A CC 33 C3 3C";
            reports += f.rfind("display: AA 9B 5A", 0) == 0;
        }
        EXPECT_GE(queries, 3u) << "the board polls about every 250 ms";
        if (run.c.answered) {
            EXPECT_GE(reports + 1, queries) << "every query answered (the last perhaps after the end)";
        } else {
            EXPECT_EQ(reports, 0u);
        }
    }
    std::remove(scenario.c_str());
}

TEST(DisplayAlone, RefusesWhatIsNoLineWithOneLine) {
    struct Case {
        std::string line, says;
    };
    for (const Case& c : {Case{"/dev/qelvano-no-such-tty", "qelvano-display: /dev/qelvano-no-such-tty: no such device\n"},
                          Case{"/dev/null", "qelvano-display: /dev/null: not a terminal\n"},
                          Case{"serial0", "qelvano-display: \"serial0\" is no line; allowed: a serial device's path such as "
                                          "/dev/ttyUSB0, pty, or tcp:PORT (PORT 0 to 65535, 0: any free port)\n"}}) {
        SCOPED_TRACE(c.line);
        Program p(QELVANO_DISPLAY, {"--seconds", "5", c.line});
        p.close_input();
        EXPECT_EQ(p.wait(10s), std::optional<int>(2));
        EXPECT_EQ(p.err(), c.says);
    }
}

}  // namespace
