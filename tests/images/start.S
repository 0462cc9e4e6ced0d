@ Start-up of the test images: vector table, reset (copy .data, zero .bss, call main), the
@ spinning default handlers and the 512-byte stack block.
    .syntax unified
    .thumb

    .section .stack, "aw", %nobits
    .balign 8
    .global Stack_Mem
    .type Stack_Mem, %object
Stack_Mem:
    .space 512
    .size Stack_Mem, 512
    .global __initial_sp
__initial_sp:

    .section .vectors, "a"
    .global __Vectors
__Vectors:
    .word __initial_sp          @ 0
    .word Reset_Handler         @ 1
    .word NMI_Handler           @ 2
    .word HardFault_Handler     @ 3
    .word MemManage_Handler     @ 4
    .word BusFault_Handler      @ 5
    .word UsageFault_Handler    @ 6
    .word 0, 0, 0, 0            @ 7..10
    .word SVC_Handler           @ 11
    .word DebugMon_Handler      @ 12
    .word 0                     @ 13
    .word PendSV_Handler        @ 14
    .word SysTick_Handler       @ 15
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34
    .word IRQ\n\()_Handler      @ 16 + n
    .endr

    .text
    .thumb_func
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =__data_start
    ldr r1, =__data_end
    ldr r2, =__data_load
1:  cmp r0, r1
    bhs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b
2:  ldr r0, =__bss_start
    ldr r1, =__bss_end
    movs r3, #0
3:  cmp r0, r1
    bhs 4f
    str r3, [r0], #4
    b 3b
4:  bl main
    b .
    .size Reset_Handler, . - Reset_Handler

    .macro spin name
    .thumb_func
    .weak \name
    .type \name, %function
\name:
    b .
    .size \name, . - \name
    .endm

    spin NMI_Handler
    spin HardFault_Handler
    spin MemManage_Handler
    spin BusFault_Handler
    spin UsageFault_Handler
    spin SVC_Handler
    spin DebugMon_Handler
    spin PendSV_Handler
    spin SysTick_Handler
    spin Default_Handler

    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34
    .weak IRQ\n\()_Handler
    .thumb_set IRQ\n\()_Handler, Default_Handler
    .endr
