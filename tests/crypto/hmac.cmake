zel_test(test_crypto_hmac SOURCES hmac_test.cpp oracle.cpp LABELS unit)
