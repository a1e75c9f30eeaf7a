zel_test(test_h264_bits SOURCES bitstream_test.cpp LABELS unit)
zel_test(test_h264_streams SOURCES headers_test.cpp LABELS unit TIMEOUT 300)
zel_test(test_h264_refs SOURCES refs_test.cpp LABELS unit)
zel_test(test_h264_adapter SOURCES adapter_test.cpp LABELS unit thread TIMEOUT 120)
