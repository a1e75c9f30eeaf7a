zel_test(test_session_netthread SOURCES netthread_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_session_render_threads SOURCES render_threads_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_session_render_hostile SOURCES render_hostile_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_session_render_senders SOURCES render_senders_test.cpp LABELS unit thread TIMEOUT 120)
