zel_test(test_crypto_bignum SOURCES bignum_test.cpp LABELS unit)
zel_test(test_crypto_bigarith SOURCES bigarith_test.cpp LABELS unit thread)
zel_test(test_crypto_bigpow SOURCES bigpow_test.cpp LABELS unit)
zel_test(test_crypto_prime SOURCES prime_test.cpp LABELS unit)
