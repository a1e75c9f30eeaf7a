zel_test(test_crypto SOURCES codec_test.cpp LABELS unit)
