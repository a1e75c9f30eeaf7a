zel_test(test_crypto_ber SOURCES ber_test.cpp LABELS unit)
