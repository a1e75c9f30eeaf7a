zel_test(test_crypto_bignum SOURCES bignum_test.cpp LABELS unit)
