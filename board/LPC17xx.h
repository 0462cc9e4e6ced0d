// Register overlays of the LPC17xx blocks this firmware uses, at the chip's addresses.
// Each block is a struct of volatile words laid out as the chip's memory map places them; the
// static_asserts pin every register the firmware touches to its offset in the block.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Peripheral interrupt numbers (vector table entry = 16 + number).
enum IRQn_Type : int32_t {
    WDT_IRQn = 0,
    TIMER0_IRQn = 1,
    TIMER1_IRQn = 2,
    TIMER2_IRQn = 3,
    TIMER3_IRQn = 4,
    UART0_IRQn = 5,
    UART1_IRQn = 6,
    UART2_IRQn = 7,
    UART3_IRQn = 8,
    PWM1_IRQn = 9,
    I2C0_IRQn = 10,
    I2C1_IRQn = 11,
    I2C2_IRQn = 12,
    SPI_IRQn = 13,
    SSP0_IRQn = 14,
    SSP1_IRQn = 15,
    PLL0_IRQn = 16,
    RTC_IRQn = 17,
    EINT0_IRQn = 18,
    EINT1_IRQn = 19,
    EINT2_IRQn = 20,
    EINT3_IRQn = 21,
    ADC_IRQn = 22,
    BOD_IRQn = 23,
    USB_IRQn = 24,
    CAN_IRQn = 25,
    DMA_IRQn = 26,
    I2S_IRQn = 27,
    ENET_IRQn = 28,
    RIT_IRQn = 29,
    MCPWM_IRQn = 30,
    QEI_IRQn = 31,
    PLL1_IRQn = 32,
    USBActivity_IRQn = 33,
    CANActivity_IRQn = 34,
};

// System control block: flash accelerator, PLLs, power, clock dividers and selectors.
struct LPC_SC_TypeDef {
    volatile uint32_t FLASHCFG;      // 0x000
    uint32_t reserved0[31];
    volatile uint32_t PLL0CON;       // 0x080
    volatile uint32_t PLL0CFG;       // 0x084
    volatile const uint32_t PLL0STAT;  // 0x088
    volatile uint32_t PLL0FEED;      // 0x08C
    uint32_t reserved1[4];
    volatile uint32_t PLL1CON;       // 0x0A0
    volatile uint32_t PLL1CFG;       // 0x0A4
    volatile const uint32_t PLL1STAT;  // 0x0A8
    volatile uint32_t PLL1FEED;      // 0x0AC
    uint32_t reserved2[4];
    volatile uint32_t PCON;          // 0x0C0
    volatile uint32_t PCONP;         // 0x0C4
    uint32_t reserved3[15];
    volatile uint32_t CCLKCFG;       // 0x104
    volatile uint32_t USBCLKCFG;     // 0x108
    volatile uint32_t CLKSRCSEL;     // 0x10C
    uint32_t reserved4[12];
    volatile uint32_t EXTINT;        // 0x140
    uint32_t reserved5;
    volatile uint32_t EXTMODE;       // 0x148
    volatile uint32_t EXTPOLAR;      // 0x14C
    uint32_t reserved6[12];
    volatile uint32_t RSID;          // 0x180
    uint32_t reserved7[7];
    volatile uint32_t SCS;           // 0x1A0
    volatile uint32_t IRCTRIM;       // 0x1A4
    volatile uint32_t PCLKSEL0;      // 0x1A8
    volatile uint32_t PCLKSEL1;      // 0x1AC
    uint32_t reserved8[4];
    volatile uint32_t USBIntSt;      // 0x1C0
    volatile uint32_t DMAREQSEL;     // 0x1C4
    volatile uint32_t CLKOUTCFG;     // 0x1C8
};
static_assert(offsetof(LPC_SC_TypeDef, FLASHCFG) == 0x000);
static_assert(offsetof(LPC_SC_TypeDef, PLL0CON) == 0x080);
static_assert(offsetof(LPC_SC_TypeDef, PLL0CFG) == 0x084);
static_assert(offsetof(LPC_SC_TypeDef, PLL0STAT) == 0x088);
static_assert(offsetof(LPC_SC_TypeDef, PLL0FEED) == 0x08C);
static_assert(offsetof(LPC_SC_TypeDef, PCONP) == 0x0C4);
static_assert(offsetof(LPC_SC_TypeDef, CCLKCFG) == 0x104);
static_assert(offsetof(LPC_SC_TypeDef, USBCLKCFG) == 0x108);
static_assert(offsetof(LPC_SC_TypeDef, CLKSRCSEL) == 0x10C);
static_assert(offsetof(LPC_SC_TypeDef, SCS) == 0x1A0);
static_assert(offsetof(LPC_SC_TypeDef, PCLKSEL0) == 0x1A8);
static_assert(offsetof(LPC_SC_TypeDef, PCLKSEL1) == 0x1AC);
static_assert(offsetof(LPC_SC_TypeDef, CLKOUTCFG) == 0x1C8);

// Pin connect block: two function bits and two mode bits per pin.
struct LPC_PINCON_TypeDef {
    volatile uint32_t PINSEL0;   // 0x00: P0.0-P0.15
    volatile uint32_t PINSEL1;   // 0x04: P0.16-P0.31
    volatile uint32_t PINSEL2;   // 0x08: P1.0-P1.15
    volatile uint32_t PINSEL3;   // 0x0C: P1.16-P1.31
    volatile uint32_t PINSEL4;   // 0x10: P2.0-P2.15
    volatile uint32_t PINSEL5;
    volatile uint32_t PINSEL6;
    volatile uint32_t PINSEL7;
    volatile uint32_t PINSEL8;
    volatile uint32_t PINSEL9;
    volatile uint32_t PINSEL10;  // 0x28
    uint32_t reserved0[5];
    volatile uint32_t PINMODE0;  // 0x40
    volatile uint32_t PINMODE1;  // 0x44: P0.16-P0.31
    volatile uint32_t PINMODE2;
    volatile uint32_t PINMODE3;  // 0x4C: P1.16-P1.31
    volatile uint32_t PINMODE4;
    volatile uint32_t PINMODE5;
    volatile uint32_t PINMODE6;
    volatile uint32_t PINMODE7;
    volatile uint32_t PINMODE8;
    volatile uint32_t PINMODE9;  // 0x64
    volatile uint32_t PINMODE_OD0;  // 0x68
    volatile uint32_t PINMODE_OD1;
    volatile uint32_t PINMODE_OD2;
    volatile uint32_t PINMODE_OD3;
    volatile uint32_t PINMODE_OD4;
    volatile uint32_t I2CPADCFG;    // 0x7C
};
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL0) == 0x00);
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL1) == 0x04);
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL3) == 0x0C);
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL4) == 0x10);
static_assert(offsetof(LPC_PINCON_TypeDef, PINMODE1) == 0x44);
static_assert(offsetof(LPC_PINCON_TypeDef, PINMODE3) == 0x4C);
static_assert(offsetof(LPC_PINCON_TypeDef, I2CPADCFG) == 0x7C);

// Fast GPIO port: one block of 0x20 bytes per port.
struct LPC_GPIO_TypeDef {
    volatile uint32_t FIODIR;   // 0x00
    uint32_t reserved0[3];
    volatile uint32_t FIOMASK;  // 0x10
    volatile uint32_t FIOPIN;   // 0x14
    volatile uint32_t FIOSET;   // 0x18
    volatile uint32_t FIOCLR;   // 0x1C
};
static_assert(offsetof(LPC_GPIO_TypeDef, FIODIR) == 0x00);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOMASK) == 0x10);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOPIN) == 0x14);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOSET) == 0x18);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOCLR) == 0x1C);
static_assert(sizeof(LPC_GPIO_TypeDef) == 0x20);

// UART0 (also the layout of UART2 and UART3). Registers that share an address are unions:
// which one an access reaches depends on the direction and on LCR's divisor-latch bit.
struct LPC_UART_TypeDef {
    union {
        volatile const uint8_t RBR;  // 0x00 read, DLAB = 0
        volatile uint8_t THR;        // 0x00 write, DLAB = 0
        volatile uint8_t DLL;        // 0x00, DLAB = 1
        uint32_t reserved0;
    };
    union {
        volatile uint8_t DLM;        // 0x04, DLAB = 1
        volatile uint32_t IER;       // 0x04, DLAB = 0
    };
    union {
        volatile const uint32_t IIR; // 0x08 read
        volatile uint8_t FCR;        // 0x08 write
    };
    volatile uint8_t LCR;            // 0x0C
    uint8_t reserved1[7];
    volatile const uint8_t LSR;      // 0x14
    uint8_t reserved2[7];
    volatile uint8_t SCR;            // 0x1C
    uint8_t reserved3[3];
    volatile uint32_t ACR;           // 0x20
    volatile uint32_t ICR;           // 0x24
    volatile uint32_t FDR;           // 0x28
    uint32_t reserved4;
    volatile uint8_t TER;            // 0x30
};
static_assert(offsetof(LPC_UART_TypeDef, RBR) == 0x00);
static_assert(offsetof(LPC_UART_TypeDef, THR) == 0x00);
static_assert(offsetof(LPC_UART_TypeDef, DLL) == 0x00);
static_assert(offsetof(LPC_UART_TypeDef, DLM) == 0x04);
static_assert(offsetof(LPC_UART_TypeDef, IER) == 0x04);
static_assert(offsetof(LPC_UART_TypeDef, IIR) == 0x08);
static_assert(offsetof(LPC_UART_TypeDef, FCR) == 0x08);
static_assert(offsetof(LPC_UART_TypeDef, LCR) == 0x0C);
static_assert(offsetof(LPC_UART_TypeDef, LSR) == 0x14);
static_assert(offsetof(LPC_UART_TypeDef, FDR) == 0x28);
static_assert(offsetof(LPC_UART_TypeDef, TER) == 0x30);

// UART1: the UART0 layout plus the modem and RS-485 registers.
struct LPC_UART1_TypeDef {
    union {
        volatile const uint8_t RBR;  // 0x00 read, DLAB = 0
        volatile uint8_t THR;        // 0x00 write, DLAB = 0
        volatile uint8_t DLL;        // 0x00, DLAB = 1
        uint32_t reserved0;
    };
    union {
        volatile uint8_t DLM;        // 0x04, DLAB = 1
        volatile uint32_t IER;       // 0x04, DLAB = 0
    };
    union {
        volatile const uint32_t IIR; // 0x08 read
        volatile uint8_t FCR;        // 0x08 write
    };
    volatile uint8_t LCR;            // 0x0C
    uint8_t reserved1[3];
    volatile uint8_t MCR;            // 0x10
    uint8_t reserved2[3];
    volatile const uint8_t LSR;      // 0x14
    uint8_t reserved3[3];
    volatile const uint8_t MSR;      // 0x18
    uint8_t reserved4[3];
    volatile uint8_t SCR;            // 0x1C
    uint8_t reserved5[3];
    volatile uint32_t ACR;           // 0x20
    uint32_t reserved6;
    volatile uint32_t FDR;           // 0x28
    uint32_t reserved7;
    volatile uint8_t TER;            // 0x30
    uint8_t reserved8[27];
    volatile uint8_t RS485CTRL;      // 0x4C
    uint8_t reserved9[3];
    volatile uint8_t ADRMATCH;       // 0x50
    uint8_t reserved10[3];
    volatile uint8_t RS485DLY;       // 0x54
};
static_assert(offsetof(LPC_UART1_TypeDef, RBR) == 0x00);
static_assert(offsetof(LPC_UART1_TypeDef, THR) == 0x00);
static_assert(offsetof(LPC_UART1_TypeDef, DLL) == 0x00);
static_assert(offsetof(LPC_UART1_TypeDef, DLM) == 0x04);
static_assert(offsetof(LPC_UART1_TypeDef, IER) == 0x04);
static_assert(offsetof(LPC_UART1_TypeDef, IIR) == 0x08);
static_assert(offsetof(LPC_UART1_TypeDef, FCR) == 0x08);
static_assert(offsetof(LPC_UART1_TypeDef, LCR) == 0x0C);
static_assert(offsetof(LPC_UART1_TypeDef, MCR) == 0x10);
static_assert(offsetof(LPC_UART1_TypeDef, LSR) == 0x14);
static_assert(offsetof(LPC_UART1_TypeDef, FDR) == 0x28);
static_assert(offsetof(LPC_UART1_TypeDef, TER) == 0x30);
static_assert(offsetof(LPC_UART1_TypeDef, RS485DLY) == 0x54);

// 32-bit timer/counter (Timer0 to Timer3).
struct LPC_TIM_TypeDef {
    volatile uint32_t IR;    // 0x00
    volatile uint32_t TCR;   // 0x04
    volatile uint32_t TC;    // 0x08
    volatile uint32_t PR;    // 0x0C
    volatile uint32_t PC;    // 0x10
    volatile uint32_t MCR;   // 0x14
    volatile uint32_t MR0;   // 0x18
    volatile uint32_t MR1;   // 0x1C
    volatile uint32_t MR2;   // 0x20
    volatile uint32_t MR3;   // 0x24
    volatile uint32_t CCR;   // 0x28
    volatile const uint32_t CR0;  // 0x2C
    volatile const uint32_t CR1;  // 0x30
    uint32_t reserved0[2];
    volatile uint32_t EMR;   // 0x3C
    uint32_t reserved1[12];
    volatile uint32_t CTCR;  // 0x70
};
static_assert(offsetof(LPC_TIM_TypeDef, IR) == 0x00);
static_assert(offsetof(LPC_TIM_TypeDef, TCR) == 0x04);
static_assert(offsetof(LPC_TIM_TypeDef, PR) == 0x0C);
static_assert(offsetof(LPC_TIM_TypeDef, MCR) == 0x14);
static_assert(offsetof(LPC_TIM_TypeDef, MR0) == 0x18);
static_assert(offsetof(LPC_TIM_TypeDef, EMR) == 0x3C);
static_assert(offsetof(LPC_TIM_TypeDef, CTCR) == 0x70);

// Analog-to-digital converter: control, global data, interrupt enable, one data register per
// input.
struct LPC_ADC_TypeDef {
    volatile uint32_t ADCR;     // 0x00
    volatile uint32_t ADGDR;    // 0x04
    uint32_t reserved0;
    volatile uint32_t ADINTEN;  // 0x0C
    volatile const uint32_t ADDR0;  // 0x10
    volatile const uint32_t ADDR1;  // 0x14
    volatile const uint32_t ADDR2;  // 0x18
    volatile const uint32_t ADDR3;  // 0x1C
    volatile const uint32_t ADDR4;  // 0x20
    volatile const uint32_t ADDR5;  // 0x24
    volatile const uint32_t ADDR6;  // 0x28
    volatile const uint32_t ADDR7;  // 0x2C
    volatile const uint32_t ADSTAT; // 0x30
    volatile uint32_t ADTRM;    // 0x34
};
static_assert(offsetof(LPC_ADC_TypeDef, ADCR) == 0x00);
static_assert(offsetof(LPC_ADC_TypeDef, ADINTEN) == 0x0C);
static_assert(offsetof(LPC_ADC_TypeDef, ADDR2) == 0x18);
static_assert(offsetof(LPC_ADC_TypeDef, ADDR3) == 0x1C);
static_assert(offsetof(LPC_ADC_TypeDef, ADDR4) == 0x20);
static_assert(offsetof(LPC_ADC_TypeDef, ADDR5) == 0x24);
static_assert(offsetof(LPC_ADC_TypeDef, ADSTAT) == 0x30);

// Cortex-M3 nested vectored interrupt controller, from its set-enable register on.
struct NVIC_Type {
    volatile uint32_t ISER[8];   // 0x000: set-enable, one bit per interrupt
    uint32_t reserved0[24];
    volatile uint32_t ICER[8];   // 0x080: clear-enable
    uint32_t reserved1[24];
    volatile uint32_t ISPR[8];   // 0x100: set-pending
    uint32_t reserved2[24];
    volatile uint32_t ICPR[8];   // 0x180: clear-pending
    uint32_t reserved3[24];
    volatile const uint32_t IABR[8];  // 0x200: active
    uint32_t reserved4[56];
    volatile uint8_t IP[240];    // 0x300: priority, one byte per interrupt
    uint32_t reserved5[644];
    volatile uint32_t STIR;      // 0xE00
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// Base addresses.
constexpr uintptr_t LPC_SC_BASE = 0x400FC000;
constexpr uintptr_t LPC_PINCON_BASE = 0x4002C000;
constexpr uintptr_t LPC_GPIO_BASE = 0x2009C000;
constexpr uintptr_t LPC_UART0_BASE = 0x4000C000;
constexpr uintptr_t LPC_UART1_BASE = 0x40010000;
constexpr uintptr_t LPC_TIM0_BASE = 0x40004000;
constexpr uintptr_t LPC_ADC_BASE = 0x40034000;
constexpr uintptr_t NVIC_BASE = 0xE000E100;

// The blocks as objects. Macros, so that each use is a fixed address the compiler folds into the
// access and no pointer object is created.
#define LPC_SC ((LPC_SC_TypeDef*)LPC_SC_BASE)
#define LPC_PINCON ((LPC_PINCON_TypeDef*)LPC_PINCON_BASE)
#define LPC_GPIO0 ((LPC_GPIO_TypeDef*)(LPC_GPIO_BASE + 0x00))
#define LPC_GPIO1 ((LPC_GPIO_TypeDef*)(LPC_GPIO_BASE + 0x20))
#define LPC_GPIO2 ((LPC_GPIO_TypeDef*)(LPC_GPIO_BASE + 0x40))
#define LPC_GPIO3 ((LPC_GPIO_TypeDef*)(LPC_GPIO_BASE + 0x60))
#define LPC_GPIO4 ((LPC_GPIO_TypeDef*)(LPC_GPIO_BASE + 0x80))
#define LPC_UART0 ((LPC_UART_TypeDef*)LPC_UART0_BASE)
#define LPC_UART1 ((LPC_UART1_TypeDef*)LPC_UART1_BASE)
#define LPC_TIM0 ((LPC_TIM_TypeDef*)LPC_TIM0_BASE)
#define LPC_ADC ((LPC_ADC_TypeDef*)LPC_ADC_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
