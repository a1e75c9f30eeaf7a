zel_test(test_session SOURCES lz_test.cpp LABELS unit)
zel_test(test_session_peers SOURCES lz_peer_test.cpp LABELS integration)
zel_test(test_session SOURCES loss_test.cpp LABELS unit)
zel_test(test_session SOURCES packet_test.cpp LABELS unit)
zel_test(test_session_packet_threads SOURCES packet_thread_test.cpp LABELS unit thread)
zel_test(test_session_peers SOURCES packet_peer_test.cpp LABELS integration)
# Seeded random forgers against the running render circuit (see the file's
# opening comment for the long run).
zel_test(test_session_threads SOURCES render_adversary_test.cpp adversary_harness.cpp adversary_cipher.cpp
  LABELS unit thread TIMEOUT 120)
