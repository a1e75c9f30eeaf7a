# Called from tests/<subsystem>/<area>.cmake; relative sources are taken from
# that file's folder (ZEL_TEST_DIR).
#
# zel_test(name SOURCES a.cpp b.cpp [LIBS ...] [LABELS unit thread integration ...]
#          [WRAPPER script args...] [TIMEOUT seconds])
#
# Builds a GoogleTest program linked with the library's static archive and the
# test oracles. Without WRAPPER every test case becomes a ctest test (with the
# given labels). With WRAPPER the whole program runs as one ctest test under
# that script (which starts the daemons it needs and then runs "$@").
#
# Labels: "unit" tests need nothing outside the process and also run under
# AddressSanitizer/UndefinedBehaviorSanitizer; "thread" tests also run under
# ThreadSanitizer; "integration" tests talk to real daemons or programs. An
# integration program whose faults only a sanitizer sees may carry "unit"
# and "thread" too: its wrapper starts its private daemon in every tree.
#
# With ZEL_TEST_LABEL set (e.g. "unit" for the AddressSanitizer tree,
# "thread" for the ThreadSanitizer tree), only the programs carrying that
# label are built: a sanitizer tree then builds what it runs.
# Programs and tests registered without zel_test() (the library loaded by its
# path, tools, the JVM tests) are unit tests: a tree for another label leaves
# them out.
if(NOT ZEL_TEST_LABEL OR ZEL_TEST_LABEL STREQUAL "unit")
  set(ZEL_BUILD_UNIT ON)
else()
  set(ZEL_BUILD_UNIT OFF)
endif()

function(zel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(ZEL_TEST_LABEL AND NOT ZEL_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  set(srcs "")
  foreach(s ${T_SOURCES})
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${ZEL_TEST_DIR}/${s})
    endif()
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE zel_static zel_oracles GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # The library's own names (SHA1_Init, MD5_Final, HMAC_Update, ...) are also
  # legacy names of the OpenSSL oracle, whose internals would otherwise bind
  # to the test program's copies: keep the archive's symbols out of the
  # program's dynamic table.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,libzel_static.a)
  target_compile_definitions(${name} PRIVATE
    ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(ZEL_TEST_TIMEOUT_SCALE)
    # Trees whose programs may run under an emulator (the i386 toolchain):
    # longer time limits, and ZEL_TEST_TIME_SCALE for the tests' own waits.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ZEL_TEST_TIMEOUT_SCALE}")
    target_compile_definitions(${name} PRIVATE ZEL_TEST_TIME_SCALE=${ZEL_TEST_TIMEOUT_SCALE})
  endif()
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  elseif(ZEL_TEST_LABEL)
    # A sanitizer tree runs each program once with all its cases: starting
    # an instrumented program costs most of a second, which per case would
    # outweigh the tests themselves.
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${T_TIMEOUT})
    # Labels are set by a script that ctest reads after the discovered tests:
    # a list value (several labels) does not survive the PROPERTIES option.
    if(T_LABELS)
      set(labels_file ${CMAKE_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${labels_file}
        "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endif()
endfunction()
