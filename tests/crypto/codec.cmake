zel_test(test_crypto_codec SOURCES codec_test.cpp LABELS unit)
