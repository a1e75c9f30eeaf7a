zel_test(test_session_netthread SOURCES netthread_test.cpp LABELS unit thread TIMEOUT 120)
