/* Memory layout of the LPC17xx part with 32 KB of flash and 8 KB of local RAM.
 * Flash: the vector table at 0, then code, constant data and the initial values of the RAM data.
 * RAM: initialised data, zeroed data, the (empty) heap, then the 512-byte stack block.
 * The link fails when any of it does not fit. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 32K
    RAM   (rwx) : ORIGIN = 0x10000000, LENGTH = 8K
}

ENTRY(Reset_Handler)

SECTIONS
{
    .text :
    {
        KEEP(*(.isr_vector))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind index entries of the run-time library's routines, if any. */
    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Nothing may need construction at run time: Reset_Handler runs no constructors. */
    .init_array :
    {
        *(.init_array .init_array.*)
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "a global needs a constructor at run time")

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        /* Up to the 8-byte boundary of the heap and stack blocks, so that the whole section,
           padding included, is zeroed at reset. */
        . = ALIGN(8);
        __bss_end = .;
        /* No heap: an empty block, base and limit at the same address. */
        Heap_Mem = .;
        __heap_base = .;
        __heap_limit = .;
    } > RAM

    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        KEEP(*(.stack))
    } > RAM
    __initial_sp = ADDR(.stack) + SIZEOF(.stack);
    ASSERT(SIZEOF(.stack) == 512, "the stack block must be 512 bytes")
}
