# OpenSSL as the crypto tests' oracle (oracle.h), compiled once for every
# program that links it (LIBS zel_crypto_oracle).
zel_test_objects(zel_crypto_oracle SOURCES oracle.cpp)
