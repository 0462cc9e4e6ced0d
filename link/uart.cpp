// UART set-up, the blocking sender on UART1 and the PC bridge on UART0.
#include "link/uart.h"

#include "board/LPC17xx.h"
#include "board/clocks.h"
#include "board/system_LPC17xx.h"

namespace {

constexpr uint32_t LCR_8N1 = 0x03;
constexpr uint32_t LCR_DLAB = 0x80;            // divisor latch access
constexpr uint32_t FDR_MUL15_DIVADD1 = (FDR_MULVAL << 4) | FDR_DIVADDVAL;  // 1 + 1/15
constexpr uint32_t FCR_ENABLE_RESET = 0x07;    // FIFOs on and reset, receive trigger 1 character
static_assert(FDR_MUL15_DIVADD1 == 0xF1);

// UART1 has UART0's registers at UART0's offsets (and modem registers besides), so the set-up
// reaches both ports through UART0's layout.
static_assert(offsetof(LPC_UART1_TypeDef, DLL) == offsetof(LPC_UART_TypeDef, DLL) &&
              offsetof(LPC_UART1_TypeDef, IER) == offsetof(LPC_UART_TypeDef, IER) &&
              offsetof(LPC_UART1_TypeDef, LCR) == offsetof(LPC_UART_TypeDef, LCR) &&
              offsetof(LPC_UART1_TypeDef, DLM) == offsetof(LPC_UART_TypeDef, DLM) &&
              offsetof(LPC_UART1_TypeDef, FDR) == offsetof(LPC_UART_TypeDef, FDR) &&
              offsetof(LPC_UART1_TypeDef, FCR) == offsetof(LPC_UART_TypeDef, FCR));

// The peripheral clock of a UART from its two-bit PCLKSEL0 field.
inline __attribute__((always_inline)) uint32_t uart_pclk(uint32_t field) {
    switch (field) {
        case 0: return SystemFrequency >> 2;
        case 1: return SystemFrequency;
        case 2: return SystemFrequency >> 1;
        default: return SystemFrequency >> 3;
    }
}

}  // namespace

extern "C" {

// The two ports differ only in their pins, their clock field, their registers and their
// interrupt; the steps are the same.
OUT_OF_LINE void Init_UART(uint32_t PortNum, uint32_t baudrate) {
    volatile uint32_t* pinsel;
    uint32_t pins_clear;
    uint32_t pins_uart;
    uint32_t pclk_shift;
    LPC_UART_TypeDef* uart;
    IRQn_Type irq;
    if (PortNum == 0) {
        pinsel = &LPC_PINCON->PINSEL0;  // P0.2 = TXD0, P0.3 = RXD0 (function 01)
        pins_clear = 0xF0;
        pins_uart = 0x50;
        pclk_shift = 6;
        uart = LPC_UART0;
        irq = UART0_IRQn;
    } else if (PortNum == 1) {
        pinsel = &LPC_PINCON->PINSEL4;  // P2.0 = TXD1, P2.1 = RXD1 (function 10)
        pins_clear = 0x0F;
        pins_uart = 0x0A;
        pclk_shift = 8;
        uart = reinterpret_cast<LPC_UART_TypeDef*>(LPC_UART1_BASE);
        irq = UART1_IRQn;
    } else {
        return;
    }
    *pinsel &= ~pins_clear;
    *pinsel |= pins_uart;
    const uint32_t pclk = uart_pclk((LPC_SC->PCLKSEL0 >> pclk_shift) & 3);
    uart->LCR = LCR_DLAB | LCR_8N1;
    const uint32_t fdiv = (pclk / 16) / baudrate;
    uart->DLM = fdiv / 256;
    uart->DLL = fdiv % 256;
    uart->FDR = FDR_MUL15_DIVADD1;
    uart->LCR = LCR_8N1;
    uart->FCR = FCR_ENABLE_RESET;
    NVIC_EnableIRQ(irq);
    uart->IER = IER_RBR;
}

OUT_OF_LINE void Uart_transmit(uchar i) {
    while ((LPC_UART1->LSR & LSR_THRE) == 0) {
    }
    LPC_UART1->THR = i;
}

OUT_OF_LINE void send_str(const uchar* p) {
    while (*p != STRING_END) {
        Uart_transmit(*p);
        ++p;
    }
}

OUT_OF_LINE void send16(uint value) {
    Uart_transmit(static_cast<uchar>(value >> 8));
    Uart_transmit(static_cast<uchar>(value));
}

// Forwards every byte from the PC to the display. The receive FIFO is drained on a data
// interrupt and on a character time-out alike, so no byte waits in it. UART1's transmit FIFO is
// written without waiting: UART0 receives no faster than UART1 sends.
void UART0_IRQHandler(void) {
    if (!iir_receive(LPC_UART0->IIR)) {
        return;
    }
    while (LPC_UART0->LSR & LSR_RDR) {
        LPC_UART1->THR = LPC_UART0->RBR;
    }
}

}
