zel_test(test_display_pixcache SOURCES pixcache_test.cpp LABELS unit)
zel_test(test_display_wavelet SOURCES wavelet_test.cpp LABELS unit)
