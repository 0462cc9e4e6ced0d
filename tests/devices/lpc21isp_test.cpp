// make flash against the simulated chip: the simulator starts in its boot loader with the PC
// port on a pseudo-terminal, and Debian's lpc21isp, run with the command line of the Makefile's
// flash target, writes qelvano.hex through it. The flash then holds qelvano.bin with the
// checksum word as lpc21isp writes it, the board runs it after lpc21isp's go command, and the
// saved flash boots and passes the menu scenario.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front/program.h"
#include "sim/core/image.h"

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

TEST(Lpc21isp, MakeFlashWritesTheImageThroughTheBootLoader) {
    if (access(kLpc21isp, X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is missing (tools/install-deps test installs it)";
    }
    const std::string saved = ::testing::TempDir() + "lpc21isp_flash.bin";
    std::remove(saved.c_str());
    Program sim(QELVANO_SIM, {"--isp", "--pc", "pty", "--events", "json", "--seconds", "120", "--save-flash", saved,
                              QELVANO_ELF});
    std::string port;
    ASSERT_TRUE(sim.read_until([&](const std::string& out) {
        for (const auto& line : lines_of(out)) {
            if (!nlohmann::json::accept(line)) continue;
            const auto j = nlohmann::json::parse(line);
            if (j.contains("pc_port")) port = j["pc_port"];
        }
        return !port.empty();
    })) << sim.err();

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

}  // namespace
