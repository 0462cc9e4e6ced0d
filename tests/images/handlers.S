@ Fault handlers that record what the core left and resume the program: one function per
@ fault, called by name or chosen by `which` from main (1 = the first of the table), faults once
@ at <name>_at after storing where to resume in resume_at. The handlers of HardFault,
@ MemManage, BusFault and UsageFault store the exception number, CFSR, HFSR, BFAR, MMFAR and
@ the stacked PC and xPSR in `seen`, count in `seen + 28`, clear CFSR and HFSR, and return to
@ resume_at. With fault_in_handler set, HardFault's handler faults itself.
    .syntax unified
    .thumb
    .cfi_sections .debug_frame

    .bss
    .balign 4
    .global seen, which, resume_at, fault_in_handler, scratch, shcsr_seen
    .type seen, %object
seen:   .space 32               @ exception, CFSR, HFSR, BFAR, MMFAR, stacked PC, stacked xPSR, count
    .size seen, 32
    .type which, %object
which:  .word 0
    .size which, 4
    .type resume_at, %object
resume_at: .word 0
    .size resume_at, 4
    .type fault_in_handler, %object
fault_in_handler: .word 0
    .size fault_in_handler, 4
    .type shcsr_seen, %object
shcsr_seen: .word 0
    .size shcsr_seen, 4
    .type scratch, %object
scratch: .space 8
    .size scratch, 8

    .text
    .macro fn name
    .thumb_func
    .global \name
    .type \name, %function
\name:
    .endm

    @ resume_at = the label given
    .macro resume_at label
    ldr r3, =\label
    ldr r2, =resume_at
    str r3, [r2]
    .endm

    @ main and the leaf functions a debugger's backtrace goes through have call frame information.
    fn main
    .cfi_startproc
    .cfi_undefined lr
    ldr r4, =which
1:  ldr r0, [r4]
    cmp r0, #0
    beq 1b
    movs r1, #0
    str r1, [r4]
    ldr r1, =table
    subs r0, #1
    ldr r0, [r1, r0, lsl #2]
    blx r0
    .global back
back:
    b 1b
    .cfi_endproc
    .ltorg

    .section .rodata
    .balign 4
table:
    .word read_unmapped, write_unmapped, write_ppb, write_flash, fetch_unmapped, fetch_never_execute
    .word undefined, arm_state, bad_return, unaligned, divide_by_zero, lockup
    .word imprecise_in_handler
    .text

    fn read_unmapped
    .cfi_startproc
    resume_at 1f
    ldr r1, =0x50000000
    .global read_unmapped_at
read_unmapped_at:
    ldr r0, [r1, #4]
1:  bx lr
    .cfi_endproc
    .ltorg

    @ A store through the write buffer: the fault comes some instructions later.
    fn write_unmapped
    resume_at 1f
    ldr r1, =0x50000000
    .global write_unmapped_at
write_unmapped_at:
    str r0, [r1, #8]
    nop
    nop
1:  bx lr
    .ltorg

    @ A store on the private peripheral bus is not buffered.
    fn write_ppb
    resume_at 1f
    ldr r1, =0xE0001000
    .global write_ppb_at
write_ppb_at:
    str r0, [r1]
1:  bx lr
    .ltorg

    fn write_flash
    resume_at 1f
    ldr r1, =0x00000100
    .global write_flash_at
write_flash_at:
    str r0, [r1]
1:  bx lr
    .ltorg

    @ A branch past the end of flash, in the code region.
    fn fetch_unmapped
    resume_at 1f
    ldr r0, =0x00040001
    bx r0
1:  bx lr
    .ltorg

    @ A branch into the peripherals' region, which never executes.
    fn fetch_never_execute
    resume_at 1f
    ldr r0, =0x40080001
    bx r0
1:  bx lr
    .ltorg

    fn undefined
    .cfi_startproc
    resume_at 1f
    .global undefined_at
undefined_at:
    udf #0
1:  bx lr
    .cfi_endproc
    .ltorg

    fn arm_state
    resume_at 1f
    ldr r0, =arm_target         @ without the Thumb bit
    bx r0
1:  bx lr
    .ltorg
    .balign 4
    .global arm_target
arm_target:
    nop
    nop

    @ Interrupt 5's handler returns with 0xFFFFFFF1 where 0xFFFFFFF9 is due; the fault resumes in
    @ it at its proper return.
    fn bad_return
    resume_at 2f
    ldr r1, =0xE000E100         @ ISER0
    movs r2, #0x20
    str r2, [r1]
    str r2, [r1, #0x100]        @ ISPR0: pend interrupt 5, taken at the next block
    b 3f
3:  bx lr
    .ltorg
2:  ldr lr, =0xFFFFFFF9
    bx lr
    .ltorg

    fn IRQ5_Handler
    ldr lr, =0xFFFFFFF1
    .global bad_return_at
bad_return_at:
    bx lr
    .ltorg

    @ Interrupt 6's handler makes a buffered store that faults; its bus fault waits while the
    @ handler runs at BusFault's priority (SHCSR, read a block later, shows it pending).
    fn imprecise_in_handler
    resume_at 1f
    ldr r1, =0xE000E100         @ ISER0
    movs r2, #0x40
    str r2, [r1]
    str r2, [r1, #0x100]        @ ISPR0: pend interrupt 6, taken at the next block
    b 3f
    .global imprecise_in_handler_back
imprecise_in_handler_back:
3:  nop
1:  bx lr
    .ltorg

    fn IRQ6_Handler
    ldr r1, =0x50000000
    str r0, [r1]
    b 4f
    .global irq6_after_store
irq6_after_store:
4:  ldr r2, =0xE000ED24
    ldr r3, [r2]
    ldr r2, =shcsr_seen
    str r3, [r2]
    bx lr
    .ltorg

    fn unaligned
    resume_at 1f
    ldr r2, =0xE000ED14         @ CCR: UNALIGN_TRP
    ldr r3, [r2]
    orr r3, r3, #8
    str r3, [r2]
    dsb
    isb
    ldr r1, =scratch + 2
    .global unaligned_at
unaligned_at:
    ldr r0, [r1]
1:  ldr r2, =0xE000ED14
    ldr r3, [r2]
    bic r3, r3, #8
    str r3, [r2]
    bx lr
    .ltorg

    fn divide_by_zero
    resume_at 1f
    ldr r2, =0xE000ED14         @ CCR: DIV_0_TRP
    ldr r3, [r2]
    orr r3, r3, #16
    str r3, [r2]
    dsb
    isb
    movs r1, #0
    .global divide_by_zero_at
divide_by_zero_at:
    udiv r0, r0, r1
1:  ldr r2, =0xE000ED14
    ldr r3, [r2]
    bic r3, r3, #16
    str r3, [r2]
    bx lr
    .ltorg

    @ An undefined instruction whose HardFault handler faults too.
    fn lockup
    ldr r1, =fault_in_handler
    movs r2, #1
    str r2, [r1]
    .global lockup_at
lockup_at:
    udf #1
    bx lr
    .ltorg

    @ The handlers have call frame information, so that a debugger's backtrace goes on
    @ through the exception frame.
    fn HardFault_Handler
    .cfi_startproc
    ldr r0, =fault_in_handler
    ldr r0, [r0]
    cmp r0, #0
    beq record_fault
    .global hard_fault_faults_at
hard_fault_faults_at:
    udf #2
    .cfi_endproc
    .ltorg

    fn MemManage_Handler
    .cfi_startproc
    b record_fault
    .cfi_endproc
    fn BusFault_Handler
    .cfi_startproc
    b record_fault
    .cfi_endproc
    fn UsageFault_Handler
    .cfi_startproc
    b record_fault
    .cfi_endproc

    fn record_fault
    mrs r0, ipsr
    ldr r1, =seen
    str r0, [r1]
    ldr r2, =0xE000ED28         @ CFSR
    ldr r3, [r2]
    str r3, [r1, #4]
    ldr r3, [r2, #4]            @ HFSR
    str r3, [r1, #8]
    ldr r3, [r2, #0x10]         @ BFAR
    str r3, [r1, #12]
    ldr r3, [r2, #0xC]          @ MMFAR
    str r3, [r1, #16]
    ldr r3, [sp, #24]           @ the stacked PC
    str r3, [r1, #20]
    ldr r3, [sp, #28]           @ the stacked xPSR
    str r3, [r1, #24]
    ldr r3, [r1, #28]
    adds r3, #1
    str r3, [r1, #28]
    ldr r3, [r2]                @ clear CFSR and HFSR
    str r3, [r2]
    ldr r3, [r2, #4]
    str r3, [r2, #4]
    ldr r3, =resume_at          @ resume there, in Thumb state, outside any IT block
    ldr r3, [r3]
    str r3, [sp, #24]
    ldr r3, [sp, #28]
    ubfx r3, r3, #0, #9
    orr r3, r3, #0x01000000
    str r3, [sp, #28]
    bx lr
    .ltorg
