zel_test(test_media_vc1 SOURCES vc1_test.cpp LABELS unit thread TIMEOUT 200)
