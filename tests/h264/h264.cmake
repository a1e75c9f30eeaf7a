zel_test(test_h264_bits SOURCES bitstream_test.cpp LABELS unit)
