zel_test(test_display SOURCES replay_cache_test.cpp LABELS unit)
