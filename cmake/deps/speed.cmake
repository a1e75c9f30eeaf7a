# zlib: the speed anchor of the LZ decoder's benchmark.
list(APPEND ZEL_TEST_PKG_MODULES zlib)
