# Macroblock layer of the H.264 decoder: kernels checked against the
# standard's formulas, CAVLC against an encoder written in the test.
zel_test(test_h264 SOURCES kernels_test.cpp cavlc_test.cpp LABELS unit)
# Whole streams from x264 against libavcodec's pictures (ffmpeg and x264 make
# and decode them at test time).
zel_test(test_h264_bitexact SOURCES bitexact_test.cpp LABELS unit TIMEOUT 600)
