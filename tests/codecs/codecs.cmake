zel_test(test_codecs_idct SOURCES idct_test.cpp LABELS unit)
zel_test(test_codecs_jpeg SOURCES jpeg_test.cpp LABELS unit TIMEOUT 200)
