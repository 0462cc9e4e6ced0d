// Timer0: the 0.5 ms tick of the main loop.
#include "board/LPC17xx.h"
#include "board/system_LPC17xx.h"
#include "measure/timer.h"

namespace {

constexpr uint32_t MCR_MR0I_MR0R = 3;  // interrupt and counter reset on a match with MR0
constexpr uint32_t TCR_ENABLE = 1;
constexpr uint32_t IR_MR0 = 1;

}  // namespace

extern "C" {

volatile uint8_t timer0_status;

// The prescaler stays 0, so the counter advances on every peripheral clock (25 MHz).
OUT_OF_LINE void Init_Timer0(uint32_t TimerInterval) {
    LPC_TIM0->MR0 = TimerInterval;
    LPC_TIM0->MCR = MCR_MR0I_MR0R;
    NVIC_EnableIRQ(TIMER0_IRQn);
}

// Neither resets the counter: a restart finishes the interrupted period first.
OUT_OF_LINE void Enable_Timer0(void) { LPC_TIM0->TCR = TCR_ENABLE; }
OUT_OF_LINE void Disable_Timer0(void) { LPC_TIM0->TCR = 0; }

void TIMER0_IRQHandler(void) {
    LPC_TIM0->IR = IR_MR0;
    timer0_status = 1;
}

}
