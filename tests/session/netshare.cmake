zel_test(test_session_share SOURCES share_test.cpp LABELS unit)
zel_test(test_session_share_thread SOURCES share_thread_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_session_cmdcache SOURCES cmdcache_test.cpp LABELS unit)
zel_test(test_session_evidence SOURCES evidence_test.cpp LABELS unit)
