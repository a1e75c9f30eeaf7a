zel_test(test_crypto SOURCES hash_test.cpp LIBS zel_crypto_oracle LABELS unit)
