zel_test(test_crypto SOURCES prf_test.cpp LIBS zel_crypto_oracle LABELS unit)
zel_test(test_crypto SOURCES arc4_test.cpp LIBS zel_crypto_oracle LABELS unit)
