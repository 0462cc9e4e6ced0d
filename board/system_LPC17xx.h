// Clock set-up of the chip and the interrupt enable of the core.
#pragma once

#include <stdint.h>

#include "board/LPC17xx.h"

extern "C" {

// The core clock (CCLK) in Hz: 4000000 from reset (internal RC oscillator), 100000000 once
// SystemInit has run.
extern uint32_t SystemFrequency;

// Builds the clock tree: 12 MHz main oscillator, PLL0 at 400 MHz, CCLK 100 MHz, every peripheral
// clock CCLK / 4, the used peripherals powered. Called once, first thing in SYS_Init.
void SystemInit(void);

// Sets SystemFrequency from the clock registers as they read back.
void SystemFrequencyUpdate(void);

// Enables one peripheral interrupt in the NVIC.
void NVIC_EnableIRQ(IRQn_Type IRQn);

}
