zel_test(test_crypto SOURCES hmac_test.cpp LIBS zel_crypto_oracle LABELS unit)
