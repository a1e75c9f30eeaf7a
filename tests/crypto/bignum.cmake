zel_test(test_crypto SOURCES bignum_test.cpp LABELS unit)
zel_test(test_crypto_threads SOURCES bigarith_test.cpp LABELS unit thread)
zel_test(test_crypto SOURCES bigpow_test.cpp LABELS unit)
zel_test(test_crypto SOURCES prime_test.cpp LABELS unit)
