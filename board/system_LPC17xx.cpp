// Clock set-up: main oscillator, PLL0, clock dividers, peripheral power, flash timing.
#include "board/system_LPC17xx.h"

#include "board/clocks.h"
#include "type.h"

namespace {

// Register values of the 100 MHz set-up.
constexpr uint32_t SCS_OSCEN_RANGE_LOW = 0x20;  // main oscillator on, range 1 MHz to 20 MHz
constexpr uint32_t SCS_OSCSTAT = 1u << 6;       // main oscillator ready
constexpr uint32_t CLKSRC_MAIN_OSC = 1;         // PLL0 input = main oscillator
constexpr uint32_t PLL0CON_ENABLE = 1;
constexpr uint32_t PLL0CON_CONNECT = 3;         // enable and connect
constexpr uint32_t PLL0STAT_ENABLED = 1u << 24;
constexpr uint32_t PLL0STAT_CONNECTED = 1u << 25;
constexpr uint32_t PLL0STAT_LOCKED = 1u << 26;
// Timer 0, Timer 1, UART0, UART1, PWM1, I2C0, SPI, RTC, SSP1, ADC, GPIO, I2C1, SSP0, I2C2.
constexpr uint32_t PCONP_USED = 0x042897DE;
constexpr uint32_t FLASHTIM_MASK = 0xF000;
constexpr uint32_t FLASHTIM_5CLK = 0x4000;      // flash access in 5 CPU clocks, up to 100 MHz
static_assert(CCLK_HZ <= 100000000, "5 CPU clocks per flash access serve up to 100 MHz");

// The PLL0 feed sequence that makes a PLL0CON or PLL0CFG write take effect.
inline __attribute__((always_inline)) void pll0_feed() {
    LPC_SC->PLL0FEED = 0xAA;
    LPC_SC->PLL0FEED = 0x55;
}

}  // namespace

extern "C" {

uint32_t SystemFrequency = IRC_HZ;

OUT_OF_LINE void SystemInit(void) {
    LPC_SC->SCS = SCS_OSCEN_RANGE_LOW;
    while ((LPC_SC->SCS & SCS_OSCSTAT) == 0) {
    }
    LPC_SC->CCLKCFG = CCLKCFG_DIV4;
    LPC_SC->PCLKSEL0 = 0;
    LPC_SC->PCLKSEL1 = 0;
    LPC_SC->CLKSRCSEL = CLKSRC_MAIN_OSC;
    LPC_SC->PLL0CFG = PLL0CFG_M100_N6;
    LPC_SC->PLL0CON = PLL0CON_ENABLE;
    pll0_feed();
    while ((LPC_SC->PLL0STAT & PLL0STAT_LOCKED) == 0) {
    }
    LPC_SC->PLL0CON = PLL0CON_CONNECT;
    pll0_feed();
    LPC_SC->USBCLKCFG = 0;
    LPC_SC->PCONP = PCONP_USED;
    LPC_SC->CLKOUTCFG = 0;
    SystemFrequencyUpdate();
    LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~FLASHTIM_MASK) | FLASHTIM_5CLK;
}

// Can be run on its own after the registers are preset.
OUT_OF_LINE void SystemFrequencyUpdate(void) {
    uint32_t input;
    switch (LPC_SC->CLKSRCSEL & 3) {
        case 1: input = MAIN_OSC_HZ; break;
        case 2: input = RTC_OSC_HZ; break;
        default: input = IRC_HZ; break;  // 0 internal RC; 3 is reserved and taken as the RC
    }
    const uint32_t stat = LPC_SC->PLL0STAT;
    const uint32_t on = PLL0STAT_ENABLED | PLL0STAT_CONNECTED;
    if ((stat & on) == on) {
        // The product first, then the two divisions in this order, all in 32 bits.
        const uint32_t m = (stat & 0x7FFF) + 1;
        const uint32_t n = ((stat >> 16) & 0xFF) + 1;
        SystemFrequency = input * 2 * m / n / ((LPC_SC->CCLKCFG & 0xFF) + 1);
    } else {
        SystemFrequency = input / ((LPC_SC->CCLKCFG & 0xFF) + 1);
    }
}

OUT_OF_LINE void NVIC_EnableIRQ(IRQn_Type IRQn) {
    const uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5] = 1u << (n & 31);
}

}
