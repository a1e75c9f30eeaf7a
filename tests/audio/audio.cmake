zel_test(test_audio_mix SOURCES mix_test.cpp LABELS unit)
zel_test(test_audio_device SOURCES device_test.cpp LABELS unit)
zel_test(test_audio_mic SOURCES mic_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_audio_peer SOURCES audio_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 300)
if(TEST test_audio_peer)
  # Real-time sound: run alone so that the other tests' load does not starve
  # the daemon and the playback thread.
  set_tests_properties(test_audio_peer PROPERTIES RUN_SERIAL TRUE)
endif()
