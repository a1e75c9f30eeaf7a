#!/usr/bin/python3
"""Encodes the BER test structures with pyasn1, an encoder written apart
from the library: one line "name hex" per case. Cases ending in "-ber" use
the indefinite length form that DER never writes."""
import sys

try:
    from pyasn1.type import univ, char, namedtype
    from pyasn1.codec.der import encoder as der
    from pyasn1.codec.ber import encoder as ber
except ImportError:
    sys.exit("pyasn1 is missing: install the Debian package python3-pyasn1")


class BigInt(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("sign", univ.Integer()),
        namedtype.NamedType("words", univ.Integer()),
        namedtype.NamedType("data", univ.OctetString()))


def bigint(n):
    words = max(1, (abs(n).bit_length() + 31) // 32)
    v = BigInt()
    v["sign"] = -1 if n < 0 else 1
    v["words"] = words
    v["data"] = abs(n).to_bytes(4 * words, "little")
    return v


def seq_of(items):
    s = univ.Sequence()
    for i, item in enumerate(items):
        s.setComponentByPosition(i, item)
    return s


def table(values):
    s = univ.SequenceOf(componentType=univ.Integer())
    for i, v in enumerate(values):
        s.setComponentByPosition(i, v)
    return s


def bits(text):
    return univ.BitString("'" + text + "'B")


P = 0xE3A0B5C1D2F30411223344556677889900AABBCCDDEEFF01
Q = 0xF1E2D3C4B5A69788
G = 0x1234567
Y = 0xFFFFFFFF00000000FFFFFFFF
X = 0x77
TABLE = [0, 1, -1, 127, 128, -129, 65536, -8388609, 2147483647, -2147483647]

cases = [
    ("bool-true", univ.Boolean(True)),
    ("bool-false", univ.Boolean(False)),
    ("bits-10", bits("1011001110")),
    ("bits-8", bits("10000001")),
    ("bits-0", bits("")),
    ("octets", univ.OctetString(b"hello\x00\xff")),
    ("utf8", char.UTF8String("zel")),
    ("big-3words", bigint(0x0123456789ABCDEF0011)),
    ("big-minus5", bigint(-5)),
    ("big-zero", bigint(0)),
    ("params", seq_of([bigint(P), bigint(Q), bigint(G)])),
    ("public", seq_of([bigint(P), bigint(Q), bigint(G), bigint(Y)])),
    ("private", seq_of([bigint(P), bigint(Q), bigint(G), bigint(Y), bigint(X)])),
    ("signature", seq_of([bigint(Y), bigint(X)])),
    ("table", table(TABLE)),
    ("table-16", table(list(range(16)))),
    ("table-17", table(list(range(17)))),
    ("table-empty", table([])),
]

for name, value in cases:
    print(name, der.encode(value).hex())
print("table-ber", ber.encode(table(TABLE), defMode=False).hex())
print("public-ber", ber.encode(seq_of([bigint(P), bigint(Q), bigint(G), bigint(Y)]), defMode=False).hex())
