"""The HMAC variant (the outer hash takes 16 bytes of the inner digest), the
P_hash chain and the TLS-1.0-style PRF of the session's key derivation."""

import hashlib

from .sha1model import Sha1Model

MD5, SHA1, SHA1_COMPAT = 5, 1, 15


class _Hash:
    """One hash state of the chosen kind."""

    def __init__(self, code):
        self.code = code
        self.s = hashlib.md5() if code == MD5 else Sha1Model()

    def copy(self):
        c = _Hash.__new__(_Hash)
        c.code, c.s = self.code, self.s.copy()
        return c

    def update(self, data):
        if self.code == MD5:
            self.s.update(data)
        else:
            self.s.update(data, aligned=(self.code != SHA1_COMPAT))

    def digest(self):
        return self.s.digest()

    @property
    def size(self):
        return 16 if self.code == MD5 else 20


class HmacBad:
    def __init__(self, key: bytes, code: int):
        self.code = MD5 if code == MD5 else (SHA1_COMPAT if code == SHA1_COMPAT else SHA1)
        if len(key) > 64:
            h = _Hash(self.code)
            h.update(key)
            key = h.digest()
        ipad = bytes(b ^ 0x36 for b in key.ljust(64, b"\0"))
        opad = bytes(b ^ 0x5C for b in key.ljust(64, b"\0"))
        self.inner = _Hash(self.code)
        self.inner.update(ipad)
        self.outer = _Hash(self.code)
        self.outer.update(opad)
        self.work = self.inner.copy()

    @property
    def size(self):
        return self.inner.size

    def copy(self):
        c = HmacBad.__new__(HmacBad)
        c.code, c.inner, c.outer, c.work = self.code, self.inner.copy(), self.outer.copy(), self.work.copy()
        return c

    def restart(self):
        self.work = self.inner.copy()

    def update(self, data):
        self.work.update(data)

    def final_bad(self):
        tmp = self.work.digest()
        self.work = self.outer.copy()
        self.work.update(tmp[:16])
        return self.work.digest()


def p_hash(code: int, secret: bytes, seed: bytes, outlen: int) -> bytes:
    h = HmacBad(secret, code)
    hlen = h.size
    h.update(seed)
    a = h.final_bad()
    out = b""
    while outlen > 0:
        h.restart()
        h.update(a[:hlen])
        snap = h.copy()
        h.update(seed)
        block = h.final_bad()
        n = min(hlen, outlen)
        out += block[:n]
        outlen -= n
        if outlen == 0:
            break
        a = snap.final_bad()
    return out


def prf(secret: bytes, seed: bytes, outlen: int, compat: bool = True) -> bytes:
    half = (len(secret) + 1) // 2
    s1 = secret[:half]
    s2 = secret[len(secret) // 2: len(secret) // 2 + half]
    a = p_hash(MD5, s1, seed, outlen)
    b = p_hash(SHA1_COMPAT if compat else SHA1, s2, seed, outlen)
    return bytes(x ^ y for x, y in zip(a, b))
