# cmake -DSOURCE=dir -DBINARY=dir -DWERROR=ON|OFF "-DDISPLAY_KEY=0x.. 0x.. 0x.. 0x.." -P build-firmware.cmake
# The host build's firmware step: configures the firmware preset (its own cross toolchain) with
# the host build's settings, showing the output only when that fails, then builds it.
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} --preset firmware
            -DCMAKE_COMPILE_WARNING_AS_ERROR:BOOL=${WERROR}
            -DQELVANO_DISPLAY_KEY:STRING=${DISPLAY_KEY}
    WORKING_DIRECTORY ${SOURCE}
    OUTPUT_VARIABLE log ERROR_VARIABLE log
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message("${log}")
    message(FATAL_ERROR "firmware: configuring the firmware preset in ${BINARY} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "firmware: the firmware build failed")
endif()
