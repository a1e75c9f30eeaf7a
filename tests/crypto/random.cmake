zel_test(test_crypto_threads SOURCES random_test.cpp LIBS zel_crypto_oracle LABELS unit thread)
