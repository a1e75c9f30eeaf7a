# The Java side: the front end's classes (package com.mervik.zel.control), a
# small front end (zelfront) and the JVM tests (zeltest), compiled with javac
# at build time. javac -h writes the JNI headers of every class with natives;
# the natives are compiled once more against them, so a native whose Java
# declaration changed fails to compile, and a program takes the address of
# every declared native from libzel.so, so a missing one fails to link.

# A tree for another label (the ThreadSanitizer tree) runs none of this.
if(NOT ZEL_BUILD_UNIT)
  return()
endif()

set(ZEL_JAVA_OUT ${CMAKE_BINARY_DIR}/java)
set(ZEL_JAVA_CLASSES ${ZEL_JAVA_OUT}/classes)
set(ZEL_JAVA_HEADERS ${ZEL_JAVA_OUT}/include)
file(GLOB_RECURSE ZEL_JAVA_SOURCES CONFIGURE_DEPENDS ${ZEL_TEST_DIR}/src/*.java)
list(SORT ZEL_JAVA_SOURCES)

# Classes whose natives libzel.so provides, and the test fixture's.
set(ZEL_JAVA_NATIVE_CLASSES ClientHandle ClientControl ClientDisplay ClientDevice ClientChannel)
set(ZEL_JAVA_LIB_HEADERS "")
foreach(c ${ZEL_JAVA_NATIVE_CLASSES})
  list(APPEND ZEL_JAVA_LIB_HEADERS ${ZEL_JAVA_HEADERS}/com_mervik_zel_control_${c}.h)
endforeach()
set(ZEL_JAVA_FIXTURE_HEADER ${ZEL_JAVA_HEADERS}/zeltest_Fixture.h)

add_custom_command(
  OUTPUT ${ZEL_JAVA_OUT}/classes.stamp ${ZEL_JAVA_LIB_HEADERS} ${ZEL_JAVA_FIXTURE_HEADER}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEL_JAVA_CLASSES} ${ZEL_JAVA_HEADERS}
  COMMAND ${ZEL_JAVAC} -Xlint:all -Werror -encoding UTF-8 -h ${ZEL_JAVA_HEADERS}
          -d ${ZEL_JAVA_CLASSES} ${ZEL_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZEL_JAVA_OUT}/classes.stamp
  DEPENDS ${ZEL_JAVA_SOURCES}
  COMMENT "javac: front-end classes and JNI headers"
  VERBATIM)
add_custom_target(zel_java ALL DEPENDS ${ZEL_JAVA_OUT}/classes.stamp)

# Every generated header of the library's classes, included ahead of the
# natives' own sources.
set(ZEL_JAVA_ALL_HEADERS ${ZEL_JAVA_OUT}/zel_natives.h)
set(_zel_inc "// Generated: the JNI headers of the classes whose natives libzel.so has.\n#pragma once\n")
foreach(h ${ZEL_JAVA_LIB_HEADERS})
  get_filename_component(n ${h} NAME)
  string(APPEND _zel_inc "#include \"${n}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${ZEL_JAVA_ALL_HEADERS} CONTENT "${_zel_inc}")

file(GLOB ZEL_JNI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/control/jni_*.cpp)
add_library(zel_jni_signatures OBJECT ${ZEL_JNI_SOURCES})
target_include_directories(zel_jni_signatures PRIVATE ${CMAKE_SOURCE_DIR}/src ${ZEL_JAVA_HEADERS})
target_compile_options(zel_jni_signatures PRIVATE -include ${ZEL_JAVA_ALL_HEADERS})
add_dependencies(zel_jni_signatures zel_java)

# Takes the address of every native the headers declare, from libzel.so.
set(ZEL_JAVA_REFS ${ZEL_JAVA_OUT}/native_refs.cpp)
string(REPLACE ";" "|" _zel_headers_arg "${ZEL_JAVA_LIB_HEADERS}")
add_custom_command(
  OUTPUT ${ZEL_JAVA_REFS}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZEL_JAVA_REFS} "-DHEADERS=${_zel_headers_arg}"
          -P ${ZEL_TEST_DIR}/native/native_refs.cmake
  DEPENDS ${ZEL_JAVA_OUT}/classes.stamp ${ZEL_TEST_DIR}/native/native_refs.cmake
  VERBATIM)
add_executable(zel_jni_natives_linked ${ZEL_JAVA_REFS})
target_include_directories(zel_jni_natives_linked PRIVATE ${ZEL_JAVA_HEADERS})
target_link_libraries(zel_jni_natives_linked PRIVATE zel)
target_link_options(zel_jni_natives_linked PRIVATE -Wl,--no-undefined)

# Test-only natives of zeltest.Fixture: a display record fed by hand, the
# session-change mapping and the lookups, reached from Java under -Xcheck:jni.
add_library(zel_jni_fixture SHARED ${ZEL_TEST_DIR}/native/fixture.cpp ${ZEL_JAVA_FIXTURE_HEADER})
target_include_directories(zel_jni_fixture PRIVATE ${CMAKE_SOURCE_DIR}/src ${ZEL_JAVA_HEADERS})
target_link_libraries(zel_jni_fixture PRIVATE zel)
add_dependencies(zel_jni_fixture zel_java)

# java -Xcheck:jni with the classes and both libraries; fails on any JNI
# warning in the output.
set(ZEL_JVM_RUN ${ZEL_TEST_DIR}/run_jvm.sh ${ZEL_JAVA} ${ZEL_JAVA_CLASSES}
    $<TARGET_FILE:zel> $<TARGET_FILE:zel_jni_fixture>)

add_test(NAME java_display_copy COMMAND ${ZEL_JVM_RUN} zeltest.DisplayCopyTest)
add_test(NAME java_cursor_data COMMAND ${ZEL_JVM_RUN} zeltest.CursorDataTest)
add_test(NAME java_session_events COMMAND ${ZEL_JVM_RUN} zeltest.SessionEventTest)
add_test(NAME java_control COMMAND ${ZEL_JVM_RUN} zeltest.ControlTest)
# The front end's failure reasons (no library calls).
add_test(NAME java_frontend_reasons COMMAND ${ZEL_JVM_RUN} zeltest.FrontEndReasonTest)
# The front end's account of a session, fed the library's changes and log
# lines as a table of cases (no library calls).
add_test(NAME java_session_account COMMAND ${ZEL_JVM_RUN} zeltest.SessionAccountTest)
# The front end's command line, read before the library is loaded.
add_test(NAME java_frontend_args COMMAND ${ZEL_JVM_RUN} zeltest.FrontEndArgsTest)
set_tests_properties(java_frontend_reasons java_session_account java_frontend_args PROPERTIES LABELS "unit;jvm"
                     TIMEOUT 60)
set_tests_properties(java_control PROPERTIES LABELS "integration;jvm" TIMEOUT 120)
# Device lists, volume, mute and clipboard channels, beside a private sound
# server with two null sinks.
add_test(NAME java_device COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh ${ZEL_JVM_RUN} zeltest.DeviceTest)
set_tests_properties(java_device PROPERTIES LABELS "integration;jvm" TIMEOUT 120)
# The same classes in a real session beside the real daemons: pcscd's
# virtual readers in the reader list, the session server's tone on the sink's
# monitor following volume and mute, clipboard data both ways with the
# device-manager peer (with-pcscd.sh gives the private network namespace).
add_test(NAME java_device_peer
  COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-pcscd.sh ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh
          ${ZEL_TEST_DIR}/with_peer.sh --render-script basic --audio-seconds 10 --hold 4 --
          ${ZEL_JVM_RUN} zeltest.DevicePeerTest ${CMAKE_SOURCE_DIR}/tests/peer/dm_peer.py)
set_tests_properties(java_device_peer PROPERTIES LABELS "integration;jvm" TIMEOUT 180)
# The front end with its device options and its clipboard, as a user runs it.
add_test(NAME java_frontend_devices
  COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-pcscd.sh ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh
          ${ZEL_TEST_DIR}/with_peer.sh --render-script basic --hold 6 --
          ${ZEL_TEST_DIR}/frontend_devices.sh ${ZEL_JAVA} ${ZEL_JAVA_CLASSES} $<TARGET_FILE:zel>
          ${CMAKE_SOURCE_DIR}/tests/peer/dm_peer.py)
set_tests_properties(java_frontend_devices PROPERTIES LABELS "integration;jvm" TIMEOUT 180)
# The copiers and the mapping work on the fixture's own records: these also
# run with the sanitizer builds' unit tests, the sanitizer runtimes loaded
# into the virtual machine ahead of the library (which leaks by design and
# handles its own faults, so leak checks and fault handling stay off).
set(ZEL_JVM_FIXTURE_TESTS java_display_copy java_cursor_data java_session_events)
set_tests_properties(${ZEL_JVM_FIXTURE_TESTS} PROPERTIES LABELS "unit;jvm" TIMEOUT 120)
if(ZEL_SANITIZE MATCHES "address")
  set(_zel_preload "")
  foreach(rt asan ubsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${rt}.so
      OUTPUT_VARIABLE _zel_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rt STREQUAL "asan" OR ZEL_SANITIZE MATCHES "undefined")
      string(APPEND _zel_preload " ${_zel_rt}")
    endif()
  endforeach()
  string(STRIP "${_zel_preload}" _zel_preload)
  set_tests_properties(${ZEL_JVM_FIXTURE_TESTS} PROPERTIES ENVIRONMENT
    "LD_PRELOAD=${_zel_preload};ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:abort_on_error=1")
elseif(ZEL_SANITIZE)
  # Other sanitizer runtimes do not load into a running virtual machine.
  set_tests_properties(${ZEL_JVM_FIXTURE_TESTS} PROPERTIES LABELS "integration;jvm")
endif()

# The local keyboard through the natives, on a private X server.
add_test(NAME java_keyboard COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-xvfb.sh ${ZEL_JVM_RUN} zeltest.KeyEventTest)
set_tests_properties(java_keyboard PROPERTIES LABELS "integration;jvm" TIMEOUT 120)

# Through the natives to the test session server, in a private network
# namespace (the session port is fixed).
set(ZEL_WITH_PEER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh ${ZEL_TEST_DIR}/with_peer.sh)
add_test(NAME java_connect COMMAND ${ZEL_WITH_PEER} --hold 1.5 -- ${ZEL_JVM_RUN} zeltest.ConnectTest connected)
add_test(NAME java_connect_bad_signature
  COMMAND ${ZEL_WITH_PEER} --scenario bad-sig -- ${ZEL_JVM_RUN} zeltest.ConnectTest bad-signature)
set_tests_properties(java_connect java_connect_bad_signature PROPERTIES LABELS "integration;jvm" TIMEOUT 180)

# The road end to end: the server's scripted desktop drawn on the render
# circuit, mirrored by the Java front end and saved as a PNG, which must show
# exactly the server's picture and cursor (the same run as scripts/demo).
add_test(NAME java_screenshot
  COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh ${ZEL_TEST_DIR}/screenshot.sh
          ${CMAKE_BINARY_DIR}/java/screenshot ${ZEL_JAVA} ${ZEL_JAVA_CLASSES} $<TARGET_FILE:zel>)
set_tests_properties(java_screenshot PROPERTIES LABELS "integration;jvm" TIMEOUT 240)

# The front end given bad arguments, values its keys do not take, servers it
# cannot reach and servers that grant no session or redirect it (two of
# them, on 127.0.0.1 and 127.0.0.2): one line each, what was tried and why,
# no screenshot unless a redirect leads to a session.
add_test(NAME java_frontend_messages
  COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh ${ZEL_TEST_DIR}/frontend_messages.sh
          ${ZEL_JAVA} ${ZEL_JAVA_CLASSES} $<TARGET_FILE:zel>)
set_tests_properties(java_frontend_messages PROPERTIES LABELS "integration;jvm" TIMEOUT 300)
