zel_test(test_media SOURCES vpclock_test.cpp LABELS unit)
zel_test(test_media_threads SOURCES vidplay_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_media_threads SOURCES vpdisplay_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_media_threads SOURCES stream_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_media_peer SOURCES media_peer_test.cpp LABELS integration WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 300)
zel_test(test_media_threads SOURCES au_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_media_au_peer SOURCES au_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh ${CMAKE_SOURCE_DIR}/tests/tools/with-pulse.sh TIMEOUT 300)
if(TEST test_media_au_peer)
  # Real-time sound: run alone so that the other tests' load does not starve
  # the daemon and the playback thread.
  set_tests_properties(test_media_au_peer PROPERTIES RUN_SERIAL TRUE)
endif()
zel_test(test_media_video_peer SOURCES video_peer_test.cpp LABELS integration WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 300)
zel_test(test_media_threads SOURCES mpa_adapter_test.cpp LABELS unit thread TIMEOUT 120)
