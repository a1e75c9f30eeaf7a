zel_test(test_crypto_hash SOURCES hash_test.cpp oracle.cpp LABELS unit)
