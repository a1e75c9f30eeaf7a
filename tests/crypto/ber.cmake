zel_test(test_crypto_ber SOURCES ber_test.cpp LABELS unit)
zel_test(test_crypto_ber_struct SOURCES ber_struct_test.cpp LABELS unit)
