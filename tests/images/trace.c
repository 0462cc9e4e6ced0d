// The trace tests' image: a function that the tests call, one that none calls, and a chain of
// calls, from a call or from interrupt 3's handler, that ends in a store to an address that
// nothing maps. The marks in the comments are found by the tests.
#include <stdint.h>

volatile uint32_t counter;

__attribute__((noinline)) uint32_t used(uint32_t n) {
    counter += n;  // mark: used
    return counter * 2u;
}

__attribute__((noinline)) uint32_t never_called(uint32_t n) {
    counter -= n;  // mark: never_called
    return counter + 7u;
}

__attribute__((noinline)) void leaf(uint32_t v) {
    *(volatile uint32_t*)0x50000000u = v;  // mark: fault
}

__attribute__((noinline)) void middle(uint32_t v) {
    leaf(v + 1u);  // mark: middle calls leaf
    counter = v;
}

__attribute__((noinline)) void outer(uint32_t v) {
    middle(v * 3u);  // mark: outer calls middle
    counter += 1u;
}

void IRQ3_Handler(void) {
    middle(counter);  // mark: handler calls middle
    counter += 2u;
}

int main(void) {
    for (;;) counter = counter + 1u;  // mark: main loop
}
