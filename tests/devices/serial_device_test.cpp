// The far ends on real serial devices, with a pseudo-terminal pair made by the test: the test
// holds the master side and plays the display module (or the PC) byte for byte, the simulator
// opens the other side by its path. Devices that are missing, busy or not terminals are refused
// before the run (status 2, one line); one that goes away during the run ends it (status 1).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/front/serial_device.h"
#include "sim/watchers/frames.h"
#include "support/program.h"

namespace {

using namespace front_test;

std::string bytes_of(const std::string& hex) {
    const auto v = sim::parse_hex(hex);
    return {v.begin(), v.end()};
}

const std::string kShowMenu = bytes_of("AA 70 00 CC 33 C3 3C");
const std::string kShowIo = bytes_of("AA 70 0E CC 33 C3 3C");
const std::string kTouchIo = bytes_of("AA 78 00 04 CC 33 C3 3C");  // key report group 0 code 4

// A pseudo-terminal pair: the test keeps the master, the simulator opens `path`.
struct PtyPair {
    int master = -1;
    std::string path;
    PtyPair() {
        int slave = -1;
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        close(slave);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // Not inherited by the simulator: closing it here must hang the line up.
        fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair() { close_master(); }
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    void write(const std::string& bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Reads until `want` has arrived (everything read is kept in `got`) or `limit` passes.
    bool read_until(const std::string& want, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.find(want) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buffer[1024];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    std::string got;
};

// The JSON events of `out` of a kind.
std::vector<nlohmann::json> events(const std::string& out, const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& line : lines_of(out)) {
        if (!nlohmann::json::accept(line)) continue;
        auto j = nlohmann::json::parse(line);
        if (j["kind"] == kind) found.push_back(j);
    }
    return found;
}

bool has_frame(const std::string& out, const std::string& from, const std::string& hex) {
    for (const auto& e : events(out, "frame")) {
        if (e["from"] == from && e["bytes"].get<std::string>() == hex) return true;
    }
    return false;
}

TEST(SerialDevice, NearestStandardRate) {
    struct Case {
        double programmed;
        unsigned chosen;
    };
    for (const Case c : {Case{112680, 115200}, Case{9600, 9600}, Case{9615, 9600}, Case{57600, 57600},
                         Case{86400, 57600}, Case{86500, 115200}, Case{250000, 230400}, Case{1, 50},
                         Case{1e9, 4000000}}) {
        SCOPED_TRACE(c.programmed);
        EXPECT_EQ(sim::SerialDevice::nearest_rate(c.programmed), c.chosen);
    }
}

TEST(SerialDevice, SetsTheLineRawAt8N1AndTheNearestRate) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    sim::SerialDevice device(pty.path);
    EXPECT_EQ(device.set_rate(112680), 115200u);
    termios t{};
    ASSERT_EQ(tcgetattr(device.fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Bytes both ways, unchanged (a CR, a LF, an XOFF and a NUL too).
    const std::string bytes("\r\n\x13\x00\xFF", 5);
    device.write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(pty.read_until(bytes, 2s));
    pty.write(bytes);
    std::string back;
    for (int i = 0; i < 100 && back.size() < bytes.size(); ++i) {
        const auto got = device.read(64);
        back.append(got.begin(), got.end());
        usleep(10000);
    }
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(device.lost(), "");
    // The other side goes: the device is lost, with its path in the reason.
    pty.close_master();
    device.check();
    EXPECT_EQ(device.read(64).size(), 0u);
    EXPECT_NE(device.lost().find(pty.path + ": the device went away"), std::string::npos) << device.lost();
}

TEST(SerialDeviceFrontDoor, RefusedDevicesEndTheRunBeforeItStartsWithOneLine) {
    PtyPair held;
    ASSERT_GE(held.master, 0);
    const int holder = open(held.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another program has it
    const std::string file = ::testing::TempDir() + "serial_device_plain_file";
    std::ofstream(file) << "not a device";
    struct Case {
        std::string option, path, says;
    };
    const std::vector<Case> cases = {
        {"--display", "/dev/qelvano-no-such-tty", "no such device"},
        {"--display", "/dev/null", "not a terminal"},
        {"--display", file, "not a terminal"},
        {"--display", held.path, "busy"},
        {"--pc", "/dev/qelvano-no-such-tty", "no such device"},
        {"--pc", held.path, "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.path);
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = run_sim({c.option, c.path, "--seconds", "5"}, "", 20s);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qelvano-sim: " + c.option + " " + c.path + ": " + c.says +
                             (c.says == "busy" ? " (another program holds it)\n"
                              : c.says == "not a terminal" && c.path == file ? " (not a character device)\n"
                                                                              : "\n"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused before the run, not after it";
    }
    close(holder);
    std::remove(file.c_str());
}

TEST(SerialDeviceFrontDoor, ARealDisplayOnTheDeviceDrivesTheFirmware) {
    PtyPair display;
    ASSERT_GE(display.master, 0);
    // The stand-in's own touches reach no line while the device has it: told once.
    Program sim(QELVANO_SIM, {"--events", "json", "--seconds", "30", "--display", display.path, "--at", "0.15=touch 0 4",
                              "--at", "0.16=touch 0 4", QELVANO_ELF});
    // The firmware's start-up frames reach the device, its menu picture last.
    ASSERT_TRUE(display.read_until(kShowMenu)) << sim.err();
    ASSERT_TRUE(sim.read_until([](const std::string& out) { return !events(out, "note").empty(); }));
    bool rate_told = false;
    for (const auto& e : events(sim.out(), "note")) {
        if (e.contains("baud") && e["display_device"] == display.path) rate_told = e["baud"] == 115200;
    }
    EXPECT_TRUE(rate_told) << "the rate nearest to 112,680 baud\n" << sim.out();
    // The module's touch on the I/O button: the firmware answers with picture 14.
    display.got.clear();
    display.write(kTouchIo);
    ASSERT_TRUE(display.read_until(kShowIo)) << sim.err();
    ASSERT_TRUE(sim.read_until([](const std::string& out) { return has_frame(out, "board", "AA 70 0E CC 33 C3 3C"); }));
    EXPECT_TRUE(has_frame(sim.out(), "display", "AA 78 00 04 CC 33 C3 3C")) << "both directions decoded";
    // Both of the stand-in's touches have been tried.
    ASSERT_TRUE(sim.read_until([](const std::string& out) { return events(out, "command").size() >= 2; })) << sim.out();
    unsigned untold = 0;
    for (const auto& e : events(sim.out(), "note")) {
        untold += e["text"].get<std::string>().rfind("display stand-in: not on the line", 0) == 0;
    }
    EXPECT_EQ(untold, 1u);
    unsigned reports = 0;
    for (const auto& e : events(sim.out(), "frame")) reports += e["from"] == "display";
    EXPECT_EQ(reports, 1u) << "only the module's own key report is on the line";
    // The module is unplugged: one line and status 1.
    display.close_master();
    const auto status = sim.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the run ends, it does not hang";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(sim.err().find("qelvano-sim: " + display.path + ": the device went away"), std::string::npos)
        << sim.err();
}

TEST(SerialDeviceFrontDoor, ThePcPortOnADevice) {
    PtyPair pc;
    ASSERT_GE(pc.master, 0);
    Program sim(QELVANO_SIM, {"--events", "json", "--seconds", "30", "--pc", pc.path, "--at", "0.3=touch 0 4", QELVANO_ELF});
    // The bridge echoes the display's key report to the PC.
    ASSERT_TRUE(pc.read_until(kTouchIo)) << sim.err();
    // The PC shows picture 5 through the bridge.
    pc.write(bytes_of("AA 70 05 CC 33 C3 3C"));
    ASSERT_TRUE(sim.read_until([](const std::string& out) { return has_frame(out, "pc", "AA 70 05 CC 33 C3 3C"); }))
        << sim.err();
    pc.close_master();
    const auto status = sim.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(sim.err().find(pc.path + ": the device went away"), std::string::npos) << sim.err();
}

}  // namespace
