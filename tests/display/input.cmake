zel_test(test_display SOURCES input_test.cpp LABELS unit)
zel_test(test_display_threads SOURCES input_thread_test.cpp LABELS unit thread)
zel_test(test_display SOURCES keytables_test.cpp LABELS unit)
zel_test(test_display_keyhook SOURCES keyhook_test.cpp LABELS integration thread
         WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-xvfb.sh)
zel_test(test_display_input_peer SOURCES input_peer_test.cpp LABELS integration thread
         WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 300)
