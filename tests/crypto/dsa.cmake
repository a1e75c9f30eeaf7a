zel_test(test_crypto_dsatables SOURCES dsatables_test.cpp LABELS unit)
zel_test(test_crypto_dsa SOURCES dsa_test.cpp LABELS unit)
