# Macroblock layer of the H.264 decoder: kernels checked against the
# standard's formulas, CAVLC against an encoder written in the test.
zel_test(test_h264_kernels SOURCES kernels_test.cpp cavlc_test.cpp LABELS unit)
