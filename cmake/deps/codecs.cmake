# MPEG-2 and JPEG decoders: libjpeg-turbo and libavcodec are the reference
# decoders and speed anchors of the tests and benchmarks only.
list(APPEND ZEL_TEST_PKG_MODULES libjpeg libavcodec libavformat libavutil)
