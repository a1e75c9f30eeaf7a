"""Test session server for libzel, written separately from the library.

Everything here is built from the protocol description and standard
algorithms with Python's own integers, hashlib and python3-cryptography, so
that a fault shared by the library's encoder and decoder cannot hide.

Render-circuit side:
  bits    MSB-first bit writer
  lz      the LZ block encoder (literal-only, greedy) and broken blocks
  rc4     RC4 with the 256-byte drop and keystream positions
  render  datagrams: header, crypto extension, flags, subkeys; the client's
          upstream under every master key of a session (UpKeys)
  renewal key renewals during a session: when, and under which key id
"""
