zel_test(test_session_render_peer SOURCES render_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 900)
