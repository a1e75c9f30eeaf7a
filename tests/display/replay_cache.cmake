zel_test(test_display_replay_cache SOURCES replay_cache_test.cpp LABELS unit)
