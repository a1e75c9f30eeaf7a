zel_test(test_session_lz SOURCES lz_test.cpp LABELS unit)
zel_test(test_session_lz_peer SOURCES lz_peer_test.cpp LABELS integration)
