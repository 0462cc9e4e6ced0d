// The command line's front door with hostile input: every bad value, word, file or option is
// refused with one line naming what was wrong and what is allowed, with a non-zero exit, and
// numbers are never cut to fit.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.h"

namespace {

using namespace front_test;

struct BadCase {
    const char* what;
    std::vector<std::string> args;  // before the image
    std::string input;              // on standard input
    const char* message;            // the one line on standard error holds this
};

// The status block printed at the end of a run that got going.
bool has_status(const std::string& out) { return out.find("simulated ") != std::string::npos; }

class FrontDoor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One name per process: ctest runs this suite's tests side by side, each making its own.
        fifo_ = ::testing::TempDir() + "qelvano-front-fifo-" + std::to_string(getpid());
        unlink(fifo_.c_str());
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        scenario_ = ::testing::TempDir() + "qelvano-front-bad-" + std::to_string(getpid()) + ".scenario";
        std::ofstream(scenario_) << "# two bad lines, one good\nkey 7\ntouch 0 4\nexpect picture\n";
    }
    static void TearDownTestSuite() {
        unlink(fifo_.c_str());
        unlink(scenario_.c_str());
    }
    static std::string fifo_, scenario_;
};
std::string FrontDoor::fifo_, FrontDoor::scenario_;

TEST_F(FrontDoor, BadValuesWordsAndOptionsAreRefusedBeforeTheRun) {
    const std::string long_line(10'000, 'a');
    const std::vector<BadCase> cases = {
        {"seconds beyond the clock", {"--seconds", "2e7"}, "", "--seconds: \"2e7\" is out of range; allowed: seconds from 0 to 9000000"},
        {"seconds where a sum would wrap", {"--seconds", "18446744"}, "", "--seconds: \"18446744\" is out of range"},
        {"at where a sum would wrap", {"--at", "18446744=key 1"}, "", "--at time: \"18446744\" is out of range"},
        {"png into no folder", {"--png", "/nonexistent-folder/x.png@0.1"}, "", "--png: \"/nonexistent-folder/x.png\" cannot be written: there is no folder \"/nonexistent-folder\""},
        {"png quietly into no folder", {"--quiet", "--png", "/nonexistent-folder/x.png@0.1"}, "", "cannot be written: there is no folder"},
        {"png onto a folder", {"--png", "/tmp@0.1"}, "", "--png: \"/tmp\" is a folder; allowed: a file name"},
        {"save into no folder", {"--save", "0.1=/nonexistent-folder/x.snap"}, "", "--save: \"/nonexistent-folder/x.snap\" cannot be written: there is no folder"},
        {"save quietly into no folder", {"--quiet", "--save", "0.1=/nonexistent-folder/x.snap"}, "", "cannot be written: there is no folder"},
        {"seconds far beyond", {"--seconds", "1e300"}, "", "\"1e300\" is out of range"},
        {"seconds nan", {"--seconds", "nan"}, "", "--seconds: \"nan\" is not a number; allowed: seconds from 0 to"},
        {"seconds negative", {"--seconds", "-1"}, "", "\"-1\" is out of range"},
        {"speed zero", {"--speed", "0"}, "", "--speed: \"0\" is out of range; allowed: a number from 0.001 to 1000"},
        {"at time with junk", {"--at", "0.1abc=key 1"}, "", "--at time: \"0.1abc\" is not a number"},
        {"at without =", {"--at", "key 1"}, "", "--at: \"key 1\" has no '='"},
        {"at temp nan", {"--at", "0.1=temp nan"}, "", "temperature: \"nan\" is not a number; allowed: a number from -200 to 850"},
        {"at key beyond 32 bits", {"--at", "0.1=key 4294967297"}, "", "key number: \"4294967297\" is out of range; allowed: a whole number from 1 to 3"},
        {"at touch beyond 32 bits", {"--at", "0.1=touch 0x100000000 4"}, "", "touch group: \"0x100000000\" is out of range; allowed: a whole number from 0 to 255"},
        {"at tap negative", {"--at", "0.1=tap -1 -1"}, "", "tap x: \"-1\" is not a whole number; allowed: a whole number from 0 to 799"},
        {"at volt nan", {"--at", "0.1=volt 2 nan"}, "", "volt value: \"nan\" is not a number; allowed: a number from 0 to 3.3"},
        {"at volt on the PT1000's channel", {"--at", "0.1=volt 4 1"}, "", "volt channel: 4 carries the PT1000"},
        {"at unknown word", {"--at", "0.1=frobnicate"}, "", "\"frobnicate\" is no command; allowed: buttons, clock,"},
        {"at wait", {"--at", "0.1=wait 1"}, "", "wait and expect belong in a scenario"},
        {"at after the end", {"--seconds", "1", "--at", "2=key 1"}, "", "--at: \"2=key 1\" comes after the end of the run (--seconds 1)"},
        {"events form", {"--events", "xml"}, "", "--events: \"xml\" is no form; allowed: text, json"},
        {"faults choice", {"--faults", "ignore"}, "", "--faults: \"ignore\" is no choice; allowed: take, stop"},
        {"pc device", {"--pc", "serial"}, "", "--pc: \"serial\" is no device; allowed: pty, tcp:PORT"},
        {"pc port", {"--pc", "tcp:70000"}, "", "--pc tcp port: \"70000\" is out of range; allowed: a whole number from 0 to 65535"},
        {"unknown option", {"--bogus"}, "", "--bogus"},
        {"scenario file missing", {"--scenario", "/nonexistent.scenario"}, "", "--scenario: \"/nonexistent.scenario\" does not exist"},
        {"scenario from a FIFO", {"--scenario", fifo_}, "", "is a FIFO; allowed: a regular file"},
        {"scenario with bad lines", {"--scenario", scenario_}, "", ":2: key number: \"7\" is out of range"},
        {"piped temp nan", {"--fast"}, "temp nan\n", "standard input line 1: temperature: \"nan\" is not a number"},
        {"piped key beyond 32 bits", {"--fast"}, "key 4294967297\n", "standard input line 1: key number: \"4294967297\" is out of range"},
        {"piped tap negative", {"--fast"}, "tap -1 -1\n", "tap x: \"-1\" is not a whole number"},
        {"piped volt nan", {"--fast"}, "volt 2 nan\n", "volt value: \"nan\" is not a number"},
        {"piped no date", {"--fast"}, "clock 2026-02-30 12:00:00\n", "clock: 2026-02-30 is no date"},
        {"piped clock out of range", {"--fast"}, "clock 2100-01-01 00:00:00\n", "clock year: \"2100\" is out of range; allowed: a whole number from 2000 to 2099"},
        {"piped line beyond the limit", {"--fast"}, long_line + "\nstatus\n", "standard input line 1: a line of more than 4096 characters"},
        {"piped bad wait", {"--fast"}, "wait nan\n", "wait: \"nan\" is not a number; allowed: seconds from 0 to"},
        {"piped wait where a sum would wrap", {"--fast"}, "wait 18446744\n", "wait: \"18446744\" is out of range; allowed: seconds from 0 to 9000000"},
        {"piped limit where a sum would wrap", {"--fast"}, "expect picture 7 within 18446744\n", "within: \"18446744\" is out of range"},
        {"piped bad expectation", {"--fast"}, "expect lamp 9 on\n", "lamp number: \"9\" is out of range; allowed: a whole number from 1 to 4"},
        {"piped bad frame pattern", {"--fast"}, "expect frame AA 7G\n", "frame: \"7G\" is not hex"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_sim(c.args, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One line for each bad thing (the scenario's two bad lines and its summary).
        const std::size_t lines = lines_of(r.err).size();
        EXPECT_EQ(lines, std::string(c.what) == "scenario with bad lines" ? 3u : 1u) << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << "no uncaught exception";
        // Options and scheduled commands are refused before the run; piped lines where they
        // come, with the run's final status.
        EXPECT_EQ(has_status(r.out), !c.input.empty()) << r.out;
    }
}

TEST_F(FrontDoor, AnOptionsFileThatCannotBeWrittenThenEndsTheRunWithAnError) {
    // The folder is there, the write fails when it is due (a device that is always full).
    for (const std::vector<std::string>& option : {std::vector<std::string>{"--png", "/dev/full@0.1"},
                                                    std::vector<std::string>{"--save", "0.1=/dev/full"}}) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(option[0] + (quiet ? " --quiet" : ""));
            std::vector<std::string> args = {"--fast", "--seconds", "0.5"};
            if (quiet) args.push_back("--quiet");
            args.insert(args.end(), option.begin(), option.end());
            const Outcome r = run_sim(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.out.find("time 0.100000 s"), std::string::npos) << "stopped when it failed: " << r.out;
        }
    }
}

TEST_F(FrontDoor, TheLongestTimesAllowedStillWait) {
    // A wait or limit as long as allowed holds the script until the run's end, where it once
    // wrapped round and ended at once.
    for (const char* line : {"wait 9000000\nquit\n", "expect picture 7 within 9000000\nquit\n"}) {
        SCOPED_TRACE(line);
        const Outcome r = run_sim({"--fast", "--seconds", "0.5"}, line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("time 0.500000 s"), std::string::npos) << r.out;
    }
}

TEST_F(FrontDoor, WithAPortOpenTheEndOfInputDoesNotEndTheRun) {
    // Another program may still come to the port: the run goes on to its limit.
    for (const char* port : {"pty", "tcp:0"}) {
        SCOPED_TRACE(port);
        const Outcome r = run_sim({"--fast", "--seconds", "0.5", "--pc", port}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("time 0.500000 s"), std::string::npos) << r.out;
    }
}

TEST_F(FrontDoor, ImagesThatAreNoRegularFileAreRefused) {
    struct ImageCase {
        std::string path;
        const char* message;
    };
    const std::vector<ImageCase> cases = {
        {fifo_, "is a FIFO; allowed: a regular file"},
        {"/dev/zero", "is a character device; allowed: a regular file"},
        {"/tmp", "is a directory; allowed: a regular file"},
        {"/nonexistent.elf", "does not exist"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.path);
        Program p(QELVANO_SIM, {"--fast", "--seconds", "0.1", c.path});
        p.close_input();
        const auto status = p.wait(10s);
        ASSERT_TRUE(status) << "the simulator hung on " << c.path;
        EXPECT_EQ(*status, 2);
        EXPECT_NE(p.err().find("image: \"" + c.path + "\" " + c.message), std::string::npos) << p.err();
    }
}

// An image whose reset handler stores to an address nothing maps and whose HardFault vector
// is 0: taken, the fault locks the core up (the vector has no Thumb bit); with --faults stop
// the run ends at the store. Either way the report says what happened, and the status is 1.
TEST(FaultsOption, TakenOrStoppedTheRunEndsWithTheFaultsReport) {
    const std::string image = ::testing::TempDir() + "qelvano-store-" + std::to_string(getpid()) + ".bin";
    {
        std::uint32_t vectors[8] = {0x10002000, 0x101, 0, 0, 0, 0, 0, 0};
        std::uint32_t sum = 0;
        for (int i = 0; i < 7; ++i) sum += vectors[i];
        vectors[7] = 0u - sum;  // the boot ROM's checksum
        std::string bytes(reinterpret_cast<const char*>(vectors), sizeof vectors);
        bytes.resize(0x100, '\0');
        bytes += std::string("\x50\x20\x00\x06\x00\x60\xfe\xe7", 8);  // movs r0, #0x50; lsls r0, #24; str r0, [r0]; b .
        std::ofstream(image, std::ios::binary) << bytes;
    }
    struct Case {
        std::vector<std::string> options;
        const char* report;
        bool lockup;
    };
    const Case cases[] = {
        {{}, "lockup: unmapped write of 4 bytes at 0x50000000 (0x50000000), an imprecise bus fault", true},
        {{"--faults", "take"}, "lockup: unmapped write of 4 bytes at 0x50000000", true},
        {{"--faults", "stop"}, "unmapped write of 4 bytes at 0x50000000 (0x50000000)\n  at pc 0x00000104", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
        std::vector<std::string> args = {"--fast", "--seconds", "0.1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image);
        Program p(QELVANO_SIM, args);
        p.close_input();
        const auto status = p.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::string all = p.out() + p.err();
        EXPECT_NE(all.find(c.report), std::string::npos) << all;
        EXPECT_EQ(all.find("lockup") != std::string::npos, c.lockup) << all;
    }
    std::remove(image.c_str());
}

TEST_F(FrontDoor, QuitScheduledStopsTheRunThenWithTheStatus) {
    const Outcome r = run_sim({"--fast", "--at", "0.1=quit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("    0.100000 s  > quit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("time 0.100000 s"), std::string::npos) << r.out;
}

TEST_F(FrontDoor, PipedCommandsWaitForTheFirmwareAndEndOfInputEndsTheRun) {
    // No --seconds: the end of the input ends the run once the key's answer is in.
    const Outcome r = run_sim({"--fast"}, "key 1\n", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("JDQ1 energised"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("JDQ1..4 [ on "), std::string::npos) << r.out;
    // A wait for a time, and a wait for a state.
    const Outcome w = run_sim({"--fast"}, "tap 690 360\nwait picture 14\nwait 0.5\nstatus\n", 30s);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.out.find("> status"), std::string::npos);
    EXPECT_NE(w.out.find("text at (234,299)"), std::string::npos) << "the readings came during the wait";
}

TEST_F(FrontDoor, APartialLineDoesNotHoldUpTheRun) {
    Program p(QELVANO_SIM, {"--fast", "--seconds", "0.5", QELVANO_ELF});
    p.write("touch 0");  // no newline, and the input stays open
    const auto status = p.wait(20s);
    ASSERT_TRUE(status) << "the run waited for the rest of the line";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("time 0.500000 s"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("> touch"), std::string::npos) << "half a line is no command";
}

TEST_F(FrontDoor, CtrlCEndsTheRunWithTheFinalStatus) {
    Program p(QELVANO_SIM, {QELVANO_ELF});
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("show picture 0") != std::string::npos; }));
    p.signal(SIGINT);
    const auto status = p.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.out().find("LED1..4 ["), std::string::npos) << p.out();
    EXPECT_TRUE(has_status(p.out()));
}

}  // namespace
