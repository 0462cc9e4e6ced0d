# The host build: the board simulator (library and command line), the tests and the benchmarks.

find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(CLI11 REQUIRED)
pkg_check_modules(READLINE REQUIRED IMPORTED_TARGET readline)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(QELVANO_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/firmware" CACHE PATH
    "Where the firmware preset puts qelvano.elf, .hex and .bin")

option(QELVANO_FUZZER "Build only the simulator and the libFuzzer target (the fuzz preset, clang)" OFF)

set(HOST_WARNINGS -Wall -Wextra -Wpedantic)

# The firmware, as a step of its own that every build runs: the firmware preset with its own
# cross toolchain, configured again with this build's settings (a fraction of a second) and
# built. Then the editors' compile_commands.json in the source root joins both databases.
# The fuzz preset uses the firmware that the host build made.
if(NOT QELVANO_FUZZER)
add_custom_target(firmware ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBINARY=${QELVANO_FIRMWARE_DIR}
            -DWERROR=$<BOOL:${CMAKE_COMPILE_WARNING_AS_ERROR}> -DDISPLAY_KEY=${QELVANO_DISPLAY_KEY}
            -P ${CMAKE_SOURCE_DIR}/cmake/build-firmware.cmake
    COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_SOURCE_DIR}/compile_commands.json
            -DIN=${CMAKE_BINARY_DIR}/compile_commands.json$<SEMICOLON>${QELVANO_FIRMWARE_DIR}/compile_commands.json
            -P ${CMAKE_SOURCE_DIR}/cmake/compile-commands.cmake
    BYPRODUCTS ${QELVANO_FIRMWARE_DIR}/qelvano.elf ${QELVANO_FIRMWARE_DIR}/qelvano.hex
               ${QELVANO_FIRMWARE_DIR}/qelvano.bin ${QELVANO_FIRMWARE_DIR}/qelvano.map
    USES_TERMINAL VERBATIM
    COMMENT "Firmware: the firmware preset, cross-compiled")
endif()

include(${CMAKE_SOURCE_DIR}/cmake/layers.cmake)

# The fuzzer's harness (fuzz/): a library that the fuzz tests link too. The libFuzzer target is
# built in the fuzz preset only (clang, QELVANO_FUZZER), which builds nothing else.
file(GLOB FUZZ_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(FILTER FUZZ_LIB_SOURCES EXCLUDE REGEX "/(fuzz_target|snapshot_target|seeds_tool)\\.cpp$")
add_library(qfuzz STATIC ${FUZZ_LIB_SOURCES})
target_compile_options(qfuzz PRIVATE ${HOST_WARNINGS})
target_link_libraries(qfuzz PUBLIC qsim)
if(QELVANO_FUZZER)
    add_executable(qelvano-fuzz ${CMAKE_SOURCE_DIR}/fuzz/fuzz_target.cpp)
    target_compile_options(qelvano-fuzz PRIVATE ${HOST_WARNINGS} -fsanitize=fuzzer)
    target_link_options(qelvano-fuzz PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(qelvano-fuzz PRIVATE QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf")
    target_link_libraries(qelvano-fuzz PRIVATE qfuzz)
    add_executable(qelvano-fuzz-snapshot ${CMAKE_SOURCE_DIR}/fuzz/snapshot_target.cpp)
    target_compile_options(qelvano-fuzz-snapshot PRIVATE ${HOST_WARNINGS} -fsanitize=fuzzer)
    target_link_options(qelvano-fuzz-snapshot PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(qelvano-fuzz-snapshot PRIVATE QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf")
    target_link_libraries(qelvano-fuzz-snapshot PRIVATE qfuzz)
    return()
endif()
add_executable(qelvano-fuzz-seeds ${CMAKE_SOURCE_DIR}/fuzz/seeds_tool.cpp)
target_compile_options(qelvano-fuzz-seeds PRIVATE ${HOST_WARNINGS})
target_link_libraries(qelvano-fuzz-seeds PRIVATE qfuzz)

# The front layer: the command line's code, with the live view's page built into it; the two
# programs are their main files over it.
if(SIM_SOURCES_front)
    set(FRONT_LIB_SOURCES ${SIM_SOURCES_front})
    list(FILTER FRONT_LIB_SOURCES EXCLUDE REGEX "/sim/front/main\\.cpp$")
    file(GLOB LIVE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/front/live_view/*)
    set(live_assets ${CMAKE_BINARY_DIR}/live_assets.cpp)
    string(REPLACE ";" "|" live_list "${LIVE_FILES}")
    add_custom_command(OUTPUT ${live_assets}
        COMMAND ${CMAKE_COMMAND} -DOUT=${live_assets} -DFILES=${live_list} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
        DEPENDS ${LIVE_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
        COMMENT "Live view page" VERBATIM)
    qelvano_layer(front SOURCES ${FRONT_LIB_SOURCES} ${live_assets} BELOW trace debug)
    target_link_libraries(qsim_front PUBLIC CLI11::CLI11 PkgConfig::READLINE PkgConfig::HTTPLIB)

    add_executable(qelvano-sim ${CMAKE_SOURCE_DIR}/sim/front/main.cpp)
    target_compile_options(qelvano-sim PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qelvano-sim PRIVATE qsim_front)

    # The display stand-in on its own: the same front end without the simulator's main.
    add_executable(qelvano-display ${CMAKE_SOURCE_DIR}/sim/standalone/qelvano_display.cpp)
    target_compile_options(qelvano-display PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qelvano-display PRIVATE qsim_front)
endif()

# make coverage: maps the recorded blocks to source lines.
add_executable(qelvano-coverage ${CMAKE_SOURCE_DIR}/tools/coverage.cpp)
target_compile_options(qelvano-coverage PRIVATE ${HOST_WARNINGS})
target_link_libraries(qelvano-coverage PRIVATE qsim CLI11::CLI11)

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

# One GoogleTest binary per folder of tests/ (images/ holds test images, support/ shared helpers,
# among them the program runner). The folders mirror what they test: core/ chip/ watchers/
# display/ board/ trace/ debug/ front/ the simulator's layers, app/ link/ measure/ board/ the
# firmware's subsystems (board/ holds the firmware's board code's tests and the simulated
# board's), and the whole-system suites (devices/ faults/ fuzz/ snapshot/ soak/ bench/); each
# test carries its folder's name as a CTest label: `ctest -L link` runs one suite.
file(GLOB TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# The program runner starts qelvano-sim: only the suites that run the program take it.
list(FILTER TEST_SUPPORT EXCLUDE REGEX "/tests/support/program\\.cpp$")
set(TEST_PROGRAM ${CMAKE_SOURCE_DIR}/tests/support/program.cpp)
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
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${area})
endforeach()

# The fuzzer, as a step of its own that every build runs where clang is there (as the firmware
# is): the fuzz preset in build/fuzz, on the firmware this build made. Without clang the short
# fuzz run is reported as skipped, with the reason.
find_program(QELVANO_CLANGXX clang++)
if(QELVANO_CLANGXX)
    add_custom_target(fuzzer ALL
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBINARY=${CMAKE_SOURCE_DIR}/build/fuzz
                -P ${CMAKE_SOURCE_DIR}/cmake/build-fuzzer.cmake
        BYPRODUCTS ${CMAKE_SOURCE_DIR}/build/fuzz/qelvano-fuzz
        USES_TERMINAL VERBATIM
        COMMENT "Fuzzer: the fuzz preset, built with clang and libFuzzer")
    add_dependencies(fuzzer firmware)
endif()

# The fuzz tests use the harness; the short fuzz run needs the fuzzer step's build.
if(TARGET test_fuzz)
    target_link_libraries(test_fuzz PRIVATE qfuzz)
    target_compile_definitions(test_fuzz PRIVATE QELVANO_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus")
    if(QELVANO_CLANGXX)
        add_test(NAME fuzz_short COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fuzz short)
    else()
        add_test(NAME fuzz_short COMMAND sh -c "echo 'skipped: the fuzzer needs clang++ (tools/install-deps installs clang)'; exit 77")
        set_tests_properties(fuzz_short PROPERTIES SKIP_RETURN_CODE 77)
    endif()
    set_tests_properties(fuzz_short PROPERTIES LABELS fuzz)
endif()

# The snapshot tests run the program too, for --save and --load.
if(TARGET test_snapshot AND TARGET qelvano-sim)
    add_dependencies(test_snapshot qelvano-sim)
    target_compile_definitions(test_snapshot PRIVATE QELVANO_SIM="$<TARGET_FILE:qelvano-sim>")
endif()

# The command line's tests run the program itself, and the scenarios of examples/.
if(TARGET test_front AND TARGET qelvano-sim)
    add_dependencies(test_front qelvano-sim)
    # The command line's code is tested in the process too (the PC port's device on a board of
    # the test's own, the scenario reader, the JUnit writer, the commands).
    target_sources(test_front PRIVATE ${TEST_PROGRAM})
    target_link_libraries(test_front PRIVATE qsim_front)
    target_compile_definitions(test_front PRIVATE QELVANO_SIM="$<TARGET_FILE:qelvano-sim>"
        QELVANO_EXAMPLES="${CMAKE_SOURCE_DIR}/examples" QELVANO_FRONT_TESTS="${CMAKE_SOURCE_DIR}/tests/front")
endif()

# The serial devices' and the boot loader's tests run the program too (and lpc21isp, where it is).
if(TARGET test_devices AND TARGET qelvano-sim)
    add_dependencies(test_devices qelvano-sim qelvano-display)
    target_sources(test_devices PRIVATE ${TEST_PROGRAM})
    target_link_libraries(test_devices PRIVATE qsim_front util)
    target_compile_definitions(test_devices PRIVATE QELVANO_SIM="$<TARGET_FILE:qelvano-sim>"
        QELVANO_DISPLAY="$<TARGET_FILE:qelvano-display>"
        QELVANO_EXAMPLES="${CMAKE_SOURCE_DIR}/examples" QELVANO_SOURCE="${CMAKE_SOURCE_DIR}")
endif()

# The GDB tests run the program too, with a real gdb-multiarch against its server.
if(TARGET test_debug AND TARGET qelvano-sim)
    add_dependencies(test_debug qelvano-sim)
    target_sources(test_debug PRIVATE ${TEST_PROGRAM})
    target_compile_definitions(test_debug PRIVATE QELVANO_SIM="$<TARGET_FILE:qelvano-sim>")
endif()

# The benchmarks: the measuring code as a library (its tests link it too) and the program.
file(GLOB BENCH_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/lib/*.cpp)
if(BENCH_LIB_SOURCES)
    add_library(qbench STATIC ${BENCH_LIB_SOURCES})
    target_compile_options(qbench PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qbench PUBLIC qsim)
    if(TARGET test_bench)
        target_link_libraries(test_bench PRIVATE qbench)
        # The bench's scenarios, run both ways by the comparison of summarised loops.
        target_sources(test_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench/scenarios.cpp)
        add_test_image(bench_probe ${CMAKE_SOURCE_DIR}/tests/images/start.S
                       ${CMAKE_SOURCE_DIR}/tests/bench/probe.S)
        add_dependencies(test_bench test-image-bench_probe)
        # The firmware's support library: the only source of symbols besides the system's names.
        execute_process(COMMAND arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -print-libgcc-file-name
                        OUTPUT_VARIABLE FIRMWARE_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
        target_compile_definitions(test_bench PRIVATE FIRMWARE_LIBGCC="${FIRMWARE_LIBGCC}")
    endif()
endif()

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
if(BENCH_SOURCES)
    add_executable(qelvano-bench ${BENCH_SOURCES})
    target_compile_options(qelvano-bench PRIVATE ${HOST_WARNINGS})
    # The peer of the delay loop for QEMU's mps2-an385, built with the firmware's toolchain.
    set(PEER_IMAGE ${CMAKE_BINARY_DIR}/bench-peer/delay_peer.elf)
    add_custom_command(
        OUTPUT ${PEER_IMAGE}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench-peer
        COMMAND arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -nostdlib -nostartfiles -Wl,-Ttext=0 -Wl,-e,reset
                -o ${PEER_IMAGE} ${CMAKE_SOURCE_DIR}/bench/peer/delay_peer.S
        DEPENDS ${CMAKE_SOURCE_DIR}/bench/peer/delay_peer.S
        COMMENT "Bench peer image for QEMU")
    add_custom_target(bench-peer ALL DEPENDS ${PEER_IMAGE})
    add_dependencies(qelvano-bench bench-peer)
    target_compile_definitions(qelvano-bench PRIVATE
        QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf" QELVANO_PEER_IMAGE="${PEER_IMAGE}")
    target_link_libraries(qelvano-bench PRIVATE qsim)
    if(TARGET qbench)
        target_link_libraries(qelvano-bench PRIVATE qbench)
    endif()
endif()

# The soak (make soak): the watch of what must hold and the random run as a library, which the
# fault scenarios and the short soak link too, and the program.
file(GLOB SOAK_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/soak/*.cpp)
list(FILTER SOAK_LIB_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(SOAK_LIB_SOURCES)
    add_library(qsoak STATIC ${SOAK_LIB_SOURCES})
    target_compile_options(qsoak PRIVATE ${HOST_WARNINGS})
    target_link_libraries(qsoak PUBLIC qsim)
    foreach(user test_faults test_soak)
        if(TARGET ${user})
            target_link_libraries(${user} PRIVATE qsoak)
        endif()
    endforeach()
    add_executable(qelvano-soak ${CMAKE_SOURCE_DIR}/bench/soak/main.cpp)
    target_compile_options(qelvano-soak PRIVATE ${HOST_WARNINGS})
    target_compile_definitions(qelvano-soak PRIVATE QELVANO_ELF="${QELVANO_FIRMWARE_DIR}/qelvano.elf")
    target_link_libraries(qelvano-soak PRIVATE qsoak)
endif()

# The tests, the benchmark and the soak run the firmware image: building any of them builds it
# first.
get_property(FIRMWARE_USERS DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
list(FILTER FIRMWARE_USERS INCLUDE REGEX "^(test_.+|qelvano-bench|qelvano-soak)$")
foreach(user ${FIRMWARE_USERS})
    add_dependencies(${user} firmware)
endforeach()

# The live view in a headless Chromium (tests/live_view): its tools are set up by a test of their
# own, which the browser test needs.
find_program(NODE_PROGRAM node)
if(NODE_PROGRAM AND TARGET qelvano-sim)
    add_test(NAME LiveView.SetUp COMMAND sh ${CMAKE_SOURCE_DIR}/tests/live_view/setup.sh ${CMAKE_BINARY_DIR}/node)
    set_tests_properties(LiveView.SetUp PROPERTIES FIXTURES_SETUP live_view_tools TIMEOUT 300 LABELS live_view)
    add_test(NAME LiveView.InChromium
             COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/live_view/browser_test.mjs $<TARGET_FILE:qelvano-sim>
                     ${QELVANO_FIRMWARE_DIR}/qelvano.elf ${CMAKE_BINARY_DIR}/node ${CMAKE_SOURCE_DIR}/build/live-view.png)
    set_tests_properties(LiveView.InChromium PROPERTIES FIXTURES_REQUIRED live_view_tools TIMEOUT 300 LABELS live_view)
endif()

# The Python module and its tests (cmake/python.cmake).
if(TARGET qelvano-sim)
    include(${CMAKE_SOURCE_DIR}/cmake/python.cmake)
    # The logic dump decoded by sigrok-cli's UART decoder (skipped where sigrok-cli is missing).
    add_test(NAME Trace.SigrokDecodesBothPorts
             COMMAND ${QELVANO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/trace/sigrok_uart.py $<TARGET_FILE:qelvano-sim>
                     ${QELVANO_FIRMWARE_DIR}/qelvano.elf ${CMAKE_BINARY_DIR}/sigrok)
    set_tests_properties(Trace.SigrokDecodesBothPorts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS trace)
endif()

# The layers' include roots (cmake/layers.cmake): each layer's sources see only their own and
# the lower layers' folders, and a header of any other layer is a missing file.
if(TARGET qsim_front)
    get_property(layer_specs GLOBAL PROPERTY QELVANO_LAYER_SPECS)
    add_test(NAME Layers.UpwardIncludeFails
             COMMAND ${QELVANO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/layers/upward_include.py
                     ${CMAKE_BINARY_DIR}/compile_commands.json ${CMAKE_SOURCE_DIR} ${QELVANO_LAYER_ROOTS} ${layer_specs})
    set_tests_properties(Layers.UpwardIncludeFails PROPERTIES TIMEOUT 300 LABELS layers)
endif()

# The longest tests first (cmake/test-costs.cmake), once every test is registered.
include(${CMAKE_SOURCE_DIR}/cmake/test-costs.cmake)
