@ The firmware's delay loop, instruction for instruction, as an image of its own for QEMU's
@ mps2-an385 board: the port it writes is that board's first GPIO block (a device, as the
@ chip's GPIO is to the simulator). The number of passes is the word at 0x20000000, which
@ QEMU's loader device puts there; at the end the image leaves QEMU through semihosting.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .text
    .global reset
vectors:
    .word 0x20008000            @ initial SP
    .word reset + 1
    .rept 14
    .word spin + 1
    .endr

    .thumb_func
reset:
    ldr r0, =0x20000000
    ldr r0, [r0]
    bl delay
    movs r0, #0x18              @ SYS_EXIT
    ldr r1, =0x20026            @ ADP_Stopped_ApplicationExit
    bkpt 0xab
    .thumb_func
spin:
    b spin

@ delay(n): as the firmware's, with the port's base in the literal.
    .thumb_func
delay:
    movs r3, #0
    push {r0, r1, r2, r4, r5, lr}
    mov r1, r3
    mov.w r5, #256
    ldr r4, =0x40010000
1:  cmp r3, r0
    bne 2f
    add sp, #12
    pop {r4, r5, pc}
2:  str r1, [sp, #4]
3:  ldr r2, [sp, #4]
    cmp r2, #19
    bls 5f
    str r1, [sp, #4]
4:  ldr r2, [sp, #4]
    cmp r2, #19
    bls 6f
    adds r3, #1
    b 1b
5:  str r5, [r4, #56]
    ldr r2, [sp, #4]
    adds r2, #1
    str r2, [sp, #4]
    b 3b
6:  str r5, [r4, #60]
    ldr r2, [sp, #4]
    adds r2, #1
    str r2, [sp, #4]
    b 4b
    .ltorg
