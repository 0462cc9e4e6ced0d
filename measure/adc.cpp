// The ADC: its pins, its set-up and the interrupt that hands each sample to the loop.
#include "board/LPC17xx.h"
#include "board/system_LPC17xx.h"
#include "measure/timer.h"

namespace {

// AD0.2 on P0.25 and AD0.3 on P0.26 (function 01), AD0.4 on P1.30 and AD0.5 on P1.31
// (function 11), all four without pull-up or pull-down (mode 10).
constexpr uint32_t PINSEL1_AD02_AD03 = 0x00140000;
constexpr uint32_t PINMODE1_AD02_AD03 = 0x00280000;
constexpr uint32_t PINSEL3_AD04_AD05 = 0xF0000000;
constexpr uint32_t PINMODE3_AD04_AD05 = 0xA0000000;
constexpr uint32_t ADINTEN_AD02_AD05 = 0x3C; // DONE of inputs 2 to 5 interrupts; global DONE not

}  // namespace

extern "C" {

volatile uint8_t ADC_status;
volatile uint16_t voltage;

OUT_OF_LINE void Init_ADC(void) {
    LPC_PINCON->PINSEL1 |= PINSEL1_AD02_AD03;
    LPC_PINCON->PINMODE1 |= PINMODE1_AD02_AD03;
    LPC_PINCON->PINSEL3 |= PINSEL3_AD04_AD05;
    LPC_PINCON->PINMODE3 |= PINMODE3_AD04_AD05;
    LPC_ADC->ADCR = ADCR_SEL_AD02;
    LPC_ADC->ADINTEN = ADINTEN_AD02_AD05;
    NVIC_EnableIRQ(ADC_IRQn);
}

// Reads the data register of the selected input, which clears its DONE flag and the interrupt
// request, and keeps the upper ten bits of the 12-bit result. The sample is stored before the
// flag, so the loop never sees the flag with an older sample.
void ADC_IRQHandler(void) {
    uint32_t data;
    switch (LPC_ADC->ADCR & ADCR_SEL_MASK) {
        case 0x04: data = LPC_ADC->ADDR2; break;
        case 0x08: data = LPC_ADC->ADDR3; break;
        case 0x10: data = LPC_ADC->ADDR4; break;
        case 0x20: data = LPC_ADC->ADDR5; break;
        default: ADC_status = 1; return;  // the scan selects no other input
    }
    voltage = static_cast<uint16_t>((data >> 6) & 0x3FF);
    ADC_status = 1;
}

}
