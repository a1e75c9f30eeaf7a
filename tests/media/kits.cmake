zel_test(test_media_vc1 SOURCES vc1_test.cpp LABELS unit thread TIMEOUT 200)
zel_test(test_media_wma SOURCES wma_test.cpp LABELS unit thread TIMEOUT 200)
zel_test(test_media_aac SOURCES aac_test.cpp LABELS unit thread TIMEOUT 200)
