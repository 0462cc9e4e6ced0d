# The core tests' own Cortex-M3 images, and .bin/.hex files made from them with and without the
# boot ROM's valid-code checksum.
set(IMAGES ${CMAKE_SOURCE_DIR}/tests/images)
add_test_image(irq ${IMAGES}/start.S ${IMAGES}/irq.S ${IMAGES}/irq.c)
add_test_image(faults ${IMAGES}/start.S ${IMAGES}/faults.S)
add_test_image(cycles ${IMAGES}/start.S ${IMAGES}/cycles.S)
add_test_image(handlers ${IMAGES}/start.S ${IMAGES}/handlers.S)

set(dir ${CMAKE_BINARY_DIR}/test-images)
add_custom_command(
    OUTPUT ${dir}/cycles.bin ${dir}/cycles-nosum.bin ${dir}/cycles.hex ${dir}/cycles-nosum.hex
    COMMAND arm-none-eabi-objcopy -O binary ${TEST_IMAGE_cycles} ${dir}/cycles-nosum.bin
    COMMAND ${CMAKE_COMMAND} -E copy ${dir}/cycles-nosum.bin ${dir}/cycles.bin
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/vector-checksum ${dir}/cycles.bin
    COMMAND arm-none-eabi-objcopy -I binary -O ihex ${dir}/cycles.bin ${dir}/cycles.hex
    COMMAND arm-none-eabi-objcopy -I binary -O ihex ${dir}/cycles-nosum.bin ${dir}/cycles-nosum.hex
    DEPENDS ${TEST_IMAGE_cycles} ${CMAKE_SOURCE_DIR}/tools/vector-checksum
    COMMENT "Test image cycles as .bin and .hex")
add_custom_target(test-image-cycles-flat ALL DEPENDS ${dir}/cycles.bin ${dir}/cycles.hex)

# The core tests need the images built first.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
    add_dependencies test_core test-image-irq test-image-faults test-image-cycles test-image-cycles-flat
    test-image-handlers)

# The trace tests' image.
add_test_image(trace ${IMAGES}/start.S ${IMAGES}/trace.c)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies test_trace test-image-trace)

# The debugger's load: one image twice, with a constant changed (and code moved).
foreach(answer 1 2)
    set(out ${CMAKE_BINARY_DIR}/test-images/load${answer}.elf)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-images
        COMMAND arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -g -nostdlib -nostartfiles -DANSWER=${answer}
                -T${IMAGES}/image.ld -o ${out} ${IMAGES}/start.S ${IMAGES}/load.S
        DEPENDS ${IMAGES}/start.S ${IMAGES}/load.S ${IMAGES}/image.ld
        COMMENT "Test image load${answer}")
    list(APPEND load_images ${out})
endforeach()
add_custom_target(test-image-load ALL DEPENDS ${load_images})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies test_debug test-image-load test-image-handlers)
