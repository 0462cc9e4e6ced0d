// Start-up: the stack and heap blocks, the vector table, the reset handler and the default
// handlers of every exception and interrupt.
#include <stdint.h>

int main();

extern "C" {

// The stack: one 512-byte block placed last in RAM by the linker script; __initial_sp, the
// address just above it, is defined there too. The heap is an empty block (Heap_Mem,
// __heap_base and __heap_limit, all at the same address), also from the linker script.
__attribute__((section(".stack"), used, aligned(8))) uint8_t Stack_Mem[512];
extern uint8_t __initial_sp[];

// Where the linker script puts the initialised data (and its image in flash) and the zeroed data.
extern uint32_t __data_load[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];

// Copies the initial values of the RAM data from flash, zeroes the rest, then runs main, which
// never returns. Runs on the reset clock; SystemInit comes later, from SYS_Init. Weak like every
// handler here, so a program may bring its own.
[[noreturn]] __attribute__((weak)) void Reset_Handler(void) {
    const uint32_t* from = __data_load;
    for (uint32_t* to = __data_start; to < __data_end; ++to, ++from) {
        *to = *from;
    }
    for (uint32_t* to = __bss_start; to < __bss_end; ++to) {
        *to = 0;
    }
    main();
    for (;;) {
        __asm__ volatile("");
    }
}

// An exception without a handler of its own stops here, in an endless loop, until the next
// reset. Each system handler is its own loop, so a debugger shows which one was taken.
__attribute__((weak)) void Default_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void NMI_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void HardFault_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void MemManage_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void BusFault_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void UsageFault_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void SVC_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void DebugMon_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void PendSV_Handler(void) { for (;;) __asm__ volatile(""); }
__attribute__((weak)) void SysTick_Handler(void) { for (;;) __asm__ volatile(""); }

// The peripheral interrupts: each name is the shared default handler unless a function of that
// name is linked in (TIMER0, UART0, UART1 and ADC are).
#define DEFAULT_IRQ(name) void name(void) __attribute__((weak, alias("Default_Handler")))
DEFAULT_IRQ(WDT_IRQHandler);
DEFAULT_IRQ(TIMER0_IRQHandler);
DEFAULT_IRQ(TIMER1_IRQHandler);
DEFAULT_IRQ(TIMER2_IRQHandler);
DEFAULT_IRQ(TIMER3_IRQHandler);
DEFAULT_IRQ(UART0_IRQHandler);
DEFAULT_IRQ(UART1_IRQHandler);
DEFAULT_IRQ(UART2_IRQHandler);
DEFAULT_IRQ(UART3_IRQHandler);
DEFAULT_IRQ(PWM1_IRQHandler);
DEFAULT_IRQ(I2C0_IRQHandler);
DEFAULT_IRQ(I2C1_IRQHandler);
DEFAULT_IRQ(I2C2_IRQHandler);
DEFAULT_IRQ(SPI_IRQHandler);
DEFAULT_IRQ(SSP0_IRQHandler);
DEFAULT_IRQ(SSP1_IRQHandler);
DEFAULT_IRQ(PLL0_IRQHandler);
DEFAULT_IRQ(RTC_IRQHandler);
DEFAULT_IRQ(EINT0_IRQHandler);
DEFAULT_IRQ(EINT1_IRQHandler);
DEFAULT_IRQ(EINT2_IRQHandler);
DEFAULT_IRQ(EINT3_IRQHandler);
DEFAULT_IRQ(ADC_IRQHandler);
DEFAULT_IRQ(BOD_IRQHandler);
DEFAULT_IRQ(USB_IRQHandler);
DEFAULT_IRQ(CAN_IRQHandler);
DEFAULT_IRQ(DMA_IRQHandler);
DEFAULT_IRQ(I2S_IRQHandler);
DEFAULT_IRQ(ENET_IRQHandler);
DEFAULT_IRQ(RIT_IRQHandler);
DEFAULT_IRQ(MCPWM_IRQHandler);
DEFAULT_IRQ(QEI_IRQHandler);
DEFAULT_IRQ(PLL1_IRQHandler);
DEFAULT_IRQ(USBActivity_IRQHandler);
DEFAULT_IRQ(CANActivity_IRQHandler);
#undef DEFAULT_IRQ

using Handler = void (*)(void);

// The vector table: the initial stack pointer, then 15 system entries, then the 35 peripheral
// interrupts. Entry 7 stays 0 here; the flashable files get the boot checksum in it.
struct VectorTable {
    void* initial_sp;
    Handler entries[50];
};
static_assert(sizeof(VectorTable) == 51 * 4);

extern const VectorTable __Vectors;
__attribute__((section(".isr_vector"), used)) const VectorTable __Vectors = {
    __initial_sp,       //  0  initial stack pointer
    {
        Reset_Handler,       //  1
        NMI_Handler,         //  2
        HardFault_Handler,   //  3
        MemManage_Handler,   //  4
        BusFault_Handler,    //  5
        UsageFault_Handler,  //  6
        nullptr,             //  7  reserved (boot checksum in the flashable files)
        nullptr,             //  8  reserved
        nullptr,             //  9  reserved
        nullptr,             // 10  reserved
        SVC_Handler,         // 11
        DebugMon_Handler,    // 12
        nullptr,             // 13  reserved
        PendSV_Handler,      // 14
        SysTick_Handler,     // 15
        WDT_IRQHandler,          // 16 + 0
        TIMER0_IRQHandler,       // 16 + 1
        TIMER1_IRQHandler,       // 16 + 2
        TIMER2_IRQHandler,       // 16 + 3
        TIMER3_IRQHandler,       // 16 + 4
        UART0_IRQHandler,        // 16 + 5
        UART1_IRQHandler,        // 16 + 6
        UART2_IRQHandler,        // 16 + 7
        UART3_IRQHandler,        // 16 + 8
        PWM1_IRQHandler,         // 16 + 9
        I2C0_IRQHandler,         // 16 + 10
        I2C1_IRQHandler,         // 16 + 11
        I2C2_IRQHandler,         // 16 + 12
        SPI_IRQHandler,          // 16 + 13
        SSP0_IRQHandler,         // 16 + 14
        SSP1_IRQHandler,         // 16 + 15
        PLL0_IRQHandler,         // 16 + 16
        RTC_IRQHandler,          // 16 + 17
        EINT0_IRQHandler,        // 16 + 18
        EINT1_IRQHandler,        // 16 + 19
        EINT2_IRQHandler,        // 16 + 20
        EINT3_IRQHandler,        // 16 + 21
        ADC_IRQHandler,          // 16 + 22
        BOD_IRQHandler,          // 16 + 23
        USB_IRQHandler,          // 16 + 24
        CAN_IRQHandler,          // 16 + 25
        DMA_IRQHandler,          // 16 + 26
        I2S_IRQHandler,          // 16 + 27
        ENET_IRQHandler,         // 16 + 28
        RIT_IRQHandler,          // 16 + 29
        MCPWM_IRQHandler,        // 16 + 30
        QEI_IRQHandler,          // 16 + 31
        PLL1_IRQHandler,         // 16 + 32
        USBActivity_IRQHandler,  // 16 + 33
        CANActivity_IRQHandler,  // 16 + 34
    },
};

}
