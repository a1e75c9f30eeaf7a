# The replay harness shared by the display tests and the replay tool.
add_library(zel_display_replay_core STATIC ${ZEL_TEST_DIR}/replay_core.cpp)
target_link_libraries(zel_display_replay_core PUBLIC zel_static)
target_include_directories(zel_display_replay_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)

# zel_display_replay STREAM OUT_PREFIX: dumps frame, events and replies.
if(ZEL_BUILD_UNIT)
  add_executable(zel_display_replay ${ZEL_TEST_DIR}/replay_tool.cpp)
  target_link_libraries(zel_display_replay PRIVATE zel_display_replay_core)
endif()

zel_test(test_display SOURCES pixels_test.cpp LABELS unit)
zel_test(test_display_threads SOURCES display_test.cpp LIBS zel_display_replay_core LABELS unit thread)
zel_test(test_display SOURCES cmdparse_test.cpp LIBS zel_display_replay_core LABELS unit)
zel_test(test_display_golden SOURCES golden_test.cpp LIBS zel_display_replay_core LABELS unit TIMEOUT 600)
zel_test(test_display_xvfb SOURCES xvfb_test.cpp LIBS zel_display_replay_core LABELS integration
         WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-xvfb.sh)

# The replay tool on a recorded stream of every opcode (a fuzz seed without
# its five configuration bytes): it must dump a frame and the replies.
if(ZEL_BUILD_UNIT)
  add_test(NAME display_replay_tool
    COMMAND sh -c "tail -c +6 '${CMAKE_SOURCE_DIR}/fuzz/corpus/cmdparse/all-whole' > replay_all.bin && \
  $<TARGET_FILE:zel_display_replay> --size 40x30 --offscreen --flags 6 --chunk 52 replay_all.bin replay_all && \
  test -s replay_all.frame && grep -q '^reply c5' replay_all.txt && grep -q '^reply cd' replay_all.txt"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(display_replay_tool PROPERTIES LABELS "unit" TIMEOUT 60)
endif()
