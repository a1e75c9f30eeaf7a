zel_test(test_codecs_idct SOURCES idct_test.cpp LABELS unit)
zel_test(test_codecs_jpeg SOURCES jpeg_test.cpp LABELS unit TIMEOUT 200)
zel_test(test_codecs_vp_jpeg SOURCES vp_jpeg_test.cpp LABELS unit thread)
