@ Exception-model test image: main sets every register to a known value and spins; the
@ handlers of interrupts 0..4 record what they see (see irq.c) and clobber what they may.
    .syntax unified
    .thumb
    .text

    .thumb_func
    .global main
    .type main, %function
main:
    ldr r0, =0xE000E100         @ ISER0: interrupts 0..4
    movs r1, #0x1F
    str r1, [r0]
    ldr r0, =pad                @ pad = 1: spin with SP 4 bytes off 8-byte alignment
    ldr r0, [r0]
    cbz r0, 1f
    sub sp, #4
1:  movs r0, #0                 @ flags N=1 Z=0 C=0 V=0 (0 - 1)
    cmp r0, #1
    ldr r0, =0x01010101
    ldr r1, =0x02020202
    ldr r2, =0x03030303
    ldr r3, =0x04040404
    ldr r4, =0x05050505
    ldr r5, =0x06060606
    ldr r6, =0x07070707
    ldr r7, =0x08080808
    ldr r8, =0x09090909
    ldr r9, =0x0A0A0A0A
    ldr r10, =0x0B0B0B0B
    ldr r11, =0x0C0C0C0C
    ldr r12, =0x0D0D0D0D
    ldr lr, =0x0E0E0E0F
    .global spin
spin:
    b spin
    .size main, . - main
    .ltorg

    .macro handler n
    .thumb_func
    .global IRQ\n\()_Handler
    .type IRQ\n\()_Handler, %function
IRQ\n\()_Handler:
    movs r0, #\n
    b irq_common
    .size IRQ\n\()_Handler, . - IRQ\n\()_Handler
    .endm

    handler 0
    handler 1
    handler 2
    handler 3
    handler 4

@ r0 = interrupt number; on_irq(n, frame, EXC_RETURN, IPSR).
    .thumb_func
    .type irq_common, %function
irq_common:
    mov r1, sp
    mov r2, lr
    mrs r3, ipsr
    push {r4, lr}
    mov r4, #0x44444444         @ a callee-saved register the handler uses and restores
    bl on_irq
    movs r0, #0                 @ Z=1: flags and caller-saved registers are the frame's job
    mov r1, r0
    mov r2, r0
    mov r3, r0
    mov r12, r0
    pop {r4, pc}
    .size irq_common, . - irq_common

@ it_cross(r0): raises interrupt 3 just before an IT block that straddles a 1 KB boundary, so
@ that the engine starts a new block inside it; returns 1 if r0 == 0, else 2.
    .balign 1024
    .space 1024 - 10
    .thumb_func
    .global it_cross
    .type it_cross, %function
it_cross:
    ldr r1, =0x40070000         @ probe LINE_SET
    movs r2, #8
    str r2, [r1]
    cmp r0, #0
    ite eq
    .global it_second
it_second:
    moveq r3, #1
    movne r3, #2
    .global it_after
it_after:
    mov r0, r3
    bx lr
    .size it_cross, . - it_cross
    .ltorg
