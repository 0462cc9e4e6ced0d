# The firmware: vantrel.o (the application module, partially linked) and qelvano (the image).

# No C library is linked: -fno-tree-loop-distribute-patterns keeps the compiler from turning
# copy and fill loops into memcpy/memset calls. -fno-tree-switch-conversion keeps switches as
# code instead of anonymous lookup tables, so the image's symbols are the system's names only.
# -g adds debug information for GDB and the simulator; it lives in sections that are not loaded,
# so the image and the flashable files are byte for byte those of a build without it.
# Data stays in common sections (no -fdata-sections) so that the compiler reaches neighbouring
# globals from one anchor address instead of a literal per variable: about 180 bytes of flash.
set(FIRMWARE_FLAGS
    -mcpu=cortex-m3 -mthumb -Os -g
    -ffunction-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns -fno-tree-switch-conversion
    -Wall -Wextra)

# Everything but the start-up and the clock set-up belongs to the application module.
set(STARTUP_SOURCES
    ${CMAKE_SOURCE_DIR}/board/startup_LPC17xx.cpp
    ${CMAKE_SOURCE_DIR}/board/system_LPC17xx.cpp)
file(GLOB APP_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/app/*.cpp
    ${CMAKE_SOURCE_DIR}/link/*.cpp
    ${CMAKE_SOURCE_DIR}/measure/*.cpp
    ${CMAKE_SOURCE_DIR}/board/*.cpp)
list(REMOVE_ITEM APP_SOURCES ${STARTUP_SOURCES})

function(firmware_target target)
    target_compile_options(${target} PRIVATE ${FIRMWARE_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE
        QELVANO_DISPLAY_KEY_BYTES=${QELVANO_DISPLAY_KEY_LIST})
endfunction()

add_library(vantrel_objects OBJECT ${APP_SOURCES})
firmware_target(vantrel_objects)

set(VANTREL ${CMAKE_BINARY_DIR}/vantrel.o)
add_custom_command(
    OUTPUT ${VANTREL}
    COMMAND arm-none-eabi-ld -r -o ${VANTREL} $<TARGET_OBJECTS:vantrel_objects>
    DEPENDS $<TARGET_OBJECTS:vantrel_objects>
    COMMAND_EXPAND_LISTS
    COMMENT "Partial link of the application module: vantrel.o")
add_custom_target(vantrel ALL DEPENDS ${VANTREL})
set_source_files_properties(${VANTREL} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/board/lpc17xx.ld)
add_executable(qelvano ${STARTUP_SOURCES} ${VANTREL})
add_dependencies(qelvano vantrel)
firmware_target(qelvano)
set_target_properties(qelvano PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${LINKER_SCRIPT})
target_link_options(qelvano PRIVATE
    -mcpu=cortex-m3 -mthumb -nostdlib -nostartfiles
    -T${LINKER_SCRIPT}
    -Wl,--gc-sections -Wl,--print-memory-usage
    -Wl,-Map=${CMAKE_BINARY_DIR}/qelvano.map -Wl,--cref)
target_link_libraries(qelvano PRIVATE gcc)

# The image's symbol table holds the system's names only: the symbols of C++ names with internal
# linkage (helpers in anonymous namespaces, _ZN12_GLOBAL__N_..., and static ones, _ZL...) are
# dropped; the system's names have C linkage and are never mangled. GDB still finds the helpers
# through the debug information, and the ARM mapping symbols ($t code, $d literal pools) stay for
# disassemblers; the linker's --discard-all and objcopy's would drop those and the debug sections.
# The flashable files carry the boot ROM's valid-code checksum in vector entry 7; the ELF keeps
# the vector table as written.
add_custom_command(TARGET qelvano POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --wildcard --strip-symbol=_ZN12_GLOBAL__N_* --strip-symbol=_ZL* $<TARGET_FILE:qelvano>
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:qelvano> ${CMAKE_BINARY_DIR}/qelvano.bin
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/vector-checksum ${CMAKE_BINARY_DIR}/qelvano.bin
    COMMAND ${CMAKE_OBJCOPY} -I binary -O ihex ${CMAKE_BINARY_DIR}/qelvano.bin ${CMAKE_BINARY_DIR}/qelvano.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:qelvano>
    BYPRODUCTS ${CMAKE_BINARY_DIR}/qelvano.bin ${CMAKE_BINARY_DIR}/qelvano.hex ${CMAKE_BINARY_DIR}/qelvano.map
    COMMENT "qelvano.bin and qelvano.hex with the vector checksum"
    VERBATIM)
