# Display-data decoders: libswscale is the benchmarks' oracle for the YUV
# conversion and the scaler (tests and benchmarks only).
list(APPEND ZEL_TEST_PKG_MODULES libswscale libavutil)
