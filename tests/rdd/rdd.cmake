zel_test(test_rdd_lines SOURCES lines_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_rdd_streams SOURCES streams_test.cpp LABELS unit thread TIMEOUT 180)
zel_test(test_rdd_dm_peer SOURCES dm_peer_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/netns.sh TIMEOUT 300)
zel_test(test_scard_text SOURCES scard_text_test.cpp LABELS unit TIMEOUT 60)
zel_test(test_scard_pcsc SOURCES scard_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pcscd.sh TIMEOUT 300)
zel_test(test_scard_hotdesk SOURCES hotdesk_test.cpp LABELS integration
  WRAPPER ${CMAKE_SOURCE_DIR}/tests/tools/with-pcscd.sh TIMEOUT 300)
