zel_test(test_base_containers SOURCES containers_test.cpp LABELS unit)
zel_test(test_base_queue SOURCES queue_test.cpp LABELS unit thread)
zel_test(test_base_thread SOURCES thread_test.cpp LABELS unit thread)
zel_test(test_base_timeout SOURCES timeout_test.cpp LABELS unit thread)
