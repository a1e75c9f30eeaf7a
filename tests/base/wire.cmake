zel_test(test_base SOURCES wire_test.cpp LABELS unit)
