// UART set-up, the blocking sender on UART1 and the PC bridge on UART0.
#include "link/uart.h"

#include "board/LPC17xx.h"
#include "board/system_LPC17xx.h"

namespace {

constexpr uint32_t LCR_8N1 = 0x03;
constexpr uint32_t LCR_DLAB = 0x80;            // divisor latch access
constexpr uint32_t FDR_MUL15_DIVADD1 = 0xF1;   // fractional divider 1 + 1/15
constexpr uint32_t FCR_ENABLE_RESET = 0x07;    // FIFOs on and reset, receive trigger 1 character

// The line rate with the 25 MHz peripheral clock: 13 from the integer divisor, then the
// fractional divider, which the divisor computation leaves out. It must stay close enough to
// nominal for both far ends.
constexpr uint32_t PCLK_HZ = 25000000;
constexpr uint32_t BAUD = 115200;
constexpr uint32_t DIVISOR = PCLK_HZ / 16 / BAUD;
constexpr double LINE_BAUD = PCLK_HZ / (16.0 * DIVISOR * (1.0 + 1.0 / 15.0));
static_assert(DIVISOR == 13);
static_assert(LINE_BAUD > BAUD * 0.97 && LINE_BAUD < BAUD * 1.03,
              "the line rate must be within 3 % of 115200 baud");

// The peripheral clock of a UART from its two-bit PCLKSEL0 field.
inline __attribute__((always_inline)) uint32_t uart_pclk(uint32_t field) {
    switch (field) {
        case 0: return SystemFrequency >> 2;
        case 1: return SystemFrequency;
        case 2: return SystemFrequency >> 1;
        default: return SystemFrequency >> 3;
    }
}

// Interrupt identification as the handlers test it.
inline __attribute__((always_inline)) uint32_t iir_id(uint32_t iir) { return ((iir & 0xFF) >> 1) & 0x07; }

}  // namespace

extern "C" {

void Init_UART(uint32_t PortNum, uint32_t baudrate) {
    if (PortNum == 0) {
        // P0.2 = TXD0, P0.3 = RXD0 (function 01).
        LPC_PINCON->PINSEL0 &= ~0xF0u;
        LPC_PINCON->PINSEL0 |= 0x50u;
        const uint32_t pclk = uart_pclk((LPC_SC->PCLKSEL0 >> 6) & 3);
        LPC_UART0->LCR = LCR_DLAB | LCR_8N1;
        const uint32_t fdiv = (pclk / 16) / baudrate;
        LPC_UART0->DLM = fdiv / 256;
        LPC_UART0->DLL = fdiv % 256;
        LPC_UART0->FDR = FDR_MUL15_DIVADD1;
        LPC_UART0->LCR = LCR_8N1;
        LPC_UART0->FCR = FCR_ENABLE_RESET;
        NVIC_EnableIRQ(UART0_IRQn);
        LPC_UART0->IER = IER_RBR;
    } else if (PortNum == 1) {
        // P2.0 = TXD1, P2.1 = RXD1 (function 10).
        LPC_PINCON->PINSEL4 &= ~0x0Fu;
        LPC_PINCON->PINSEL4 |= 0x0Au;
        const uint32_t pclk = uart_pclk((LPC_SC->PCLKSEL0 >> 8) & 3);
        LPC_UART1->LCR = LCR_DLAB | LCR_8N1;
        const uint32_t fdiv = (pclk / 16) / baudrate;
        LPC_UART1->DLM = fdiv / 256;
        LPC_UART1->DLL = fdiv % 256;
        LPC_UART1->FDR = FDR_MUL15_DIVADD1;
        LPC_UART1->LCR = LCR_8N1;
        LPC_UART1->FCR = FCR_ENABLE_RESET;
        NVIC_EnableIRQ(UART1_IRQn);
        LPC_UART1->IER = IER_RBR;
    }
}

void Uart_transmit(uchar i) {
    while ((LPC_UART1->LSR & LSR_THRE) == 0) {
    }
    LPC_UART1->THR = i;
}

void send_str(const uchar* p) {
    while (*p != STRING_END) {
        Uart_transmit(*p);
        ++p;
    }
}

// Forwards every byte from the PC to the display. The receive FIFO is drained on a data
// interrupt and on a character time-out alike, so no byte waits in it. UART1's transmit FIFO is
// written without waiting: UART0 receives no faster than UART1 sends.
void UART0_IRQHandler(void) {
    const uint32_t id = iir_id(LPC_UART0->IIR);
    if (id != IIR_RDA && id != IIR_CTI) {
        return;
    }
    while (LPC_UART0->LSR & LSR_RDR) {
        LPC_UART1->THR = LPC_UART0->RBR;
    }
}

}
