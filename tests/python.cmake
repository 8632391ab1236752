# Tests of the Python binding (python/tests, unittest) against the built library
# and the simulated instrument. They load libquelta.so into an uninstrumented
# python3, which a sanitized build cannot be, so they are registered only in
# builds without sanitizers.
if(QUELTA_SANITIZE OR NOT TARGET quelta-sim)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: the Python binding's tests are not run")
  return()
endif()

# Offsets of the DeviceRecord fields the binding mirrors, from the C compiler.
add_executable(python_layout python_layout.c)
target_link_libraries(python_layout PRIVATE quelta)
set_target_properties(python_layout PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)

# measure compares its blocks with the recorder's JSON report; plugin runs
# pytest (python3-pytest) on python/examples/power_tests, plugin_suites on example
# suites of its own (with python3-pytest-xdist where installed); the artifacts
# test reads a store with the recorder's --from where it has one.
set(python_record_env "")
if(TARGET quelta-record)
  set(python_record_env "QUELTA_RECORD=$<TARGET_FILE:quelta-record>")
endif()
foreach(suite loading device stream cli readme measure plugin plugin_suites recording
              recording_record)
  add_test(NAME python.${suite}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_${suite}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python.${suite} PROPERTIES
    LABELS "python;unit"
    TIMEOUT 120
    ENVIRONMENT "QUELTA_LIBRARY=$<TARGET_FILE:quelta>;QUELTA_SIM=$<TARGET_FILE:quelta-sim>;QUELTA_LAYOUT_PROBE=$<TARGET_FILE:python_layout>;${python_record_env};PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# pip install ./python into a scratch venv (offline), imported from outside the
# checkout against a scratch install of the library, found by its SONAME.
include(GNUInstallDirs)
add_test(NAME python.install
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/python_install_test.sh ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/python ${CMAKE_INSTALL_LIBDIR}
          ${CMAKE_CURRENT_BINARY_DIR}/python-install ${Python3_EXECUTABLE} $<TARGET_FILE:quelta-sim>)
set_tests_properties(python.install PROPERTIES
  LABELS "python;unit"
  TIMEOUT 180
  SKIP_RETURN_CODE 77
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND}")
