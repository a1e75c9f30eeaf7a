zel_test(test_media_vpclock SOURCES vpclock_test.cpp LABELS unit)
