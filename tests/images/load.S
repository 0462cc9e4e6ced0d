@ Debugger-load test image: main reads a constant from flash into `answer` and stops at
@ `finished`. Built twice, with ANSWER 1 and 2; the second also places `padding` before main,
@ so that its symbols lie elsewhere.
    .syntax unified
    .thumb

#ifndef ANSWER
#define ANSWER 1
#endif

    .text
#if ANSWER != 1
    .thumb_func
    .global padding
    .type padding, %function
padding:
    .rept 32
    nop
    .endr
    bx lr
    .size padding, . - padding
#endif

    .thumb_func
    .global main
    .type main, %function
main:
    ldr r1, =constant
    ldr r0, [r1]
    ldr r2, =answer
    str r0, [r2]
    .global finished
finished:
    b finished
    .size main, . - main
    .ltorg

    .section .rodata
    .balign 4
    .type constant, %object
constant:
    .word ANSWER
    .size constant, 4

    .bss
    .balign 4
    .global answer
    .type answer, %object
answer:
    .space 4
    .size answer, 4
