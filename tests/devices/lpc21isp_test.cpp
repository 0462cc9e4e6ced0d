// make flash against the simulated chip: the simulator starts in its boot loader with the PC
// port on a pseudo-terminal, and Debian's lpc21isp, run with the command line of the Makefile's
// flash target, writes qelvano.hex through it. The flash then holds qelvano.bin with the
// checksum word as lpc21isp writes it, the board runs it after lpc21isp's go command, and the
// saved flash boots and passes the menu scenario. A line damaged on its way to the boot loader
// is answered RESEND, and lpc21isp sends the block again.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/core/image.h"
#include "support/program.h"

namespace {

using namespace front_test;

constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lpc21isp command line that `make flash PORT=port` runs, as make prints it.
std::string flash_command(const std::string& port) {
    Program make("/usr/bin/make", {"-n", "-s", "-C", QELVANO_SOURCE, "flash", "PORT=" + port});
    make.close_input();
    make.wait(30s);
    for (const auto& line : lines_of(make.out())) {
        if (line.rfind("lpc21isp ", 0) == 0) return line;
    }
    ADD_FAILURE() << "make -n flash printed no lpc21isp line:\n" << make.out() << make.err();
    return "";
}

// The simulator in its boot loader on a pty; its path.
std::string isp_port(Program& sim) {
    std::string port;
    sim.read_until([&](const std::string& out) {
        for (const auto& line : lines_of(out)) {
            if (!nlohmann::json::accept(line)) continue;
            const auto j = nlohmann::json::parse(line);
            if (j.contains("pc_port")) port = j["pc_port"];
        }
        return !port.empty();
    });
    return port;
}

TEST(Lpc21isp, MakeFlashWritesTheImageThroughTheBootLoader) {
    if (access(kLpc21isp, X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is missing (tools/install-deps test installs it)";
    }
    const std::string saved = ::testing::TempDir() + "lpc21isp_flash.bin";
    std::remove(saved.c_str());
    Program sim(QELVANO_SIM, {"--isp", "--pc", "pty", "--events", "json", "--seconds", "120", "--save-flash", saved,
                              QELVANO_ELF});
    const std::string port = isp_port(sim);
    ASSERT_FALSE(port.empty()) << sim.err();

    const std::string command = flash_command(port);
    ASSERT_NE(command.find("-hex"), std::string::npos) << command;
    // The firmware's paths in the Makefile are relative to the source tree.
    Program flash("/bin/sh", {"-c", "cd " + std::string(QELVANO_SOURCE) + " && " + command});
    flash.close_input();
    const auto flashed = flash.wait(60s);
    ASSERT_TRUE(flashed.has_value()) << "lpc21isp hung:\n" << flash.out();
    EXPECT_EQ(*flashed, 0) << flash.out() << flash.err();
    EXPECT_NE(flash.out().find("LPC1751, 32 kiB FLASH / 8 kiB SRAM (0x25001118)"), std::string::npos) << flash.out();

    // lpc21isp's go command starts what it wrote: the firmware draws its menu.
    EXPECT_TRUE(sim.read_until([](const std::string& out) { return out.find("AA 70 00 CC 33 C3 3C") != std::string::npos; }, 20s))
        << sim.out();
    sim.write("quit\n");
    sim.close_input();
    const auto status = sim.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << sim.err();

    const auto flash_bytes = file_bytes(saved);
    const auto image = file_bytes(QELVANO_BIN);
    ASSERT_EQ(flash_bytes.size(), sim::kFlashSize);
    ASSERT_GT(image.size(), 4096u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash_bytes.begin())) << "the flash begins with qelvano.bin";
    EXPECT_EQ(sim::vector_sum(flash_bytes), 0u) << "the checksum word as lpc21isp writes it";
    // Sectors past the image's were never written.
    const std::size_t written_end = (image.size() + 4095) / 4096 * 4096;
    EXPECT_TRUE(std::all_of(flash_bytes.begin() + static_cast<std::ptrdiff_t>(written_end), flash_bytes.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));

    // The saved flash boots and passes the menu scenario.
    Program boot(QELVANO_SIM, {"--fast", "--quiet", "--scenario", std::string(QELVANO_EXAMPLES) + "/menu.scenario", saved});
    boot.close_input();
    const auto booted = boot.wait(120s);
    ASSERT_TRUE(booted.has_value());
    EXPECT_EQ(*booted, 0) << boot.out() << boot.err();
    std::remove(saved.c_str());
}

// Between lpc21isp and the simulator: bytes pass unchanged both ways, except the second
// uuencoded line of the first block, which reaches the boot loader with one character changed;
// its echo goes back to lpc21isp as it was sent, so only the block's sum tells.
TEST(Lpc21isp, ADamagedLineIsAnsweredResendAndTheBlockComesAgain) {
    if (access(kLpc21isp, X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is missing (tools/install-deps test installs it)";
    }
    const std::string saved = ::testing::TempDir() + "lpc21isp_resend.bin";
    std::remove(saved.c_str());
    Program sim(QELVANO_SIM, {"--isp", "--pc", "pty", "--events", "json", "--seconds", "120", "--save-flash", saved,
                              QELVANO_ELF});
    const std::string port = isp_port(sim);
    ASSERT_FALSE(port.empty()) << sim.err();
    const int chip = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(chip, 0);
    termios raw{};
    tcgetattr(chip, &raw);
    cfmakeraw(&raw);
    tcsetattr(chip, TCSANOW, &raw);
    int host = -1, tool = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&host, &tool, name, nullptr, nullptr), 0);
    fcntl(host, F_SETFD, FD_CLOEXEC);
    fcntl(host, F_SETFL, fcntl(host, F_GETFL) | O_NONBLOCK);
    Program flash(kLpc21isp, {"-hex", QELVANO_HEX, name, "115200", "12000"});
    flash.close_input();
    close(tool);

    std::string from_host, from_chip;
    std::map<std::string, std::string> echo_of;  // damaged line -> the line lpc21isp sent
    unsigned data_lines = 0;
    const auto send = [](int fd, const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else poll(nullptr, 0, 1);
        }
    };
    // Relayed until lpc21isp's go command and the answer to it have passed.
    auto end = std::chrono::steady_clock::now() + 60s;
    bool go = false;
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{host, POLLIN, 0}, {chip, POLLIN, 0}};
        poll(fds, 2, 20);
        char buffer[4096];
        ssize_t n = read(host, buffer, sizeof buffer);
        if (n > 0) from_host.append(buffer, static_cast<std::size_t>(n));
        // Data lines (they start with 'M') go whole; everything else at once ('?' ends no line).
        while (!from_host.empty()) {
            const std::size_t eol = from_host.find('\n');
            if (from_host[0] == 'M' && eol == std::string::npos) break;
            const std::size_t cut = eol == std::string::npos ? from_host.size() : eol + 1;
            std::string piece = from_host.substr(0, cut);
            from_host.erase(0, cut);
            if (!go && piece.rfind("G ", 0) == 0) {
                go = true;
                end = std::chrono::steady_clock::now() + 500ms;
            }
            if (piece[0] == 'M' && ++data_lines == 2) {
                std::string damaged = piece;
                damaged[1] = static_cast<char>(damaged[1] ^ 1);
                echo_of[damaged] = piece;
                piece = damaged;
            }
            send(chip, piece);
        }
        n = read(chip, buffer, sizeof buffer);
        if (n > 0) from_chip.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = from_chip.find('\n')) != std::string::npos;) {
            const std::string line = from_chip.substr(0, eol + 1);
            from_chip.erase(0, eol + 1);
            const auto it = echo_of.find(line);
            send(host, it == echo_of.end() ? line : it->second);
        }
    }
    const auto flashed = flash.wait(20s);
    close(host);
    close(chip);
    EXPECT_TRUE(go) << "lpc21isp never sent its go command";
    ASSERT_TRUE(flashed.has_value()) << "lpc21isp did not finish:\n" << flash.out();
    EXPECT_EQ(*flashed, 0) << flash.out() << flash.err();
    EXPECT_EQ(echo_of.size(), 1u);
    sim.write("quit\n");
    sim.close_input();
    ASSERT_TRUE(sim.wait(20s).has_value());
    EXPECT_NE(sim.out().find("; RESEND"), std::string::npos) << "the boot loader's note of the wrong sum";
    const auto flash_bytes = file_bytes(saved);
    const auto image = file_bytes(QELVANO_BIN);
    ASSERT_EQ(flash_bytes.size(), sim::kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash_bytes.begin())) << "the block sent again was written";
    std::remove(saved.c_str());
}

}  // namespace
