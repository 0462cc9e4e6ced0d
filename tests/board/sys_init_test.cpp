// SYS_Init on the real image: the pins' directions and levels, the state it clears, the order of its steps.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/chip/gpio.h"
#include "support/booted_board.h"

namespace {

using sim::Gpio;
using sim::microseconds;
using sim::milliseconds;
using testing_support::BootedBoard;

class SysInit : public BootedBoard {};

TEST_F(SysInit, SetsDirectionsAndLevels) {
    // Look between two passes of the loop: Key runs right after delay(1) has left the line low.
    ASSERT_TRUE(reach("Key"));
    // Directions as whole words: only the board's outputs are outputs.
    EXPECT_EQ(gpio(0, Gpio::kFIODIR), 0x3C0u);
    EXPECT_EQ(gpio(1, Gpio::kFIODIR), 0x100u);
    EXPECT_EQ(gpio(2, Gpio::kFIODIR), 0x78u);
    EXPECT_EQ(gpio(3, Gpio::kFIODIR), 0u);
    EXPECT_EQ(gpio(4, Gpio::kFIODIR), 1u << 28);
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_FALSE(board.io().led(n)) << "LED" << n;
        EXPECT_FALSE(board.io().relay(n)) << "JDQ" << n;
    }
    EXPECT_FALSE(board.io().p0_9());
    // delay(20000) has run: the pulse line was left low, after 20000 pulses.
    EXPECT_FALSE(board.gpio().level(1, 8));
    EXPECT_GE(pulses(), 20000u);
}

TEST_F(SysInit, ResetsTheStateList) {
    // Stop at SYS_Init after a fresh reset, fill every variable of the list with a pattern,
    // and let SYS_Init run to its return (main calls delay next).
    board.reset();
    ASSERT_TRUE(reach("SYS_Init"));
    const std::vector<std::string> zeroed = {
        "dattmp", "LEN", "j", "RXAAOK", "RXFRMOK", "AD3", "AD2", "AD1", "AD0", "DSPNUM", "WINFLG",
        "TNUM", "DNUM", "TMPNOW", "AD_R", "RTCOLD", "SECNUM", "MINNUM", "HRNUM", "AD3OK", "AD2OK",
        "AD1OK", "AD0OK", "JDQ4", "JDQ3", "JDQ2", "JDQ1", "LED2", "LED1", "KEY2", "KEY1",
        "ADTIME3", "ADTIME2", "ADTIME1", "ADTIME0", "T_F", "RTC128"};
    for (const auto& name : zeroed) set_global(name, 0x5A);
    for (const auto& name : {"PNUM", "i", "k"}) set_global(name, 0x5A);
    const auto dat = m().address_of("dat");
    const auto rec = m().address_of("rec");
    ASSERT_EQ(m().size_of("dat"), 48u);
    ASSERT_EQ(m().size_of("rec"), 26u);
    m().write_bytes(dat, std::vector<std::uint8_t>(48, 0x5A));
    m().write_bytes(rec, std::vector<std::uint8_t>(26, 0x5A));

    ASSERT_TRUE(reach("delay"));
    for (const auto& name : zeroed) EXPECT_EQ(global(name), 0u) << name;
    EXPECT_EQ(global("PNUM"), 6u);
    EXPECT_EQ(m().global_bytes("dat"), std::vector<std::uint8_t>(48, ' '));
    EXPECT_EQ(m().global_bytes("rec"), std::vector<std::uint8_t>(26, 0));
    // The two arrays are filled counting with the scratch globals k and i.
    EXPECT_EQ(global("k"), 48u);
    EXPECT_EQ(global("i"), 26u);
}

TEST_F(SysInit, AfterStartUpEveryStateVariableReadsZeroButPnumAndDat) {
    for (const auto& name :
         {"KEY1", "KEY2", "KEY3", "LED1", "LED2", "LED3", "LED4", "JDQ1", "JDQ2", "JDQ3", "JDQ4",
          "RTC250", "RTCOK", "RTC128", "TNUM", "WINFLG", "RXFRMOK", "timer0_status", "ADC_status",
          "AD0", "AD1", "AD2", "AD3", "AD0OK", "AD1OK", "AD2OK", "AD3OK", "ADNUM0", "ADNUM1",
          "ADNUM3", "DSPNUM", "TMPNOW", "T_F"}) {
        EXPECT_EQ(global(name), 0u) << name;
    }
    EXPECT_EQ(global("PNUM"), 6u);
    EXPECT_EQ(m().global_bytes("dat"), std::vector<std::uint8_t>(48, ' '));
}

TEST_F(SysInit, StepsComeInOrder) {
    board.reset();
    ASSERT_TRUE(reach("SYS_Init"));
    const auto log = access_entries_during([&] { ASSERT_TRUE(reach("delay")); });
    ASSERT_FALSE(log.empty());

    enum Block { SC, GPIO, PINCON, UART0, UART1, ADC, NVIC, OTHER };
    auto block = [](std::uint32_t a) {
        if (a >= 0x400FC000 && a < 0x40100000) return SC;
        if (a >= 0x2009C000 && a < 0x200A0000) return GPIO;
        if (a >= 0x4002C000 && a < 0x40030000) return PINCON;
        if (a >= 0x4000C000 && a < 0x40010000) return UART0;
        if (a >= 0x40010000 && a < 0x40014000) return UART1;
        if (a >= 0x40034000 && a < 0x40038000) return ADC;
        if (a >= 0xE000E000 && a < 0xE000F000) return NVIC;
        return OTHER;
    };
    auto first = [&](Block b) {
        for (std::size_t n = 0; n < log.size(); ++n)
            if (block(log[n].address) == b) return n;
        return log.size();
    };
    auto last = [&](Block b) {
        std::size_t at = log.size();
        for (std::size_t n = 0; n < log.size(); ++n)
            if (block(log[n].address) == b) at = n;
        return at;
    };

    // 1. clocks, 2.-5. the pins, as one run of nine writes.
    const std::size_t g = first(GPIO);
    ASSERT_LT(g, log.size());
    for (std::size_t n = 0; n < g; ++n) EXPECT_EQ(block(log[n].address), SC) << log[n].describe();
    std::vector<std::string> pins;
    for (std::size_t n = g; n < log.size() && block(log[n].address) == GPIO; ++n) pins.push_back(log[n].describe());
    EXPECT_EQ(pins, (std::vector<std::string>{
                        "W FIO2DIR = 0x00000078", "W FIO2CLR = 0x00000078", "W FIO0DIR = 0x000003C0",
                        "W FIO0SET = 0x000001C0", "W FIO0CLR = 0x00000200", "W FIO4DIR = 0x10000000",
                        "W FIO4SET = 0x10000000", "W FIO1DIR = 0x00000100", "W FIO1SET = 0x00000100"}));
    EXPECT_EQ(last(GPIO), g + 8) << "no GPIO access after the pins' set-up";
    // 6. UART1, then UART0; 7. the ADC; 8. the state (memory only, no peripheral access).
    EXPECT_LT(g + 8, first(UART1));
    EXPECT_LT(last(UART1), first(UART0));
    EXPECT_LT(last(UART0), first(ADC));
    std::vector<std::string> adc;
    for (const auto& a : log)
        if (block(a.address) == ADC) adc.push_back(a.describe());
    EXPECT_EQ(adc, (std::vector<std::string>{"W AD0CR = 0x00200404", "W AD0INTEN = 0x0000003C"}));
    // After AD0INTEN only the NVIC enable of the ADC interrupt.
    for (std::size_t n = last(ADC) + 1; n < log.size(); ++n) EXPECT_EQ(block(log[n].address), NVIC) << log[n].describe();
    EXPECT_EQ(first(OTHER), log.size());
}
}  // namespace
