zel_test(test_audio SOURCES mix_test.cpp LABELS unit)
zel_test(test_audio SOURCES device_test.cpp LABELS unit)
zel_test(test_audio_mic SOURCES mic_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_audio_peer SOURCES audio_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 300)
if(TEST test_audio_peer)
  # Real-time sound: run alone so that the other tests' load does not starve
  # the daemon and the playback thread.
  set_tests_properties(test_audio_peer PROPERTIES RUN_SERIAL TRUE)
endif()
zel_test(test_audio SOURCES mix_rules_test.cpp LABELS unit)
zel_test(test_audio_playback_open SOURCES playback_open_test.cpp LABELS unit thread)
zel_test(test_audio_playback_pulse SOURCES playback_pulse_test.cpp LIBS ${CMAKE_DL_LIBS} LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 300)
if(TARGET test_audio_playback_pulse)
  # One test loads libzel.so and starts the playback thread by its exported name.
  target_compile_definitions(test_audio_playback_pulse PRIVATE ZEL_LIB_PATH="$<TARGET_FILE:zel>")
  add_dependencies(test_audio_playback_pulse zel)
  set_tests_properties(test_audio_playback_pulse PROPERTIES RUN_SERIAL TRUE)
endif()

if(ZEL_BUILD_UNIT)
  add_executable(test_audio_exports ${ZEL_TEST_DIR}/audio_exports_test.cpp)
  target_link_libraries(test_audio_exports PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(test_audio_exports PRIVATE ZEL_LIB_PATH="$<TARGET_FILE:zel>")
  add_dependencies(test_audio_exports zel)
  gtest_discover_tests(test_audio_exports DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit" TIMEOUT 60)
endif()
# kivAudioClose against playback threads on a real stream. Besides the main
# build it runs in the AddressSanitizer and ThreadSanitizer trees (hence the
# "unit" and "thread" labels, although it needs the private sound daemon the
# wrapper starts): a stream freed under a thread that still writes it is
# what those trees see.
zel_test(test_audio_playback_close SOURCES playback_close_test.cpp LABELS integration unit thread
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 120)
zel_test(test_audio_playback_judged SOURCES playback_judged_test.cpp LIBS ${CMAKE_DL_LIBS} LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 300)
if(TEST test_audio_playback_judged)
  set_tests_properties(test_audio_playback_judged PROPERTIES RUN_SERIAL TRUE)
endif()
