# The Python module qelvano (sim/python), built for the Python of Debian's python3-pytest into
# build/python/qelvano: the extension _qelvano, built over the simulator's sources and the
# console's command code, and the package's Python files. PYTHONPATH=build/python finds it.

if(EXISTS /usr/bin/python3)
    set(qelvano_default_python /usr/bin/python3)
else()
    set(qelvano_default_python python3)
endif()
set(QELVANO_PYTHON ${qelvano_default_python} CACHE FILEPATH
    "The Python the module is built for and its tests run with (Debian's, which python3-pytest uses)")
set(QELVANO_PYTHON_DIR "${CMAKE_SOURCE_DIR}/build/python" CACHE PATH "Where the Python package qelvano is put")

set(Python_EXECUTABLE ${QELVANO_PYTHON})
set(PYBIND11_FINDPYTHON ON)
find_package(Python 3 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 2.6 CONFIG REQUIRED)

# A shared object needs position-independent code: the simulator's sources are compiled once
# more for it, so that the programs keep theirs as they are.
add_library(qsim_pic STATIC ${SIM_SOURCES}
    ${CMAKE_SOURCE_DIR}/sim/front/commands.cpp
    ${CMAKE_SOURCE_DIR}/sim/front/conditions.cpp
    ${CMAKE_SOURCE_DIR}/sim/front/console.cpp
    ${CMAKE_SOURCE_DIR}/sim/front/input_words.cpp
    ${CMAKE_SOURCE_DIR}/sim/python/driver.cpp)
set_target_properties(qsim_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(qsim_pic PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(qsim_pic PRIVATE ${HOST_WARNINGS})
target_compile_definitions(qsim_pic PUBLIC QELVANO_DISPLAY_KEY_BYTES=${QELVANO_DISPLAY_KEY_LIST})
target_link_libraries(qsim_pic PUBLIC PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::LIBDW PkgConfig::CAPSTONE
                      PkgConfig::FREETYPE PkgConfig::LIBPNG nlohmann_json::nlohmann_json Threads::Threads)

pybind11_add_module(qelvano-python MODULE ${CMAKE_SOURCE_DIR}/sim/python/module.cpp)
target_compile_options(qelvano-python PRIVATE ${HOST_WARNINGS})
target_link_libraries(qelvano-python PRIVATE qsim_pic)
set_target_properties(qelvano-python PROPERTIES OUTPUT_NAME _qelvano
                      LIBRARY_OUTPUT_DIRECTORY ${QELVANO_PYTHON_DIR}/qelvano)

file(GLOB QELVANO_PY_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/python/qelvano/*.py)
set(qelvano_py_outputs)
foreach(file ${QELVANO_PY_FILES})
    get_filename_component(name ${file} NAME)
    set(out ${QELVANO_PYTHON_DIR}/qelvano/${name})
    add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E copy ${file} ${out} DEPENDS ${file} VERBATIM)
    list(APPEND qelvano_py_outputs ${out})
endforeach()
add_custom_target(qelvano-python-files ALL DEPENDS ${qelvano_py_outputs})
add_dependencies(qelvano-python qelvano-python-files)

# The module's own tests (tests/python) and the examples (examples/python), run by Debian's
# pytest with the plugin; make test runs them. The module is tested with the Python it is built for.
set(qelvano_python_env
    PYTHONPATH=${QELVANO_PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1
    QELVANO_ELF=${QELVANO_FIRMWARE_DIR}/qelvano.elf QELVANO_SIM=$<TARGET_FILE:qelvano-sim>
    QELVANO_TEST_IMAGES=${CMAKE_BINARY_DIR}/test-images)
add_test(NAME Python.Module
         COMMAND ${QELVANO_PYTHON} -m pytest -q -p no:cacheprovider -p pytester ${CMAKE_SOURCE_DIR}/tests/python)
add_test(NAME Python.Examples
         COMMAND ${QELVANO_PYTHON} -m pytest -q -p no:cacheprovider -p qelvano.pytest_plugin
                 --qelvano-elf ${QELVANO_FIRMWARE_DIR}/qelvano.elf ${CMAKE_SOURCE_DIR}/examples/python)
set_tests_properties(Python.Module Python.Examples PROPERTIES ENVIRONMENT "${qelvano_python_env}"
                     LABELS python TIMEOUT 300)
