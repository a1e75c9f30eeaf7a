#!/usr/bin/env python3
"""Generates the library's built-in DSA values with plain Python integers.

Writes, from fresh operating-system randomness:
  src/crypto/dsatables_data.cpp          the public values: 16 parameter sets
                                         "params_x1" (1024/160), the server
                                         key "authkey" (512/160) and the named
                                         key table (14 keys at 512/160, one at
                                         1024/160)
  tests/peer/keys/server_key.json        the server key with its private half
                                         (only the test session server signs)
  tests/peer/keys/params_x1.json         the parameter sets, for the test server
  tests/crypto/data/dsakeys_private.json the named keys with their private
                                         halves, for the signature-trailer tests

The values are deployment data shared with the session servers: run this once
and commit its output; running it again makes a new, incompatible set.
OpenSSL 3 will not make 512-bit DSA parameters, hence this script.

Usage: scripts/gen_dsa_tables.py [--out-dir DIR]
"""

import argparse
import json
import os
import secrets

SMALL_PRIMES = [p for p in range(3, 2000) if all(p % d for d in range(2, int(p ** 0.5) + 1))]


def is_probable_prime(n: int, rounds: int = 48) -> bool:
    if n < 2:
        return False
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = secrets.randbelow(n - 3) + 2
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def gen_q(qbits: int) -> int:
    while True:
        q = secrets.randbits(qbits) | (1 << (qbits - 1)) | 1
        if is_probable_prime(q):
            return q


def gen_params(pbits: int, qbits: int):
    """q prime of qbits bits and p = k q + 1 prime of exactly pbits bits (both
    top bits set), and g of order q."""
    q = gen_q(qbits)
    while True:
        x = secrets.randbits(pbits) | (1 << (pbits - 1))
        p = x - (x % (2 * q)) + 1
        if p.bit_length() != pbits:
            continue
        if is_probable_prime(p):
            break
    e = (p - 1) // q
    h = 2
    while True:
        g = pow(h, e, p)
        if g != 1:
            break
        h += 1
    assert pow(g, q, p) == 1
    return p, q, g


def gen_key(p: int, q: int, g: int):
    x = secrets.randbelow(q - 1) + 1
    return x, pow(g, x, p)


def field(n: int, bits: int, size: int) -> bytes:
    """Big-endian in the first bits/8 bytes of a size-byte field."""
    nbytes = bits // 8
    return n.to_bytes(nbytes, "big") + bytes(size - nbytes)


def c_bytes(b: bytes, indent: str) -> str:
    lines = []
    for i in range(0, len(b), 16):
        lines.append(indent + " ".join("0x%02x," % v for v in b[i:i + 16]))
    return "\n".join(lines)


def params_entry(p, q, g, pbits, qbits, stored_pbits, stored_qbits) -> str:
    out = "  {{\n" + c_bytes(field(p, pbits, 128), "      ") + "\n  }, {\n"
    out += c_bytes(field(q, qbits, 20), "      ") + "\n  }, {\n"
    out += c_bytes(field(g, pbits, 128), "      ") + "\n  }, %d, %d},\n" % (stored_pbits, stored_qbits)
    return out


def key_entry(name, p, q, g, y, pbits, qbits, stored_pbits, stored_qbits) -> str:
    out = '  {"%s", {\n' % name
    out += c_bytes(field(p, pbits, 128), "      ") + "\n  }, {\n"
    out += c_bytes(field(q, qbits, 20), "      ") + "\n  }, {\n"
    out += c_bytes(field(g, pbits, 128), "      ") + "\n  }, {\n"
    out += c_bytes(field(y, pbits, 128), "      ") + "\n  }, %d, %d},\n" % (stored_pbits, stored_qbits)
    return out


def hexs(d):
    return {k: (format(v, "x") if isinstance(v, int) else v) for k, v in d.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    opt = ap.parse_args()
    top = opt.out_dir

    params = [gen_params(1024, 160) for _ in range(16)]

    ap_, aq, ag = gen_params(512, 160)
    ax, ay = gen_key(ap_, aq, ag)

    names = ["alder", "birch", "cedar", "elm", "fir", "hazel", "larch", "maple",
             "oak", "pine", "rowan", "spruce", "birch", "willow", "yew"]
    big_index = 13  # the one 1024/160 key
    keys = []
    for i, name in enumerate(names):
        pbits = 1024 if i == big_index else 512
        p, q, g = gen_params(pbits, 160)
        x, y = gen_key(p, q, g)
        keys.append(dict(name=name, p=p, q=q, g=g, y=y, x=x, pbits=pbits, qbits=160))

    src = []
    src.append("// The built-in DSA values: public domain parameters and public keys shared\n"
               "// with the session servers. Generated by scripts/gen_dsa_tables.py; do not\n"
               "// edit by hand (a new run makes a new, incompatible set).\n")
    src.append('#include "crypto/dsatables.h"\n\nextern "C" {\n')
    src.append("const DSAParamsEntry dsa_params_x1[16] = {\n")
    for p, q, g in params:
        src.append(params_entry(p, q, g, 1024, 160, 1024, 160))
    src.append("};\nconst int dsa_params_x1_count = 16;\n\n")
    src.append("const DSAKeyEntry authKey = \n")
    src.append(key_entry("authkey", ap_, aq, ag, ay, 512, 160, 512, 160).rstrip().rstrip(",") + ";\n\n")
    src.append("const DSAKeyEntry dsakeys[15] = {\n")
    for k in keys:
        stored = (1024, 160) if k["pbits"] == 1024 else (0, 0)
        src.append(key_entry(k["name"], k["p"], k["q"], k["g"], k["y"], k["pbits"], 160, *stored))
    src.append("};\nconst int nkeys = 15;\n\n}  // extern \"C\"\n")
    with open(os.path.join(top, "src/crypto/dsatables_data.cpp"), "w") as f:
        f.write("".join(src))

    os.makedirs(os.path.join(top, "tests/peer/keys"), exist_ok=True)
    with open(os.path.join(top, "tests/peer/keys/server_key.json"), "w") as f:
        json.dump(hexs(dict(p=ap_, q=aq, g=ag, y=ay, x=ax)), f, indent=1)
        f.write("\n")
    with open(os.path.join(top, "tests/peer/keys/params_x1.json"), "w") as f:
        json.dump([hexs(dict(p=p, q=q, g=g)) for p, q, g in params], f, indent=1)
        f.write("\n")
    os.makedirs(os.path.join(top, "tests/crypto/data"), exist_ok=True)
    with open(os.path.join(top, "tests/crypto/data/dsakeys_private.json"), "w") as f:
        json.dump([hexs(k) for k in keys], f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
