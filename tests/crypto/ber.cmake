zel_test(test_crypto SOURCES ber_test.cpp LABELS unit)
zel_test(test_crypto SOURCES ber_struct_test.cpp LABELS unit)
