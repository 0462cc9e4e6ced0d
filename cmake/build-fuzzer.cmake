# cmake -DSOURCE=dir -DBINARY=dir -P build-fuzzer.cmake
# The host build's fuzzer step: configures the fuzz preset (clang and libFuzzer, a build of its
# own on the firmware the host build made), showing the output only when that fails, then
# builds it.
if(NOT EXISTS ${BINARY}/build.ninja)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} --preset fuzz
        WORKING_DIRECTORY ${SOURCE}
        OUTPUT_VARIABLE log ERROR_VARIABLE log
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message("${log}")
        message(FATAL_ERROR "fuzzer: configuring the fuzz preset in ${BINARY} failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "fuzzer: the fuzzer build failed")
endif()
