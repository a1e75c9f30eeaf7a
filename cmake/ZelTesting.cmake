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
# A test program holds the test files of one area that share labels, wrapper
# and time limit: calling zel_test again with a program's name (from the same
# or another .cmake file) adds its sources and libraries to that program, and
# its labels, wrapper and time limit must be the ones the program has. Every
# program costs a link and a listing of its tests, so a new test file joins
# its area's program unless it needs something the others must not have.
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
#
# The tests' own sources (tests/**) are compiled with ZEL_TEST_OPTIMIZE in
# optimised builds: they are many and large, and run briefly, so a lighter
# optimisation saves more compile time than it costs at run time. The
# library keeps the build type's flags. Debug trees (the AddressSanitizer
# tree) leave them as they are.
set(ZEL_TEST_OPTIMIZE "-O1" CACHE STRING
  "Optimisation flag for the test sources in optimised builds (empty: the build type's)")
if(ZEL_TEST_OPTIMIZE)
  file(GLOB_RECURSE _zel_test_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.c)
  set_source_files_properties(${_zel_test_sources} PROPERTIES
    COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:${ZEL_TEST_OPTIMIZE}>")
endif()

if(NOT ZEL_TEST_LABEL OR ZEL_TEST_LABEL STREQUAL "unit")
  set(ZEL_BUILD_UNIT ON)
else()
  set(ZEL_BUILD_UNIT OFF)
endif()
if(ZEL_TEST_TIMEOUT_SCALE)
  set(ZEL_TEST_TIMEOUT_SCALE_OR_1 ${ZEL_TEST_TIMEOUT_SCALE})
else()
  set(ZEL_TEST_TIMEOUT_SCALE_OR_1 1)
endif()

# The paths of test sources: absolute ones as they are, others in the
# calling file's folder (ZEL_TEST_DIR).
function(zel_test_paths out)
  set(paths "")
  foreach(s ${ARGN})
    if(IS_ABSOLUTE ${s})
      list(APPEND paths ${s})
    else()
      list(APPEND paths ${ZEL_TEST_DIR}/${s})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Sources shared by several test programs, compiled once per tree:
# zel_test_objects(name SOURCES a.cpp ...) and then LIBS name in zel_test().
# Built only when a program of the tree links them.
function(zel_test_objects name)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  zel_test_paths(srcs ${T_SOURCES})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${srcs})
  target_link_libraries(${name} PUBLIC zel_static zel_oracles GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ZEL_TEST_TIMEOUT_SCALE)
    target_compile_definitions(${name} PRIVATE ZEL_TEST_TIME_SCALE=${ZEL_TEST_TIMEOUT_SCALE})
  endif()
endfunction()

function(zel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(ZEL_TEST_LABEL AND NOT ZEL_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  zel_test_paths(srcs ${T_SOURCES})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Whether the program runs as one ctest test (under its wrapper, or whole
  # in a sanitizer tree) rather than one ctest test per case.
  if(T_WRAPPER OR ZEL_TEST_LABEL)
    set(whole ON)
  else()
    set(whole OFF)
  endif()

  if(TARGET ${name})
    # More test files for an existing program: they must run as its other
    # tests do.
    get_target_property(p_labels ${name} ZEL_TEST_LABELS)
    get_target_property(p_wrapper ${name} ZEL_TEST_WRAPPER)
    get_target_property(p_timeout ${name} ZEL_TEST_TIMEOUT)
    if(NOT "${p_labels}" STREQUAL "${T_LABELS}" OR NOT "${p_wrapper}" STREQUAL "${T_WRAPPER}"
       OR NOT "${p_timeout}" STREQUAL "${T_TIMEOUT}")
      message(FATAL_ERROR "zel_test(${name}): ${srcs} differ from the program's other tests "
        "(labels '${p_labels}', wrapper '${p_wrapper}', timeout ${p_timeout}); give them a program of their own")
    endif()
    target_sources(${name} PRIVATE ${srcs})
    if(T_LIBS)
      target_link_libraries(${name} PRIVATE ${T_LIBS})
    endif()
    if(whole)
      # One ctest test runs all the program's files: its limit is their sum.
      get_test_property(${name} TIMEOUT t)
      math(EXPR t "${t} + ${T_TIMEOUT} * ${ZEL_TEST_TIMEOUT_SCALE_OR_1}")
      set_tests_properties(${name} PROPERTIES TIMEOUT ${t})
    endif()
    return()
  endif()

  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES
    ZEL_TEST_LABELS "${T_LABELS}" ZEL_TEST_WRAPPER "${T_WRAPPER}" ZEL_TEST_TIMEOUT "${T_TIMEOUT}")
  target_link_libraries(${name} PRIVATE zel_static zel_oracles GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # The library's own names (SHA1_Init, MD5_Final, HMAC_Update, ...) are also
  # legacy names of the OpenSSL oracle, whose internals would otherwise bind
  # to the test program's copies: keep the archive's symbols out of the
  # program's dynamic table.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,libzel_static.a)
  target_compile_definitions(${name} PRIVATE
    ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ZEL_TEST_TIMEOUT_SCALE)
    # Trees whose programs may run under an emulator (the i386 toolchain):
    # longer time limits, and ZEL_TEST_TIME_SCALE for the tests' own waits.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ZEL_TEST_TIMEOUT_SCALE}")
    target_compile_definitions(${name} PRIVATE ZEL_TEST_TIME_SCALE=${ZEL_TEST_TIMEOUT_SCALE})
  endif()
  if(whole)
    if(T_WRAPPER)
      add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    else()
      # A sanitizer tree runs each program once with all its cases: starting
      # an instrumented program costs most of a second, which per case would
      # outweigh the tests themselves.
      add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    endif()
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
