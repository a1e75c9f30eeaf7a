#!/usr/bin/env python3
"""A plain DSA verifier with Python integers, independent of the library.

Reads lines "p q g y h r s" (hexadecimal) on standard input and prints "1" for
a valid signature, "0" otherwise, one line each.
"""
import sys


def verify(p, q, g, y, h, r, s):
    if not (0 < r < q and 0 < s < q):
        return False
    w = pow(s, -1, q)
    v = pow(g, h * w % q, p) * pow(y, r * w % q, p) % p % q
    return v == r


for line in sys.stdin:
    f = line.split()
    if len(f) != 7:
        continue
    print("1" if verify(*(int(x, 16) for x in f)) else "0", flush=True)
