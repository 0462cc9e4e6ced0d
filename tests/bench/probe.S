@ Image for the measuring code's tests: a loop that calls a function with a known frame and a
@ known cost on every pass.
    .syntax unified
    .thumb
    .text

@ One pass: bl work (1 + 2) + work (17) + b (1 + 2) = 23 cycles.
    .thumb_func
    .global main
    .type main, %function
main:
1:  bl work
    b 1b
    .size main, . - main

@ work: 40 bytes of stack (five registers pushed, 20 bytes more, the lowest word written) and
@ 6 + 1 + 1 + 1 + 8 = 17 cycles.
    .thumb_func
    .global work
    .type work, %function
work:
    push {r4-r7, lr}            @ 1 + 5
    sub sp, #20                 @ 1
    str r0, [sp]                @ 1
    add sp, #20                 @ 1
    pop {r4-r7, pc}             @ 1 + 5 + 2
    .size work, . - work

@ deep(n): n nested calls of 8 bytes each (lr and r4), then returns: 8n bytes of stack.
    .thumb_func
    .global deep
    .type deep, %function
deep:
    push {r4, lr}
    subs r0, #1
    beq 1f
    bl deep
1:  pop {r4, pc}
    .size deep, . - deep
