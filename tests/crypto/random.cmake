zel_test(test_crypto_random SOURCES random_test.cpp oracle.cpp LABELS unit thread)
