# The Java side: the front end's classes (package com.mervik.zel.control), a
# small front end (zelfront) and the JVM tests (zeltest), compiled with javac
# at build time. javac -h writes the JNI headers of every class with natives;
# the natives are compiled once more against them, so a native whose Java
# declaration changed fails to compile.

set(ZEL_JAVA_OUT ${CMAKE_BINARY_DIR}/java)
set(ZEL_JAVA_CLASSES ${ZEL_JAVA_OUT}/classes)
set(ZEL_JAVA_HEADERS ${ZEL_JAVA_OUT}/include)
file(GLOB_RECURSE ZEL_JAVA_SOURCES CONFIGURE_DEPENDS ${ZEL_TEST_DIR}/src/*.java)
list(SORT ZEL_JAVA_SOURCES)

# Classes whose natives libzel.so provides, and the test fixture's.
set(ZEL_JAVA_NATIVE_CLASSES ClientHandle ClientControl ClientDisplay)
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
set_tests_properties(java_display_copy java_cursor_data java_session_events
  PROPERTIES LABELS "integration;jvm" TIMEOUT 120)
