zel_test(test_h264_bits SOURCES bitstream_test.cpp LABELS unit)
zel_test(test_h264_streams SOURCES headers_test.cpp LABELS unit TIMEOUT 300)
