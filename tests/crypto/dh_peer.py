#!/usr/bin/env python3
"""The other side of a Diffie-Hellman exchange in Python integers.

Argument: the client's public value (hexadecimal). Prints the peer's public
value and the shared value it computes, in hexadecimal, one a line. The group
is the first Oakley group of RFC 2409, generator 2, taken from its definition
2^768 - 2^704 - 1 + 2^64 ([2^638 pi] + 149686).
"""
import secrets
import sys


def pi_scaled(bits):
    """floor(pi 2^bits), by Machin's formula in integers."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inv(x):
        total = term = one // x
        x2, n, sign = x * x, 1, -1
        while term:
            term //= x2
            total += sign * (term // (2 * n + 1))
            sign, n = -sign, n + 1
        return total

    return (4 * (4 * arctan_inv(5) - arctan_inv(239))) >> guard


P = 2 ** 768 - 2 ** 704 - 1 + 2 ** 64 * (pi_scaled(638) + 149686)
theirs = int(sys.argv[1], 16)
y = secrets.randbelow(P - 3) + 2
print(format(pow(2, y, P), "x"))
print(format(pow(theirs, y, P), "x"))
