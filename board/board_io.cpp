// Board I/O: the pins' directions and levels, the pulse line, the keys and the eight outputs.
// Outputs change only through single-bit writes to FIOnSET and FIOnCLR.
#include "board/board_io.h"

#include "app/app.h"
#include "board/LPC17xx.h"
#include "board/clocks.h"
#include "board/system_LPC17xx.h"
#include "link/uart.h"
#include "measure/timer.h"

namespace {

constexpr uint DEBOUNCE = 800;       // delay passes: a few milliseconds
constexpr uint HALF_PULSE = 20;      // port writes per half of a delay pass

// A key reads low while pressed.
inline __attribute__((always_inline)) bool pressed(uint32_t pin) {
    return (LPC_GPIO1->FIOPIN & pin) == 0;
}

// Switches a key's LED/relay pair on or off by the key's flag, then flips the flag.
inline __attribute__((always_inline)) void toggle_pair(uchar& flag, uchar led, uchar relay) {
    if (flag != 0) {
        Out_off(led);
        Out_off(relay);
    } else {
        Out_on(led);
        Out_on(relay);
    }
    flag ^= 1;
}

}  // namespace

extern "C" {

uchar KEY1, KEY2, KEY3;

OUT_OF_LINE void SYS_Init(void) {
    SystemInit();

    // Directions as whole words, once; initial levels: everything off, pulse line high.
    LPC_GPIO2->FIODIR = PINS_JDQ;
    LPC_GPIO2->FIOCLR = PINS_JDQ;
    LPC_GPIO0->FIODIR = PINS_LED1_3 | PIN_P0_9;
    LPC_GPIO0->FIOSET = PINS_LED1_3;
    LPC_GPIO0->FIOCLR = PIN_P0_9;
    LPC_GPIO4->FIODIR = PIN_LED4;
    LPC_GPIO4->FIOSET = PIN_LED4;
    LPC_GPIO1->FIODIR = PIN_PULSE;
    LPC_GPIO1->FIOSET = PIN_PULSE;

    Init_UART(1, BAUD);
    Init_UART(0, BAUD);
    Init_ADC();

    // The state. The UART and ADC interrupts are already live: a byte stored in this moment is
    // wiped with the rest.
    dattmp = 0;
    LEN = 0;
    k = 0;
    j = 0;
    i = 0;
    RXAAOK = 0;
    RXFRMOK = 0;
    AD3 = 0;
    AD2 = 0;
    AD1 = 0;
    AD0 = 0;
    DSPNUM = 0;
    WINFLG = WIN_MENU;
    TNUM = 0;
    PNUM = 6;
    DNUM = 0;
    TMPNOW = 0;
    AD_R = 0;
    RTCOLD = 0;
    SECNUM = 0;
    MINNUM = 0;
    HRNUM = 0;
    AD3OK = 0;
    AD2OK = 0;
    AD1OK = 0;
    AD0OK = 0;
    JDQ4 = 0;
    JDQ3 = 0;
    JDQ2 = 0;
    JDQ1 = 0;
    LED2 = 0;
    LED1 = 0;
    KEY2 = 0;
    KEY1 = 0;
    ADTIME3 = 0;
    ADTIME2 = 0;
    ADTIME1 = 0;
    ADTIME0 = 0;
    T_F = 0;
    RTC128 = 0;
    for (k = 0; k < sizeof(dat); ++k) {
        dat[k] = ' ';
    }
    for (i = 0; i < REC_SIZE; ++i) {
        rec[i] = 0;
    }
}

// Each pass: the pulse line high for 20 writes, then low for 20; x = 0 touches nothing.
// The length of a pass is all the pacing there is: delay(800) must be a debounce of a few
// milliseconds and delay(20000) a start-up pause of about 0.1 s. Forty bare stores take under
// half a microsecond, so the write loops count with a volatile counter kept in memory: the
// compiler can then neither unroll nor drop them, and every write is followed by the counter's
// load, add, store, reload, compare and two branches (about 13 cycles, so a pass is some 5 us
// at 100 MHz, delay(800) about 4 ms and delay(20000) about 0.1 s). What the pin sees stays the
// same: 20 writes to FIO1SET in a row, then 20 to FIO1CLR, one pulse per pass.
OUT_OF_LINE void delay(uint x) {
    for (uint pass = 0; pass < x; ++pass) {
        volatile uint n = 0;
        while (n < HALF_PULSE) {
            LPC_GPIO1->FIOSET = PIN_PULSE;
            n = n + 1;
        }
        n = 0;
        while (n < HALF_PULSE) {
            LPC_GPIO1->FIOCLR = PIN_PULSE;
            n = n + 1;
        }
    }
}

OUT_OF_LINE void Key(void) {
    if (!pressed(PIN_KEY1) && !pressed(PIN_KEY2) && !pressed(PIN_KEY3)) {
        return;
    }
    delay(DEBOUNCE);
    if (pressed(PIN_KEY1)) {
        toggle_pair(KEY1, OUT_LED1, OUT_JDQ1);
    }
    if (pressed(PIN_KEY2)) {
        toggle_pair(KEY2, OUT_LED2, OUT_JDQ2);
    }
    if (pressed(PIN_KEY3)) {
        toggle_pair(KEY3, OUT_LED3, OUT_JDQ3);
    }
    // Wait, without a bound, until a pass reads all three keys released.
    for (;;) {
        const bool down1 = pressed(PIN_KEY1);
        const bool down2 = pressed(PIN_KEY2);
        const bool down3 = pressed(PIN_KEY3);
        if (!down1 && !down2 && !down3) {
            break;
        }
    }
    delay(DEBOUNCE);
}

// LEDs are lit by a low level, relays energised by a high level.
OUT_OF_LINE void Out_on(uchar channel) {
    switch (channel) {
        case OUT_LED1: LPC_GPIO0->FIOCLR = PIN_LED1; break;
        case OUT_LED2: LPC_GPIO0->FIOCLR = PIN_LED2; break;
        case OUT_LED3: LPC_GPIO0->FIOCLR = PIN_LED3; break;
        case OUT_LED4: LPC_GPIO4->FIOCLR = PIN_LED4; break;
        case OUT_JDQ1: LPC_GPIO2->FIOSET = PIN_JDQ1; break;
        case OUT_JDQ2: LPC_GPIO2->FIOSET = PIN_JDQ2; break;
        case OUT_JDQ3: LPC_GPIO2->FIOSET = PIN_JDQ3; break;
        case OUT_JDQ4: LPC_GPIO2->FIOSET = PIN_JDQ4; break;
        default: break;
    }
}

OUT_OF_LINE void Out_off(uchar channel) {
    switch (channel) {
        case OUT_LED1: LPC_GPIO0->FIOSET = PIN_LED1; break;
        case OUT_LED2: LPC_GPIO0->FIOSET = PIN_LED2; break;
        case OUT_LED3: LPC_GPIO0->FIOSET = PIN_LED3; break;
        case OUT_LED4: LPC_GPIO4->FIOSET = PIN_LED4; break;
        case OUT_JDQ1: LPC_GPIO2->FIOCLR = PIN_JDQ1; break;
        case OUT_JDQ2: LPC_GPIO2->FIOCLR = PIN_JDQ2; break;
        case OUT_JDQ3: LPC_GPIO2->FIOCLR = PIN_JDQ3; break;
        case OUT_JDQ4: LPC_GPIO2->FIOCLR = PIN_JDQ4; break;
        default: break;
    }
}

OUT_OF_LINE void Out_all_off(void) {
    LPC_GPIO2->FIOCLR = PINS_JDQ;
    LPC_GPIO0->FIOSET = PINS_LED1_3;
    LPC_GPIO4->FIOSET = PIN_LED4;
}

}
