zel_test(test_base_wire SOURCES wire_test.cpp LABELS unit)
