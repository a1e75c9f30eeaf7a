zel_test(test_media_vpclock SOURCES vpclock_test.cpp LABELS unit)
zel_test(test_media_vidplay SOURCES vidplay_test.cpp LABELS unit thread TIMEOUT 120)
zel_test(test_media_vpdisplay SOURCES vpdisplay_test.cpp LABELS unit thread TIMEOUT 120)
