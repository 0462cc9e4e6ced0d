// Init_UART on the real image: the register values and the order of the steps from the access
// log, the pin fields of other pins left alone, the divisor from the peripheral clock field,
// nothing at all for a port other than 0 and 1, and the line rate as the far end sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/link_board.h"
#include "sim/chip/pin_connect.h"
#include "sim/chip/system_control.h"
#include "sim/chip/uart.h"
#include "sim/core/nvic.h"

namespace {

using link_tests::LinkBoard;

constexpr std::uint32_t kPinsel0 = sim::PinConnect::kBase + sim::PinConnect::kPINSEL0;
constexpr std::uint32_t kPinsel4 = kPinsel0 + 4 * 4;
constexpr std::uint32_t kPclksel0 = 0x400FC1A8;

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(v));
    return b;
}

class UartSetup : public LinkBoard {
protected:
    // Every access Init_UART makes, as "W U1LCR=83" / "R PINSEL4"; where two registers share
    // an offset the log names the one the access reached (a write at 0x08 is FCR).
    std::vector<std::string> accesses_of_init(std::uint32_t port, std::uint32_t baud) {
        std::vector<std::string> out;
        for (const sim::Access& a : access_entries_during([&] { call("Init_UART", {port, baud}); })) {
            out.push_back(a.write ? "W " + a.reg + "=" + hex32(a.value) : "R " + a.reg);
        }
        return out;
    }
};

TEST_F(UartSetup, StepsRunInOrderWithTheirValuesAndLeaveOtherPinsAlone) {
    struct Case {
        std::uint32_t port;
        std::uint32_t pinsel_address;
        std::uint32_t pinsel_preset;  // the port's two fields preset to the other function
        std::vector<std::string> accesses;
    };
    const std::vector<Case> cases = {
        {1, kPinsel4, 0xA5A5A5A5,
         {"R PINSEL4", "W PINSEL4=A5A5A5A0", "R PINSEL4", "W PINSEL4=A5A5A5AA", "R PCLKSEL0",
          "W U1LCR=83", "W U1DLM=0", "W U1DLL=D", "W U1FDR=F1", "W U1LCR=3", "W U1FCR=7",
          "W ISER0=40", "W U1IER=1"}},
        {0, kPinsel0, 0x5A5A5AAA,
         {"R PINSEL0", "W PINSEL0=5A5A5A0A", "R PINSEL0", "W PINSEL0=5A5A5A5A", "R PCLKSEL0",
          "W U0LCR=83", "W U0DLM=0", "W U0DLL=D", "W U0FDR=F1", "W U0LCR=3", "W U0FCR=7",
          "W ISER0=20", "W U0IER=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        const std::uint32_t before = board.machine().read32(c.pinsel_address);
        board.machine().write32(c.pinsel_address, c.pinsel_preset);
        EXPECT_EQ(accesses_of_init(c.port, 115200), c.accesses);
        board.machine().write32(c.pinsel_address, before);
    }
}

// The divisor follows the port's peripheral clock field of PCLKSEL0: (pclk / 16) / baud, high
// byte in DLM and low byte in DLL, and the other port's field is not looked at.
TEST_F(UartSetup, DivisorFollowsThePortsClockField) {
    struct Case {
        std::uint32_t port;
        std::uint32_t pclksel0;
        std::uint32_t baud;
        std::uint32_t dlm, dll;
    };
    const Case cases[] = {
        {1, 0u << 8 | 3u << 6, 115200, 0, 13},     // 25 MHz; UART0's field at /8 is not used
        {1, 1u << 8, 115200, 0, 54},               // 100 MHz: 6250000 / 115200
        {1, 2u << 8, 9600, 1, 0x45},               // 50 MHz: 3125000 / 9600 = 325
        {1, 3u << 8, 115200, 0, 6},                // 12.5 MHz
        {0, 1u << 6 | 2u << 8, 300, 0x51, 0x61},   // 100 MHz: 20833
        {0, 3u << 6, 1200, 2, 0x8B},               // 12.5 MHz: 781250 / 1200 = 651
    };
    const std::uint32_t saved = board.machine().read32(kPclksel0);
    for (const Case& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " PCLKSEL0 " + hex32(c.pclksel0) + " baud " +
                     std::to_string(c.baud));
        board.machine().write32(kPclksel0, c.pclksel0);
        const std::string prefix = "W U" + std::to_string(c.port);
        const auto accesses = accesses_of_init(c.port, c.baud);
        const std::vector<std::string> divisor = {prefix + "DLM=" + hex32(c.dlm),
                                                  prefix + "DLL=" + hex32(c.dll)};
        std::vector<std::string> written;
        for (const auto& a : accesses) {
            if (a.rfind(prefix + "DL", 0) == 0) written.push_back(a);
        }
        EXPECT_EQ(written, divisor);
    }
    board.machine().write32(kPclksel0, saved);
}

TEST_F(UartSetup, OtherPortNumbersTouchNoRegister) {
    for (std::uint32_t port : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("port " + std::to_string(port));
        EXPECT_EQ(accesses_of_init(port, 115200), std::vector<std::string>{});
    }
}

// The far end's view of the line: the characters of a long frame follow each other at one
// character time, 10 bit times at 25 MHz / (16 x 13 x 16/15) = 112,680 baud.
TEST_F(UartSetup, LineRunsAtTheConfiguredRate) {
    const std::size_t from = mark();
    call("send_str", {board.machine().address_of("CMD7CT")});
    run(sim::microseconds(300));
    std::vector<sim::Uart::LineByte> chars;
    for (std::size_t n = from; n < display_line.traffic().size(); ++n) {
        if (display_line.traffic()[n].from_board) chars.push_back(display_line.traffic()[n]);
    }
    ASSERT_EQ(chars.size(), 38u);
    const double expected_baud = 25e6 / (16.0 * 13.0 * (1.0 + 1.0 / 15.0));
    const double char_us = 10.0 / expected_baud * 1e6;  // 88.75 us
    for (const auto& c : chars) {
        EXPECT_NEAR(sim::to_microseconds(c.end - c.start), char_us, 0.01);
    }
    const double spacing_us =
        sim::to_microseconds(chars.back().start - chars.front().start) / double(chars.size() - 1);
    const double measured_baud = 10.0 / (spacing_us * 1e-6);
    EXPECT_NEAR(spacing_us, char_us, 0.01) << "characters do not follow back to back";
    EXPECT_NEAR(measured_baud, 112680.0, 5.0);
    std::printf("[ measured ] %zu characters, spacing %.4f us, %.1f baud\n", chars.size(), spacing_us,
                measured_baud);
}

}  // namespace
