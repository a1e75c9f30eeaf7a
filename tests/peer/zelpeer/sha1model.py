"""SHA-1 written out as the library's clients and servers compute it: a
bit position within a 16-word block that is only partly cleared between
blocks, a standard update, and the "compatible" update that compresses whole
64-byte runs on their own even when the block is partly filled."""

import struct

_MASK = 0xFFFFFFFF


def _rol(v, n):
    return ((v << n) | (v >> (32 - n))) & _MASK


class Sha1Model:
    def __init__(self):
        self.count = 0
        self.pos = 0
        self.h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
        self.w = [0] * 16

    def copy(self):
        c = Sha1Model()
        c.count, c.pos, c.h, c.w = self.count, self.pos, list(self.h), list(self.w)
        return c

    def _compress(self):
        w = list(self.w) + [0] * 64
        for t in range(16, 80):
            w[t] = _rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1)
        a, b, c, d, e = self.h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            tmp = (_rol(a, 5) + (f & _MASK) + e + k + w[t]) & _MASK
            a, b, c, d, e = tmp, a, _rol(b, 30), c, d
        self.h = [(x + y) & _MASK for x, y in zip(self.h, (a, b, c, d, e))]

    def _advance(self, bits):
        self.pos += bits
        if self.pos == 512:
            self.pos = 0
            self._compress()

    def _store_byte(self, b):
        i, lane = self.pos // 32, (self.pos % 32) // 8
        shift = 24 - 8 * lane
        self.w[i] = (self.w[i] & ~(0xFF << shift) & _MASK) | (b << shift)
        self._advance(8)

    def _store_word(self, v):
        self.w[self.pos // 32] = v
        self._advance(32)

    def update(self, data: bytes, aligned: bool = True):
        n = len(data)
        self.count = (self.count + n) & _MASK
        i = 0
        if aligned and self.pos != 0 and n > 0:
            while self.pos % 32 and i < n:
                self._store_byte(data[i])
                i += 1
            while n - i >= 4 and self.pos != 0:
                self._store_word(struct.unpack(">I", data[i:i + 4])[0])
                i += 4
        rest = n - i
        for _ in range(rest // 64):
            self.w = list(struct.unpack(">16I", data[i:i + 64]))
            self._compress()
            i += 64
        while n - i >= 4:
            self._store_word(struct.unpack(">I", data[i:i + 4])[0])
            i += 4
        while i < n:
            self._store_byte(data[i])
            i += 1

    def digest(self) -> bytes:
        c = self.copy()
        c._store_byte(0x80)
        while c.pos != 448:
            c._store_byte(0)
        c.w[14] = (c.count >> 29) & _MASK
        c.w[15] = (c.count << 3) & _MASK
        c._compress()
        return struct.pack(">5I", *c.h)
