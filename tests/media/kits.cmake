zel_test(test_media_kits SOURCES vc1_test.cpp LABELS unit thread TIMEOUT 200)
zel_test(test_media_kits SOURCES wma_test.cpp LABELS unit thread TIMEOUT 200)
zel_test(test_media_kits SOURCES aac_test.cpp LABELS unit thread TIMEOUT 200)
