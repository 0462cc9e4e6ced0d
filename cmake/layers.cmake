# The simulator as one library per layer, each linking only the layers below it:
#
#   qsim_core      sim/core      the CPU on Unicorn, bus, NVIC and exceptions, time, loader
#   qsim_chip      sim/chip      the peripheral models
#   qsim_watchers  sim/watchers  the event stream, the display protocol's framing, the line watch
#   qsim_display   sim/display   the display stand-in: protocol, pages, keypads, calendar, drawing
#   qsim_board     sim/board     the board: wiring, board I/O, far ends, snapshot file, invariants
#   qsim_trace     sim/trace     the VCD dumps, the text trace, coverage
#   qsim_debug     sim/debug     the GDB server
#   qsim_front     sim/front     the command line's code (the programs' main files apart)
#
# Each library is compiled against an include root of its own, generated under the build tree,
# that holds its own folder and those of the layers below it (symbolic links into sim/), and
# not the source tree: an include of a higher layer's header is a missing file, and the build
# fails there. `qsim` is every model layer with the source root, for what is built on top
# (the tests, the fuzzer, the benchmarks, the tools).

set(QELVANO_LAYERS core chip watchers display board trace debug front)
set(QELVANO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# qelvano_layer(NAME SOURCES... [BELOW layers...]): the library qsim_NAME over SOURCES, linking
# the layers BELOW; its include root holds NAME's folder and the folders of every layer below
# it, directly or through another. The layers and what each sees are kept in the global
# property QELVANO_LAYER_SPECS ("name:lower,lower,...") for the test of the roots.
function(qelvano_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;BELOW")
    set(sees)
    foreach(below ${arg_BELOW})
        get_property(below_sees GLOBAL PROPERTY QELVANO_LAYER_SEES_${below})
        list(APPEND sees ${below_sees})
    endforeach()
    list(REMOVE_DUPLICATES sees)
    set_property(GLOBAL PROPERTY QELVANO_LAYER_SEES_${name} ${sees} ${name})
    list(JOIN sees "," lower)
    set_property(GLOBAL APPEND PROPERTY QELVANO_LAYER_SPECS "${name}:${lower}")

    set(root ${QELVANO_LAYER_ROOTS}/${name})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/sim)
    foreach(layer ${sees} ${name})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/sim/${layer} ${root}/sim/${layer} SYMBOLIC)
    endforeach()
    add_library(qsim_${name} STATIC ${arg_SOURCES})
    target_include_directories(qsim_${name} PUBLIC ${root})
    target_compile_options(qsim_${name} PRIVATE ${HOST_WARNINGS})
    foreach(below ${arg_BELOW})
        target_link_libraries(qsim_${name} PUBLIC qsim_${below})
    endforeach()
endfunction()

set(SIM_SOURCES)
foreach(layer ${QELVANO_LAYERS})
    file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/${layer}/*.cpp)
    set(SIM_SOURCES_${layer} ${layer_sources})
    if(NOT layer STREQUAL "front")
        list(APPEND SIM_SOURCES ${layer_sources})
    endif()
endforeach()

qelvano_layer(core SOURCES ${SIM_SOURCES_core})
target_link_libraries(qsim_core PUBLIC PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::LIBDW PkgConfig::CAPSTONE
                      Threads::Threads)
qelvano_layer(chip SOURCES ${SIM_SOURCES_chip} BELOW core)
qelvano_layer(watchers SOURCES ${SIM_SOURCES_watchers} BELOW chip)
target_link_libraries(qsim_watchers PUBLIC nlohmann_json::nlohmann_json)
qelvano_layer(display SOURCES ${SIM_SOURCES_display} BELOW watchers)
target_compile_definitions(qsim_display PUBLIC QELVANO_DISPLAY_KEY_BYTES=${QELVANO_DISPLAY_KEY_LIST})
target_link_libraries(qsim_display PUBLIC PkgConfig::FREETYPE PkgConfig::LIBPNG)
qelvano_layer(board SOURCES ${SIM_SOURCES_board} BELOW display)
qelvano_layer(trace SOURCES ${SIM_SOURCES_trace} BELOW board)
qelvano_layer(debug SOURCES ${SIM_SOURCES_debug} BELOW board)

add_library(qsim INTERFACE)
target_include_directories(qsim INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(qsim INTERFACE qsim_trace qsim_debug)
