zel_test(test_display_pixcache SOURCES pixcache_test.cpp LABELS unit)
zel_test(test_display_wavelet SOURCES wavelet_test.cpp LABELS unit)
zel_test(test_display_scaler SOURCES scaler_test.cpp LABELS unit)
zel_test(test_display_yuv SOURCES yuv_test.cpp LABELS unit)
