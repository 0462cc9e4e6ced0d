// A real gdb-multiarch in batch mode against the simulator's GDB server, on the firmware image:
// what a firmware engineer does with it every day, and what a broken client does to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debug/raw_client.h"
#include "support/program.h"
#include "sim/debug/gdb_packet.h"

namespace {

using front_test::Program;
using testing_support::RawClient;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kGdb = "/usr/bin/gdb-multiarch";

// The simulator with a GDB server on a free port, halted at the reset vector.
class GdbSession : public ::testing::Test {
protected:
    void start(std::vector<std::string> options = {"--gdb-halt", "--gdb-exit"}) {
        std::vector<std::string> args = {"--fast", "--gdb", "0"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(image_);
        sim_ = std::make_unique<Program>(QELVANO_SIM, args);
        sim_->close_input();
        const std::regex server("GDB server on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        ASSERT_TRUE(sim_->read_until([&](const std::string& out) { return std::regex_search(out, m, server); }, 10s))
            << sim_->out() << sim_->err();
        port_ = std::stoi(m[1]);
    }

    // Runs GDB on the image with these commands after connecting; its whole output.
    std::string gdb(const std::vector<std::string>& commands, std::function<void(Program&)> meanwhile = {}) {
        const std::string script = ::testing::TempDir() + "gdb_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".gdb";
        std::ofstream f(script);
        f << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port_ << "\n";
        for (const auto& c : commands) f << c << "\n";
        f.close();
        Program g(kGdb, {"-nx", "-batch", "-x", script, image_});
        g.close_input();
        if (meanwhile) meanwhile(g);
        const auto status = g.wait(60s);
        EXPECT_TRUE(status.has_value()) << "gdb did not finish: " << g.out() << g.err();
        return g.out() + g.err();
    }

    // The simulator's end (it ends when GDB goes, with --gdb-exit).
    int finish() {
        const auto status = sim_->wait(20s);
        EXPECT_TRUE(status.has_value()) << "the simulator did not end";
        return status.value_or(-1);
    }

    std::unique_ptr<Program> sim_;
    int port_ = 0;
    std::string image_ = QELVANO_ELF;  // the simulator's and GDB's
};

// Boots to the main loop and touches the menu's I/O button from GDB's monitor command.
const std::vector<std::string> kToMainLoop = {"tbreak Key", "continue"};

TEST_F(GdbSession, BreaksAtCheckOnTheIoPageAndFinishesIt) {
    start();
    auto commands = kToMainLoop;
    commands.insert(commands.end(), {"monitor temp 21.4", "monitor touch 0 4", "break CHECK", "continue",
                                     "info args", "finish", "print TMPNOW", "info registers pc sp xpsr msp primask",
                                     "monitor time"});
    const std::string out = gdb(commands);
    EXPECT_THAT(out, HasSubstr("Breakpoint 2, CHECK (i=1 '\\001') at"));
    EXPECT_THAT(out, HasSubstr("pt1000.cpp:71"));
    EXPECT_THAT(out, HasSubstr("pt1000_channel () at"));  // where finish returned to
    EXPECT_THAT(out, HasSubstr("$1 = 214"));  // 21.4 degrees in tenths
    // The registers by their M-profile names; the board runs on the main stack.
    EXPECT_THAT(out, ContainsRegex("xpsr +0x[0-9a-f]+"));
    EXPECT_THAT(out, ContainsRegex("msp +0x1000"));
    EXPECT_THAT(out, ContainsRegex("primask +0x0"));
    EXPECT_THAT(out, ContainsRegex("simulated time [0-9.]+ s"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, AWatchpointOnWinflgStopsAtTheStoreOfTheNewPage) {
    start();
    auto commands = kToMainLoop;
    commands.insert(commands.end(), {"watch WINFLG", "monitor touch 0 4", "continue", "print WINFLG",
                                     "x/i $pc - 2", "delete", "detach"});
    const std::string out = gdb(commands);
    EXPECT_THAT(out, HasSubstr("Hardware watchpoint 2: WINFLG"));
    EXPECT_THAT(out, HasSubstr("Old value = 0 '\\000'\nNew value = 4 '\\004'"));
    EXPECT_THAT(out, HasSubstr("dispatch.cpp:72"));
    // GDB reports the watchpoint once the store has run: the instruction before the PC is it.
    EXPECT_THAT(out, ContainsRegex("<Dispatch[^>]*>:\\s+strb\\s+r[0-9], \\[r[0-9], #0\\]"));
    EXPECT_THAT(out, HasSubstr("$1 = 4 '\\004'"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, BreakpointsInFlashAreHardwareOnes) {
    start();
    const std::string out = gdb({"set debug remote 1", "break Key", "hbreak TICK_work", "continue", "continue",
                                 "info breakpoints"});
    // The memory map marks flash: GDB sets breakpoints with Z1 and never writes flash.
    EXPECT_THAT(out, HasSubstr("automatically using hardware breakpoints for read-only addresses"));
    EXPECT_THAT(out, ContainsRegex("Sending packet: \\$Z1,[0-9a-f]+,2#"));
    EXPECT_THAT(out, Not(ContainsRegex("Sending packet: \\$Z0,")));
    EXPECT_THAT(out, Not(ContainsRegex("Sending packet: \\$[MX][0-9a-f]{1,3},")));  // no write below 0x1000
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, Key ()"));
    EXPECT_THAT(out, ContainsRegex("hw breakpoint +keep y .* in TICK_work"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, AStepLeavesAPendingInterruptForTheNextContinue) {
    start();
    auto commands = kToMainLoop;
    // The tick timer's interrupt (IRQ 1) made pending by hand, through the NVIC's ISPR.
    commands.insert(commands.end(), {"set var $before = $pc", "set {int}0xE000E100 = 2", "set {int}0xE000E200 = 2",
                                     "stepi", "print $pc - $before", "print (int)($xpsr & 0x1ff)",
                                     "break TIMER0_IRQHandler", "continue", "print (int)($xpsr & 0x1ff)"});
    const std::string out = gdb(commands);
    // One instruction further (2 or 4 bytes), still in thread mode (IPSR 0) ...
    EXPECT_THAT(out, ContainsRegex("\\$1 = [24]\\b"));
    EXPECT_THAT(out, HasSubstr("$2 = 0"));
    // ... and the interrupt is taken once the board runs: exception 17 is IRQ 1.
    EXPECT_THAT(out, HasSubstr("Breakpoint 2, TIMER0_IRQHandler ()"));
    EXPECT_THAT(out, HasSubstr("$3 = 17"));
    EXPECT_EQ(finish(), 0);
}

// The load test image with its constant 1, and with 2 and its code moved.
const std::string kLoadOne = TEST_IMAGE_DIR "/load1.elf";
const std::string kLoadTwo = TEST_IMAGE_DIR "/load2.elf";

// The daily loop: the image is rebuilt where the simulator read it, GDB loads it, and the
// reset boots it; the simulator's symbols follow the file.
TEST_F(GdbSession, LoadOfTheRebuiltImageAndMonitorResetBootIt) {
    image_ = ::testing::TempDir() + "gdb_load_rebuilt.elf";
    std::filesystem::copy_file(kLoadOne, image_, std::filesystem::copy_options::overwrite_existing);
    start();
    const std::string out = gdb({"tbreak finished", "continue", "print (int)answer", "shell cp " + kLoadTwo + " " + image_,
                                 "file " + image_, "load", "monitor reset", "tbreak finished", "continue",
                                 "print (int)answer", "print $pc == finished", "monitor image"});
    EXPECT_THAT(out, HasSubstr("$1 = 1"));
    EXPECT_THAT(out, ContainsRegex("Loading section \\.text, size 0x[0-9a-f]+ lma 0x0"));
    EXPECT_THAT(out, HasSubstr("Start address 0x"));
    EXPECT_THAT(out, HasSubstr("reset: halted at the reset vector"));
    // The new code ran (`finished` lies elsewhere in it) and read the new constant.
    EXPECT_THAT(out, HasSubstr("$2 = 2"));
    EXPECT_THAT(out, HasSubstr("$3 = 1"));  // true, as GDB says it for assembly code
    EXPECT_THAT(out, HasSubstr("image " + image_ + "\n"));
    EXPECT_THAT(out, Not(HasSubstr("old ones")));
    EXPECT_EQ(finish(), 0);
    std::filesystem::remove(image_);
}

// Another file loaded: the symbols stay until monitor image names it (and only a file of the
// image in flash is taken); reset halt waits at the reset vector.
TEST_F(GdbSession, MonitorImageNamesTheLoadedFile) {
    image_ = kLoadOne;
    start();
    const std::string out =
        gdb({"file " + kLoadTwo, "load", "monitor image", "monitor image " + kLoadTwo, "monitor reset halt",
             "maintenance flush register-cache", "info symbol $pc", "stepi",
             "tbreak finished", "continue", "print (int)answer",
             // Refused (GDB ends the script at a refused monitor command).
             "monitor image " + kLoadOne});
    EXPECT_THAT(out, HasSubstr("the symbols are still the old ones"));
    EXPECT_THAT(out, ContainsRegex("image: .*load1\\.elf is not the image in flash: they differ from 0x"));
    EXPECT_THAT(out, HasSubstr("image " + kLoadTwo + "\n"));
    EXPECT_THAT(out, HasSubstr("Reset_Handler in section .text"));
    EXPECT_THAT(out, HasSubstr("start.S:42"));  // one step on from the reset vector
    EXPECT_THAT(out, HasSubstr("$1 = 2"));
    EXPECT_EQ(finish(), 0);
}

// UART1's whole block reads, reserved words as zero; monitor regs names its registers with
// the values GDB reads, and a look at them leaves the board as it was.
TEST_F(GdbSession, AUartsBlockReadsWholeAndMonitorRegsNamesItsRegisters) {
    start();
    auto commands = kToMainLoop;
    commands.insert(commands.end(), {"monitor digest", "x/16xw 0x40010000", "print/x *(unsigned *)0x4001002c",
                                     "print/x *(unsigned char *)0x40010014", "monitor regs uart1", "monitor digest",
                                     "monitor regs NOSUCH"});
    const std::string out = gdb(commands);
    EXPECT_THAT(out, ContainsRegex("0x40010020:\\s+0x[0-9a-f]+\\s+0x[0-9a-f]+\\s+0x[0-9a-f]+\\s+0x00000000"));
    EXPECT_THAT(out, HasSubstr("$1 = 0x0\n"));
    EXPECT_THAT(out, HasSubstr("UART1:\n"));
    EXPECT_THAT(out, ContainsRegex("U1RBR +0x40010000  0x[0-9a-f]{8}\n"));  // by the names a read reaches
    EXPECT_THAT(out, ContainsRegex("U1IIR +0x40010008  0x000000c1\n"));
    EXPECT_THAT(out, ContainsRegex("U1FDR +0x40010028  0x000000f1\n"));
    // LSR as GDB printed it and as monitor regs gives it.
    std::smatch lsr;
    ASSERT_TRUE(std::regex_search(out, lsr, std::regex("\\$2 = 0x([0-9a-f]+)\n"))) << out;
    EXPECT_THAT(out, ContainsRegex("U1LSR +0x40010014  0x0*" + lsr[1].str() + "\n"));
    EXPECT_THAT(out, Not(ContainsRegex("U1[A-Z0-9]+ +0x4001002c")));
    // The digest before and after the looks is the same.
    const std::regex digest("digest ([0-9A-F]{16}) at");
    std::vector<std::string> digests;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), digest); it != std::sregex_iterator(); ++it) {
        digests.push_back((*it)[1]);
    }
    ASSERT_EQ(digests.size(), 2u) << out;
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_THAT(out, HasSubstr("regs: no peripheral NOSUCH (there are "));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, CtrlCHaltsTheRunningBoardAndContinueRunsItOn) {
    start();
    // GDB's first continue runs until it is interrupted (SIGINT to GDB sends Ctrl-C).
    const std::string out = gdb({"continue", "monitor time", "break Key", "continue", "print $pc == Key"},
                                [](Program& g) {
                                    ASSERT_TRUE(g.read_until(
                                        [](const std::string& o) { return o.find("Reset_Handler") != std::string::npos; },
                                        20s));
                                    // GDB's continue comes straight after; the board runs some time.
                                    std::this_thread::sleep_for(200ms);
                                    g.signal(SIGINT);
                                });
    EXPECT_THAT(out, HasSubstr("Program received signal SIGINT"));
    EXPECT_THAT(out, ContainsRegex("simulated time [0-9.]+ s"));
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, Key ()"));
    EXPECT_THAT(out, HasSubstr("$1 = true"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, AMemoryWriteChangesWhatTheFirmwareSendsNext) {
    start();
    // The text pad shows its buffer when it opens: GDB writes into it first.
    auto commands = kToMainLoop;
    commands.insert(commands.end(), {"set var dat[0] = 'G'", "set var dat[1] = 'D'", "set var dat[2] = 'B'",
                                     "monitor touch 0 1", "tbreak QTR_work", "continue", "detach"});
    const std::string out = gdb(commands);
    EXPECT_THAT(out, HasSubstr("Temporary breakpoint 2, QTR_work ()"));
    EXPECT_EQ(finish(), 0);
    // The frame with the buffer's first line begins with the three bytes GDB wrote.
    EXPECT_THAT(sim_->out(), ContainsRegex("board -> display: AA [0-9A-F ]*47 44 42 20 20"));
}

TEST_F(GdbSession, NextStepsOverThePollingLoopsOfTheStartUp) {
    start();
    // SYS_Init waits on the oscillator and the PLL in loops of a few instructions: `next` steps
    // them one instruction at a time until the line is done, and every step moves on.
    const std::string out = gdb({"tbreak SYS_Init", "continue", "stepi 100", "set var $before = $pc", "next",
                                 "print $pc != $before", "next", "next", "print $pc != $before"});
    EXPECT_THAT(out, HasSubstr("Temporary breakpoint 1, SYS_Init ()"));
    EXPECT_THAT(out, HasSubstr("$1 = true"));
    EXPECT_THAT(out, HasSubstr("$2 = true"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(GdbSession, MalformedPacketsAndADroppedConnectionLeaveTheBoardRunning) {
    start({});  // the board runs until a client connects, and on after it goes
    {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send("$g#00");  // a wrong checksum
        EXPECT_EQ(c.until("-"), "-");
        c.send(sim::gdb::frame("m10000000") + sim::gdb::frame("Zz") + sim::gdb::frame("qNoSuchThing") +
               sim::gdb::frame("qRcmd,zz"));
        const std::string replies = c.until("+" + sim::gdb::frame("E16") + "+" + sim::gdb::frame("E16") + "+" +
                                            sim::gdb::frame("") + "+" + sim::gdb::frame("E16"));
        const std::string bad = "+" + sim::gdb::frame("E16");
        EXPECT_THAT(replies, HasSubstr(bad + bad + "+" + sim::gdb::frame("") + bad));
        c.send(sim::gdb::frame("qRcmd," + sim::gdb::to_hex("time")));
        EXPECT_THAT(c.until(sim::gdb::frame("OK")), HasSubstr("$O"));
        // The client goes away without a word, while the board is halted.
    }
    // The board runs on (as fast as it can): a second client finds time has passed.
    std::this_thread::sleep_for(50ms);
    RawClient again(port_);
    ASSERT_TRUE(again.connected());
    again.send(sim::gdb::frame("?"));
    EXPECT_THAT(again.until("thread:1;"), HasSubstr("$T05"));
    again.send(sim::gdb::frame("k"));
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(sim_->out(), ContainsRegex("simulated [0-9.]+ s"));
    EXPECT_THAT(sim_->out(), Not(HasSubstr("simulated 0.000 s")));
}

// The fault test image (tests/images/handlers.S): `which` chooses the fault main provokes next,
// and the handlers resume at `back` in main.
const std::string kHandlers = TEST_IMAGE_DIR "/handlers.elf";

// GDB's commands that provoke one fault and print where the core halted, with CFSR and HFSR,
// then let the handler run back to main (a breakpoint at `back`).
std::vector<std::string> provoke(const std::string& name, int which, bool halts = true) {
    std::vector<std::string> c = {"set var *(int *)&which = " + std::to_string(which), "continue"};
    if (halts) {
        c.insert(c.end(), {"info symbol $pc",
                           "printf \"" + name + ": CFSR %08x HFSR %08x\\n\", *(unsigned *)0xE000ED28, "
                           "*(unsigned *)0xE000ED2C",
                           "continue"});
    }
    c.push_back("printf \"" + name + " back: %d handled\\n\", ((int *)&seen)[7]");
    return c;
}

// With GDB connected, each fault halts the core at the first instruction of the handler it
// takes (a probe's vector catch), with the status the chip leaves; the backtrace goes through
// the exception frame to the faulting instruction; continue runs the handler.
TEST_F(GdbSession, EachFaultHaltsAtItsHandlerWithItsStatus) {
    image_ = kHandlers;
    start();
    struct Case {
        const char* name;
        int which;           // the fault's place in the image's table
        const char* handler;
        const char* cfsr;
        const char* hfsr;
    };
    const Case enabled[] = {
        {"read_unmapped", 1, "BusFault_Handler", "00008200", "00000000"},
        {"write_unmapped", 2, "BusFault_Handler", "00000400", "00000000"},
        {"fetch_never_execute", 6, "MemManage_Handler", "00000001", "00000000"},
        {"undefined", 7, "UsageFault_Handler", "00010000", "00000000"},
        {"arm_state", 8, "UsageFault_Handler", "00020000", "00000000"},
        {"unaligned", 10, "UsageFault_Handler", "01000000", "00000000"},
        {"divide_by_zero", 11, "UsageFault_Handler", "02000000", "00000000"},
        // From an interrupt handler of UsageFault's own priority: escalated.
        {"bad_return", 9, "HardFault_Handler", "00040000", "40000000"},
    };
    const Case escalated[] = {
        {"read_unmapped", 1, "HardFault_Handler", "00008200", "40000000"},
        {"undefined", 7, "HardFault_Handler", "00010000", "40000000"},
    };
    std::vector<std::string> commands = {"break back", "tbreak main", "continue", "set *(unsigned *)0xE000ED24 = 0x70000"};
    for (const Case& c : enabled) {
        const auto more = provoke(c.name, c.which);
        commands.insert(commands.end(), more.begin(), more.end());
    }
    commands.push_back("set *(unsigned *)0xE000ED24 = 0");
    for (const Case& c : escalated) {
        auto more = provoke(std::string("escalated ") + c.name, c.which);
        if (c.which == 1) more.insert(more.begin() + 2, "bt");
        commands.insert(commands.end(), more.begin(), more.end());
    }
    const std::string out = gdb(commands);
    int handled = 0;
    std::size_t from = 0;
    const auto expect_in_order = [&](const std::string& what) {
        const std::size_t at = out.find(what, from);
        EXPECT_NE(at, std::string::npos) << "wanted after offset " << from << ": " << what << "\n" << out;
        if (at != std::string::npos) from = at + what.size();
    };
    for (const bool escalate : {false, true}) {
        for (const Case& c : escalate ? std::span<const Case>(escalated) : std::span<const Case>(enabled)) {
            SCOPED_TRACE(c.name);
            const std::string name = std::string(escalate ? "escalated " : "") + c.name;
            expect_in_order("Program received signal SIGSEGV");
            expect_in_order(std::string(c.handler) + " in section .text");
            expect_in_order(name + ": CFSR " + c.cfsr + " HFSR " + c.hfsr);
            expect_in_order(name + " back: " + std::to_string(++handled) + " handled");
        }
    }
    // The report on GDB's console, and the backtrace down to the faulting instruction.
    EXPECT_THAT(out, HasSubstr("taken as HardFault (escalated from BusFault): CFSR 0x00008200, HFSR 0x40000000, BFAR 0x50000004"));
    EXPECT_THAT(out, HasSubstr("ldr r0, =fault_in_handler\n#0  HardFault_Handler () at "));
    EXPECT_THAT(out, HasSubstr("\n#1  <signal handler called>\n#2  read_unmapped_at () at "));
    EXPECT_THAT(out, ContainsRegex("#3  0x[0-9a-f]+ in main \\(\\)"));
    EXPECT_EQ(finish(), 0);
}

// monitor catch none lets a fault run its handler with GDB connected; catch hard halts only at
// HardFault's.
TEST_F(GdbSession, MonitorCatchChoosesWhereAFaultHalts) {
    image_ = kHandlers;
    start();
    std::vector<std::string> commands = {"break back", "tbreak main", "continue", "monitor catch none"};
    for (const auto& more : {provoke("none", 7, false), std::vector<std::string>{"monitor catch hard",
                                                                                   "set *(unsigned *)0xE000ED24 = 0x70000"},
                             provoke("hard enabled", 7, false),
                             std::vector<std::string>{"set *(unsigned *)0xE000ED24 = 0"}, provoke("hard", 7, true),
                             std::vector<std::string>{"monitor catch"}}) {
        commands.insert(commands.end(), more.begin(), more.end());
    }
    const std::string out = gdb(commands);
    EXPECT_THAT(out, HasSubstr("catch none: a fault runs its handler"));
    EXPECT_THAT(out, HasSubstr("none back: 1 handled"));
    EXPECT_THAT(out, HasSubstr("hard enabled back: 2 handled"));
    EXPECT_THAT(out, HasSubstr("HardFault_Handler in section .text\nhard: CFSR 00010000 HFSR 40000000"));
    EXPECT_THAT(out, HasSubstr("hard back: 3 handled"));
    // Only the one caught halted the core.
    std::size_t signals = 0;
    for (std::size_t at = out.find("received signal SIGSEGV"); at != std::string::npos;
         at = out.find("received signal SIGSEGV", at + 1)) {
        ++signals;
    }
    EXPECT_EQ(signals, 1u);
    EXPECT_THAT(out, HasSubstr("catch hard: a fault halts at HardFault's handler"));
    EXPECT_EQ(finish(), 0);
}

// GDB's kill ends the run; the simulator started again with --gdb-halt waits at the reset vector
// and runs the image afresh for the next GDB (the run-again loop of a debugging day).
TEST_F(GdbSession, KillThenAFreshStartWithGdbHaltRunsTheImageAgain) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start({"--gdb-halt"});
        const std::string out = gdb({"info symbol $pc", "tbreak Key", "continue", "print $pc == Key", "kill"});
        EXPECT_THAT(out, HasSubstr("Reset_Handler in section .text"));
        EXPECT_THAT(out, HasSubstr("Temporary breakpoint 1, Key ()"));
        EXPECT_THAT(out, HasSubstr("$1 = true"));
        EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) killed]"));
        EXPECT_EQ(finish(), 0);
        EXPECT_THAT(sim_->out(), ContainsRegex("simulated [0-9.]+ s in [0-9.]+ s of wall time"));
    }
}

TEST_F(GdbSession, ADroppedConnectionEndsTheRunWithGdbExit) {
    start({"--gdb-exit"});
    {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send(sim::gdb::frame("?"));
        EXPECT_THAT(c.until("thread:1;"), HasSubstr("$T05"));
    }
    EXPECT_EQ(finish(), 0);
}

}  // namespace

namespace hostile {

using sim::gdb::frame;

TEST_F(GdbSession, AClientThatNeverReadsIsDroppedAndTheBoardRunsOn) {
    start({});  // the board runs until a client connects, and on after it goes
    RawClient greedy(port_);
    ASSERT_TRUE(greedy.connected());
    // Requests for 8 KB of flash each, whose replies it never reads: far more than the
    // socket's buffers and the server's backlog take.
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += frame("m0,2000");
    ASSERT_TRUE(greedy.send(requests));
    EXPECT_TRUE(sim_->read_until([&](const std::string&) { return sim_->err().find("GDB client dropped") != std::string::npos; },
                                 20s))
        << sim_->err();
    // The board and the server go on: the next client is served, and finds time has passed.
    RawClient next(port_);
    ASSERT_TRUE(next.connected());
    next.send(frame("qRcmd," + sim::gdb::to_hex("time")));
    EXPECT_THAT(next.until(frame("OK")), HasSubstr("$O"));
    next.send(frame("k"));
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(sim_->out(), Not(HasSubstr("simulated 0.000 s")));
}

// A stop signal ends the run at once wherever the simulator waits: for the first client at the
// reset vector, while a client holds the board halted, or between slices paced at a slow speed;
// the final status is printed.
TEST_F(GdbSession, AStopSignalEndsTheRunWhereverItWaits) {
    struct Case {
        const char* name;
        int signal;
        bool client;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"SIGTERM waiting for the first client", SIGTERM, false, {"--gdb-halt"}},
        {"SIGINT waiting for the first client", SIGINT, false, {"--gdb-halt"}},
        {"SIGTERM with the board halted by a client", SIGTERM, true, {"--gdb-halt"}},
        {"SIGINT with the board halted by a client", SIGINT, true, {"--gdb-halt"}},
        // From a booted board, slices of 10 ms: each lasts 10 s of wall time at this speed.
        {"SIGTERM paced at a thousandth", SIGTERM, false, {"--load", "", "--speed", "0.001"}},
    };
    const std::string snapshot = ::testing::TempDir() + "gdb_signal_" + std::to_string(::getpid()) + ".snap";
    const auto saved = front_test::run_sim({"--fast", "--quiet", "--seconds", "1", "--save", "1=" + snapshot}, "");
    ASSERT_EQ(saved.status, 0) << saved.err;
    // The cases side by side: each waits, for a client or for the wall clock.
    struct Waiting {
        const Case* c;
        std::unique_ptr<Program> sim;
        std::unique_ptr<RawClient> client;
    };
    std::vector<Waiting> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--gdb", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (auto& a : args) {
            if (a.empty()) a = snapshot;
        }
        args.push_back(QELVANO_ELF);
        Waiting& run = runs.emplace_back(Waiting{&c, std::make_unique<Program>(QELVANO_SIM, args), nullptr});
        run.sim->close_input();
        const std::regex server("GDB server on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        ASSERT_TRUE(run.sim->read_until([&](const std::string& out) { return std::regex_search(out, m, server); }, 10s));
        if (c.client) {
            run.client = std::make_unique<RawClient>(std::stoi(m[1]));
            run.client->send(frame("?"));
            ASSERT_THAT(run.client->until("thread:1;"), HasSubstr("$T05"));
        }
    }
    // Time for each to be in its wait, then the signal; each must end within 2 s of it.
    std::this_thread::sleep_for(300ms);
    for (Waiting& run : runs) run.sim->signal(run.c->signal);
    const auto signalled = std::chrono::steady_clock::now();
    for (Waiting& run : runs) {
        SCOPED_TRACE(run.c->name);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(signalled + 2s - std::chrono::steady_clock::now());
        const auto status = run.sim->wait(std::max(left, 1ms));
        ASSERT_TRUE(status.has_value()) << "the simulator did not end";
        EXPECT_EQ(*status, 0);
        EXPECT_THAT(run.sim->out(), ContainsRegex("simulated [0-9.]+ s in [0-9.]+ s of wall time"));
    }
    std::remove(snapshot.c_str());
}

// With standard input at its end, GDB holds the board away from the firmware's start-up (in
// the endless loop after main) for longer than any wait's default: the run goes on until GDB
// ends it.
TEST_F(GdbSession, OnlyGdbEndsARunThatItHoldsFromTheFirmwaresStartUp) {
    start({"--gdb-halt"});
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    c.send(frame("P0f=3a100000"));  // pc at the `b .` after main's call in Reset_Handler
    ASSERT_THAT(c.until(frame("OK")), HasSubstr(frame("OK")));
    c.send(frame("c"));
    // 11 simulated seconds there, looked at every 50 ms of wall time.
    for (bool done = false; !done;) {
        std::this_thread::sleep_for(50ms);
        c.send("\x03");
        ASSERT_THAT(c.until("thread:1;"), HasSubstr("$T02")) << sim_->out() << sim_->err();
        c.send(frame("qRcmd," + sim::gdb::to_hex("time")));
        const std::string time = c.until(frame("OK"));
        const std::string text = [&] {
            const auto o = time.find("$O");
            std::vector<std::uint8_t> bytes;
            if (o == std::string::npos) return std::string();
            const auto end = time.find('#', o);
            sim::gdb::from_hex(time.substr(o + 2, end - o - 2), bytes);
            return std::string(bytes.begin(), bytes.end());
        }();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("simulated time ([0-9.]+) s"))) << time;
        done = std::stod(m[1]) > 11.0;
        c.send(frame("c"));
    }
    c.send("\x03");
    c.until("thread:1;");
    c.send(frame("k"));
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(sim_->err(), Not(HasSubstr("waited for")));
}

}  // namespace hostile
