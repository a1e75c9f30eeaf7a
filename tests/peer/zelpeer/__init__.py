"""Test session server for libzel, written separately from the library.

Everything here is built from the protocol description and standard
algorithms with Python's own integers, hashlib and python3-cryptography, so
that a fault shared by the library's encoder and decoder cannot hide.
"""
