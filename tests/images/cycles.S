@ Cycle-model test image: instruction sequences with known costs, called by name.
    .syntax unified
    .thumb
    .text

    .thumb_func
    .global main
    .type main, %function
main:
    ldr r0, =counter
1:  ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    b 1b
    .size main, . - main
    .ltorg

@ 11 instructions: 1+1+2+1+1+1+4+4+1+12+3 = 31 cycles.
    .thumb_func
    .global straight
    .type straight, %function
straight:
    movs r0, #1                 @ 1
    adds r0, r0, #2             @ 1
    ldr r1, =buffer             @ 2
    str r0, [r1]                @ 1  store, immediate offset
    ldr r2, [r1]                @ 1  load after a load/store
    ldr r3, [r1, #4]            @ 1  load after a load
    push {r4-r6}                @ 4
    pop {r4-r6}                 @ 4
    muls r0, r0, r0             @ 1
    udiv r0, r0, r2             @ 12
    bx lr                       @ 3
    .size straight, . - straight
    .ltorg

@ loop(n): n iterations of subs/bne, taken n-1 times: 2n + 2(n-1) + 3 = 4n + 1 cycles,
@ 2n + 1 instructions.
    .thumb_func
    .global loop
    .type loop, %function
loop:
1:  subs r0, #1                 @ 1
    bne 1b                      @ 1, + 2 when taken
    bx lr                       @ 3
    .size loop, . - loop

    .bss
    .global counter
counter:
    .word 0
    .global buffer
buffer:
    .space 16
