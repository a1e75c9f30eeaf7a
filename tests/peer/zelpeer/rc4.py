"""RC4 of the render circuit: keyed with a 16-byte subkey, the first 256
keystream bytes dropped, and a keystream position counted from there.

The peer seeks by regenerating the keystream from the key (simple and
obviously right; datagrams are small)."""


def _ksa(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    return s


class RC4:
    def __init__(self, key, drop=256):
        if not key:
            raise ValueError("empty key")
        self.key = bytes(key)
        self.drop = drop
        self.reset()

    def reset(self):
        self.s = _ksa(self.key)
        self.i = 0
        self.j = 0
        self.position = -self.drop
        self._skip(self.drop)

    def _skip(self, n):
        s, i, j = self.s, self.i, self.j
        for _ in range(n):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.i, self.j = i, j
        self.position += n

    def keystream(self, n):
        s, i, j = self.s, self.i, self.j
        out = bytearray(n)
        for k in range(n):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        self.position += n
        return bytes(out)

    def seek(self, position):
        if position < self.position:
            self.reset()
        self._skip(position - self.position)

    def crypt(self, data, position=None):
        """XORs data with the keystream at position (default: where the
        stream stands); the stream ends after it."""
        if position is not None:
            self.seek(position)
        ks = self.keystream(len(data))
        return bytes(a ^ b for a, b in zip(data, ks))
