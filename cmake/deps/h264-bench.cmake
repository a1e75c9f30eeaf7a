# H.264 decode benchmark: libavcodec (with and without SIMD) and libopenh264
# are the speed anchors (benchmarks only).
list(APPEND ZEL_TEST_PKG_MODULES libavcodec libavutil openh264)
