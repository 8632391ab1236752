# The installed library as a host uses it: the build tree is installed into a
# scratch prefix, and programs are built against it with pkg-config and with the
# CMake package. The README's C examples are built the same way and run against
# the simulated instrument. The programs are built by a plain cc, which cannot
# link a sanitized library, so these tests are registered only in builds without
# sanitizers. They are labelled unit: their commands are shell scripts, which
# valgrind's run over the e2e tests would check instead of the programs.
if(QUELTA_SANITIZE)
  return()
endif()

set(quelta_scratch_prefix ${CMAKE_CURRENT_BINARY_DIR}/install-scratch)
set(quelta_install_test ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh)

add_test(NAME install.setup
  COMMAND ${quelta_install_test} install ${PROJECT_BINARY_DIR} ${quelta_scratch_prefix})
set_tests_properties(install.setup PROPERTIES
  LABELS unit
  TIMEOUT 120
  FIXTURES_SETUP quelta_install
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND}")

add_test(NAME install.pkg_config
  COMMAND ${quelta_install_test} pkg-config ${quelta_scratch_prefix} ${CMAKE_INSTALL_LIBDIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/install ${CMAKE_CURRENT_BINARY_DIR}/install-pkg-config
          ${PROJECT_SOURCE_DIR}/README.md)
add_test(NAME install.cmake_package
  COMMAND ${quelta_install_test} cmake-package ${quelta_scratch_prefix} ${CMAKE_INSTALL_LIBDIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/install ${CMAKE_CURRENT_BINARY_DIR}/install-cmake-package)
set_tests_properties(install.pkg_config install.cmake_package PROPERTIES
  LABELS unit
  TIMEOUT 120
  FIXTURES_REQUIRED quelta_install
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CMAKE_GENERATOR=${CMAKE_GENERATOR};CMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")

# The lab host's udev rule and systemd unit, checked by systemd-analyze verify.
add_test(NAME install.lab_host
  COMMAND ${quelta_install_test} lab-host ${quelta_scratch_prefix})
set_tests_properties(install.lab_host PROPERTIES
  LABELS unit
  TIMEOUT 120
  FIXTURES_REQUIRED quelta_install
  SKIP_RETURN_CODE 77)

# Every C block of the README, built as the README says and run on the port of a
# fresh quelta-sim from the install; a program that has not ended after 30 s fails the test.
if(TARGET quelta-sim)
  add_test(NAME readme.c_examples
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/readme_c_test.sh ${PROJECT_SOURCE_DIR}/README.md
            ${quelta_scratch_prefix} ${CMAKE_INSTALL_LIBDIR}
            ${quelta_scratch_prefix}/${CMAKE_INSTALL_BINDIR}/quelta-sim
            ${CMAKE_CURRENT_BINARY_DIR}/readme-c)
  set_tests_properties(readme.c_examples PROPERTIES
    LABELS unit
    TIMEOUT 600
    FIXTURES_REQUIRED quelta_install
    ENVIRONMENT "QUELTA_README_TIMEOUT=30")
endif()
