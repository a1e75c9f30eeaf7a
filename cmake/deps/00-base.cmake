# Oracles used by tests and benchmarks only.
list(APPEND ZEL_TEST_PKG_MODULES openssl)
