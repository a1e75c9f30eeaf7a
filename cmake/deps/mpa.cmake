# MPEG audio decoder: libmpg123 (float output) is the reference decoder of the
# tests and the speed anchor of the benchmark, never linked by the library.
list(APPEND ZEL_TEST_PKG_MODULES libmpg123)
