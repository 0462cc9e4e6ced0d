// What the handlers of the exception-model test image record.
#include <stdint.h>

#define PROBE ((volatile uint32_t*)0x40070000)  // LINE_SET, LINE_CLR
#define ISER0 (*(volatile uint32_t*)0xE000E100)
#define ICER0 (*(volatile uint32_t*)0xE000E180)
#define ISPR0 (*(volatile uint32_t*)0xE000E200)
#define ICPR0 (*(volatile uint32_t*)0xE000E280)

volatile uint32_t pad;                // set by the test before main spins
volatile uint32_t raise_in[5];        // lines that handler n raises on entry
volatile uint32_t trace[64];          // n on entry, 0x80 | n on exit
volatile uint32_t trace_len;
volatile uint32_t frame[5][8];        // the stacked frame as handler n found it
volatile uint32_t exc_return[5];
volatile uint32_t ipsr[5];
volatile uint32_t count[5];

// A call ends the engine's block, so an interrupt raised just before it is taken here.
__attribute__((noinline)) void settle(void) { __asm volatile(""); }

void on_irq(uint32_t n, const uint32_t* sp, uint32_t lr, uint32_t ipsr_now) {
    trace[trace_len++ & 63] = n;
    for (int i = 0; i < 8; ++i) frame[n][i] = sp[i];
    exc_return[n] = lr;
    ipsr[n] = ipsr_now;
    ++count[n];
    if (raise_in[n]) {
        PROBE[0] = raise_in[n];
        settle();
    }
    PROBE[1] = 1u << n;
    trace[trace_len++ & 63] = 0x80 | n;
}

void pend(uint32_t bits) {
    ISPR0 = bits;
    settle();
}

// Disables, pends, clears and enables again: bit 0 of the result says the interrupt was seen
// pending, bit 1 that it still was after ICPR.
uint32_t pend_clear(uint32_t bits) {
    ICER0 = bits;
    ISPR0 = bits;
    const uint32_t before = ISPR0;
    ICPR0 = bits;
    const uint32_t after = ISPR0;
    ISER0 = bits;
    settle();
    return ((before & bits) ? 1u : 0u) | ((after & bits) ? 2u : 0u);
}
