zel_test(test_session_lz SOURCES lz_test.cpp LABELS unit)
zel_test(test_session_lz_peer SOURCES lz_peer_test.cpp LABELS integration)
zel_test(test_session_loss SOURCES loss_test.cpp LABELS unit)
zel_test(test_session_packet SOURCES packet_test.cpp LABELS unit)
zel_test(test_session_packet_threads SOURCES packet_thread_test.cpp LABELS unit thread)
zel_test(test_session_packet_peer SOURCES packet_peer_test.cpp LABELS integration)
zel_test(test_session_render_adversary SOURCES render_adversary_test.cpp adversary_harness.cpp adversary_cipher.cpp
  LABELS unit thread TIMEOUT 300)
