zel_test(test_session SOURCES lz_test.cpp LABELS unit)
zel_test(test_session_peers SOURCES lz_peer_test.cpp LABELS integration)
zel_test(test_session SOURCES loss_test.cpp LABELS unit)
zel_test(test_session SOURCES packet_test.cpp LABELS unit)
zel_test(test_session_packet_threads SOURCES packet_thread_test.cpp LABELS unit thread)
zel_test(test_session_peers SOURCES packet_peer_test.cpp LABELS integration)
# The adversary harness (a test server, forgers, a stream fixed in advance
# and its differential oracle), shared by the two programs below.
zel_test_objects(zel_adversary_harness SOURCES adversary_harness.cpp adversary_cipher.cpp adversary_stream.cpp
  adversary_oracle.cpp)
# Seeded random forgers against the running render circuit (see the file's
# opening comment for the long run).
zel_test(test_session_threads SOURCES render_adversary_test.cpp LIBS zel_adversary_harness
  LABELS unit thread TIMEOUT 120)
# The server's stream fixed in advance, played alone and with forgers.
zel_test(test_session_oracle SOURCES render_oracle_test.cpp LIBS zel_adversary_harness
  LABELS unit thread TIMEOUT 600)
# The trust unit's newest rules at their bounds, on a driven clock.
zel_test(test_session_threads SOURCES render_rules_test.cpp LABELS unit thread TIMEOUT 120)
# Long losses on a driven clock: numbering come round, a fast server after a loss at a key's start.
zel_test(test_session_threads SOURCES render_catchup_test.cpp LABELS unit thread TIMEOUT 120)
