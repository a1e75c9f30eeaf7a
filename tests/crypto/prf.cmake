zel_test(test_crypto_prf SOURCES prf_test.cpp oracle.cpp LABELS unit)
zel_test(test_crypto_arc4 SOURCES arc4_test.cpp oracle.cpp LABELS unit)
