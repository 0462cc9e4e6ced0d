// The board's clock figures, each named once; every rate the firmware depends on is computed
// from them and checked here when building.
#pragma once

#include <stdint.h>

// Oscillators.
constexpr uint32_t IRC_HZ = 4000000;        // internal RC: the clock after reset
constexpr uint32_t MAIN_OSC_HZ = 12000000;  // the board's crystal
constexpr uint32_t RTC_OSC_HZ = 32000;      // RTC oscillator as the clock computation takes it

// PLL0: FCCO = 2 x M x 12 MHz / N.
constexpr uint32_t PLL0_M = 100;
constexpr uint32_t PLL0_N = 6;
constexpr uint32_t PLL0CFG_M100_N6 = 0x50063;  // MSEL in bits 14:0, NSEL in bits 23:16
static_assert((PLL0CFG_M100_N6 & 0x7FFF) + 1 == PLL0_M, "PLL0CFG's MSEL field is M - 1");
static_assert(((PLL0CFG_M100_N6 >> 16) & 0xFF) + 1 == PLL0_N, "PLL0CFG's NSEL field is N - 1");
static_assert((PLL0CFG_M100_N6 & ~0x00FF7FFFu) == 0, "PLL0CFG holds MSEL and NSEL only");
constexpr uint64_t FCCO_HZ = 2ull * PLL0_M * MAIN_OSC_HZ / PLL0_N;
static_assert(2ull * PLL0_M * MAIN_OSC_HZ % PLL0_N == 0, "FCCO is a whole number of Hz");
static_assert(FCCO_HZ >= 275000000 && FCCO_HZ <= 550000000, "FCCO within PLL0's range");

// Core clock: FCCO / (CCLKCFG + 1).
constexpr uint32_t CCLKCFG_DIV4 = 3;
constexpr uint32_t CCLK_HZ = static_cast<uint32_t>(FCCO_HZ / (CCLKCFG_DIV4 + 1));
static_assert(CCLK_HZ == 100000000, "the core runs at 100 MHz");
// The clock computation forms F x 2 x M before dividing; it must fit in 32 bits.
static_assert(2ull * PLL0_M * MAIN_OSC_HZ <= 0xFFFFFFFFu, "the clock computation stays in 32 bits");

// Peripheral clocks: every PCLKSEL field 0, CCLK / 4.
constexpr uint32_t PCLK_DIV = 4;
constexpr uint32_t PCLK_HZ = CCLK_HZ / PCLK_DIV;
static_assert(PCLK_HZ == 25000000);

// Both UARTs: the integer divisor from (PCLK / 16) / rate, then the fractional divider
// 1 + 1/15, which the divisor computation leaves out. The line rate must stay close enough to
// nominal for the display module and the PC.
constexpr uint32_t BAUD = 115200;
constexpr uint32_t UART_DIVISOR = PCLK_HZ / 16 / BAUD;
constexpr uint32_t FDR_MULVAL = 15;
constexpr uint32_t FDR_DIVADDVAL = 1;
constexpr double LINE_BAUD =
    PCLK_HZ / (16.0 * UART_DIVISOR * (1.0 + double(FDR_DIVADDVAL) / FDR_MULVAL));
static_assert(UART_DIVISOR == 13);
static_assert(LINE_BAUD > BAUD * 0.97 && LINE_BAUD < BAUD * 1.03,
              "the line rate must be within 3 % of 115200 baud");

// The tick: Timer0 matches every TICK_COUNTS + 1 peripheral clocks, 2000 times a second; 500
// ticks make the quarter second.
constexpr uint32_t TICK_HZ = 2000;
constexpr uint32_t TICK_COUNTS = PCLK_HZ / TICK_HZ - 1;
static_assert(TICK_COUNTS == 12499 && PCLK_HZ % TICK_HZ == 0, "0.5 ms is 12500 counts");
constexpr uint32_t QUARTER_TICKS = TICK_HZ / 4;
static_assert(QUARTER_TICKS == 500);

// The ADC: converter clock PCLK / (CLKDIV + 1), at most 13 MHz.
constexpr uint32_t ADC_CLKDIV = 4;
constexpr uint32_t ADC_CLOCK_HZ = PCLK_HZ / (ADC_CLKDIV + 1);
static_assert(ADC_CLOCK_HZ == 5000000 && ADC_CLOCK_HZ <= 13000000);
