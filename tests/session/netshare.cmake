zel_test(test_session SOURCES share_test.cpp LABELS unit)
zel_test(test_session_threads SOURCES share_thread_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_session SOURCES cmdcache_test.cpp LABELS unit)
zel_test(test_session SOURCES evidence_test.cpp LABELS unit)
