@ Fault test image: one function per fault class, called by name; the label <name>_at marks
@ the instruction that faults.
    .syntax unified
    .thumb
    .text

    .thumb_func
    .global main
    .type main, %function
main:
    ldr r0, =ticks
    .global main_loop
main_loop:
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    cmp r1, #0
    bne 2f                      @ two blocks a pass
    nop
2:  b main_loop
    .size main, . - main
    .ltorg

    .macro fn name
    .thumb_func
    .global \name
    .type \name, %function
\name:
    .endm

    fn read_unmapped
    ldr r1, =0x50000000
    movs r2, #1
    .global read_unmapped_at
read_unmapped_at:
    ldr r0, [r1, #4]
    bx lr
    .ltorg

    fn write_unmapped
    ldr r1, =0x50000000
    ldr r2, =ticks
    ldr r3, [r2]
    .global write_unmapped_at
write_unmapped_at:
    str r0, [r1, #8]
    bx lr
    .ltorg

    fn write_flash
    ldr r1, =0x00000100
    .global write_flash_at
write_flash_at:
    str r0, [r1]
    bx lr
    .ltorg

    fn undefined
    movs r0, #1
    .global undefined_at
undefined_at:
    udf #0
    bx lr

    fn stack_overflow
1:  push {r0-r7}
    b 1b

    fn unknown_register
    ldr r1, =0x40070000
    ldr r2, =ticks
    ldr r3, [r2]
    .global unknown_register_at
unknown_register_at:
    str r0, [r1, #0x40]
    ldr r0, [r2]
    bx lr
    .ltorg

    fn unknown_system_register
    ldr r1, =0xE000E010         @ SysTick CTRL: not simulated
    .global unknown_system_register_at
unknown_system_register_at:
    ldr r0, [r1]
    bx lr
    .ltorg

    fn default_interrupt
    ldr r1, =0xE000E100         @ enable and pend interrupt 10, which has no handler
    mov r2, #0x400
    str r2, [r1]
    str r2, [r1, #0x100]
1:  b 1b
    .ltorg

    fn hard_fault
    b HardFault_Handler

    fn arm_state
    ldr r0, =0x200              @ no Thumb bit
    bx r0
    .ltorg

    .bss
    .global ticks
    .type ticks, %object
ticks:
    .word 0
    .size ticks, 4

    .text
    fn supervisor_call
    svc #1
    bx lr

    fn breakpoint
    bkpt #1
    bx lr

    fn wait_for_interrupt
    wfi
    bx lr

@ probe_write(value): one store to the probe, at probe_write_at.
    fn probe_write
    ldr r1, =0x40070000
    movs r2, #0
    adds r2, r2, r0
    .global probe_write_at
probe_write_at:
    str r2, [r1, #4]
    bx lr
    .ltorg

@ deep(n): recurses n levels, 16 bytes of stack each.
    fn deep
    push {r4, lr}
    sub sp, #8
    str r0, [sp]
    subs r0, #1
    beq 1f
    bl deep
1:  add sp, #8
    pop {r4, pc}

    fn forever
1:  b 1b
