// The converter's driver on the real image: Init_ADC's pin, converter and interrupt set-up, and
// the handler that reads the selected input's data register.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/chip/adc.h"
#include "sim/chip/pin_connect.h"
#include "support/booted_board.h"

namespace {

using sim::Adc;
using sim::microseconds;
using testing_support::BootedBoard;

constexpr std::uint32_t kAd0cr = Adc::kBase + Adc::kAD0CR;
constexpr std::uint32_t kPinsel1 = sim::PinConnect::kBase + sim::PinConnect::kPINSEL0 + 4;
constexpr std::uint32_t kPinsel3 = sim::PinConnect::kBase + sim::PinConnect::kPINSEL0 + 12;
constexpr std::uint32_t kPinmode1 = sim::PinConnect::kBase + sim::PinConnect::kPINMODE0 + 4;
constexpr std::uint32_t kPinmode3 = sim::PinConnect::kBase + sim::PinConnect::kPINMODE0 + 12;

std::string word(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}
// The PT1000 resistance that puts exactly the 12-bit `code` on the converter.
double ohms_for_code(unsigned code) { return 10'000.0 * code / (4095.0 - code); }

class AdcDriver : public BootedBoard {};

// The four pin registers are changed by OR in their order, so every other pin keeps its setting;
// then the converter is selected and powered, its interrupts enabled, the NVIC line enabled.
TEST_F(AdcDriver, InitSetsTheFourPinsByOrThenTheConverterAndItsInterrupt) {
    // Every other pin's fields preset to a pattern; the four input pins' fields at 00.
    struct Preset {
        std::uint32_t address, value;
    };
    const Preset presets[] = {{kPinsel1, 0xA5C3A5A5}, {kPinmode1, 0x5AC35A5A},
                              {kPinsel3, 0x0A5A5A5A}, {kPinmode3, 0x05A5A5A5}};
    for (const Preset& p : presets) m().write32(p.address, p.value);
    EXPECT_EQ(accesses_of("Init_ADC"),
              (std::vector<std::string>{
                  "R PINSEL1 -> 0xA5C3A5A5", "W PINSEL1 = 0xA5D7A5A5",
                  "R PINMODE1 -> 0x5AC35A5A", "W PINMODE1 = 0x5AEB5A5A",
                  "R PINSEL3 -> 0x0A5A5A5A", "W PINSEL3 = 0xFA5A5A5A",
                  "R PINMODE3 -> 0x05A5A5A5", "W PINMODE3 = 0xA5A5A5A5",
                  "W AD0CR = 0x00200404", "W AD0INTEN = 0x0000003C", "W ISER0 = 0x00400000"}));
    // The four inputs carry the converter's function without pull resistors, and the converter
    // is powered, AD0.2 selected, idle.
    const auto& pins = board.pins();
    struct Pin {
        unsigned channel, port, pin, function;
    };
    for (const Pin& p : {Pin{2, 0, 25, 1}, Pin{3, 0, 26, 1}, Pin{4, 1, 30, 3}, Pin{5, 1, 31, 3}}) {
        SCOPED_TRACE("AD0." + std::to_string(p.channel));
        EXPECT_EQ(pins.function(p.port, p.pin), p.function);
        EXPECT_EQ(pins.mode(p.port, p.pin), 2u) << "neither pull-up nor pull-down";
        EXPECT_TRUE(board.adc().routed(p.channel));
    }
    EXPECT_EQ(m().read32(kAd0cr), 0x00200404u);
    EXPECT_FALSE(board.adc().converting());
}

// From reset the four pins' fields are 00, and after the start-up they hold the input table's
// values with every other pin of the two registers still at its reset value.
TEST_F(AdcDriver, AfterStartUpOnlyTheFourInputPinsChanged) {
    EXPECT_EQ(m().read32(kPinsel1), 0x00140000u);
    EXPECT_EQ(m().read32(kPinmode1), 0x00280000u);
    EXPECT_EQ(m().read32(kPinsel3), 0xF0000000u);
    EXPECT_EQ(m().read32(kPinmode3), 0xA0000000u);
}

TEST_F(AdcDriver, HandlerReadsTheSelectedInputsDataRegister) {
    struct Case {
        std::uint32_t sel;
        unsigned channel;
        const char* reg;
        unsigned code;
        unsigned voltage;
    };
    const Case cases[] = {
        {0x04, 2, "AD0DR2", 4095, 1023},
        {0x08, 3, "AD0DR3", 3, 0},
        {0x10, 4, "AD0DR4", 4, 1},
        {0x20, 5, "AD0DR5", 2000, 500},
    };
    // On the menu the timer stands and the loop leaves the converter alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        if (c.channel == 4) {
            board.io().pt1000().set_resistance(ohms_for_code(c.code));
        } else {
            board.io().set_voltage(c.channel, c.code * 3.3 / 4095.0);
        }
        set_global("ADC_status", 0);
        set_global("voltage", 0xFFFF);
        const auto log = accesses_during([&] {
            m().write32(kAd0cr, 0x01200400 | c.sel);  // start a conversion of that input
            ASSERT_TRUE(reach("ADC_IRQHandler", microseconds(50)));
            run(microseconds(5));
        });
        // AD0CR read for the selection, then that input's data register only: DONE and RESULT.
        EXPECT_EQ(testing_support::only(log, "R AD0"),
                  (std::vector<std::string>{"R AD0CR -> " + word(0x01200400 | c.sel),
                                            std::string("R ") + c.reg + " -> " + word(Adc::kDone | c.code << 4)}));
        EXPECT_EQ(global("voltage"), c.voltage);
        EXPECT_EQ(global("ADC_status"), 1u);
        EXPECT_FALSE(board.adc().interrupt_asserted());
    }
}

// With an input's pin routed elsewhere, the scan's start of that conversion is an access the
// converter refuses: the run stops with a report at that write of AD0CR.
TEST_F(AdcDriver, StartOfAnUnroutedInputStopsTheRunWithAReport) {
    m().write32(kPinsel3, 0);  // P1.30 and P1.31 (AD0.4, AD0.5) back to GPIO
    board.display().press(0x00, 0x04);  // the I/O page: the scan starts
    board.run_for(sim::milliseconds(20));
    const auto& fault = m().fault();
    ASSERT_TRUE(fault.has_value()) << "the conversion ran";
    EXPECT_EQ(fault->kind, sim::FaultKind::UnknownRegister);
    EXPECT_EQ(fault->address, kAd0cr);
    EXPECT_EQ(global("RTC128"), 4u) << "the start of AD0.5 in phase 4";
    EXPECT_EQ(board.adc().conversions(), 1u) << "AD0.2 alone converted";
    board.reset();  // the fault is what this test expects
}

}  // namespace
