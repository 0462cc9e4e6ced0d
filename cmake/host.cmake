# The host build: the board simulator (library and command line), the tests and the benchmarks.

find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(QELVANO_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/firmware" CACHE PATH
    "Where the firmware preset puts qelvano.elf, .hex and .bin")

option(QELVANO_FUZZER "Build only the simulator and the libFuzzer target (the fuzz preset, clang)" OFF)

set(HOST_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(QELVANO_FUZZER)
    set(HOST_WARNINGS -Wall -Wextra)
endif()

file(GLOB SIM_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/sim/core/*.cpp
    ${CMAKE_SOURCE_DIR}/sim/chip/*.cpp
    ${CMAKE_SOURCE_DIR}/sim/outside/*.cpp)
add_library(qsim STATIC ${SIM_SOURCES})
target_include_directories(qsim PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(qsim PRIVATE ${HOST_WARNINGS})
target_compile_definitions(qsim PUBLIC QELVANO_DISPLAY_KEY_BYTES=${QELVANO_DISPLAY_KEY_LIST})
target_link_libraries(qsim PUBLIC PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::CAPSTONE
                      Threads::Threads)

# The fuzzer's harness (fuzz/): a library that the fuzz tests link too. The libFuzzer target is
# built in the fuzz preset only (clang, QELVANO_FUZZER), which builds nothing else.
file(GLOB FUZZ_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(FILTER FUZZ_LIB_SOURCES EXCLUDE REGEX "/(fuzz_target|seeds_tool)\\.cpp$")
add_library(qfuzz STATIC ${FUZZ_LIB_SOURCES})
target_compile_options(qfuzz PRIVATE ${HOST_WARNINGS})
target_link_libraries(qfuzz PUBLIC qsim)
if(QELVANO_FUZZER)
    add_executable(qelvano-fuzz ${CMAKE_SOURCE_DIR}/fuzz/fuzz_target.cpp)
    target_compile_options(qelvano-fuzz PRIVATE ${HOST_WARNINGS} -fsanitize=fuzzer)
    target_link_options(qelvano-fuzz PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(qelvano-fuzz PRIVATE QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf")
    target_link_libraries(qelvano-fuzz PRIVATE qfuzz)
    return()
endif()
add_executable(qelvano-fuzz-seeds ${CMAKE_SOURCE_DIR}/fuzz/seeds_tool.cpp)
target_compile_options(qelvano-fuzz-seeds PRIVATE ${HOST_WARNINGS})
target_link_libraries(qelvano-fuzz-seeds PRIVATE qfuzz)

file(GLOB FRONT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/front/*.cpp)
if(FRONT_SOURCES)
    add_executable(qelvano-sim ${FRONT_SOURCES})
    target_compile_options(qelvano-sim PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qelvano-sim PRIVATE qsim CLI11::CLI11)
endif()

# add_test_image(name source...): a small Cortex-M3 image of the tests' own, built with the
# cross compiler and linked at the chip's addresses; its path is TEST_IMAGE_<name>.
function(add_test_image name)
    set(out ${CMAKE_BINARY_DIR}/test-images/${name}.elf)
    set(srcs ${ARGN})
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-images
        COMMAND arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -g -nostdlib -nostartfiles
                -ffreestanding -Wl,--gc-sections -T${CMAKE_SOURCE_DIR}/tests/images/image.ld
                -o ${out} ${srcs} -lgcc
        DEPENDS ${srcs} ${CMAKE_SOURCE_DIR}/tests/images/image.ld
        COMMENT "Test image ${name}")
    add_custom_target(test-image-${name} ALL DEPENDS ${out})
    set(TEST_IMAGE_${name} ${out} PARENT_SCOPE)
endfunction()

enable_testing()
include(GoogleTest)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/images/images.cmake)
    include(${CMAKE_SOURCE_DIR}/tests/images/images.cmake)
endif()

# One GoogleTest binary per folder of tests/ (images/ holds test images, support/ shared helpers).
file(GLOB TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
file(GLOB TEST_AREAS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(area_dir ${TEST_AREAS})
    get_filename_component(area ${area_dir} NAME)
    if(NOT IS_DIRECTORY ${area_dir} OR area STREQUAL "images" OR area STREQUAL "support")
        continue()
    endif()
    file(GLOB area_sources CONFIGURE_DEPENDS ${area_dir}/*.cpp)
    if(NOT area_sources)
        continue()
    endif()
    add_executable(test_${area} ${area_sources} ${TEST_SUPPORT})
    target_compile_options(test_${area} PRIVATE ${HOST_WARNINGS})
    target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(test_${area} PRIVATE
        QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf"
        QELVANO_HEX="${QELVANO_FIRMWARE_DIR}/qelvano.hex"
        QELVANO_BIN="${QELVANO_FIRMWARE_DIR}/qelvano.bin"
        QELVANO_MAP="${QELVANO_FIRMWARE_DIR}/qelvano.map"
        TEST_IMAGE_DIR="${CMAKE_BINARY_DIR}/test-images")
    target_link_libraries(test_${area} PRIVATE qsim GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endforeach()

# The fuzz tests use the harness; the short fuzz run needs the fuzz preset's build (make test
# builds it first).
if(TARGET test_fuzz)
    target_link_libraries(test_fuzz PRIVATE qfuzz)
    target_compile_definitions(test_fuzz PRIVATE QELVANO_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus")
    add_test(NAME fuzz_short COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fuzz short)
    set_tests_properties(fuzz_short PROPERTIES LABELS fuzz)
endif()

# The benchmarks: the measuring code as a library (its tests link it too) and the program.
file(GLOB BENCH_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/lib/*.cpp)
if(BENCH_LIB_SOURCES)
    add_library(qbench STATIC ${BENCH_LIB_SOURCES})
    target_compile_options(qbench PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qbench PUBLIC qsim)
    if(TARGET test_bench)
        target_link_libraries(test_bench PRIVATE qbench)
        add_test_image(bench_probe ${CMAKE_SOURCE_DIR}/tests/images/start.S
                       ${CMAKE_SOURCE_DIR}/tests/bench/probe.S)
        add_dependencies(test_bench test-image-bench_probe)
    endif()
endif()

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(BENCH_SOURCES)
    add_executable(qelvano-bench ${BENCH_SOURCES})
    target_compile_options(qelvano-bench PRIVATE ${HOST_WARNINGS})
    target_compile_definitions(qelvano-bench PRIVATE
        QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf")
    target_link_libraries(qelvano-bench PRIVATE qsim)
    if(TARGET qbench)
        target_link_libraries(qelvano-bench PRIVATE qbench)
    endif()
endif()
