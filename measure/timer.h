// The measurement: the 0.5 ms tick timer, the ADC scan over four inputs in eight phases, the
// averaging and scaling of three voltage readings and the PT1000 temperature.
#pragma once

#include <stdint.h>

#include "board/clocks.h"
#include "type.h"

// AD0CR values: one input selected (SEL), the converter clock divider, the converter powered
// (PDN), no start. The scan writes them whole; Init_ADC leaves AD0.2 selected.
constexpr uint32_t ADCR_PDN = 1u << 21;
constexpr uint32_t adcr_select(uint32_t input) { return ADCR_PDN | (ADC_CLKDIV << 8) | (1u << input); }
constexpr uint32_t ADCR_SEL_AD02 = adcr_select(2);
constexpr uint32_t ADCR_SEL_AD03 = adcr_select(3);
constexpr uint32_t ADCR_SEL_AD04 = adcr_select(4);
constexpr uint32_t ADCR_SEL_AD05 = adcr_select(5);
static_assert(ADCR_SEL_AD02 == 0x00200404 && ADCR_SEL_AD03 == 0x00200408 &&
              ADCR_SEL_AD04 == 0x00200410 && ADCR_SEL_AD05 == 0x00200420);
constexpr uint32_t ADCR_SEL_MASK = 0x3C;          // the SEL bits of inputs 2 to 5
constexpr uint32_t ADCR_START_NOW = 1u << 24;     // START = 001

extern "C" {

// --- Tick timer (Timer0) ---
extern volatile uint8_t timer0_status;  // 1 = a tick has passed since the tick work last ran

void Init_Timer0(uint32_t TimerInterval);  // match every TimerInterval + 1 counts, not started
void Enable_Timer0(void);
void Disable_Timer0(void);
void TIMER0_IRQHandler(void);

// --- ADC ---
extern volatile uint8_t ADC_status;  // 1 = a conversion has ended, its sample is in voltage
extern volatile uint16_t voltage;    // the last sample, 0 to 1023

void Init_ADC(void);
void ADC_IRQHandler(void);

// --- The scan: phases 1 to 8 in RTC128 select and convert the four inputs in turn ---
extern uint RTC128;                     // scan phase, 0 (idle) or 1 to 8
extern uint AD0, AD1, AD2, AD3;         // running sums of the samples
extern uchar AD0OK, AD1OK, AD2OK, AD3OK;  // 1 = a sample was added and waits to be counted

// The step of the current phase in RTC128.
void ADC_step(void);

// --- Averaging, scaling, PT1000 ---
extern uchar ADTIME0, ADTIME1, ADTIME3;  // samples counted towards the next reading
extern uint ADTIME2;                     // samples counted towards the next temperature
extern uint ADNUM0, ADNUM1, ADNUM3;      // mean, then reading, while a reading is sent
extern uint AD_R;                        // PT1000 resistance (0.1 ohm) while converted
extern uint TMPNOW;                      // last temperature's magnitude, 0.1 degree C
extern uchar T_F;                        // its sign: 1 = below 0 degree C
extern const uint PT1000[251];           // resistance (0.1 ohm) at -50 ... +200 degree C

// Handles the first of AD0OK, AD1OK, AD2OK, AD3OK that is set.
void AD_process(void);
// Interpolates TMPNOW from AD_R in the table: i = 0 below 0 degree C, 1 from 0 degree C up.
void CHECK(uchar i);
// Sends the temperature as an attribute text frame at (572, 299).
void TMP_text(void);

}
